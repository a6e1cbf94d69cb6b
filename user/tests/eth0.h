// Shared by the programs that drive eth0 through packet sockets: network
// byte order and the interface ioctls on eth0.
#pragma once
#include "inet_addr.h"
#include "test.h"
#include <uapi/fcntl.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/packet.h>

inline u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }

// An interface ioctl on the named interface through a packet socket.
inline int iface_ioctl(const char* name, unsigned cmd, ifreq* ifr)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    memset(ifr->ifr_name, 0, IFNAMSIZ);
    strcpy(ifr->ifr_name, name);
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(ifr));
    close(fd);
    return r;
}

inline int eth0_ioctl(unsigned cmd, ifreq* ifr) { return iface_ioctl("eth0", cmd, ifr); }

// Brings eth0 up or down; false when it is not there.
inline bool eth0_set_up(bool up)
{
    ifreq ifr = {};
    if (eth0_ioctl(IOC_IF_GET_FLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = u16(up ? ifr.ifr_flags | 1 : ifr.ifr_flags & ~1);
    return eth0_ioctl(IOC_IF_SET_FLAGS, &ifr) == 0;
}

// eth0's interface index, its station address left in mac; a failed
// request counts as a failed check.
inline int eth0_index_and_address(u8 mac[6])
{
    ifreq ifr = {};
    EXPECT_EQ(eth0_ioctl(IOC_IF_GET_INDEX, &ifr), 0);
    int ifindex = ifr.ifr_ivalue;
    EXPECT_EQ(eth0_ioctl(IOC_IF_GET_HWADDR, &ifr), 0);
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return ifindex;
}

// A non-blocking packet socket of protocol proto bound to the interface
// ifindex; *a is the address to send its frames to.
inline int bound_packet_socket(u16 proto, int ifindex, link_addr* a)
{
    int fd = socket(AF_PACKET, SOCK_RAW, net16(proto));
    *a = {};
    a->family = AF_PACKET;
    a->protocol = net16(proto);
    a->ifindex = ifindex;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(a), sizeof(*a)), 0);
    fcntl(fd, F_SETFL, 0x800);
    return fd;
}

// An IPv4 address, mask or broadcast request (IOC_IF_SET_*) on eth0.
inline bool eth0_set_inet(unsigned cmd, u32 addr)
{
    ifreq ifr = {};
    sockaddr_in a = at(addr, 0);
    memcpy(&ifr.ifr_hwaddr, &a, sizeof(a));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strcpy(ifr.ifr_name, "eth0");
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(&ifr));
    close(fd);
    if (r != 0)
        printf("eth0: interface request %#x: errno %d\n", cmd, errno);
    return r == 0;
}

// Brings the interface up with the address and a /24 mask; false (said on
// the console after "who: ") when a step fails.
inline bool iface_up_24(const char* who, const char* name, u32 addr)
{
    ifreq ifr = {};
    if (iface_ioctl(name, IOC_IF_GET_FLAGS, &ifr) != 0) {
        printf("%s: no %s\n", who, name);
        return false;
    }
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    if (iface_ioctl(name, IOC_IF_SET_FLAGS, &ifr) != 0)
        return false;
    const unsigned cmds[2] = {IOC_IF_SET_ADDR, IOC_IF_SET_NETMASK};
    const u32 values[2] = {addr, ip(255, 255, 255, 0)};
    for (int i = 0; i < 2; i++) {
        ifreq r = {};
        sockaddr_in a = at(values[i], 0);
        memcpy(&r.ifr_hwaddr, &a, sizeof(a));
        if (iface_ioctl(name, cmds[i], &r) != 0) {
            printf("%s: %s request %#x: errno %d\n", who, name, cmds[i], errno);
            return false;
        }
    }
    return true;
}
