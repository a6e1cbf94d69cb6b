// Interface requests as user programs send them through socket ioctls:
// the command numbers, the 32-bit interface request record and the
// interface-list request. Shared by the kernel, the user runtime and the
// tests.
#pragma once
#include <vemox/types.h>

constexpr int IFNAMSIZ = 16;

// A link-level socket address (family, then the address bytes).
struct hw_sockaddr {
    u16 sa_family;
    char sa_data[14];
};
static_assert(sizeof(hw_sockaddr) == 16);

// Resources as the interface ioctls change them.
struct ifmap {
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
};
static_assert(sizeof(ifmap) == 16);

struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        u16 ifr_flags;
        int ifr_ivalue;
        hw_sockaddr ifr_hwaddr;
        ifmap ifr_map;
    };
};
static_assert(sizeof(ifreq) == 32);

// The interface-list request: the buffer's length, then the buffer (null
// asks for the length the list would take).
struct ifconf {
    int ifc_len;
    char* ifc_buf;
};
static_assert(sizeof(ifconf) == 8 || sizeof(void*) != 4);

// Socket-level and interface commands.
enum netdev_ioctl : unsigned {
    IOC_SET_OWNER = 0x8901,
    IOC_SET_PGRP = 0x8902,
    IOC_GET_OWNER = 0x8903,
    IOC_GET_PGRP = 0x8904,
    IOC_GET_STAMP = 0x8906,
    IOC_ADD_ROUTE = 0x890b,
    IOC_DEL_ROUTE = 0x890c,
    IOC_IF_GET_NAME = 0x8910,  // name by index
    IOC_IF_SET_LINK = 0x8911,
    IOC_IF_LIST = 0x8912,
    IOC_IF_GET_FLAGS = 0x8913,
    IOC_IF_SET_FLAGS = 0x8914,
    IOC_IF_GET_ADDR = 0x8915,
    IOC_IF_SET_ADDR = 0x8916,
    IOC_IF_GET_DSTADDR = 0x8917,
    IOC_IF_SET_DSTADDR = 0x8918,
    IOC_IF_GET_BRDADDR = 0x8919,
    IOC_IF_SET_BRDADDR = 0x891a,
    IOC_IF_GET_NETMASK = 0x891b,
    IOC_IF_SET_NETMASK = 0x891c,
    IOC_IF_GET_METRIC = 0x891d,
    IOC_IF_SET_METRIC = 0x891e,
    IOC_IF_GET_MEM = 0x891f,
    IOC_IF_SET_MEM = 0x8920,
    IOC_IF_GET_MTU = 0x8921,
    IOC_IF_SET_MTU = 0x8922,
    IOC_IF_SET_NAME = 0x8923,
    IOC_IF_SET_HWADDR = 0x8924,
    IOC_IF_GET_HWADDR = 0x8927,
    IOC_IF_GET_SLAVE = 0x8929,
    IOC_IF_SET_SLAVE = 0x8930,
    IOC_IF_ADD_MULTI = 0x8931,
    IOC_IF_DEL_MULTI = 0x8932,
    IOC_IF_GET_INDEX = 0x8933,
    IOC_IF_SET_PFLAGS = 0x8934,
    IOC_IF_GET_PFLAGS = 0x8935,
    IOC_IF_DEL = 0x8936,
    IOC_IF_SET_BRDHWADDR = 0x8937,
    IOC_IF_GET_COUNT = 0x8938,
    IOC_GET_IFMAP_OLD1 = 0x8940,
    IOC_GET_IFMAP_OLD2 = 0x8941,
    IOC_IF_GET_TXQLEN = 0x8942,
    IOC_IF_SET_TXQLEN = 0x8943,
    IOC_DEL_ARP = 0x8953,
    IOC_GET_ARP = 0x8954,
    IOC_SET_ARP = 0x8955,
    IOC_DEL_RARP = 0x8960,
    IOC_GET_RARP = 0x8961,
    IOC_SET_RARP = 0x8962,
    IOC_IF_GET_MAP = 0x8970,
    IOC_IF_SET_MAP = 0x8971,
    IOC_ADD_DLCI = 0x8980,
    IOC_DEL_DLCI = 0x8981,
    IOC_DEVICE_PRIVATE = 0x89f0,  // to 0x89ff
    IOC_WIRELESS_FIRST = 0x8b00,
    IOC_WIRELESS_LAST = 0x8b30,
};
