// The IPv4 forwarding tables: up to 255 numbered tables of routes, each
// split into 33 zones by prefix length; shared route information with its
// next hops; the lookup through the policy rules; default-gateway and
// multipath choice.
//
// Locking: lookups run in bottom halves and in process context without a
// lock. Changes come from process context under the configuration lock
// (rtnl_lock); writers unlink first and free only after synchronize_bh.
#pragma once
#include <vemox/route.h>
#include <vemox/types.h>
#include <uapi/route.h>

struct netdevice;
struct netlink_header;
struct nl_dump_state;
struct rtattr;
struct sk_buff;

// One next hop.
struct fib_nh {
    netdevice* nh_dev;
    unsigned nh_flags;   // RTNH_F_*
    u8 nh_scope;
    int nh_weight;
    int nh_power;
    u32 nh_tclassid;
    int nh_oif;
    u32 nh_gw;           // network order, 0 none
};

// Route information shared by all routes with identical attributes.
struct fib_info {
    fib_info* fib_next;
    fib_info* fib_prev;
    int fib_refcnt;      // nodes using it
    unsigned fib_flags;  // bit 0 dead
    int fib_protocol;
    u32 fib_prefsrc;
    u32 fib_priority;
    unsigned fib_metrics[RTAX_MAX];  // lock, MTU, window, round-trip time
    int fib_nhs;
    int fib_power;
    fib_nh nh[0];
};

struct fib_rule;

struct fib_result {
    u32* prefix;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    fib_info* fi;
    fib_rule* r;
};

static inline fib_nh& FIB_RES_NH(const fib_result& res) { return res.fi->nh[res.nh_sel]; }

// The attributes of a route request, indexed by type - 1: a present entry
// points at the attribute's value, except metrics and multipath, which
// point at the whole attribute.
using fib_attrs = const void* [RTA_MAX];

struct fib_table {
    u8 tb_id;
    int (*tb_lookup)(fib_table* tb, const route_key* key, fib_result* res);
    int (*tb_insert)(fib_table* tb, const route_msg* r, const fib_attrs& rta, const netlink_header* n,
                     u32 req_port);
    int (*tb_delete)(fib_table* tb, const route_msg* r, const fib_attrs& rta, const netlink_header* n,
                     u32 req_port);
    int (*tb_dump)(fib_table* tb, sk_buff* skb, nl_dump_state* cb);
    int (*tb_flush)(fib_table* tb);
    int (*tb_get_info)(fib_table* tb, char* buf, int first, int count);
    void (*tb_select_default)(fib_table* tb, const route_key* key, fib_result* res);
    void* tb_data;  // the zones
};

// A policy rule: which table a lookup consults, chosen by source and
// destination prefix, TOS, firewall mark and input device, in ascending
// preference. r_ifindex is -1 while the named input device is absent.
struct fib_rule {
    fib_rule* r_next;
    u32 r_preference;
    u8 r_table;
    u8 r_action;
    u8 r_dst_len;
    u8 r_src_len;
    u32 r_src;
    u32 r_srcmask;
    u32 r_dst;
    u32 r_dstmask;
    u32 r_srcmap;
    u8 r_flags;
    u8 r_tos;
    u32 r_fwmark;
    int r_ifindex;
    u32 r_tclassid;
    char r_ifname[16];
};

// What a route type means: the error of a lookup that hits it and the
// smallest scope it may have.
struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 2];

constexpr int RT_TABLE_MAX = 255;
constexpr int FIB_ZOMBIE_FLUSH = 128;  // zombies tolerated before a flush

extern "C" {
extern fib_table* fib_tables[RT_TABLE_MAX + 1];
extern fib_rule* fib_rules;
extern fib_info* fib_info_list;
extern int fib_hash_zombies;
extern int fn_hash_last_dflt;
}

// The built-in rules: local (preference 0), main (32766), default (32767).
extern fib_rule local_rule, main_rule, default_rule;

// Tables.
fib_table* fib_hash_init(int id);
fib_table* __fib_new_table(int id);
static inline fib_table* fib_get_table(int id)
{
    return fib_tables[id ? id : RT_TABLE_MAIN];
}
static inline fib_table* fib_new_table(int id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    return fib_tables[id] ? fib_tables[id] : __fib_new_table(id);
}

// Lookup and choice.
int fib_lookup(const route_key* key, fib_result* res);
void fib_select_default(const route_key* key, fib_result* res);
void fib_select_multipath(const route_key* key, fib_result* res);
u32 fib_rules_tclass(const fib_result* res);
// Rule policy: the source as the matched rule maps it (flags may gain the
// masquerade or source-translation bits), and the translated destination
// of an address-translation route.
u32 fib_rules_policy(u32 saddr, fib_result* res, u32* flags);
u32 fib_rules_map_destination(u32 daddr, fib_result* res);
// Rule requests over routing netlink (types 32 and 33), the rule dump, and
// the start-up that follows input devices by name.
int inet_rtm_newrule(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int inet_rtm_delrule(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int inet_dump_rules(sk_buff* skb, nl_dump_state* cb);
void fib_rules_init();
// Start-up of the tables' front end.
void ip_fib_init();

// Route information.
int fib_semantic_match(int type, fib_info* fi, const route_key* key, fib_result* res);
fib_info* fib_create_info(const route_msg* r, const fib_attrs& rta, const netlink_header* n, int* errp);
void fib_release_info(fib_info* fi);
int fib_nh_match(const route_msg* r, const netlink_header* n, const fib_attrs& rta, const fib_info* fi);
int fib_sync_down(u32 local, netdevice* dev, int force);
int fib_sync_up(netdevice* dev);
void fib_flush();
int ip_fib_check_default(u32 gw, netdevice* dev);
bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx);

// Route messages.
int fib_dump_info(sk_buff* skb, u32 port_id, u32 seq, int event, u8 tb_id, u8 type, u8 scope, const u32* dst,
                  int dst_len, u8 tos, const fib_info* fi);
void rtmsg_fib(int event, u32 key, int z, u8 tb_id, u8 type, u8 scope, u8 tos, const fib_info* fi,
               const netlink_header* n, u32 req_port);

// Front end: the class of an address (a route type), the device owning a
// local address, and the check of a received datagram's source: 0 or 1
// (source on a directly connected network) on acceptance, -22 refused.
unsigned inet_addr_type(u32 addr);
// The source a route result prefers: its own, else the address chosen on
// its next hop's device.
u32 fib_res_prefsrc(const fib_result& res);
netdevice* ip_dev_find(u32 addr);
int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec_dst, u32* itag);
// The local, broadcast and network routes of an interface address.
struct inet_ifa;
void fib_add_ifaddr(inet_ifa* ifa);
void fib_del_ifaddr(inet_ifa* ifa);
// Routing-netlink route requests and the dump of the tables.
int inet_rtm_newroute(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int inet_rtm_delroute(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int inet_dump_fib(sk_buff* skb, nl_dump_state* cb);
// The route ioctls: add (0x890B) and delete (0x890C) from a user record.
int ip_rt_ioctl(unsigned int cmd, void* arg);
// /proc/net/route: fixed 128-byte lines of the main table.
int fib_get_procinfo(char* buffer, char** start, off_t offset, int length, int rw);
