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

// Big-endian fields inside byte arrays (packet commands and their answers).
static inline constexpr u32 load_be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }
static inline constexpr u32 load_be32(const u8* p)
{
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}
static inline void store_be16(u8* p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
static inline void store_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
