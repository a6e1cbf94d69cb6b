// Socket buffers: a head record (sk_buff) describing a separately allocated
// data area that several heads may share (clones). The area is the asked
// size rounded up to 16 plus one word behind `end` holding the number of
// heads that share it. Queues of buffers all share one lock,
// skb_queue_lock, taken with interrupts off.
//
// This header is the one layout of the head for the kernel and the
// loadable Ethernet module.
//
// Locking: a buffer is changed only by its current holder, so the pointer
// operations take no lock; queue operations take skb_queue_lock; the
// reference counts and the statistics change with locked instructions.
#pragma once
#include <vemox/guards.h>
#include <vemox/types.h>
#include <asm/atomic.h>
#include <asm/spinlock.h>

struct sock;
struct netdevice;
struct dst;
struct kmem_cache;
struct sk_buff;

// A queue: the first two words are shaped like a head's links, so an empty
// queue points at itself.
struct skb_queue {
    sk_buff* next;
    sk_buff* prev;
    u32 qlen;
};
static_assert(sizeof(skb_queue) == 12 || sizeof(void*) != 4);

struct skb_stamp {
    long tv_sec;
    long tv_usec;
};

// Packet kinds (pkt_type).
constexpr u8 PACKET_HOST = 0;
constexpr u8 PACKET_BROADCAST = 1;
constexpr u8 PACKET_MULTICAST = 2;
constexpr u8 PACKET_OTHERHOST = 3;
constexpr u8 PACKET_OUTGOING = 4;
constexpr u8 PACKET_LOOPBACK = 5;

constexpr int SKB_CONTROL_BLOCK = 48;

struct sk_buff {
    sk_buff* next;              // (q) while on a queue
    sk_buff* prev;              // (q)
    skb_queue* list;            // (q) the queue it is on, or null
    sock* sk;                   // owner charged for the memory, or null
    skb_stamp stamp;
    netdevice* dev;
    unsigned char* transport_hdr;
    unsigned char* network_hdr;
    unsigned char* link_hdr;
    struct dst* dst;            // one use held, or null
    char control_block[SKB_CONTROL_BLOCK];  // private to the current layer
    u32 len;
    u32 csum;
    u8 used;
    u8 is_clone;                // made by skb_clone
    u8 cloned;                  // the data area may be shared
    u8 pkt_type;
    u8 csum_state;
    u32 priority;
    atomic_t users;
    u16 protocol;               // network byte order
    u16 security;
    u32 true_size;              // usable area size; what an owner is charged
    unsigned char* head;
    unsigned char* data;
    unsigned char* tail;
    unsigned char* end;         // the area's reference count lives here
    void (*destructor)(sk_buff* skb);
    u32 fw_mark;
};
static_assert(sizeof(sk_buff::control_block) == 48);
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(sk_buff) == 148);
static_assert(__builtin_offsetof(sk_buff, control_block) == 44);
static_assert(__builtin_offsetof(sk_buff, len) == 92);
static_assert(__builtin_offsetof(sk_buff, priority) == 108);
static_assert(__builtin_offsetof(sk_buff, users) == 112);
static_assert(__builtin_offsetof(sk_buff, true_size) == 120);
static_assert(__builtin_offsetof(sk_buff, head) == 124);
static_assert(__builtin_offsetof(sk_buff, destructor) == 140);
#endif

extern "C" {
extern spinlock_t skb_queue_lock;
extern atomic_t net_skbcount, net_allocs, net_fails;

sk_buff* alloc_skb(unsigned int size, int gfp_mask);
void kfree_skb(sk_buff* skb);
void __kfree_skb(sk_buff* skb);
void kfree_skbmem(sk_buff* skb);
sk_buff* skb_clone(sk_buff* skb, int gfp_mask);
sk_buff* skb_copy(sk_buff* skb, int gfp_mask);
sk_buff* skb_realloc_headroom(sk_buff* skb, int newheadroom);
void skb_headerinit(void* p, kmem_cache* cache, unsigned long flags);
[[noreturn]] void skb_over_panic(sk_buff* skb, int len, void* here);
[[noreturn]] void skb_under_panic(sk_buff* skb, int len, void* here);
void show_net_buffers();
void skb_init();
}

// The data area's reference count, the word at `end`.
static inline atomic_t* skb_datarefp(sk_buff* skb) { return reinterpret_cast<atomic_t*>(skb->end); }

static inline bool skb_cloned(const sk_buff* skb) { return skb->cloned && atomic_read(reinterpret_cast<atomic_t*>(skb->end)) != 1; }

