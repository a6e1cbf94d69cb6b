// Neighbour tables: protocol address of a directly reachable host, on one
// device, to its link-layer address, with the reachability state machine,
// the queue of frames waiting for resolution, proxy entries, per-device
// timing parameters and cached link-layer headers.
//
// Locking: state changes, table walks and queue changes run with bottom
// halves held off or inside timers; cached headers are rewritten under
// their own write lock with interrupts off; the table's `lock` count lets
// a reader walk without bottom-half protection, and destructive walks
// refuse or postpone while it is set.
#pragma once
#include <vemox/skbuff.h>
#include <vemox/timer.h>
#include <asm/spinlock.h>

struct netdevice;
struct neigh_table;
struct ctl_table_header;

// Reachability states.
constexpr u8 NUD_NONE = 0x00;
constexpr u8 NUD_INCOMPLETE = 0x01;
constexpr u8 NUD_REACHABLE = 0x02;
constexpr u8 NUD_STALE = 0x04;
constexpr u8 NUD_DELAY = 0x08;
constexpr u8 NUD_PROBE = 0x10;
constexpr u8 NUD_FAILED = 0x20;
constexpr u8 NUD_NOARP = 0x40;
constexpr u8 NUD_PERMANENT = 0x80;
constexpr u8 NUD_IN_TIMER = 0x19;
constexpr u8 NUD_VALID = 0xde;
constexpr u8 NUD_CONNECTED = 0xc2;

constexpr u8 NTF_PROXY = 0x08;

struct hw_header_cache {
    hw_header_cache* hh_next;
    atomic_t hh_refcnt;
    u16 hh_type;  // network order
    int (*hh_output)(sk_buff* skb);
    rwlock_t hh_lock;
    u32 hh_data[4];
};

struct neigh_parms {
    neigh_parms* next;
    int (*setup)(struct neighbour* n);
    neigh_table* tbl;
    int owner_word[2];
    void* sysctl_table;
    int base_reachable_time;
    int retrans_time;
    int gc_stale_time;
    int reachable_time;
    int delay_first_probe_time;
    int unres_qlen;
    int ucast_solicit;
    int app_solicit;
    int mcast_solicit;
    int anycast_delay;
    int proxy_delay;
    int proxy_qlen;
    int locktime;
};

struct neigh_ops {
    int family;
    void (*destructor)(struct neighbour* n);
    void (*solicit)(struct neighbour* n, sk_buff* skb);
    void (*error_report)(struct neighbour* n, sk_buff* skb);
    int (*output)(sk_buff* skb);
    int (*connected_output)(sk_buff* skb);
    int (*hh_output)(sk_buff* skb);
    int (*queue_xmit)(sk_buff* skb);
};

struct neighbour {
    neighbour* next;
    neigh_table* tbl;
    neigh_parms* parms;
    netdevice* dev;
    u32 used;
    u32 confirmed;
    u32 updated;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 probes;
    u8 ha[8];
    hw_header_cache* hh;
    atomic_t refcnt;
    int (*output)(sk_buff* skb);
    skb_queue arp_queue;
    timer_list timer;
    neigh_ops* ops;
    u8 primary_key[0];
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(neighbour) == 88);
#endif

struct pneigh_entry {
    pneigh_entry* next;
    netdevice* dev;
    u8 key[0];
};

constexpr int NEIGH_HASHMASK = 31;
constexpr int PNEIGH_HASHMASK = 15;

struct neigh_table {
    neigh_table* next;
    int family;
    int entry_size;
    int key_len;
    int (*constructor)(neighbour* n);
    int (*pconstructor)(pneigh_entry* n);
    void (*pdestructor)(pneigh_entry* n);
    void (*proxy_redo)(sk_buff* skb);
    neigh_parms parms;
    // These four follow the parameters directly: the sysctl tree reaches
    // them from there.
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    u32 last_flush;
    timer_list gc_timer;
    timer_list proxy_timer;
    skb_queue proxy_queue;
    int entries;
    atomic_t lock;
    u32 last_rand;
    u32 reserved;
    u32 stat_allocs;
    u32 stat_res_failed;
    u32 stat_rcv_probes_mcast;
    u32 stat_rcv_probes_ucast;
    neighbour* hash_buckets[NEIGH_HASHMASK + 1];
    pneigh_entry* phash_buckets[PNEIGH_HASHMASK + 1];
};

extern "C" {
extern neigh_table* neigh_tables;
extern atomic_t neigh_glbl_allocs;
}

void neigh_table_init(neigh_table* tbl);
int neigh_table_clear(neigh_table* tbl);
neighbour* __neigh_lookup(neigh_table* tbl, const void* pkey, netdevice* dev, int creat);
void neigh_destroy(neighbour* n);
int __neigh_event_send(neighbour* n, sk_buff* skb);
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, int override, int arp);
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, netdevice* dev);
int neigh_ifdown(neigh_table* tbl, netdevice* dev);
struct dst;
void neigh_hh_init(neighbour* n, dst* d, u16 protocol);
int neigh_resolve_output(sk_buff* skb);
int neigh_connected_output(sk_buff* skb);
int neigh_compat_output(sk_buff* skb);
int neigh_blackhole(sk_buff* skb);
void neigh_timer_handler(unsigned long arg);
void neigh_periodic_timer(unsigned long arg);
void neigh_proxy_process(unsigned long arg);
pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* pkey, netdevice* dev, int creat);
int pneigh_delete(neigh_table* tbl, const void* pkey, netdevice* dev);
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb);
neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
unsigned long neigh_rand_reach_time(unsigned long base);
int neigh_sysctl_register(netdevice* dev, neigh_parms* p, int p_id, int pdev_id, char* p_name);
void neigh_sysctl_unregister(neigh_parms* p);

// Routing-netlink neighbour messages: add (type 28), delete (29) and the
// dump of 30.
struct netlink_header;
struct rtattr;
struct nl_dump_state;
int neigh_add(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int neigh_delete(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int neigh_dump_info(sk_buff* skb, nl_dump_state* cb);

// Drops a reference; an entry already unlinked from its table goes at 0.
static inline void neigh_release(neighbour* n)
{
    if (atomic_dec_and_test(&n->refcnt) && !n->tbl)
        neigh_destroy(n);
}

static inline neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, netdevice* dev)
{
    return __neigh_lookup(tbl, pkey, dev, 0);
}

// Stamps the use and asks the state machine unless the entry may send at
// once; 1 when the buffer was queued or freed.
static inline int neigh_event_send(neighbour* n, sk_buff* skb)
{
    extern volatile unsigned long jiffies;
    n->used = jiffies;
    if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(n, skb);
    return 0;
}
