// The routing cache: 256 chains of resolved routes keyed by destination,
// source, interfaces, firewall mark and TOS. A hit costs one hash and a
// short walk; a miss asks the forwarding tables, validates the source,
// builds an entry and inserts it. Entries age out through the periodic
// scan, the size-driven collector and whole-cache flushes.
//
// Locking: input lookups walk chains without a lock in the network bottom
// half; output lookups, insertion, deletion, collection and flushes hold
// bottom halves off (start_bh_atomic) while they walk or change chains;
// reference and hit counts change atomically.
#include <vemox/config.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/arp.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/hardirq.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include "addr_class.h"

extern volatile unsigned long jiffies;

extern "C" {
int ip_rt_min_delay = 200;
int ip_rt_max_delay = 1000;
int ip_rt_max_size = 4096;
int ip_rt_gc_timeout = 30000;
int ip_rt_gc_interval = 6000;
int ip_rt_gc_min_interval = 500;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = 2;
int ip_rt_redirect_silence = 2048;
int ip_rt_error_cost = 100;
int ip_rt_error_burst = 500;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 60000;
rt_cache_entry* rt_hash_table[RT_HASH_SIZE];
}

dst_ops ipv4_dst_ops = {
    2, htons(ETH_P_IP), 256, rt_garbage_collect, ipv4_dst_check, ipv4_dst_reroute, nullptr,
    ipv4_negative_advice, ipv4_link_failure, {0},
};

using namespace addr_class;

