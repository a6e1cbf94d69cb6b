// IPv4 route messages of routing netlink: the 12-byte body, route types,
// scopes, attributes, metrics and multipath next-hop records. Shared by
// the kernel, the user runtime and the tests.
#pragma once
#include <vemox/types.h>

struct route_msg {
    u8 family;     // 2
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u8 table;      // 0 means the main table
    u8 protocol;   // who installed the route
    u8 scope;
    u8 type;
    u32 flags;
};
static_assert(sizeof(route_msg) == 12);

// Route types.
enum : u8 {
    RTN_UNSPEC = 0,
    RTN_UNICAST = 1,
    RTN_LOCAL = 2,
    RTN_BROADCAST = 3,
    RTN_ANYCAST = 4,
    RTN_MULTICAST = 5,
    RTN_BLACKHOLE = 6,
    RTN_UNREACHABLE = 7,
    RTN_PROHIBIT = 8,
    RTN_THROW = 9,
    RTN_NAT = 10,
    RTN_XRESOLVE = 11,
    RTN_MAX = 11,
};

// Scopes, by distance.
enum : u8 {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255,
};

// Table ids.
enum : u8 {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
};

// Route attributes.
enum : u16 {
    RTA_DST = 1,
    RTA_SRC = 2,
    RTA_IIF = 3,
    RTA_OIF = 4,
    RTA_GATEWAY = 5,
    RTA_PRIORITY = 6,
    RTA_PREFSRC = 7,
    RTA_METRICS = 8,
    RTA_MULTIPATH = 9,
    RTA_PROTOINFO = 10,
    RTA_FLOW = 11,
    RTA_CACHEINFO = 12,
    RTA_MAX = 12,
};

// Metrics (sub-attributes of RTA_METRICS).
enum : u16 {
    RTAX_LOCK = 1,
    RTAX_MTU = 2,
    RTAX_WINDOW = 3,
    RTAX_RTT = 4,
    RTAX_MAX = 4,
};

// One next hop of a multipath attribute, followed by its own attributes.
struct route_nexthop {
    u16 len;
    u8 flags;
    u8 hops;      // weight - 1
    int ifindex;
};
static_assert(sizeof(route_nexthop) == 8);

// Next-hop flags.
constexpr u8 RTNH_F_DEAD = 1;
constexpr u8 RTNH_F_PERVASIVE = 2;
constexpr u8 RTNH_F_ONLINK = 4;

// Route flags of the message body.
constexpr u32 RTM_F_DEAD = RTNH_F_DEAD;
