// The virtual server's control record: its commands and its share of the
// 296-byte masquerading control record (IP socket option 76, target 4).
// Shared by the kernel, the user runtime and the tests.
#pragma once
#include <vemox/types.h>

constexpr int IP_VS_CTL_OPTNAME = 76;  // level IPPROTO_IP
constexpr int IP_VS_CTL_TARGET = 4;

// Commands of the control record (target 4 of the masquerading control).
enum {
    IP_MASQ_CMD_ADD = 2,
    IP_MASQ_CMD_SET = 3,
    IP_MASQ_CMD_DEL = 4,
    IP_MASQ_CMD_FLUSH = 6,
    IP_MASQ_CMD_ADD_DEST = 10,
    IP_MASQ_CMD_DEL_DEST = 11,
    IP_MASQ_CMD_SET_DEST = 12,
};

// The virtual server's share of the 296-byte masquerading control record:
// the whole record seen from offset 0, fields in network order.
struct ip_vs_ctl_record {
    u32 m_target;
    u32 m_cmd;
    char sched_name[32];
    u16 protocol;
    u16 pad1;
    u32 vaddr;
    u16 vport;
    u16 pad2;
    u32 vfwmark;
    unsigned vs_flags;
    unsigned timeout;
    u32 netmask;
    u32 daddr;
    u16 dport;
    u16 pad3;
    unsigned masq_flags;
    int weight;
    char rest[296 - 84];
};
static_assert(sizeof(ip_vs_ctl_record) == 296);
static_assert(__builtin_offsetof(ip_vs_ctl_record, m_cmd) == 4);
static_assert(__builtin_offsetof(ip_vs_ctl_record, sched_name) == 8);
static_assert(__builtin_offsetof(ip_vs_ctl_record, protocol) == 40);
static_assert(__builtin_offsetof(ip_vs_ctl_record, vaddr) == 44);
static_assert(__builtin_offsetof(ip_vs_ctl_record, vport) == 48);
static_assert(__builtin_offsetof(ip_vs_ctl_record, vfwmark) == 52);
static_assert(__builtin_offsetof(ip_vs_ctl_record, vs_flags) == 56);
static_assert(__builtin_offsetof(ip_vs_ctl_record, timeout) == 60);
static_assert(__builtin_offsetof(ip_vs_ctl_record, netmask) == 64);
static_assert(__builtin_offsetof(ip_vs_ctl_record, daddr) == 68);
static_assert(__builtin_offsetof(ip_vs_ctl_record, dport) == 72);
static_assert(__builtin_offsetof(ip_vs_ctl_record, masq_flags) == 76);
static_assert(__builtin_offsetof(ip_vs_ctl_record, weight) == 80);
constexpr int IP_VS_SCHEDNAME_MAXLEN = 32;

