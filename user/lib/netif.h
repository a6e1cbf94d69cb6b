// IPv4 addresses as people write them, and the interface and route
// requests of the network tools and the first program: one socket for the
// interface ioctls, the route ioctl record filled from address, mask,
// gateway and device. Addresses are kept as stored (network order).
#pragma once
#include "vemox.h"
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>

// Interface flags.
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned IFF_BROADCAST = 0x2;
constexpr unsigned IFF_DEBUG = 0x4;
constexpr unsigned IFF_LOOPBACK = 0x8;
constexpr unsigned IFF_POINTOPOINT = 0x10;
constexpr unsigned IFF_NOTRAILERS = 0x20;
constexpr unsigned IFF_RUNNING = 0x40;
constexpr unsigned IFF_NOARP = 0x80;
constexpr unsigned IFF_PROMISC = 0x100;
constexpr unsigned IFF_ALLMULTI = 0x200;
constexpr unsigned IFF_MASTER = 0x400;
constexpr unsigned IFF_SLAVE = 0x800;
constexpr unsigned IFF_MULTICAST = 0x1000;

// Poll bits of the records handed to poll().
constexpr short POLLIN = 0x001;
constexpr short POLLOUT = 0x004;
constexpr short POLLERR = 0x008;
constexpr short POLLHUP = 0x010;
constexpr short POLLNVAL = 0x020;

// "a.b.c.d", each part 0 to 255, nothing after it.
bool parse_ipv4(const char* text, u32* addr);
// "a.b.c.d/len", or "a.b.c.d" alone (length 32); the mask from the length.
bool parse_ipv4_prefix(const char* text, u32* addr, u32* mask);
// A mask written as an address: contiguous ones from the top.
bool parse_ipv4_mask(const char* text, u32* mask);
// The number of leading ones of a contiguous mask.
int mask_length(u32 mask);
// Writes "a.b.c.d" into buf (at least 16 bytes); returns buf.
char* format_ipv4(u32 addr, char* buf);
// A port, 1 to 65535 (0 too when zero_ok), in network order.
bool parse_port(const char* text, u16* port, bool zero_ok = false);
inline u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }
inline u32 net32(u32 v) { return __builtin_bswap32(v); }

// An IPv4 socket address.
sockaddr_in inet_at(u32 addr, u16 port_net);
inline sockaddr* as_sockaddr(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

// Interface ioctl cmd on the interface name, through a datagram socket
// opened once. 0, or -1 with errno set.
int if_ioctl(unsigned cmd, const char* name, ifreq* ifr);
// Reads or sets one IPv4 address of an interface (IOC_IF_GET_ADDR,
// IOC_IF_SET_NETMASK and so on).
int if_get_ipv4(unsigned cmd, const char* name, u32* addr);
int if_set_ipv4(unsigned cmd, const char* name, u32 addr);
// Sets and clears interface flags (IFF_UP and the like).
int if_change_flags(const char* name, unsigned set, unsigned clear);

// Adds or removes (IOC_ADD_ROUTE, IOC_DEL_ROUTE) a route to dst/mask, by
// way of gateway when it is not 0, out of dev when it is not null.
int route_change(unsigned cmd, u32 dst, u32 mask, u32 gateway, const char* dev, int metric);

// Gives an interface an address, a mask and the broadcast address of that
// subnet: the first program's start of lo and of a card, and "ifconfig
// NAME ADDR/LEN". On failure, what failed is in *what.
int if_configure(const char* name, u32 addr, u32 mask, const char** what);

extern "C" {
struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd) == 8);
// Waits up to timeout_ms (-1: without end) until a record's events come.
int poll(pollfd* fds, unsigned count, int timeout_ms);
}
