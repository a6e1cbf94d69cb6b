// The 64-bit signal set, shared by the kernel and user programs: word 0
// holds signals 1-32, word 1 signals 33-64 (signal n is bit n - 1).
#pragma once

#ifdef VEMOX_HOST_TEST
// The host's C library has a record of this name.
#define sigset_t vemox_sigset_t
#endif

struct sigset_t {
    unsigned long sig[2];
};
static_assert(sizeof(sigset_t) == 8 || sizeof(long) != 4);
