// Neighbour tables: look-up and creation, the reachability state machine
// with its timers, the resolving and connected outputs, cached link-layer
// headers, proxy entries with their delayed-answer queue, and per-device
// timing parameters.
#include <vemox/dst.h>
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <asm/system.h>
#include <uapi/errno.h>

extern "C" {
neigh_table* neigh_tables;
atomic_t neigh_glbl_allocs;
}

namespace {

u32 now() { return u32(jiffies); }

u32 neigh_hash(const neigh_table* tbl, const void* pkey, const netdevice* dev)
{
    u32 h;
    memcpy(&h, static_cast<const u8*>(pkey) + tbl->key_len - 4, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    return ((h >> 3) ^ h ^ u32(dev ? dev->ifindex : 0)) & NEIGH_HASHMASK;
}

u32 pneigh_hash(const neigh_table* tbl, const void* pkey)
{
    u32 h;
    memcpy(&h, static_cast<const u8*>(pkey) + tbl->key_len - 4, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 4;
    return h & PNEIGH_HASHMASK;
}

void del_timer_if_running(neighbour* n)
{
    if (n->nud_state & NUD_IN_TIMER)
        del_timer(&n->timer);
}

// Frames are checked again through the resolving output.
void neigh_suspect(neighbour* n)
{
    n->output = n->ops->output;
    for (hw_header_cache* hh = n->hh; hh; hh = hh->hh_next)
        hh->hh_output = n->ops->output;
}

// Frames go out without checks.
void neigh_connect(neighbour* n)
{
    n->output = n->ops->connected_output;
    for (hw_header_cache* hh = n->hh; hh; hh = hh->hh_next)
        hh->hh_output = n->ops->hh_output;
}

// Ages the state: reachable turns stale when not confirmed lately; a stale,
// delay or probe entry confirmed lately is reachable again.
void neigh_sync(neighbour* n)
{
    u32 t = now();
    u8 state = n->nud_state;
    if (state & (NUD_NOARP | NUD_PERMANENT))
        return;
    if (state & NUD_REACHABLE) {
        if (t - n->confirmed > u32(n->parms->reachable_time)) {
            n->nud_state = NUD_STALE;
            neigh_suspect(n);
        }
    } else if (state & (NUD_STALE | NUD_DELAY | NUD_PROBE)) {
        if (t - n->confirmed < u32(n->parms->reachable_time)) {
            del_timer_if_running(n);
            n->nud_state = NUD_REACHABLE;
            neigh_connect(n);
        }
    }
}

void add_state_timer(neighbour* n, u32 when)
{
    n->timer.expires = when;
    add_timer(&n->timer);
}

// Unreferenced entries not permanent are freed, except incomplete ones
// used within the last retransmit time.
bool neigh_forced_gc(neigh_table* tbl)
{
    if (atomic_read(&tbl->lock))
        return false;
    bool freed = false;
    bh_atomic_guard g;
    for (auto& bucket : tbl->hash_buckets) {
        for (neighbour** np = &bucket; neighbour* n = *np;) {
            if (!atomic_read(&n->refcnt) && !(n->nud_state & NUD_PERMANENT) &&
                !(n->nud_state == NUD_INCOMPLETE && now() - n->used < u32(n->parms->retrans_time))) {
                *np = n->next;
                n->tbl = nullptr;
                tbl->entries--;
                freed = true;
                neigh_destroy(n);
                continue;
            }
            np = &n->next;
        }
    }
    tbl->last_flush = now();
    return freed;
}

neighbour* neigh_alloc(neigh_table* tbl, int creat)
{
    if (tbl->entries > tbl->gc_thresh1) {
        if (creat < 0)
            return nullptr;
        if (tbl->entries > tbl->gc_thresh3 ||
            (tbl->entries > tbl->gc_thresh2 && now() - tbl->last_flush > 5 * HZ)) {
            if (!neigh_forced_gc(tbl) && tbl->entries > tbl->gc_thresh3)
                return nullptr;
        }
    }
    auto* n = static_cast<neighbour*>(kmalloc(size_t(tbl->entry_size), GFP_ATOMIC));
    if (!n)
        return nullptr;
    memset(n, 0, size_t(tbl->entry_size));
    skb_queue_head_init(&n->arp_queue);
    n->updated = n->used = now();
    n->nud_state = NUD_NONE;
    n->output = neigh_blackhole;
    n->parms = &tbl->parms;
    init_timer(&n->timer);
    n->timer.function = neigh_timer_handler;
    n->timer.data = reinterpret_cast<unsigned long>(n);
    tbl->stat_allocs++;
    atomic_inc(&neigh_glbl_allocs);
    return n;
}

// Frees an entry that was never linked.
void neigh_free_new(neighbour* n)
{
    atomic_dec(&neigh_glbl_allocs);
    kfree(n);
}

void pneigh_ifdown(neigh_table* tbl, netdevice* dev)
{
    for (auto& bucket : tbl->phash_buckets) {
        for (pneigh_entry** np = &bucket; pneigh_entry* n = *np;) {
            if (n->dev == dev || !dev) {
                *np = n->next;
                synchronize_bh();
                if (tbl->pdestructor)
                    tbl->pdestructor(n);
                kfree(n);
                continue;
            }
            np = &n->next;
        }
    }
}

// Builds the link header of a frame for this entry; negative frees.
int build_and_send(neighbour* n, sk_buff* skb, bool cache)
{
    netdevice* dev = n->dev;
    int err;
    {
        bh_atomic_guard g;
        dst* d = skb->dst;
        if (cache && dev->header_cache && d && !d->hh) {
            neigh_hh_init(n, d, d->ops->protocol);
        }
        err = dev->build_header(skb, dev, ntohs(skb->protocol), n->ha, nullptr, skb->len);
    }
    if (err < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return n->ops->queue_xmit(skb);
}

void pull_to_network(sk_buff* skb) { skb_pull(skb, unsigned(skb->network_hdr - skb->data)); }
}  // namespace

// ---------------------------------------------------------------------------
// Entries.

int neigh_blackhole(sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

unsigned long neigh_rand_reach_time(unsigned long base)
{
    // A base of 0 (settable through sysctl) means no random part.
    return base ? (net_random() % base) + (base >> 1) : 0;
}

neighbour* __neigh_lookup(neigh_table* tbl, const void* pkey, netdevice* dev, int creat)
{
    u32 h = neigh_hash(tbl, pkey, dev);
    for (neighbour* n = tbl->hash_buckets[h]; n; n = n->next) {
        if (n->dev == dev && memcmp(n->primary_key, pkey, size_t(tbl->key_len)) == 0) {
            atomic_inc(&n->refcnt);
            return n;
        }
    }
    if (!creat)
        return nullptr;
    neighbour* n = neigh_alloc(tbl, creat);
    if (!n)
        return nullptr;
    memcpy(n->primary_key, pkey, size_t(tbl->key_len));
    n->dev = dev;
    if ((tbl->constructor && tbl->constructor(n) < 0) || (n->parms->setup && n->parms->setup(n) < 0)) {
        if (n->ops && n->ops->destructor)
            n->ops->destructor(n);
        neigh_free_new(n);
        return nullptr;
    }
    n->confirmed = now() - 2 * u32(n->parms->base_reachable_time);
    atomic_set(&n->refcnt, 1);
    tbl->entries++;
    n->next = tbl->hash_buckets[h];
    tbl->hash_buckets[h] = n;
    n->tbl = tbl;
    return n;
}

void neigh_destroy(neighbour* n)
{
    if (n->tbl || atomic_read(&n->refcnt)) {
        printk("neigh_destroy: neighbour is use tbl=%p, ref=%d: called from %p\n", static_cast<void*>(n->tbl),
               atomic_read(&n->refcnt), __builtin_return_address(0));
        return;
    }
    del_timer_if_running(n);
    while (hw_header_cache* hh = n->hh) {
        n->hh = hh->hh_next;
        hh->hh_next = nullptr;
        hh->hh_output = neigh_blackhole;
        if (atomic_dec_and_test(&hh->hh_refcnt))
            kfree(hh);
    }
    if (n->ops && n->ops->destructor)
        n->ops->destructor(n);
    skb_queue_purge(&n->arp_queue);
    atomic_dec(&neigh_glbl_allocs);
    kfree(n);
}

// ---------------------------------------------------------------------------
// The state machine.

int __neigh_event_send(neighbour* n, sk_buff* skb)
{
    bh_atomic_guard g;
    if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) {
        if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
            if (!n->tbl) {
                kfree_skb(skb);
                return 1;
            }
            if (n->parms->mcast_solicit + n->parms->app_solicit) {
                n->probes = u8(n->parms->ucast_solicit);
                n->nud_state = NUD_INCOMPLETE;
                add_state_timer(n, now() + u32(n->parms->retrans_time));
                n->ops->solicit(n, skb);
                n->probes++;
            } else {
                n->nud_state = NUD_FAILED;
                kfree_skb(skb);
                return 1;
            }
        }
        if (n->nud_state == NUD_INCOMPLETE) {
            if (skb) {
                if (skb_queue_len(&n->arp_queue) >= u32(n->parms->unres_qlen)) {
                    sk_buff* oldest = __skb_dequeue(&n->arp_queue);
                    kfree_skb(oldest);
                }
                __skb_queue_tail(&n->arp_queue, skb);
            }
            return 1;
        }
        if (n->nud_state == NUD_STALE) {
            n->nud_state = NUD_DELAY;
            add_state_timer(n, now() + u32(n->parms->delay_first_probe_time));
        }
    }
    return 0;
}

void neigh_timer_handler(unsigned long arg)
{
    auto* n = reinterpret_cast<neighbour*>(arg);
    u8 state = n->nud_state;
    if (!(state & NUD_IN_TIMER)) {
        printk("neigh: timer & !nud_in_timer\n");
        return;
    }
    if ((state & NUD_VALID) && now() - n->confirmed < u32(n->parms->reachable_time)) {
        n->nud_state = NUD_REACHABLE;
        neigh_connect(n);
        return;
    }
    if (state == NUD_DELAY) {
        n->nud_state = NUD_PROBE;
        n->probes = 0;
    }
    if (n->probes >= n->parms->ucast_solicit + n->parms->app_solicit + n->parms->mcast_solicit) {
        n->nud_state = NUD_FAILED;
        if (n->tbl)
            n->tbl->stat_res_failed++;
        // Each report may resolve the entry again; stop when it does.
        while (n->nud_state == NUD_FAILED) {
            sk_buff* skb = __skb_dequeue(&n->arp_queue);
            if (!skb)
                break;
            n->ops->error_report(n, skb);
        }
        skb_queue_purge(&n->arp_queue);
        return;
    }
    add_state_timer(n, now() + u32(n->parms->retrans_time));
    n->ops->solicit(n, skb_peek(&n->arp_queue));
    n->probes++;
}

int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, int override, int arp)
{
    netdevice* dev = n->dev;
    u8 old = n->nud_state;
    if (arp && (old & (NUD_NOARP | NUD_PERMANENT)))
        return -EPERM;
    bh_atomic_guard g;
    if (!(new_state & NUD_VALID)) {
        del_timer_if_running(n);
        if (old & NUD_CONNECTED)
            neigh_suspect(n);
        n->nud_state = new_state;
        return 0;
    }

    if (dev->addr_len == 0) {
        lladdr = n->ha;
    } else if (!lladdr) {
        if (!(old & NUD_VALID))
            return -EINVAL;
        lladdr = n->ha;
    } else if ((old & NUD_VALID) && memcmp(lladdr, n->ha, dev->addr_len) == 0) {
        lladdr = n->ha;
    } else if ((old & NUD_VALID) && !override) {
        return -EPERM;
    }

    neigh_sync(n);
    old = n->nud_state;
    if (new_state & NUD_CONNECTED)
        n->confirmed = now();
    n->updated = now();

    if ((old & NUD_VALID) && lladdr == n->ha &&
        (new_state == old || (new_state == NUD_STALE && (old & NUD_CONNECTED))))
        return 0;

    del_timer_if_running(n);
    n->nud_state = new_state;
    if (lladdr != n->ha) {
        memcpy(n->ha, lladdr, dev->addr_len);
        for (hw_header_cache* hh = n->hh; hh; hh = hh->hh_next) {
            if (!dev->header_cache_update)
                break;
            unsigned long flags;
            local_irq_save(flags);
            write_lock(&hh->hh_lock);
            dev->header_cache_update(hh, dev, n->ha);
            write_unlock(&hh->hh_lock);
            local_irq_restore(flags);
        }
        n->confirmed = now() - 2 * u32(n->parms->base_reachable_time);
    }
    if (new_state == old)
        return 0;
    if (new_state & NUD_CONNECTED)
        neigh_connect(n);
    else
        neigh_suspect(n);
    if (!(old & NUD_VALID)) {
        while ((n->nud_state & NUD_VALID)) {
            sk_buff* skb = __skb_dequeue(&n->arp_queue);
            if (!skb)
                break;
            neighbour* via = skb->dst && skb->dst->neighbour ? skb->dst->neighbour : n;
            via->output(skb);
        }
        skb_queue_purge(&n->arp_queue);
    }
    return 0;
}

neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, netdevice* dev)
{
    neighbour* n = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);
    if (n)
        neigh_update(n, lladdr, NUD_STALE, 1, 1);
    return n;
}

