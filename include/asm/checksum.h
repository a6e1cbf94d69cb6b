// Internet checksums: 32-bit ones'-complement (end-around carry) partial
// sums. Folded to 16 bits and complemented by the caller they give the
// checksum of RFC 1071.
#pragma once
#include <vemox/types.h>

extern "C" {
u32 csum_partial(const void* buff, int len, u32 sum);
// The same sum while copying src to dst. No range check: callers check
// user ranges first. A fault reading the source stores -EFAULT in *src_err,
// zeroes all len bytes of dst and returns 0; a fault writing the
// destination stores -EFAULT in *dst_err and returns the sum so far.
u32 csum_partial_copy_generic(const void* src, void* dst, int len, u32 sum, int* src_err,
                              int* dst_err);
// Compatibility entry: warns once per faulting call.
u32 csum_partial_copy(const void* src, void* dst, int len, u32 sum);
}

// Folds a 32-bit partial sum to 16 bits and complements it.
static inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

// The sum of an IPv4 pseudo header (addresses as stored, length and
// protocol in host order) added to sum, folded and complemented: 0 when a
// received transport segment verifies.
static inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u16 len, u8 proto, u32 sum)
{
    u64 s = (u64)sum + saddr + daddr + (u32)__builtin_bswap16(len) + ((u32)proto << 8);
    s = (s & 0xFFFFFFFF) + (s >> 32);
    s = (s & 0xFFFFFFFF) + (s >> 32);
    return csum_fold((u32)s);
}
