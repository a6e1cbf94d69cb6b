// IPv4 socket addresses as the tests write them: an address (as stored)
// and a port as a sockaddr_in, and the generic pointer the socket calls
// take.
#pragma once
#include "test.h"
#include <uapi/in.h>

// An address as stored, from its four bytes in written order.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

inline sockaddr_in at(u32 addr, u16 port)
{
    sockaddr_in a = {};
    a.sin_family = 2;
    a.sin_port = u16((port >> 8) | (port << 8));  // network order
    a.sin_addr = addr;
    return a;
}

inline sockaddr* sa(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

// A TCP socket listening on 127.0.0.1:port.
inline int loopback_listener(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(0x0100007F, port);
    EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 5), 0);
    return fd;
}
