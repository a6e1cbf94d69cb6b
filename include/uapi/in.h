// The IPv4 socket address. Shared by the kernel, the user runtime and the
// tests.
#pragma once
#include <vemox/types.h>

struct sockaddr_in {
    u16 sin_family;  // 2
    u16 sin_port;    // network order
    u32 sin_addr;    // network order
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
