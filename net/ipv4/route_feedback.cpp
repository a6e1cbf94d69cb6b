// What the routing cache learns from the network and what it lets this
// host report: redirects sent (with back-off), errors of unreachable
// routes (token bucket), path MTUs from fragmentation-needed errors and
// transports, negative advice and link failures.
//
// Locking: the bucket walks run in the network bottom half (ICMP input) or
// exclude it; entries are removed through rt_del, which excludes bottom
// halves. The two rate words of a route are changed only from its input
// path, one datagram at a time.
#include <vemox/config.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <vemox/arp.h>
#include <vemox/ip_fib.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/route.h>
#include "addr_class.h"

namespace {

constexpr int ICMP_REDIR_HOST = 1;
constexpr int ICMP_PKT_FILTERED = 13;
// The lock-word bit that keeps a route's MTU from being lowered.
constexpr u32 MTU_LOCKED = 4;

// MTU guesses for a peer that reported none, largest first.
constexpr u16 mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

u16 guess_mtu(unsigned old_mtu)
{
    for (u16 p : mtu_plateau)
        if (old_mtu > p)
            return p;
    return 68;
}

// Expires the entry after timeout ticks, unless it expires sooner already.
void dst_set_expires(dst* d, int timeout)
{
    u32 expires = jiffies + timeout;
    if (!expires)
        expires = 1;
    if (!d->expires || (int)(d->expires - expires) > 0)
        d->expires = expires;
}

void dst_confirm(dst* d)
{
    if (d->neighbour)
        d->neighbour->confirmed = jiffies;
}

// Whether a redirect from old_gw to new_gw, received on dev, may be
// followed.
bool redirect_acceptable(inetdev* in_dev, u32 old_gw, u32 new_gw, netdevice* dev)
{
    using namespace addr_class;
    if (in_dev_forward(in_dev) ? !IN_DEV_AND(in_dev, accept_redirects) : !IN_DEV_OR(in_dev, accept_redirects))
        return false;
    if (is_multicast(new_gw) || is_badclass(new_gw) || is_zeronet(new_gw))
        return false;
    if (!in_dev_shared_media(in_dev)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            return false;
        if (IN_DEV_OR(in_dev, secure_redirects) && ip_fib_check_default(new_gw, dev))
            return false;
    } else if (inet_addr_type(new_gw) != RTN_UNICAST) {
        return false;
    }
    return true;
}

// Replaces the output entry rth (held by the caller) with a copy through
// new_gw, once the new gateway's neighbour is usable; otherwise starts its
// resolution and keeps the old entry.
void redirect_entry(unsigned hash, rt_cache_entry* rth, u32 new_gw)
{
    auto* rt = static_cast<rt_cache_entry*>(dst_alloc(sizeof(rt_cache_entry), &ipv4_dst_ops));
    if (!rt) {
        dst_release(&rth->u);
        return;
    }
    u32 now = jiffies;
    memcpy(rt, rth, sizeof(*rt));
    atomic_set(&rt->u.refcnt, 1);
    atomic_set(&rt->u.use, 1);
    rt->u.next = nullptr;
    rt->u.last_use = now;
    rt->u.neighbour = nullptr;
    rt->u.hh = nullptr;
    rt->u.obsolete = 0;
    rt->rt_flags |= RTCF_REDIRECTED;
    rt->rt_gateway = new_gw;
    dst_confirm(&rth->u);

    if (arp_bind_neighbour(&rt->u) && rt->u.neighbour && (rt->u.neighbour->nud_state & NUD_VALID)) {
        rt_del(hash, rth);
        rt_cache_entry* out;
        if (rt_intern_hash(hash, rt, &out) == 0)
            dst_release(&out->u);
        return;
    }
    if (neighbour* n = rt->u.neighbour) {
        n->used = now;
        if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
            __neigh_event_send(n, nullptr);
    }
    dst_release(&rth->u);
    rt_drop(rt);
}

}  // namespace

void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, netdevice* dev)
{
    inetdev* in_dev = in_dev_of(dev);
    tos &= 0x1E;
    if (!in_dev)
        return;
    if (new_gw == old_gw || !redirect_acceptable(in_dev, old_gw, new_gw, dev)) {
        if constexpr (!config::install_build) {
            if (in_dev_log_martians(in_dev) && net_ratelimit())
                printk("<6>Redirect from %X/%s to %X ignored.Path = %X -> %X, tos %02x\n", ntohl(old_gw), dev->name,
                       ntohl(new_gw), ntohl(saddr), ntohl(daddr), tos);
        }
        return;
    }

    const u32 skeys[2] = {saddr, 0};
    const int ikeys[2] = {dev->ifindex, 0};
    for (u32 skey : skeys) {
        for (int ikey : ikeys) {
            unsigned hash = rt_hash_code(daddr, skey ^ (u32(ikey) << 5), tos);
            start_bh_atomic();
            rt_cache_entry* rth = rt_hash_table[hash];
            for (; rth; rth = reinterpret_cast<rt_cache_entry*>(rth->u.next))
                if (rth->key.dst == daddr && rth->key.src == skey && rth->key.tos == tos &&
                    rth->key.oif == ikey && rth->key.iif == 0)
                    break;
            if (rth && (rth->rt_dst != daddr || rth->rt_src != saddr || rth->u.error ||
                        rth->rt_gateway != old_gw || rth->u.dev != dev))
                rth = nullptr;
            if (rth)
                dst_hold(&rth->u);
            end_bh_atomic();
            if (rth)
                redirect_entry(hash, rth, new_gw);
        }
    }
}