void neigh_periodic_timer(unsigned long arg)
{
    auto* tbl = reinterpret_cast<neigh_table*>(arg);
    u32 t = now();
    if (atomic_read(&tbl->lock)) {
        tbl->gc_timer.expires = t + HZ;
        add_timer(&tbl->gc_timer);
        return;
    }
    if (long(t - tbl->last_rand) > 300 * HZ) {
        tbl->last_rand = t;
        for (neigh_parms* p = &tbl->parms; p; p = p->next)
            p->reachable_time = int(neigh_rand_reach_time(u32(p->base_reachable_time)));
    }
    for (auto& bucket : tbl->hash_buckets) {
        for (neighbour** np = &bucket; neighbour* n = *np;) {
            u8 state = n->nud_state;
            if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                np = &n->next;
                continue;
            }
            if (long(n->used - n->confirmed) < 0)
                n->used = n->confirmed;
            if (!atomic_read(&n->refcnt) &&
                (state == NUD_FAILED || t - n->used > u32(n->parms->gc_stale_time))) {
                *np = n->next;
                n->tbl = nullptr;
                tbl->entries--;
                neigh_destroy(n);
                continue;
            }
            if ((n->nud_state & NUD_REACHABLE) && t - n->confirmed > u32(n->parms->reachable_time)) {
                n->nud_state = NUD_STALE;
                neigh_suspect(n);
            }
            np = &n->next;
        }
    }
    tbl->gc_timer.expires = t + u32(tbl->gc_interval);
    add_timer(&tbl->gc_timer);
}

