// Network byte order (big-endian) on this little-endian processor.
#pragma once
#include <vemox/types.h>

static inline constexpr u16 htons(u16 v) { return u16((v >> 8) | (v << 8)); }
static inline constexpr u16 ntohs(u16 v) { return htons(v); }
static inline constexpr u32 htonl(u32 v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
static inline constexpr u32 ntohl(u32 v) { return htonl(v); }
