// Socket buffers: allocation and release of heads and data areas, clones
// that share an area, private copies, and the statistics report.
//
// Context: any (interrupt handlers included) unless said otherwise. A
// may-sleep request from interrupt context is made atomic here.
#include <vemox/dst.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/hardirq.h>
#include <vemox/export.h>

spinlock_t skb_queue_lock = SPIN_LOCK_UNLOCKED;
atomic_t net_skbcount, net_allocs, net_fails;

namespace {

kmem_cache* skbuff_head_cache;
// How many may-sleep requests came from interrupt context; the first four
// are reported.
atomic_t count;

constexpr unsigned int round16(unsigned int n) { return (n + 15) & ~15u; }

// The fields a private copy takes over from its source; the header pointers
// move by the distance between the two areas (offset).
void copy_skb_header(sk_buff* n, const sk_buff* old, long offset)
{
    n->csum = old->csum;
    n->dev = old->dev;
    n->priority = old->priority;
    n->protocol = old->protocol;
    n->dst = old->dst;
    dst_hold(n->dst);
    n->transport_hdr = old->transport_hdr ? old->transport_hdr + offset : nullptr;
    n->network_hdr = old->network_hdr ? old->network_hdr + offset : nullptr;
    n->link_hdr = old->link_hdr ? old->link_hdr + offset : nullptr;
    memcpy(n->control_block, old->control_block, sizeof(old->control_block));
    n->used = old->used;
    n->pkt_type = old->pkt_type;
    n->stamp = old->stamp;
    n->security = old->security;
    n->fw_mark = old->fw_mark;
    n->csum_state = 0;
}

}  // namespace

void skb_over_panic(sk_buff* skb, int sz, void* here)
{
    panic("skput:over: %p:%d put:%d dev:%s", here, (int)skb->len, sz, skb->dev ? netdevice_name(skb->dev) : "<NULL>");
}

void skb_under_panic(sk_buff* skb, int sz, void* here)
{
    panic("skput:under: %p:%d put:%d dev:%s", here, (int)skb->len, sz, skb->dev ? netdevice_name(skb->dev) : "<NULL>");
}

void show_net_buffers()
{
    printk("Networking buffers in use          : %u\n", (unsigned)atomic_read(&net_skbcount));
    printk("Total network buffer allocations   : %u\n", (unsigned)atomic_read(&net_allocs));
    printk("Total failed network buffer allocs : %u\n", (unsigned)atomic_read(&net_fails));
    printk("IP fragment buffer size            : %u\n", (unsigned)atomic_read(&ip_frag_mem));
}

sk_buff* alloc_skb(unsigned int size, int gfp_mask)
{
    if (in_interrupt() && (gfp_mask & __GFP_WAIT)) {
        atomic_inc(&count);
        if (atomic_read(&count) <= 4)
            printk("<3>alloc_skb called nonatomically from interrupt %p\n", __builtin_return_address(0));
        gfp_mask &= ~__GFP_WAIT;
    }

    // A sender may ask for a length no data area can hold (or one that
    // wraps when rounded): that fails like any allocation, without the
    // general allocator's message a user could repeat at will.
    if (size > KMALLOC_MAX_SIZE - 16) {
        atomic_inc(&net_fails);
        return nullptr;
    }
    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_head_cache, gfp_mask));
    if (!skb) {
        atomic_inc(&net_fails);
        return nullptr;
    }
    size = round16(size);
    auto* data = static_cast<unsigned char*>(kmalloc(size + sizeof(atomic_t), gfp_mask));
    if (!data) {
        kmem_cache_free(skbuff_head_cache, skb);
        atomic_inc(&net_fails);
        return nullptr;
    }

    atomic_inc(&net_allocs);
    skb->true_size = size;
    atomic_inc(&net_skbcount);
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size;
    skb->len = 0;
    skb->is_clone = 0;
    skb->cloned = 0;
    atomic_set(&skb->users, 1);
    atomic_set(skb_datarefp(skb), 1);
    return skb;
}

void skb_headerinit(void* p, kmem_cache*, unsigned long)
{
    auto* skb = static_cast<sk_buff*>(p);
    skb->destructor = nullptr;
    skb->pkt_type = PACKET_HOST;
    skb->next = skb->prev = nullptr;
    skb->list = nullptr;
    skb->sk = nullptr;
    skb->stamp.tv_sec = 0;
    skb->csum_state = 0;
    skb->security = 0;
    skb->dst = nullptr;
    skb->fw_mark = 0;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    skb->priority = 0;
}

void kfree_skbmem(sk_buff* skb)
{
    if (!skb->cloned || atomic_dec_and_test(skb_datarefp(skb)))
        kfree(skb->head);
    kmem_cache_free(skbuff_head_cache, skb);
    atomic_dec(&net_skbcount);
}

void __kfree_skb(sk_buff* skb)
{
    if (skb->list)
        printk("<4>Warning: kfree_skb passed an skb still on a list (from %p).\n", __builtin_return_address(0));
    dst_release(skb->dst);
    if (skb->destructor)
        skb->destructor(skb);
    skb_headerinit(skb, nullptr, 0);
    kfree_skbmem(skb);
}

void kfree_skb(sk_buff* skb)
{
    if (atomic_dec_and_test(&skb->users))
        __kfree_skb(skb);
}

sk_buff* skb_clone(sk_buff* skb, int gfp_mask)
{
    auto* n = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_head_cache, gfp_mask));
    if (!n)
        return nullptr;
    memcpy(n, skb, sizeof(*n));
    atomic_inc(skb_datarefp(skb));
    skb->cloned = 1;
    atomic_inc(&net_allocs);
    atomic_inc(&net_skbcount);
    dst_hold(n->dst);
    n->cloned = 1;
    n->next = n->prev = nullptr;
    n->list = nullptr;
    n->sk = nullptr;
    n->is_clone = 1;
    atomic_set(&n->users, 1);
    n->destructor = nullptr;
    return n;
}

sk_buff* skb_copy(sk_buff* skb, int gfp_mask)
{
    sk_buff* n = alloc_skb(skb->end - skb->head, gfp_mask);
    if (!n)
        return nullptr;
    skb_reserve(n, skb->data - skb->head);
    skb_put(n, skb->len);
    memcpy(n->head, skb->head, skb->end - skb->head);
    copy_skb_header(n, skb, n->head - skb->head);
    return n;
}

sk_buff* skb_realloc_headroom(sk_buff* skb, int newheadroom)
{
    sk_buff* n = alloc_skb(skb->true_size - skb_headroom(skb) + newheadroom, GFP_ATOMIC);
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    memcpy(n->data, skb->data, skb->len);
    copy_skb_header(n, skb, n->data - skb->data);
    return n;
}

void skb_init()
{
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0, SLAB_HWCACHE_ALIGN,
                                          skb_headerinit, nullptr);
    if (!skbuff_head_cache)
        panic("cannot create skbuff cache");
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(skb_realloc_headroom);
}  // namespace