// ---------------------------------------------------------------------------
// Outputs and cached headers.

void neigh_hh_init(neighbour* n, dst* d, u16 protocol)
{
    hw_header_cache* hh = n->hh;
    while (hh && hh->hh_type != protocol)
        hh = hh->hh_next;
    if (!hh) {
        hh = static_cast<hw_header_cache*>(kmalloc(sizeof(hw_header_cache), GFP_ATOMIC));
        if (!hh)
            return;
        memset(hh, 0, sizeof(*hh));
        hh->hh_type = protocol;
        if (n->dev->header_cache(n, hh)) {
            kfree(hh);
            return;
        }
        atomic_set(&hh->hh_refcnt, 1);
        hh->hh_next = n->hh;
        n->hh = hh;
        hh->hh_output = (n->nud_state & NUD_CONNECTED) ? n->ops->hh_output : n->ops->output;
    }
    atomic_inc(&hh->hh_refcnt);
    d->hh = hh;
}

int neigh_resolve_output(sk_buff* skb)
{
    dst* d = skb->dst;
    neighbour* n = d ? d->neighbour : nullptr;
    if (!n) {
        printk("neigh_resolve_output: dst=%p neigh=%p\n", static_cast<void*>(d), static_cast<void*>(n));
        kfree_skb(skb);
        return -EINVAL;
    }
    pull_to_network(skb);
    if (neigh_event_send(n, skb))
        return 0;
    return build_and_send(n, skb, true);
}

