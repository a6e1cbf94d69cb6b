// The Internet checksum of a byte range, as ping fills in its echo
// requests and the IPv4 suites verify headers and ICMP messages: 0 over a
// range whose checksum field is right.
#pragma once
#include <vemox/types.h>

inline u16 checksum(const void* data, int len)
{
    const u8* p = static_cast<const u8*>(data);
    u32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += u32(p[i] | (p[i + 1] << 8));
    if (len & 1)
        sum += p[len - 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return u16(~sum);
}
