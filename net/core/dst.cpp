// The destination cache: entries allocated for a family's route cache, the
// retirement of entries unlinked while still in use, and the collector
// that frees them once unused, backing off while they stay in use.
#include <vemox/dst.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/softirq.h>

extern "C" {
atomic_t dst_total;
dst* dst_garbage_list;
u32 dst_gc_timer_expires;
u32 dst_gc_timer_inc = DST_GC_MAX;
}

namespace {
timer_list dst_gc_timer = {nullptr, nullptr, DST_GC_MIN, 0, dst_run_gc};
}

void dst_run_gc(unsigned long)
{
    del_timer(&dst_gc_timer);
    for (dst** dp = &dst_garbage_list; dst* d = *dp;) {
        if (atomic_read(&d->use)) {
            dp = &d->next;
            continue;
        }
        *dp = d->next;
        dst_destroy(d);
    }
    if (!dst_garbage_list) {
        dst_gc_timer_inc = DST_GC_MAX;
        return;
    }
    dst_gc_timer_expires += dst_gc_timer_inc;
    if (dst_gc_timer_expires > DST_GC_MAX)
        dst_gc_timer_expires = DST_GC_MAX;
    dst_gc_timer_inc += DST_GC_INC;
    dst_gc_timer.expires = jiffies + dst_gc_timer_expires;
    add_timer(&dst_gc_timer);
}

int dst_discard(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_blackhole(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

void* dst_alloc(int size, dst_ops* ops)
{
    if (ops->gc && u32(atomic_read(&ops->entries)) > ops->gc_thresh && ops->gc())
        return nullptr;
    auto* d = static_cast<dst*>(kmalloc(size_t(size), GFP_ATOMIC));
    if (!d)
        return nullptr;
    memset(d, 0, size_t(size));
    d->ops = ops;
    d->last_use = u32(jiffies);
    d->input = dst_discard;
    d->output = dst_blackhole;
    atomic_inc(&dst_total);
    atomic_inc(&ops->entries);
    return d;
}

void __dst_free(dst* d)
{
    bh_atomic_guard g;
    if (!d->dev || !(d->dev->flags & IFF_UP)) {
        d->input = dst_discard;
        d->output = dst_blackhole;
        d->dev = &loopback_dev;
    }
    d->obsolete = 2;
    d->next = dst_garbage_list;
    dst_garbage_list = d;
    if (dst_gc_timer_inc > DST_GC_INC) {
        del_timer(&dst_gc_timer);
        dst_gc_timer_inc = DST_GC_INC;
        dst_gc_timer_expires = DST_GC_MIN;
        dst_gc_timer.expires = jiffies + dst_gc_timer_expires;
        add_timer(&dst_gc_timer);
    }
}

void dst_destroy(dst* d)
{
    if (hw_header_cache* hh = d->hh) {
        d->hh = nullptr;
        if (atomic_dec_and_test(&hh->hh_refcnt))
            kfree(hh);
    }
    if (neighbour* n = d->neighbour) {
        d->neighbour = nullptr;
        neigh_release(n);
    }
    atomic_dec(&d->ops->entries);
    if (d->ops->destroy)
        d->ops->destroy(d);
    atomic_dec(&dst_total);
    kfree(d);
}
