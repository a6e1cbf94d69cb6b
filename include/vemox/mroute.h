// Multicast routing: the virtual interfaces a user-space routing daemon
// declares over its routing socket, the forwarding cache of (origin,
// group) entries it installs, the upcalls the kernel sends it, and the
// PIM register interface. Absent from the installation build.
//
// Locking: control paths run in process context (interface changes under
// the configuration lock) and change slots and entries with bottom halves
// held off; input, forwarding and the cache timers run in bottom halves.
#pragma once
#include <vemox/skbuff.h>
#include <vemox/timer.h>
#include <vemox/types.h>

struct sock;
struct sk_buff;
struct route_msg;
struct netdevice;
struct notifier_block;

// Sets up the multicast routing tables and their files.
void ip_mr_init();

// The multicast-routing socket options (200 to 210): 0 or a negative error.
int ip_mroute_setsockopt(sock* sk, int optname, char* optval, int optlen);
int ip_mroute_getsockopt(sock* sk, int optname, char* optval, int* optlen);

// Completes a route message for a multicast input route: > 0 done, 0 the
// answer comes later, < 0 an error.
int ipmr_get_route(sk_buff* skb, route_msg* rtm, int nowait);

// The multicast routing commands of raw sockets; -515 for others.
int ipmr_ioctl(sock* sk, int cmd, unsigned long arg);

// Socket options.
constexpr int MRT_INIT = 200;
constexpr int MRT_DONE = 201;
constexpr int MRT_ADD_VIF = 202;
constexpr int MRT_DEL_VIF = 203;
constexpr int MRT_ADD_MFC = 204;
constexpr int MRT_DEL_MFC = 205;
constexpr int MRT_VERSION = 206;
constexpr int MRT_ASSERT = 207;
constexpr int MRT_PIM = 208;

// ioctls of the routing socket.
constexpr int SIOCGETVIFCNT = 0x89E0;
constexpr int SIOCGETSGCNT = 0x89E1;

constexpr int MAXVIFS = 32;
constexpr u16 NO_VIF = 0xFFFF;

// Virtual interface flags.
constexpr u16 VIFF_TUNNEL = 1;
constexpr u16 VIFF_SRCRT = 2;
constexpr u16 VIFF_REGISTER = 4;

// Upcall types.
constexpr u8 IGMPMSG_NOCACHE = 1;
constexpr u8 IGMPMSG_WRONGVIF = 2;
constexpr u8 IGMPMSG_WHOLEPKT = 3;

struct vif_control_record {
    u16 vifi;
    u8 flags;
    u8 threshold;
    u32 rate_limit;
    u32 local;            // network order
    u32 remote;
};
static_assert(sizeof(vif_control_record) == 16);

struct mfc_control_record {
    u32 origin;           // network order
    u32 group;
    u16 parent;
    u8 ttls[MAXVIFS];
    u32 pkt_cnt;
    u32 byte_cnt;
    u32 wrong_if;
    int expire;
};
static_assert(sizeof(mfc_control_record) == 60);
static_assert(__builtin_offsetof(mfc_control_record, ttls) == 10);
static_assert(__builtin_offsetof(mfc_control_record, pkt_cnt) == 44);

struct vif_count_request {
    u16 vifi;
    u32 icount;
    u32 ocount;
    u32 ibytes;
    u32 obytes;
};
static_assert(sizeof(vif_count_request) == 20);

struct sg_count_request {
    u32 src;
    u32 grp;
    u32 pktcnt;
    u32 bytecnt;
    u32 wrong_if;
};
static_assert(sizeof(sg_count_request) == 20);

// What the IP-in-IP driver is handed to make a tunnel device.
struct tunnel_parameters {
    char name[16];
    int link;
    u16 i_flags;
    u16 o_flags;
    u32 i_key;
    u32 o_key;
    u8 iph[20];
};
static_assert(sizeof(tunnel_parameters) == 52);
static_assert(__builtin_offsetof(tunnel_parameters, iph) == 32);

