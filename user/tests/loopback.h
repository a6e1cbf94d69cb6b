// Brings the loopback device up with 127.0.0.1, as the IPv4 tests over it
// need first.
#pragma once
#include "test.h"
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>

inline void bring_up_loopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd >= 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    EXPECT_EQ(ioctl(fd, IOC_IF_GET_FLAGS, reinterpret_cast<unsigned long>(&ifr)), 0);
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    EXPECT_EQ(ioctl(fd, IOC_IF_SET_FLAGS, reinterpret_cast<unsigned long>(&ifr)), 0);
    auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    a->sin_family = 2;
    a->sin_addr = 0x0100007F;
    EXPECT_EQ(ioctl(fd, 0x8916, reinterpret_cast<unsigned long>(&ifr)), 0);
    close(fd);
}