int neigh_connected_output(sk_buff* skb)
{
    neighbour* n = skb->dst->neighbour;
    pull_to_network(skb);
    return build_and_send(n, skb, false);
}

int neigh_compat_output(sk_buff* skb)
{
    netdevice* dev = skb->dev;
    pull_to_network(skb);
    if (dev->build_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
        dev->rebuild_header(skb))
        return 0;
    return dev_queue_xmit(skb);
}

// ---------------------------------------------------------------------------
// Device removal and tables.

int neigh_ifdown(neigh_table* tbl, netdevice* dev)
{
    if (atomic_read(&tbl->lock)) {
        printk("neigh_ifdown: impossible event 1763\n");
        return -EBUSY;
    }
    bh_atomic_guard g;
    for (auto& bucket : tbl->hash_buckets) {
        for (neighbour** np = &bucket; neighbour* n = *np;) {
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            *np = n->next;
            n->tbl = nullptr;
            tbl->entries--;
            if (!atomic_read(&n->refcnt)) {
                neigh_destroy(n);
                continue;
            }
            del_timer_if_running(n);
            n->parms = &tbl->parms;
            skb_queue_purge(&n->arp_queue);
            n->output = neigh_blackhole;
            n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
        }
    }
    del_timer(&tbl->proxy_timer);
    skb_queue_purge(&tbl->proxy_queue);
    pneigh_ifdown(tbl, dev);
    return 0;
}

