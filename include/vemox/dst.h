// The destination cache: the protocol-independent head of a cached route
// (output device, neighbour, cached hardware header, input and output
// functions), its allocation with a per-family garbage threshold, and the
// deferred freeing of entries retired while still in use.
//
// Locking: retiring holds bottom halves off; the collector runs as a timer,
// so garbage-list changes never overlap; the counters are atomic.
#pragma once
#include <vemox/types.h>
#include <asm/atomic.h>

struct sk_buff;
struct netdevice;
struct neighbour;
struct hw_header_cache;
struct dst_ops;

struct dst {
    dst* next;
    atomic_t refcnt;
    atomic_t use;
    netdevice* dev;
    int obsolete;
    u32 last_use;
    u32 expires;
    u32 metrics_lock;
    u32 path_mtu;
    u32 window;
    u32 rtt;
    u32 rate_last;
    u32 rate_tokens;
    int error;
    struct neighbour* neighbour;
    hw_header_cache* hh;
    int (*input)(sk_buff* skb);
    int (*output)(sk_buff* skb);
    u32 class_tag;
    dst_ops* ops;
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(dst) == 80);
#endif

struct dst_ops {
    u16 family;
    u16 protocol;  // network order
    u32 gc_thresh;
    int (*gc)();
    dst* (*check)(dst* d, u32 cookie);
    dst* (*reroute)(dst* d, sk_buff* skb);
    void (*destroy)(dst* d);
    dst* (*negative_advice)(dst* d);
    void (*link_failure)(sk_buff* skb);
    atomic_t entries;
};

// The collector's intervals, in ticks.
constexpr u32 DST_GC_MIN = 100;
constexpr u32 DST_GC_INC = 500;
constexpr u32 DST_GC_MAX = 12000;

extern "C" {
extern atomic_t dst_total;
extern dst* dst_garbage_list;
extern u32 dst_gc_timer_expires;
extern u32 dst_gc_timer_inc;
}

void* dst_alloc(int size, dst_ops* ops);
void __dst_free(dst* d);
void dst_destroy(dst* d);
int dst_discard(sk_buff* skb);
int dst_blackhole(sk_buff* skb);
void dst_run_gc(unsigned long dummy);

// Takes one more use of the entry (locked increment); null is ignored.
static inline void dst_hold(dst* d)
{
    if (d)
        atomic_inc(&d->use);
}
// Drops one use (locked decrement); null is ignored.
static inline void dst_release(dst* d)
{
    if (d)
        atomic_dec(&d->use);
}