namespace {

int rt_expire = 30000;  // the collector's age limit
unsigned long last_gc;
int gc_rover;
int expire_rover;
int equilibrium;
unsigned long rt_deadline;

void rt_run_flush_timer(unsigned long);
void rt_check_expire(unsigned long);
timer_list rt_flush_timer = {nullptr, nullptr, 0, 0, rt_run_flush_timer};
timer_list rt_periodic_timer = {nullptr, nullptr, 0, 0, rt_check_expire};

// Inserts an input entry under its key and attaches the cached one.
int intern_input(sk_buff* skb, rt_cache_entry* rth, u32 daddr, u32 saddr, int iif, u8 tos)
{
    rt_cache_entry* out;
    int err = rt_intern_hash(rt_hash_code(daddr, saddr ^ (iif << 5), tos), rth, &out);
    if (err == 0)
        skb->dst = &out->u;
    return err;
}
constexpr u32 LIMITED_BROADCAST = 0xFFFFFFFF;
u32 loopback_addr()
{
    const u8 b[4] = {127, 0, 0, 1};
    u32 v;
    memcpy(&v, b, 4);
    return v;
}

rt_cache_entry* alloc_entry()
{
    auto* rt = static_cast<rt_cache_entry*>(dst_alloc(sizeof(rt_cache_entry), &ipv4_dst_ops));
    return rt;
}

void rt_free(rt_cache_entry* rt)
{
    dst* d = &rt->u;
    if (d->obsolete > 1)
        return;
    if (atomic_read(&d->use) == 0) {
        d->obsolete = 2;
        dst_destroy(d);
    } else {
        __dst_free(d);
    }
}

bool valuable(const rt_cache_entry* rt)
{
    return (rt->rt_flags & (RTCF_REDIRECTED | RTCF_NOTIFY)) || rt->u.expires;
}

bool fast_clean(const rt_cache_entry* rt)
{
    return (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && rt->key.iif && rt->u.next;
}

// Whether the scan or the collector may free an unreferenced entry whose
// chain has kept `kept` entries so far (limit halved for each).
bool may_free(const rt_cache_entry* rt, int timeout, int limit)
{
    unsigned long age = jiffies - rt->u.last_use;
    if (age > unsigned(timeout))
        return true;
    if ((age > unsigned(limit) || fast_clean(rt)) && !valuable(rt))
        return true;
    return false;
}

void rt_check_expire(unsigned long)
{
    unsigned long now = jiffies;
    for (int t = 0; t < 51; t++) {
        int limit = ip_rt_gc_timeout;
        expire_rover = (expire_rover + 1) & (RT_HASH_SIZE - 1);
        rt_cache_entry** rthp = &rt_hash_table[expire_rover];
        start_bh_atomic();
        while (rt_cache_entry* rth = *rthp) {
            bool drop;
            if (rth->u.expires)
                drop = long(rth->u.expires - jiffies) <= 0;
            else
                drop = !atomic_read(&rth->u.use) && may_free(rth, ip_rt_gc_timeout, limit);
            if (!drop) {
                limit >>= 1;
                rthp = reinterpret_cast<rt_cache_entry**>(&rth->u.next);
                continue;
            }
            *rthp = reinterpret_cast<rt_cache_entry*>(rth->u.next);
            rt_free(rth);
        }
        end_bh_atomic();
        if (jiffies != now)
            break;
    }
    rt_periodic_timer.expires = now + ip_rt_gc_interval;
    add_timer(&rt_periodic_timer);
}

void rt_run_flush_timer(unsigned long) { rt_run_flush(); }

}  // namespace

u32 rt_hash_code(u32 daddr, u32 saddr, u8 tos)
{
    u32 h = ((daddr & 0xF0F0F0F0) >> 4) | ((daddr & 0x0F0F0F0F) << 4);
    h ^= saddr ^ tos;
    h ^= (h >> 16);
    h = (h ^ (h >> 8)) & (RT_HASH_SIZE - 1);
    return h;
}

void rt_run_flush()
{
    rt_deadline = 0;
    for (int i = 0; i < RT_HASH_SIZE; i++) {
        start_bh_atomic();
        rt_cache_entry* rth = rt_hash_table[i];
        rt_hash_table[i] = nullptr;
        end_bh_atomic();
        while (rth) {
            auto* next = reinterpret_cast<rt_cache_entry*>(rth->u.next);
            rth->u.next = nullptr;
            rt_free(rth);
            rth = next;
        }
    }
}

void rt_cache_flush(int delay)
{
    unsigned long now = jiffies;
    bool user_mode = !in_interrupt();
    if (delay < 0)
        delay = ip_rt_min_delay;
    start_bh_atomic();
    if (del_timer(&rt_flush_timer) && delay > 0 && rt_deadline) {
        long tmo = long(rt_deadline - now);
        // A flush from process context with little time left runs now.
        if (user_mode && tmo < ip_rt_max_delay - ip_rt_min_delay)
            tmo = 0;
        if (delay > tmo)
            delay = int(tmo);
    }
    if (delay <= 0) {
        end_bh_atomic();
        rt_run_flush();
        return;
    }
    if (rt_deadline == 0)
        rt_deadline = now + ip_rt_max_delay;
    rt_flush_timer.expires = now + delay;
    add_timer(&rt_flush_timer);
    end_bh_atomic();
}

int rt_garbage_collect()
{
    unsigned long now = jiffies;
    int size = atomic_read(&ipv4_dst_ops.entries);
    if (now - last_gc < unsigned(ip_rt_gc_min_interval) && size < ip_rt_max_size)
        return 0;

    int goal = size - (ip_rt_gc_elasticity << 8);
    if (goal > 0) {
        if (equilibrium < int(ipv4_dst_ops.gc_thresh))
            equilibrium = ipv4_dst_ops.gc_thresh;
        goal = goal / 2 > 256 ? goal / 2 : 256;
        equilibrium = size - goal;
    } else {
        if (equilibrium < int(ipv4_dst_ops.gc_thresh))
            equilibrium = ipv4_dst_ops.gc_thresh;
        goal = size - equilibrium;
        if (goal > 0) {
            equilibrium += goal / 2 < 256 ? goal / 2 : 256;
            goal = size - equilibrium;
        }
    }
    if (now - last_gc >= unsigned(ip_rt_gc_min_interval))
        last_gc = now;

    if (goal <= 0) {
        equilibrium += goal;
        goto work_done;
    }

    for (;;) {
        start_bh_atomic();
        int k = gc_rover;
        for (int i = 0; i < RT_HASH_SIZE; i++) {
            k = (k + 1) & (RT_HASH_SIZE - 1);
            int limit = rt_expire;
            rt_cache_entry** rthp = &rt_hash_table[k];
            while (rt_cache_entry* rth = *rthp) {
                bool drop;
                if (atomic_read(&rth->u.use))
                    drop = false;
                else if (rth->u.expires)
                    drop = long(rth->u.expires - jiffies) <= 0;
                else
                    drop = may_free(rth, rt_expire, limit);
                if (!drop) {
                    limit >>= 1;
                    rthp = reinterpret_cast<rt_cache_entry**>(&rth->u.next);
                    continue;
                }
                *rthp = reinterpret_cast<rt_cache_entry*>(rth->u.next);
                rt_free(rth);
                goal--;
            }
            if (goal <= 0)
                break;
        }
        gc_rover = k;
        end_bh_atomic();
        if (goal <= 0)
            goto work_done;
        if (rt_expire == 0)
            break;
        rt_expire >>= 1;
        if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
            return 0;
        if (in_interrupt() || jiffies != now)
            break;
    }
    if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
        return 0;
    if (net_ratelimit())
        printk("dst cache overflow\n");
    return 1;

work_done:
    rt_expire += ip_rt_gc_min_interval;
    if (rt_expire > ip_rt_gc_timeout || atomic_read(&ipv4_dst_ops.entries) < int(ipv4_dst_ops.gc_thresh))
        rt_expire = ip_rt_gc_timeout;
    return 0;
}

int rt_intern_hash(unsigned hash, rt_cache_entry* rt, rt_cache_entry** rp)
{
    bool attempts = !in_interrupt();
restart:
    start_bh_atomic();
    rt_cache_entry** rthp = &rt_hash_table[hash];
    while (rt_cache_entry* rth = *rthp) {
        if (memcmp(&rth->key, &rt->key, sizeof(route_key)) == 0) {
            // Already there: move it to the head and use it.
            *rthp = reinterpret_cast<rt_cache_entry*>(rth->u.next);
            rth->u.next = &rt_hash_table[hash]->u;
            rt_hash_table[hash] = rth;
            atomic_inc(&rth->u.refcnt);
            dst_hold(&rth->u);
            rth->u.last_use = jiffies;
            end_bh_atomic();
            dst_release(&rt->u);
            rt_free(rt);
            *rp = rth;
            return 0;
        }
        rthp = reinterpret_cast<rt_cache_entry**>(&rth->u.next);
    }
    if (rt->rt_type == RTN_UNICAST || rt->key.iif == 0) {
        if (!arp_bind_neighbour(&rt->u)) {
            end_bh_atomic();
            // A full neighbour table: collect hard once, then give up.
            if (attempts) {
                attempts = false;
                int saved_elasticity = ip_rt_gc_elasticity;
                int saved_interval = ip_rt_gc_min_interval;
                ip_rt_gc_elasticity = 1;
                ip_rt_gc_min_interval = 0;
                rt_garbage_collect();
                ip_rt_gc_min_interval = saved_interval;
                ip_rt_gc_elasticity = saved_elasticity;
                goto restart;
            }
            if (net_ratelimit())
                printk("neighbour table overflow\n");
            rt_drop(rt);
            return -ENOBUFS;
        }
    }
    rt->u.next = &rt_hash_table[hash]->u;
    rt_hash_table[hash] = rt;
    end_bh_atomic();
    *rp = rt;
    return 0;
}

void rt_drop(rt_cache_entry* rt)
{
    dst_release(&rt->u);
    rt_free(rt);
}

void rt_del(unsigned hash, rt_cache_entry* rt)
{
    start_bh_atomic();
    dst_release(&rt->u);
    for (auto** rthp = &rt_hash_table[hash]; *rthp; rthp = reinterpret_cast<rt_cache_entry**>(&(*rthp)->u.next))
        if (*rthp == rt) {
            *rthp = reinterpret_cast<rt_cache_entry*>(rt->u.next);
            rt_free(rt);
            break;
        }
    end_bh_atomic();
}

// Copies the route's metrics or the device's, and its type and tags.
void rt_set_nexthop(rt_cache_entry* rt, const fib_result* res, u32 itag)
{
    fib_info* fi = res ? res->fi : nullptr;
    if (fi) {
        const fib_nh& nh = FIB_RES_NH(*res);
        if (nh.nh_gw && nh.nh_scope == RT_SCOPE_LINK)
            rt->rt_gateway = nh.nh_gw;
        rt->u.metrics_lock = fi->fib_metrics[RTAX_LOCK - 1];
        rt->u.path_mtu = fi->fib_metrics[RTAX_MTU - 1];
        rt->u.window = fi->fib_metrics[RTAX_WINDOW - 1];
        rt->u.rtt = fi->fib_metrics[RTAX_RTT - 1];
        if (rt->u.path_mtu == 0) {
            rt->u.path_mtu = rt_clamp_mtu(rt->u.dev->mtu);
            if ((rt->u.metrics_lock & (1 << RTAX_MTU)) && rt->rt_gateway != rt->rt_dst && rt->u.path_mtu > 576)
                rt->u.path_mtu = 576;
        }
        if (rt->u.rtt == 0)
            rt->u.rtt = 300;
        if constexpr (!config::install_build)
            rt->u.class_tag = nh.nh_tclassid;
    } else {
        rt->u.path_mtu = rt_clamp_mtu(rt->u.dev->mtu);
        rt->u.window = 0;
        rt->u.rtt = 300;
    }
    if constexpr (!config::install_build) {
        if (res)
            set_class_tag(rt, fib_rules_tclass(res));
        set_class_tag(rt, itag);
    }
    if (res)
        rt->rt_type = res->type;
}

void set_class_tag(rt_cache_entry* rt, u32 tag)
{
    if (!(rt->u.class_tag & 0xFFFF))
        rt->u.class_tag |= tag & 0xFFFF;
    if (!(rt->u.class_tag & 0xFFFF0000))
        rt->u.class_tag |= tag & 0xFFFF0000;
}

u32 rt_clamp_mtu(u32 mtu)
{
    if (mtu < 68)
        return 68;
    if (mtu > 65520)
        return 65520;
    return mtu;
}

// ---------------------------------------------------------------------------
// Input.

namespace {

int martian_destination(netdevice* dev, u32 daddr, u32 saddr)
{
    if constexpr (!config::install_build) {
        inetdev* in_dev = in_dev_of(dev);
        if (in_dev && in_dev_log_martians(in_dev) && net_ratelimit())
            printk("<4>martian destination %08x from %08x, dev %s\n", daddr, saddr, dev->name);
    }
    return -EINVAL;
}

int martian_source(sk_buff* skb, netdevice* dev, u32 daddr, u32 saddr)
{
    if constexpr (!config::install_build) {
        inetdev* in_dev = in_dev_of(dev);
        if (in_dev && in_dev_log_martians(in_dev) && net_ratelimit()) {
            printk("<4>martian source %08x for %08x, dev %s\n", saddr, daddr, dev->name);
            if (dev->header_len && skb->link_hdr) {
                printk("<4>ll header:");
                for (int i = 0; i < dev->header_len; i++)
                    printk(" %02x", skb->link_hdr[i]);
                printk("\n");
            }
        }
    }
    return -EINVAL;
}

route_key input_key(u32 daddr, u32 saddr, u8 tos, sk_buff* skb, netdevice* dev)
{
    route_key key;
    memset(&key, 0, sizeof(key));
    key.dst = daddr;
    key.src = saddr;
    key.tos = tos;
    if constexpr (!config::install_build)
        key.fwmark = skb->fw_mark;
    key.iif = dev->ifindex;
    return key;
}

// A local, broadcast or unreachable entry: delivered here (or refused).
int local_input(sk_buff* skb, netdevice* dev, const route_key& key, u32 spec_dst, u32 flags, u32 itag, unsigned type,
                int err, const fib_result* res)
{
    rt_cache_entry* rth = alloc_entry();
    if (!rth)
        return -ENOBUFS;
    rth->u.output = ip_rt_bug;
    atomic_set(&rth->u.use, 1);
    rth->key = key;
    rth->rt_dst = key.dst;
    rth->rt_src = key.src;
    rth->rt_src_map = key.src;
    rth->rt_dst_map = key.dst;
    rth->rt_iif = dev->ifindex;
    rth->u.dev = &loopback_dev;
    rth->rt_gateway = key.dst;
    rth->rt_spec_dst = spec_dst;
    rth->u.input = ip_local_deliver;
    rth->rt_flags = flags | RTCF_LOCAL;
    if constexpr (!config::install_build)
        rth->u.class_tag = itag;
    if (type == RTN_UNREACHABLE) {
        rth->u.input = ip_error;
        rth->u.error = -err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    rth->rt_type = type;
    (void)res;
    return intern_input(skb, rth, key.dst, key.src, key.iif, key.tos);
}

int broadcast_input(sk_buff* skb, netdevice* dev, const route_key& key, u32 flags)
{
    if (skb->protocol != htons(ETH_P_IP))
        return -EINVAL;
    u32 spec_dst, itag = 0;
    if (is_zeronet(key.src)) {
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else {
        int err = fib_validate_source(key.src, 0, key.tos, 0, dev, &spec_dst, &itag);
        if (err < 0)
            return martian_source(skb, dev, key.dst, key.src);
        if (err)
            flags |= RTCF_DIRECTSRC;
    }
    return local_input(skb, dev, key, spec_dst, flags | RTCF_BROADCAST, itag, RTN_BROADCAST, 0, nullptr);
}

}  // namespace

int ip_route_input_slow(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev)
{
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    route_key key = input_key(daddr, saddr, tos, skb, dev);
    const route_key orig = key;  // what the entry is found by
    u32 flags = 0, itag = 0, spec_dst = 0;
    fib_result res;

    if (is_multicast(saddr) || is_badclass(saddr) || is_loopback(saddr))
        return martian_source(skb, dev, daddr, saddr);
    if (daddr == LIMITED_BROADCAST || (saddr == 0 && daddr == 0))
        return broadcast_input(skb, dev, key, 0);
    if (is_zeronet(saddr))
        return martian_source(skb, dev, daddr, saddr);
    if (is_badclass(daddr) || is_zeronet(daddr) || is_loopback(daddr))
        return martian_destination(dev, daddr, saddr);

    if (int err = fib_lookup(&key, &res)) {
        if (!in_dev_forward(in_dev))
            return -EINVAL;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
        return local_input(skb, dev, orig, spec_dst, 0, 0, RTN_UNREACHABLE, err, nullptr);
    }

    if constexpr (!config::install_build) {
        key.src = res.r ? fib_rules_policy(saddr, &res, &flags) : saddr;
        if (res.type == RTN_NAT) {
            key.dst = fib_rules_map_destination(daddr, &res);
            if (fib_lookup(&key, &res) || res.type != RTN_UNICAST)
                return -EINVAL;
            flags |= RTCF_DNAT;
        }
    } else if (res.type == RTN_NAT) {
        return martian_destination(dev, daddr, saddr);
    }

    if (res.type == RTN_BROADCAST)
        return broadcast_input(skb, dev, orig, flags);
    if (res.type == RTN_LOCAL) {
        int r = fib_validate_source(saddr, daddr, tos, loopback_dev.ifindex, dev, &spec_dst, &itag);
        if (r < 0)
            return martian_source(skb, dev, daddr, saddr);
        if (r)
            flags |= RTCF_DIRECTSRC;
        return local_input(skb, dev, orig, daddr, flags, itag, RTN_LOCAL, 0, &res);
    }
    if (!in_dev_forward(in_dev))
        return -EINVAL;
    if (res.type != RTN_UNICAST)
        return martian_destination(dev, daddr, saddr);

    if constexpr (!config::install_build)
        if (res.fi->fib_nhs > 1 && key.oif == 0)
            fib_select_multipath(&key, &res);
    netdevice* out_dev = FIB_RES_NH(res).nh_dev;
    inetdev* out_in_dev = out_dev ? in_dev_of(out_dev) : nullptr;
    if (!out_in_dev) {
        if (net_ratelimit())
            printk("<2>Bug in ip_route_input_slow(). Please, report\n");
        return -EINVAL;
    }
    int r = fib_validate_source(saddr, daddr, tos, FIB_RES_NH(res).nh_oif, dev, &spec_dst, &itag);
    if (r < 0)
        return martian_source(skb, dev, daddr, saddr);
    if (r)
        flags |= RTCF_DIRECTSRC;
    if (out_dev == dev && r && !(flags & (RTCF_DNAT | RTCF_SNAT | RTCF_MASQ)) &&
        (in_dev_shared_media(out_in_dev) || inet_addr_onlink(out_in_dev, saddr, FIB_RES_NH(res).nh_gw)))
        flags |= RTCF_DOREDIRECT;
    if (skb->protocol != htons(ETH_P_IP) && out_dev == dev && !(flags & RTCF_DNAT))
        return -EINVAL;

    rt_cache_entry* rth = alloc_entry();
    if (!rth)
        return -ENOBUFS;
    atomic_set(&rth->u.use, 1);
    rth->key = key;
    rth->key.dst = daddr;
    rth->key.src = saddr;
    rth->rt_dst = key.dst;
    rth->rt_gateway = key.dst;
    rth->rt_src = saddr;
    rth->rt_src_map = key.src;
    rth->rt_dst_map = key.dst;
    rth->rt_iif = dev->ifindex;
    rth->u.dev = out_dev;
    rth->rt_spec_dst = spec_dst;
    rth->u.input = ip_forward;
    rth->u.output = ip_output;
    rt_set_nexthop(rth, &res, itag);
    rth->rt_flags = flags;
    return intern_input(skb, rth, daddr, saddr, dev->ifindex, tos);
}

int ip_route_input_mc(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev, bool our)
{
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev || is_multicast(saddr) || is_badclass(saddr) || is_loopback(saddr) ||
        skb->protocol != htons(ETH_P_IP))
        return -EINVAL;
    u32 spec_dst, itag = 0;
    if (is_zeronet(saddr)) {
        if (!is_local_mcast(daddr))
            return -EINVAL;
        spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    } else if (fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst, &itag) < 0) {
        return -EINVAL;
    }
    rt_cache_entry* rth = alloc_entry();
    if (!rth)
        return -ENOBUFS;
    atomic_set(&rth->u.use, 1);
    rth->key = input_key(daddr, saddr, tos, skb, dev);
    rth->rt_dst = daddr;
    rth->rt_src = saddr;
    rth->rt_src_map = saddr;
    rth->rt_dst_map = daddr;
    if constexpr (!config::install_build)
        rth->u.class_tag = itag;
    rth->rt_iif = dev->ifindex;
    rth->u.dev = &loopback_dev;
    rth->rt_gateway = daddr;
    rth->rt_spec_dst = spec_dst;
    rth->u.output = ip_rt_bug;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_flags = RTCF_MULTICAST;
    if (our) {
        rth->u.input = ip_local_deliver;
        rth->rt_flags |= RTCF_LOCAL;
    }
    if constexpr (!config::install_build)
        if (!is_local_mcast(daddr) && in_dev_mforward(in_dev))
            rth->u.input = ip_mr_input;
    return intern_input(skb, rth, daddr, saddr, dev->ifindex, tos);
}

int ip_route_input(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, netdevice* dev)
{
    tos &= 0x1E;
    int iif = dev->ifindex;
    unsigned hash = rt_hash_code(daddr, saddr ^ (iif << 5), tos);
    u32 mark = config::install_build ? 0 : skb->fw_mark;
    for (rt_cache_entry* rth = rt_hash_table[hash]; rth; rth = reinterpret_cast<rt_cache_entry*>(rth->u.next)) {
        if (rth->key.dst == daddr && rth->key.src == saddr && rth->key.iif == iif && rth->key.oif == 0 &&
            rth->key.fwmark == mark && rth->key.tos == tos) {
            rth->u.last_use = jiffies;
            atomic_inc(&rth->u.refcnt);
            dst_hold(&rth->u);
            skb->dst = &rth->u;
            return 0;
        }
    }
    if (is_multicast(daddr)) {
        inetdev* in_dev = in_dev_of(dev);
        if (in_dev) {
            if (ip_check_mc(in_dev, daddr))
                return ip_route_input_mc(skb, daddr, saddr, tos, dev, true);
            if constexpr (!config::install_build)
                if (!is_local_mcast(daddr) && in_dev_mforward(in_dev))
                    return ip_route_input_mc(skb, daddr, saddr, tos, dev, false);
        }
        return -EINVAL;
    }
    return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// ---------------------------------------------------------------------------
// Output.

int ip_route_output_slow(rt_cache_entry** rp, u32 daddr, u32 saddr, u32 tos, int oif)
{
    route_key key;
    memset(&key, 0, sizeof(key));
    u32 flags = 0;
    fib_result res;
    bool have_res = false;
    netdevice* dev_out = nullptr;
    tos &= 0x1F | (config::install_build ? 0 : 0x80000000u);
    key.dst = daddr;
    key.src = saddr;
    key.tos = u8(tos & 0x1E);
    key.iif = loopback_dev.ifindex;
    key.oif = oif;
    key.scope = (tos & 1) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    res.fi = nullptr;
    res.r = nullptr;

    if (saddr) {
        if (is_multicast(saddr) || is_badclass(saddr) || is_zeronet(saddr))
            return -EINVAL;
        dev_out = ip_dev_find(saddr);
        if (!dev_out) {
            if (!(tos & 0x80000000u) || inet_addr_type(saddr) != RTN_UNICAST)
                return -EINVAL;
            flags |= RTCF_TPROXY;
        }
        if (oif == 0 && dev_out && (is_multicast(daddr) || daddr == LIMITED_BROADCAST)) {
            key.oif = dev_out->ifindex;
            goto make_route;
        }
        dev_out = nullptr;
    }
    if (oif) {
        dev_out = dev_get_by_index(oif);
        if (!dev_out || !dev_out->ip_ptr)
            return -ENODEV;
        if (is_local_mcast(daddr) || daddr == LIMITED_BROADCAST) {
            if (!key.src)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!key.src) {
            if (is_multicast(daddr))
                key.src = inet_select_addr(dev_out, 0, key.scope);
            else if (!daddr)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!key.dst) {
        key.dst = key.src;
        if (!key.dst)
            key.dst = key.src = loopback_addr();
        dev_out = &loopback_dev;
        key.oif = loopback_dev.ifindex;
        res.type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    if (fib_lookup(&key, &res)) {
        res.fi = nullptr;
        if (oif) {
            if (!key.src)
                key.src = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        return -ENETUNREACH;
    }
    have_res = true;
    if (res.type == RTN_NAT)
        return -EINVAL;
    if (res.type == RTN_LOCAL) {
        if (!key.src)
            key.src = key.dst;
        dev_out = &loopback_dev;
        key.oif = dev_out->ifindex;
        res.fi = nullptr;
        flags |= RTCF_LOCAL;
        goto make_route;
    }
    if constexpr (!config::install_build) {
        if (res.fi->fib_nhs > 1 && key.oif == 0)
            fib_select_multipath(&key, &res);
        else if (!res.prefixlen && res.type == RTN_UNICAST && key.oif == 0)
            fib_select_default(&key, &res);
    } else if (!res.prefixlen && res.type == RTN_UNICAST && key.oif == 0) {
        fib_select_default(&key, &res);
    }
    if (!key.src)
        key.src = fib_res_prefsrc(res);
    dev_out = FIB_RES_NH(res).nh_dev;
    key.oif = dev_out->ifindex;

make_route:
    if (is_loopback(key.src) && !(dev_out->flags & IFF_LOOPBACK))
        return -EINVAL;
    if (key.dst == LIMITED_BROADCAST)
        res.type = RTN_BROADCAST;
    else if (is_multicast(key.dst))
        res.type = RTN_MULTICAST;
    else if (is_badclass(key.dst) || is_zeronet(key.dst))
        return -EINVAL;

    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;
    if (res.type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        res.fi = nullptr;
    } else if (res.type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        if (!ip_check_mc(in_dev_of(dev_out), daddr))
            flags &= ~RTCF_LOCAL;
        if (have_res && res.fi && res.prefixlen < 4)
            res.fi = nullptr;
    }

    rt_cache_entry* rth = alloc_entry();
    if (!rth)
        return -ENOBUFS;
    atomic_set(&rth->u.use, 1);
    rth->key.dst = daddr;
    rth->key.tos = u8(tos);
    rth->key.src = saddr;
    rth->key.oif = oif;
    rth->rt_dst = key.dst;
    rth->rt_src = key.src;
    rth->rt_src_map = key.src;
    rth->rt_dst_map = key.dst;
    rth->rt_iif = oif ? oif : dev_out->ifindex;
    rth->u.dev = dev_out;
    rth->rt_gateway = key.dst;
    rth->rt_spec_dst = key.src;
    rth->u.output = ip_output;
    if (flags & RTCF_LOCAL) {
        rth->u.input = ip_local_deliver;
        rth->rt_spec_dst = key.dst;
    }
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        rth->rt_spec_dst = key.src;
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK))
            rth->u.output = ip_mc_output;
        if constexpr (!config::install_build) {
            inetdev* out_in = in_dev_of(dev_out);
            if (res.type == RTN_MULTICAST && !is_local_mcast(daddr) && out_in && in_dev_mforward(out_in)) {
                rth->u.input = ip_mr_input;
                rth->u.output = ip_mc_output;
            }
        }
    }
    rt_set_nexthop(rth, res.fi ? &res : nullptr, 0);
    rth->rt_type = res.type;
    rth->rt_flags = flags;
    unsigned hash = rt_hash_code(daddr, saddr ^ (oif << 5), u8(tos));
    return rt_intern_hash(hash, rth, rp);
}

int ip_route_output(rt_cache_entry** rp, u32 daddr, u32 saddr, u32 tos, int oif)
{
    unsigned hash = rt_hash_code(daddr, saddr ^ (oif << 5), u8(tos));
    start_bh_atomic();
    for (rt_cache_entry* rth = rt_hash_table[hash]; rth; rth = reinterpret_cast<rt_cache_entry*>(rth->u.next)) {
        if (rth->key.dst == daddr && rth->key.src == saddr && rth->key.iif == 0 && rth->key.oif == oif &&
            !((rth->key.tos ^ tos) & 0x1F) &&
            ((tos & 0x80000000u) || !(rth->rt_flags & RTCF_TPROXY))) {
            rth->u.last_use = jiffies;
            atomic_inc(&rth->u.refcnt);
            dst_hold(&rth->u);
            end_bh_atomic();
            *rp = rth;
            return 0;
        }
    }
    end_bh_atomic();
    return ip_route_output_slow(rp, daddr, saddr, tos, oif);
}

void ip_rt_multicast_event(inetdev*) { rt_cache_flush(0); }

void ip_rt_get_source(u8* addr, rt_cache_entry* rt)
{
    u32 src;
    fib_result res;
    if (rt->key.iif == 0)
        src = rt->rt_src;
    else if (fib_lookup(&rt->key, &res) == 0 && res.type != RTN_NAT)
        src = fib_res_prefsrc(res);
    else
        src = inet_select_addr(rt->u.dev, rt->rt_gateway, RT_SCOPE_UNIVERSE);
    memcpy(addr, &src, 4);
}

void ip_rt_init()
{
    devinet_init();
    ip_fib_init();
    rt_report_init();
    rt_periodic_timer.expires = jiffies + net_random() % ip_rt_gc_interval + ip_rt_gc_interval;
    add_timer(&rt_periodic_timer);
}
