// The ARP ioctl record (commands 0x8953 delete, 0x8954 get, 0x8955 set).
// Shared by the kernel, the user runtime and the tests.
#pragma once
#include <vemox/types.h>

struct arp_ioctl_record {
    u8 pa[16];       // IPv4 socket address: family at 0, address at 4
    u8 ha[16];       // hardware type at 0, address bytes from 2
    int flags;       // ATF_*
    u8 netmask[16];  // IPv4 socket address
    char dev[16];
};
static_assert(sizeof(arp_ioctl_record) == 68);
static_assert(__builtin_offsetof(arp_ioctl_record, flags) == 32);
static_assert(__builtin_offsetof(arp_ioctl_record, dev) == 52);

constexpr int ATF_COM = 0x02;         // hardware address valid
constexpr int ATF_PERM = 0x04;        // permanent
constexpr int ATF_PUBL = 0x08;        // publish: a proxy entry
constexpr int ATF_NETMASK = 0x20;     // netmask given
constexpr int ATF_DONTPUB = 0x40;     // do not publish
