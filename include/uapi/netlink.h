// Netlink messages as user programs and the kernel exchange them: the
// socket address, the message header, the error message, attributes, and
// the routing messages (links, queueing disciplines, classes and filters)
// with their bodies. Shared by the kernel, the user runtime and the tests.
#pragma once
#include <vemox/types.h>

constexpr int NETLINK_ROUTE = 0;       // routing netlink
constexpr int NETLINK_PROTOCOLS = 32;  // protocol numbers are below this
constexpr int NETLINK_MAJOR = 36;      // the character device, one minor per protocol

// The address of a netlink socket.
struct netlink_addr {
    u16 family;   // 16
    u16 pad;
    u32 port_id;  // 0: the kernel, or "choose one" when binding
    u32 groups;   // bit n = multicast group n + 1
};
static_assert(sizeof(netlink_addr) == 12);

// The header of every message; messages follow each other at lengths
// rounded up to 4.
struct netlink_header {
    u32 length;  // header included
    u16 type;
    u16 flags;
    u32 seq;
    u32 port_id;
};
static_assert(sizeof(netlink_header) == 16);

constexpr u16 NETLINK_MSG_ERROR = 2;  // also the acknowledgement (error 0)
constexpr u16 NETLINK_MSG_DONE = 3;   // end of a dump

// Header flags.
constexpr u16 NETLINK_F_REQUEST = 0x1;
constexpr u16 NETLINK_F_MULTI = 0x2;  // part of a multi-part answer
constexpr u16 NETLINK_F_ACK = 0x4;
constexpr u16 NETLINK_F_ECHO = 0x8;
// Of get requests.
constexpr u16 NETLINK_F_ROOT = 0x100;
constexpr u16 NETLINK_F_MATCH = 0x200;
constexpr u16 NETLINK_F_DUMP = 0x300;  // either bit asks for a dump
constexpr u16 NETLINK_F_ATOMIC = 0x400;
// Of new requests.
constexpr u16 NETLINK_F_REPLACE = 0x100;
constexpr u16 NETLINK_F_EXCL = 0x200;
constexpr u16 NETLINK_F_CREATE = 0x400;
constexpr u16 NETLINK_F_APPEND = 0x800;

// The body of an error message: the error (0 = acknowledgement) and the
// header of the request it answers.
struct netlink_error {
    int error;
    netlink_header request;
};
static_assert(sizeof(netlink_error) == 20);

constexpr u32 netlink_align(u32 len) { return (len + 3) & ~3u; }
constexpr u32 netlink_space(u32 payload) { return netlink_align(sizeof(netlink_header) + payload); }
static inline void* netlink_data(netlink_header* h) { return h + 1; }
// True when a whole message lies in the remaining length.
static inline bool netlink_ok(const netlink_header* h, long remaining)
{
    return remaining >= long(sizeof(netlink_header)) && h->length >= sizeof(netlink_header) &&
           long(h->length) <= remaining;
}
static inline netlink_header* netlink_next(netlink_header* h, long* remaining)
{
    u32 step = netlink_align(h->length);
    *remaining -= long(step);
    return reinterpret_cast<netlink_header*>(reinterpret_cast<char*>(h) + step);
}

// ---------------------------------------------------------------------------
// Attributes: a 16-bit length (header and data, without padding), a
// 16-bit type, the data; each starts on a 4-byte boundary. Host byte order.

struct rtattr {
    u16 rta_len;
    u16 rta_type;
};
static_assert(sizeof(rtattr) == 4);

constexpr u32 rta_align(u32 len) { return (len + 3) & ~3u; }
constexpr u32 rta_length(u32 data) { return sizeof(rtattr) + data; }
constexpr u32 rta_space(u32 data) { return rta_align(rta_length(data)); }
static inline void* rta_data(rtattr* a) { return a + 1; }
static inline const void* rta_data(const rtattr* a) { return a + 1; }
static inline int rta_payload(const rtattr* a) { return int(a->rta_len) - int(sizeof(rtattr)); }
static inline bool rta_ok(const rtattr* a, int remaining)
{
    return remaining >= int(sizeof(rtattr)) && a->rta_len >= sizeof(rtattr) && int(a->rta_len) <= remaining;
}
static inline rtattr* rta_next(rtattr* a, int* remaining)
{
    u32 step = rta_align(a->rta_len);
    *remaining -= int(step);
    return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(a) + step);
}

// ---------------------------------------------------------------------------
// Routing messages: types 16 to 47. (type - 16) mod 4 is the kind (new,
// delete, get), (type - 16) div 4 the family of messages.

enum rtmsg_type : u16 {
    RTMSG_BASE = 16,
    RTMSG_NEW_LINK = 16,
    RTMSG_DEL_LINK,
    RTMSG_GET_LINK,
    RTMSG_NEW_ADDR = 20,
    RTMSG_DEL_ADDR,
    RTMSG_GET_ADDR,
    RTMSG_NEW_ROUTE = 24,
    RTMSG_DEL_ROUTE,
    RTMSG_GET_ROUTE,
    RTMSG_NEW_NEIGH = 28,
    RTMSG_DEL_NEIGH,
    RTMSG_GET_NEIGH,
    RTMSG_NEW_RULE = 32,
    RTMSG_DEL_RULE,
    RTMSG_GET_RULE,
    RTMSG_NEW_QDISC = 36,
    RTMSG_DEL_QDISC,
    RTMSG_GET_QDISC,
    RTMSG_NEW_CLASS = 40,
    RTMSG_DEL_CLASS,
    RTMSG_GET_CLASS,
    RTMSG_NEW_FILTER = 44,
    RTMSG_DEL_FILTER,
    RTMSG_GET_FILTER,
    RTMSG_MAX = 47,
};
constexpr int RTMSG_NR_TYPES = RTMSG_MAX + 1 - RTMSG_BASE;  // 32
constexpr int RTMSG_NR_FAMILIES = RTMSG_NR_TYPES / 4;       // 8