void ip_rt_send_redirect(sk_buff* skb)
{
    rt_cache_entry* rt = skb_route(skb);
    inetdev* in_dev = in_dev_of(rt->u.dev);
    if (!in_dev || !IN_DEV_OR(in_dev, send_redirects))
        return;

    u32 now = jiffies;
    // After a long enough silence the peer gets another chance.
    if (now - rt->u.rate_last > (u32)ip_rt_redirect_silence)
        rt->u.rate_tokens = 0;

    // Too many ignored: the peer is presumed deaf until the silence ends.
    if (rt->u.rate_tokens >= (u32)ip_rt_redirect_number) {
        rt->u.rate_last = now;
        return;
    }

    if (now - rt->u.rate_last > ((u32)ip_rt_redirect_load << rt->u.rate_tokens)) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->rt_gateway);
        rt->u.rate_last = now;
        ++rt->u.rate_tokens;
        if constexpr (!config::install_build) {
            if (rt->u.rate_tokens == (u32)ip_rt_redirect_number && in_dev_log_martians(in_dev) && net_ratelimit())
                printk("<4>host %08x/if%d ignores redirects for %08x to %08x.\n", rt->rt_src, rt->rt_iif,
                       rt->rt_dst, rt->rt_gateway);
        }
    }
}

int ip_error(sk_buff* skb)
{
    rt_cache_entry* rt = skb_route(skb);
    int code;
    switch (rt->u.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        kfree_skb(skb);
        return 0;
    }

    u32 now = jiffies;
    u32 tokens = rt->u.rate_tokens + (now - rt->u.rate_last);
    if (tokens > (u32)ip_rt_error_burst || tokens < rt->u.rate_tokens)
        tokens = ip_rt_error_burst;
    rt->u.rate_last = now;
    if (tokens >= (u32)ip_rt_error_cost) {
        tokens -= ip_rt_error_cost;
        icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
    rt->u.rate_tokens = tokens;
    kfree_skb(skb);
    return 0;
}

u16 ip_rt_frag_needed(const iphdr* iph, u16 new_mtu)
{
    if (ipv4_config.no_pmtu_disc)
        return 0;

    unsigned old_mtu = ntohs(iph->tot_len);
    unsigned hlen = iph->ihl * 4u;
    u8 tos = iph->tos & 0x1E;
    u32 skeys[2] = {iph->saddr, 0};
    u16 est_mtu = 0;

    for (u32 skey : skeys) {
        unsigned hash = rt_hash_code(iph->daddr, skey, tos);
        for (rt_cache_entry* rt = rt_hash_table[hash]; rt; rt = reinterpret_cast<rt_cache_entry*>(rt->u.next)) {
            if (rt->key.dst != iph->daddr || rt->key.src != skey || rt->rt_dst != iph->daddr ||
                rt->rt_src != iph->saddr || rt->key.tos != tos || rt->key.iif != 0 ||
                (rt->u.metrics_lock & MTU_LOCKED))
                continue;
            u16 mtu = new_mtu;
            if (new_mtu < 68 || new_mtu >= old_mtu) {
                // No usable report: guess below what was too big (its
                // payload, when the peer said nothing at all).
                if (mtu == 0 && old_mtu >= rt->u.path_mtu && old_mtu >= 68 + hlen)
                    old_mtu -= hlen;
                mtu = guess_mtu(old_mtu);
            }
            if (mtu > rt->u.path_mtu)
                continue;
            if (mtu < rt->u.path_mtu) {
                dst_confirm(&rt->u);
                rt->u.path_mtu = mtu;
                dst_set_expires(&rt->u, ip_rt_mtu_expires);
            }
            est_mtu = mtu;
        }
    }
    return est_mtu ? est_mtu : new_mtu;
}

void ip_rt_update_pmtu(dst* d, unsigned mtu)
{
    if (mtu < d->path_mtu && mtu >= 68 && !(d->metrics_lock & MTU_LOCKED)) {
        d->path_mtu = mtu;
        dst_set_expires(d, ip_rt_mtu_expires);
    }
}

// A route held by a socket is never revalidated once obsolete.
dst* ipv4_dst_check(dst* d, u32)
{
    dst_release(d);
    return nullptr;
}

dst* ipv4_dst_reroute(dst*, sk_buff*) { return nullptr; }

dst* ipv4_negative_advice(dst* d)
{
    auto* rt = reinterpret_cast<rt_cache_entry*>(d);
    if (!rt)
        return d;
    if (d->obsolete) {
        dst_release(d);
        return nullptr;
    }
    if ((rt->rt_flags & RTCF_REDIRECTED) || d->expires) {
        unsigned hash = rt_hash_code(rt->key.dst, rt->key.src ^ (rt->key.oif << 5), rt->key.tos);
        rt_del(hash, rt);
        return nullptr;
    }
    return d;
}

void ipv4_link_failure(sk_buff* skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    if (rt_cache_entry* rt = skb_route(skb))
        dst_set_expires(&rt->u, 0);
}

int ip_rt_bug(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    printk("<7>ip_rt_bug: %08x -> %08x, %s\n", iph->saddr, iph->daddr, skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    return 0;
}
