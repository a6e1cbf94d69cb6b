// Classes of IPv4 addresses, tested on the address as stored (network
// order), by its first byte.
#pragma once
#include <vemox/types.h>

namespace addr_class {

inline u8 first_octet(u32 a) { return reinterpret_cast<const u8*>(&a)[0]; }
inline bool is_multicast(u32 a) { return (first_octet(a) & 0xF0) == 0xE0; }
// Class E and the limited broadcast.
inline bool is_badclass(u32 a) { return first_octet(a) >= 0xF0; }
inline bool is_zeronet(u32 a) { return first_octet(a) == 0; }
inline bool is_loopback(u32 a) { return first_octet(a) == 127; }
// 224.0.0.x: link-local groups, never routed.
inline bool is_local_mcast(u32 a) { return (a & 0x00FFFFFF) == 0x000000E0; }

}  // namespace addr_class