// An upcall, laid over the copied IP header.
struct mroute_upcall {
    u32 unused1;
    u32 unused2;
    u8 msgtype;           // in the TTL byte
    u8 mbz;               // in the protocol byte
    u8 vif;               // in the first checksum byte
    u8 unused3;
    u32 src;
    u32 dst;
};
static_assert(sizeof(mroute_upcall) == 20);

struct vif_entry {
    netdevice* dev;
    u32 bytes_in;
    u32 bytes_out;
    u32 pkt_in;
    u32 pkt_out;
    u32 rate_limit;
    u8 threshold;
    u16 flags;
    u32 local;
    u32 remote;
    int link;
};

// One (origin, group) entry of the forwarding cache.
struct mfc_entry {
    mfc_entry* next;
    u32 group;            // network order
    u32 origin;
    u16 parent;
    timer_list timer;
    int flags;
    skb_queue unresolved;
    int queue_len;
    unsigned long last_assert;
    int minvif;
    int maxvif;
    u32 bytes;
    u32 pkt;
    u32 wrong_if;
    u8 ttls[MAXVIFS];
};

// mfc_entry flags.
constexpr int MFC_QUEUED = 1;
constexpr int MFC_RESOLVED = 2;
constexpr int MFC_NOTIFY = 4;

constexpr int MFC_LINES = 64;
constexpr int MFC_MAX_UNRESOLVED = 10;
constexpr int MFC_MAX_QUEUED = 4;
constexpr unsigned long MFC_ASSERT_THRESH = 300;
constexpr unsigned long MFC_RESOLVE_TIMEOUT = 1000;

static inline unsigned mfc_hash(u32 origin, u32 group) { return ((origin >> 2) ^ group) & (MFC_LINES - 1); }

extern "C" {
extern vif_entry vif_table[MAXVIFS];
extern u32 vifc_map;
extern int maxvif;
extern sock* mroute_socket;
extern int mroute_do_assert;
extern int mroute_do_pim;
extern int reg_vif_num;
extern netdevice* reg_dev;
extern mfc_entry* mfc_cache_array[MFC_LINES];
extern int cache_resolve_queue_len;
}

// The interface table.
int ipmr_find_vif(netdevice* dev);
int vif_delete(int vifi);
void mrtsock_destruct(sock* sk);
void mroute_close(sock* sk);
int ipmr_device_event(notifier_block* nb, unsigned long event, void* ptr);
int ipmr_vif_info(char* buffer, char** start, off_t offset, int length, int dummy);

// The forwarding cache and forwarding.
int ip_mr_forward(sk_buff* skb, mfc_entry* cache, int local);
void ipmr_queue_xmit(sk_buff* skb, mfc_entry* c, int vifi, int last);
int ipmr_mfc_modify(int action, mfc_control_record* mfc);
mfc_entry* ipmr_cache_find(u32 origin, u32 group);
mfc_entry* ipmr_cache_alloc(int priority);
void ipmr_cache_insert(mfc_entry* c);
void ipmr_cache_delete(mfc_entry* c);
void ipmr_cache_timer(unsigned long data);
int ipmr_cache_unresolved(mfc_entry* cache, int vifi, sk_buff* skb);
int ipmr_cache_report(sk_buff* pkt, int vifi, int assert_type);
void ipmr_cache_resolve(mfc_entry* cache);
void ipmr_update_threshoulds(mfc_entry* cache, const u8* ttls);
int ipmr_fill_mroute(sk_buff* skb, mfc_entry* c, route_msg* rtm);
void ip_encap(sk_buff* skb, u32 saddr, u32 daddr);
int ipmr_mfc_info(char* buffer, char** start, off_t offset, int length, int dummy);

// The PIM register interface.
netdevice* ipmr_reg_vif();
int reg_vif_xmit(sk_buff* skb, netdevice* dev);
int pim_rcv_v1(sk_buff* skb, unsigned short len);
int pim_rcv(sk_buff* skb, unsigned short len);
struct inet_protocol;
extern inet_protocol pim_protocol;
