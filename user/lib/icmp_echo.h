// An ICMP echo request or reply as ping sends it and the tests that answer
// ping forge it: the 8-byte header, then the data.
#pragma once
#include <vemox/types.h>

constexpr int ICMP_PROTO = 1;
constexpr u8 ECHO_REPLY = 0;
constexpr u8 ECHO_REQUEST = 8;
constexpr int ICMP_HEADER = 8;

// The ICMP type filter of a raw socket: a set bit drops that type.
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

struct icmp_echo {
    u8 type;
    u8 code;
    u16 checksum;
    u16 id;
    u16 seq;
};
static_assert(sizeof(icmp_echo) == ICMP_HEADER);
