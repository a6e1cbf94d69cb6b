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

// Rule messages (types 32 to 34) carry the route body read as: family,
// destination and source prefix lengths, TOS, table, protocol and scope
// (both ignored), action (a route type) and flags. Their attributes reuse
// the route attribute numbers.
enum : u16 {
    RULE_ATTR_DST = RTA_DST,
    RULE_ATTR_SRC = RTA_SRC,
    RULE_ATTR_IFNAME = RTA_IIF,        // input device name, at most 16 bytes
    RULE_ATTR_SRCMAP = RTA_GATEWAY,    // source map of translation rules
    RULE_ATTR_PREF = RTA_PRIORITY,
    RULE_ATTR_FWMARK = RTA_PROTOINFO,
    RULE_ATTR_CLASS = RTA_FLOW,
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
// Asks to be told when a multicast route changes.
constexpr u32 RTM_F_NOTIFY = 0x100;

// The route ioctl record (commands 0x890B add, 0x890C delete).
struct route_ioctl_entry {
    u32 pad1;
    u8 dst[16];       // IPv4 socket address: family at 0, address at 4
    u8 gateway[16];
    u8 genmask[16];
    u16 flags;        // RTF_*
    u16 pad2;
    u32 pad3;         // scratch
    u32 pad4;
    s16 metric;
    u16 pad5;
    u32 dev;          // user pointer to a device name, or 0
    u32 mtu;
    u32 window;
    u16 irtt;
    u16 pad6;
};
static_assert(sizeof(route_ioctl_entry) == 84);
static_assert(__builtin_offsetof(route_ioctl_entry, flags) == 52);
static_assert(__builtin_offsetof(route_ioctl_entry, metric) == 64);
static_assert(__builtin_offsetof(route_ioctl_entry, dev) == 68);
static_assert(__builtin_offsetof(route_ioctl_entry, irtt) == 80);

constexpr u16 RTF_UP = 0x1;
constexpr u16 RTF_GATEWAY = 0x2;
constexpr u16 RTF_HOST = 0x4;
constexpr u16 RTF_MTU = 0x40;
constexpr u16 RTF_WINDOW = 0x80;
constexpr u16 RTF_IRTT = 0x100;
constexpr u16 RTF_REJECT = 0x200;

// The body of an address message (types 20 new, 21 delete, 22 get).
struct ifaddr_msg {
    u8 family;     // 2
    u8 prefixlen;
    u8 flags;
    u8 scope;
    int index;     // interface index
};
static_assert(sizeof(ifaddr_msg) == 8);

// Address attributes.
enum : u16 {
    IFA_ADDRESS = 1,
    IFA_LOCAL = 2,
    IFA_LABEL = 3,
    IFA_BROADCAST = 4,
    IFA_ANYCAST = 5,
    IFA_MAX = 5,
};