void neigh_table_init(neigh_table* tbl)
{
    u32 t = now();
    tbl->parms.reachable_time = int(neigh_rand_reach_time(u32(tbl->parms.base_reachable_time)));
    init_timer(&tbl->gc_timer);
    tbl->gc_timer.data = reinterpret_cast<unsigned long>(tbl);
    tbl->gc_timer.function = neigh_periodic_timer;
    tbl->gc_timer.expires = t + u32(tbl->gc_interval + tbl->parms.reachable_time);
    add_timer(&tbl->gc_timer);
    init_timer(&tbl->proxy_timer);
    tbl->proxy_timer.data = reinterpret_cast<unsigned long>(tbl);
    tbl->proxy_timer.function = neigh_proxy_process;
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = t;
    tbl->last_rand = t + u32(tbl->parms.reachable_time) * 20;
    tbl->next = neigh_tables;
    neigh_tables = tbl;
}

int neigh_table_clear(neigh_table* tbl)
{
    {
        bh_atomic_guard g;
        del_timer(&tbl->gc_timer);
        del_timer(&tbl->proxy_timer);
        skb_queue_purge(&tbl->proxy_queue);
        neigh_ifdown(tbl, nullptr);
    }
    if (tbl->entries)
        printk(KERN_CRIT "neighbour leakage\n");
    for (neigh_table** tp = &neigh_tables; *tp; tp = &(*tp)->next) {
        if (*tp == tbl) {
            *tp = tbl->next;
            synchronize_bh();
            break;
        }
    }
    neigh_sysctl_unregister(&tbl->parms);
    return 0;
}

// ---------------------------------------------------------------------------
// Proxy entries.

pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* pkey, netdevice* dev, int creat)
{
    u32 h = pneigh_hash(tbl, pkey);
    for (pneigh_entry* n = tbl->phash_buckets[h]; n; n = n->next)
        if (memcmp(n->key, pkey, size_t(tbl->key_len)) == 0 && (n->dev == dev || !n->dev))
            return n;
    if (!creat)
        return nullptr;
    auto* n = static_cast<pneigh_entry*>(kmalloc(sizeof(pneigh_entry) + size_t(tbl->key_len), GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n->key, pkey, size_t(tbl->key_len));
    n->dev = dev;
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        kfree(n);
        return nullptr;
    }
    n->next = tbl->phash_buckets[h];
    tbl->phash_buckets[h] = n;
    return n;
}

int pneigh_delete(neigh_table* tbl, const void* pkey, netdevice* dev)
{
    for (pneigh_entry** np = &tbl->phash_buckets[pneigh_hash(tbl, pkey)]; pneigh_entry* n = *np; np = &n->next) {
        if (memcmp(n->key, pkey, size_t(tbl->key_len)) == 0 && n->dev == dev) {
            *np = n->next;
            synchronize_bh();
            if (tbl->pdestructor)
                tbl->pdestructor(n);
            kfree(n);
            return 0;
        }
    }
    return -ENOENT;
}

void neigh_proxy_process(unsigned long arg)
{
    auto* tbl = reinterpret_cast<neigh_table*>(arg);
    u32 t = now();
    long sched_next = 0;
    sk_buff* skb = tbl->proxy_queue.next;
    while (skb != skb_queue_end(&tbl->proxy_queue)) {
        sk_buff* back = skb;
        skb = skb->next;
        long tdif = long(back->stamp.tv_usec - t);
        if (tdif <= 0) {
            __skb_unlink(back, &tbl->proxy_queue);
            if (tbl->proxy_redo)
                tbl->proxy_redo(back);
            else
                kfree_skb(back);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
    }
    del_timer(&tbl->proxy_timer);
    if (sched_next) {
        tbl->proxy_timer.expires = t + u32(sched_next);
        add_timer(&tbl->proxy_timer);
    }
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb)
{
    // A proxy delay of 0 (settable through sysctl) answers at once.
    u32 t = now();
    u32 delay = p->proxy_delay > 0 ? u32(net_random() % u32(p->proxy_delay)) : 0;
    if (skb_queue_len(&tbl->proxy_queue) > u32(p->proxy_qlen)) {
        kfree_skb(skb);
        return;
    }
    // The due time travels in the time stamp's second word.
    skb->stamp.tv_sec = 0;
    skb->stamp.tv_usec = long(t + delay);
    if (del_timer(&tbl->proxy_timer)) {
        if (long(tbl->proxy_timer.expires - (t + delay)) < 0)
            delay = tbl->proxy_timer.expires - t;
    }
    dst_release(skb->dst);
    skb->dst = nullptr;
    __skb_queue_tail(&tbl->proxy_queue, skb);
    tbl->proxy_timer.expires = t + delay;
    add_timer(&tbl->proxy_timer);
}

// ---------------------------------------------------------------------------
// Parameters.

neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table* tbl)
{
    auto* p = static_cast<neigh_parms*>(kmalloc(sizeof(neigh_parms), GFP_KERNEL));
    if (!p)
        return nullptr;
    memcpy(p, &tbl->parms, sizeof(*p));
    p->tbl = tbl;
    p->sysctl_table = nullptr;
    p->reachable_time = int(neigh_rand_reach_time(u32(p->base_reachable_time)));
    if (dev && dev->neigh_setup && dev->neigh_setup(dev, p)) {
        kfree(p);
        return nullptr;
    }
    p->next = tbl->parms.next;
    tbl->parms.next = p;
    return p;
}

void neigh_parms_release(neigh_table* tbl, neigh_parms* parms)
{
    if (parms == &tbl->parms)
        return;
    for (neigh_parms** p = &tbl->parms.next; *p; p = &(*p)->next) {
        if (*p == parms) {
            *p = parms->next;
            synchronize_bh();
            neigh_sysctl_unregister(parms);
            kfree(parms);
            return;
        }
    }
    printk("neigh_release_parms: not found\n");
}