// Multicast groups (bit values of netlink_addr.groups).
constexpr u32 RTNL_GROUP_LINK = 0x1;
constexpr u32 RTNL_GROUP_TC = 0x8;
constexpr u32 RTNL_GROUP_IPV4_IFADDR = 0x10;
constexpr u32 RTNL_GROUP_IPV4_ROUTE = 0x40;

// The body of a link message.
struct link_msg {
    u8 family;  // 0
    u8 pad;
    u16 type;   // hardware type
    int index;  // interface index
    u32 flags;  // interface flags
    u32 change; // change mask
};
static_assert(sizeof(link_msg) == 16);

// Link attributes.
enum link_attr : u16 {
    LINK_ATTR_ADDRESS = 1,
    LINK_ATTR_BROADCAST = 2,
    LINK_ATTR_NAME = 3,
    LINK_ATTR_MTU = 4,
    LINK_ATTR_LINK = 5,
    LINK_ATTR_QDISC = 6,
    LINK_ATTR_STATS = 7,
    LINK_ATTR_MAX = 7,
};

// The body of a neighbour message (types 28 new, 29 delete, 30 get).
struct neigh_msg {
    u8 family;
    u8 pad1;
    u16 pad2;
    int ifindex;
    u16 state;  // reachability state
    u8 flags;   // 0x08: a proxy entry
    u8 type;    // address type
};
static_assert(sizeof(neigh_msg) == 12);

// Neighbour attributes.
enum neigh_attr : u16 {
    NEIGH_ATTR_DST = 1,        // protocol address (the key)
    NEIGH_ATTR_LLADDR = 2,     // link-layer address
    NEIGH_ATTR_CACHEINFO = 3,  // neigh_cacheinfo
    NEIGH_ATTR_MAX = 3,
};

// Ages in ticks of an entry's last confirmation, use and change, and its
// reference count.
struct neigh_cacheinfo {
    u32 confirmed;
    u32 used;
    u32 updated;
    u32 refcnt;
};
static_assert(sizeof(neigh_cacheinfo) == 16);

// ---------------------------------------------------------------------------
// Traffic control: disciplines (36-38), classes (40-42), filters (44-46).

// Handles: major in the upper 16 bits, minor in the lower 16.
constexpr u32 TC_HANDLE_ROOT = 0xFFFFFFFFu;
constexpr u32 tc_major(u32 h) { return h & 0xFFFF0000u; }
constexpr u32 tc_minor(u32 h) { return h & 0x0000FFFFu; }
constexpr u32 tc_handle(u32 major, u32 minor) { return (major & 0xFFFF0000u) | (minor & 0xFFFFu); }

// The body of a traffic-control message.
struct tc_msg {
    u8 family;  // 0
    u8 pad1;
    u16 pad2;
    int ifindex;
    u32 handle;
    u32 parent;
    u32 info;   // disciplines: reference count; filters: priority major | protocol
};
static_assert(sizeof(tc_msg) == 20);

enum tc_attr : u16 {
    TC_ATTR_KIND = 1,
    TC_ATTR_OPTIONS = 2,
    TC_ATTR_STATS = 3,
    TC_ATTR_XSTATS = 4,
    TC_ATTR_RATE = 5,
    TC_ATTR_MAX = 5,
};

// Counters of a discipline, class or policer (attribute 3).
struct tc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;      // bytes per second
    u32 pps;      // packets per second
    u32 qlen;
    u32 backlog;  // bytes queued
} __attribute__((packed, aligned(4)));
static_assert(sizeof(tc_stats) == 36);

// Options of "pfifo" (frames) and "bfifo" (bytes).
struct tc_fifo_options {
    u32 limit;
};
static_assert(sizeof(tc_fifo_options) == 4);

// Rate-estimator parameters (attribute 5).
struct tc_estimator {
    s8 interval;  // -2..3: sampling every 2^interval seconds
    u8 ewma_log;  // weight 2^-ewma_log
};
static_assert(sizeof(tc_estimator) == 2);

// What a rate table was made for.
struct tc_ratespec {
    u8 cell_log;
    u8 reserved;
    u16 feature;
    u16 addend;
    u16 mpu;
    u32 rate;  // bytes per second
};
static_assert(sizeof(tc_ratespec) == 12);

constexpr int TC_RTAB_SIZE = 1024;  // 256 32-bit entries

// Policer parameters (nested attribute 1 of a policer).
struct tc_police_params {
    u32 index;
    int action;
    u32 limit;
    u32 burst;
    u32 mtu;
    tc_ratespec rate;
    tc_ratespec peakrate;
};
static_assert(sizeof(tc_police_params) == 44);

enum tc_police_attr : u16 {
    TC_POLICE_PARAMS = 1,
    TC_POLICE_RATE = 2,
    TC_POLICE_PEAKRATE = 3,
    TC_POLICE_AVRATE = 4,
    TC_POLICE_RESULT = 5,
    TC_POLICE_MAX = 5,
};
