// The IPv4 routing cache: every datagram received or sent is bound to one
// of these entries, found by its lookup key.
//
// Locking: input lookups read chains without a lock in the network bottom
// half; output lookups, insertion, deletion, collection and flushes hold
// bottom halves off while they walk or change chains; counts are atomic.
#pragma once
#include <vemox/dst.h>
#include <vemox/types.h>

struct sk_buff;
struct netdevice;
struct inetdev;

// What a route is looked up by. Compared as one block of memory: build it
// zeroed whole.
struct route_key {
    u32 dst;
    u32 src;
    int iif;
    int oif;
    u32 fwmark;
    u8 tos;
    u8 scope;
    u8 pad[2];
};
static_assert(sizeof(route_key) == 24);

struct rt_cache_entry {
    struct dst u;
    u32 rt_flags;
    u32 rt_type;
    u32 rt_dst;
    u32 rt_src;
    int rt_iif;
    u32 rt_gateway;
    route_key key;
    u32 rt_spec_dst;
    u32 rt_src_map;
    u32 rt_dst_map;
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(__builtin_offsetof(rt_cache_entry, rt_flags) == sizeof(struct dst));
#endif

// Route flags.
constexpr u32 RTCF_NOTIFY = 0x00010000;
constexpr u32 RTCF_REDIRECTED = 0x00040000;
constexpr u32 RTCF_TPROXY = 0x00080000;
constexpr u32 RTCF_MASQ = 0x00400000;
constexpr u32 RTCF_SNAT = 0x00800000;
constexpr u32 RTCF_DOREDIRECT = 0x01000000;
constexpr u32 RTCF_DIRECTSRC = 0x04000000;
constexpr u32 RTCF_DNAT = 0x08000000;
constexpr u32 RTCF_BROADCAST = 0x10000000;
constexpr u32 RTCF_MULTICAST = 0x20000000;
constexpr u32 RTCF_LOCAL = 0x80000000;

static inline rt_cache_entry* skb_route(sk_buff* skb);

constexpr int RT_HASH_SIZE = 256;

struct ctl_table;
// The routing cache's sysctl directory (net.ipv4.route).
extern "C" ctl_table ipv4_route_table[];

extern "C" {
extern rt_cache_entry* rt_hash_table[RT_HASH_SIZE];
// Tunables, in ticks where they are times.
extern int ip_rt_min_delay;
extern int ip_rt_max_delay;
extern int ip_rt_max_size;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_gc_min_interval;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
}
extern dst_ops ipv4_dst_ops;

// The chain of a key: destination with its nibbles swapped, source (with
// an interface index folded in by the caller) and TOS, folded to 8 bits.
// Addresses are taken as stored.
u32 rt_hash_code(u32 daddr, u32 saddr, u8 tos);

int ip_route_input(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev);
int ip_route_input_slow(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev);
int ip_route_input_mc(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev, bool our);
int ip_route_output_slow(rt_cache_entry** rp, u32 daddr, u32 saddr, u32 tos, int oif);
// Inserts a new entry, or gives the equal one already there (freeing the
// new one); -105 when no neighbour can be bound.
int rt_intern_hash(unsigned hash, rt_cache_entry* rt, rt_cache_entry** rp);
void rt_drop(rt_cache_entry* rt);
void rt_run_flush();
struct fib_result;
void rt_set_nexthop(rt_cache_entry* rt, const fib_result* res, u32 itag);
void set_class_tag(rt_cache_entry* rt, u32 tag);
u32 rt_clamp_mtu(u32 mtu);

// Feedback, errors and reporting of the cache.
struct iphdr;
// A redirect (with back-off) for a datagram forwarded through a route that
// asks for one.
void ip_rt_send_redirect(sk_buff* skb);
// The path MTU learnt from a fragmentation-needed error about the datagram
// with header iph (0 when path-MTU discovery is off).
u16 ip_rt_frag_needed(const iphdr* iph, u16 new_mtu);
// Lowers the route's MTU on a transport's report.
void ip_rt_update_pmtu(dst* d, unsigned mtu);
// Removes an entry from its bucket, dropping the caller's reference.
void rt_del(unsigned hash, rt_cache_entry* rt);
int ip_rt_bug(sk_buff* skb);
int ip_error(sk_buff* skb);
dst* ipv4_dst_check(dst* d, u32 cookie);
dst* ipv4_dst_reroute(dst* d, sk_buff* skb);
dst* ipv4_negative_advice(dst* d);
void ipv4_link_failure(sk_buff* skb);
// A redirect from old_gw: datagrams saddr -> daddr with tos should go
// through new_gw.
void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, netdevice* dev);
int ip_route_output(rt_cache_entry** rp, u32 daddr, u32 saddr, u32 tos, int oif);
void rt_cache_flush(int delay);
void ip_rt_multicast_event(inetdev* in_dev);
// The address record-route and timestamp options put in for this route.
void ip_rt_get_source(u8* addr, rt_cache_entry* rt);
int rt_garbage_collect();
void ip_rt_init();

// Reporting of the cache (the netlink and the rt_acct parts are absent
// from the installation build).
struct netlink_header;
struct rtattr;
struct nl_dump_state;
// Encodes the buffer's route as a route message; the buffer length, 0
// when the multicast router answers later, -1 when it does not fit.
int rt_fill_info(sk_buff* skb, u32 pid, u32 seq, int event, int nowait);
// Get route (message 26): the route a datagram would take, as a reply.
int inet_rtm_getroute(sk_buff* in_skb, netlink_header* nlh, rtattr** rta);
// Dumps the cache entries, resuming where the last call stopped.
int ip_rt_dump(sk_buff* skb, nl_dump_state* cb);
int rt_cache_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
int ip_rt_acct_read(char* buffer, char** start, off_t offset, int length, int* eof, void* data);
// Registers /proc/net/rt_cache and, outside the installation build,
// allocates the realm counters with /proc/net/rt_acct.
void rt_report_init();

// Per-realm traffic counters, filled from received datagrams' class tags.
// Null while not allocated (and always in the installation build).
struct ip_rt_acct_entry {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};
static_assert(sizeof(ip_rt_acct_entry) == 16);
constexpr int IP_RT_ACCT_REALMS = 256;
extern "C" ip_rt_acct_entry* ip_rt_acct;

#include <vemox/skbuff.h>
static inline rt_cache_entry* skb_route(sk_buff* skb) { return reinterpret_cast<rt_cache_entry*>(skb->dst); }
