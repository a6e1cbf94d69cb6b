// Flags of the calls that lock and resize areas (mlockall, mremap).
#pragma once

#ifdef VEMOX_HOST_TEST
// The host's C library has macros of these names.
#undef MCL_CURRENT
#undef MCL_FUTURE
#undef MREMAP_MAYMOVE
#define MCL_CURRENT vemox_MCL_CURRENT
#define MCL_FUTURE vemox_MCL_FUTURE
#define MREMAP_MAYMOVE vemox_MREMAP_MAYMOVE
#endif

constexpr int MCL_CURRENT = 1;           // lock every present mapping
constexpr int MCL_FUTURE = 2;            // lock every mapping made from now on
constexpr unsigned long MREMAP_MAYMOVE = 1;  // the area may move to grow