// ---------------------------------------------------------------------------
// Data-pointer operations: no locking, the holder's own.

static inline int skb_headroom(const sk_buff* skb) { return skb->data - skb->head; }
static inline int skb_tailroom(const sk_buff* skb) { return skb->end - skb->tail; }

// Appends n bytes; returns where they go. Past `end` stops the system.
[[gnu::always_inline]] static inline unsigned char* skb_put(sk_buff* skb, unsigned int n)
{
    unsigned char* old = skb->tail;
    skb->tail += n;
    skb->len += n;
    if (skb->tail > skb->end)
        skb_over_panic(skb, n, __builtin_return_address(0));
    return old;
}

// Prepends n bytes; returns the new start. Below `head` stops the system.
[[gnu::always_inline]] static inline unsigned char* skb_push(sk_buff* skb, unsigned int n)
{
    skb->data -= n;
    skb->len += n;
    if (skb->data < skb->head)
        skb_under_panic(skb, n, __builtin_return_address(0));
    return skb->data;
}

// Drops n bytes from the front; more than the length changes nothing and
// gives null.
static inline unsigned char* skb_pull(sk_buff* skb, unsigned int n)
{
    if (n > skb->len)
        return nullptr;
    skb->len -= n;
    return skb->data += n;
}

// Makes headroom on an empty buffer.
static inline void skb_reserve(sk_buff* skb, unsigned int n)
{
    skb->data += n;
    skb->tail += n;
}

static inline void skb_trim(sk_buff* skb, unsigned int n)
{
    if (skb->len > n) {
        skb->len = n;
        skb->tail = skb->data + n;
    }
}

// Runs the destructor and forgets the owner.
static inline void skb_orphan(sk_buff* skb)
{
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
}

// ---------------------------------------------------------------------------
// Queues. The __ forms assume the caller holds skb_queue_lock or excludes
// every other user of the queue otherwise.

static inline sk_buff* skb_queue_end(skb_queue* q) { return reinterpret_cast<sk_buff*>(q); }

static inline void skb_queue_head_init(skb_queue* q)
{
    q->next = q->prev = skb_queue_end(q);
    q->qlen = 0;
}

static inline bool skb_queue_empty(const skb_queue* q)
{
    return q->next == reinterpret_cast<const sk_buff*>(q);
}

static inline u32 skb_queue_len(const skb_queue* q) { return q->qlen; }

// The first buffer without removing it, or null.
static inline sk_buff* skb_peek(skb_queue* q)
{
    sk_buff* first = q->next;
    return first == skb_queue_end(q) ? nullptr : first;
}

static inline void __skb_insert(sk_buff* newsk, sk_buff* prev, sk_buff* next, skb_queue* q)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = newsk;
    prev->next = newsk;
    newsk->list = q;
    q->qlen++;
}

static inline void __skb_queue_head(skb_queue* q, sk_buff* skb) { __skb_insert(skb, skb_queue_end(q), q->next, q); }
static inline void __skb_queue_tail(skb_queue* q, sk_buff* skb) { __skb_insert(skb, q->prev, skb_queue_end(q), q); }

static inline void __skb_unlink(sk_buff* skb, skb_queue* q)
{
    q->qlen--;
    skb->next->prev = skb->prev;
    skb->prev->next = skb->next;
    skb->next = skb->prev = nullptr;
    skb->list = nullptr;
}

static inline sk_buff* __skb_dequeue(skb_queue* q)
{
    sk_buff* skb = skb_peek(q);
    if (skb)
        __skb_unlink(skb, q);
    return skb;
}

static inline void skb_queue_head(skb_queue* q, sk_buff* skb)
{
    irq_spin_guard g(skb_queue_lock);
    __skb_queue_head(q, skb);
}

static inline void skb_queue_tail(skb_queue* q, sk_buff* skb)
{
    irq_spin_guard g(skb_queue_lock);
    __skb_queue_tail(q, skb);
}

static inline sk_buff* skb_dequeue(skb_queue* q)
{
    irq_spin_guard g(skb_queue_lock);
    return __skb_dequeue(q);
}

// Removes the buffer from whatever queue holds it; nothing when on none.
static inline void skb_unlink(sk_buff* skb)
{
    irq_spin_guard g(skb_queue_lock);
    if (skb->list)
        __skb_unlink(skb, skb->list);
}

// Frees every buffer of the queue.
static inline void skb_queue_purge(skb_queue* q)
{
    while (sk_buff* skb = skb_dequeue(q))
        kfree_skb(skb);
}
