// The multicast forwarding cache and forwarding: (origin, group) entries
// with their expected input interface and per-interface TTL thresholds,
// datagrams copied to every interface whose threshold they exceed, pairs
// the daemon has not resolved yet queued briefly while it is asked,
// wrong-interface asserts, route queries over routing netlink and
// /proc/net/ip_mr_cache.
//
// Locking: input, forwarding and the entry timers run in bottom halves;
// control paths hold bottom halves off while they change entries.
#include "addr_class.h"
#include <vemox/firewall.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/proc_fs.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>
#include <uapi/route.h>

extern "C" {
mfc_entry* mfc_cache_array[MFC_LINES];
int cache_resolve_queue_len;
}

namespace {

constexpr int PF_INET_FW = 2;
constexpr u8 IPPROTO_IPIP = 4;

using addr_class::is_multicast;
bool vif_in_use(int vifi) { return vifi >= 0 && vifi < MAXVIFS && (vifc_map & (1u << vifi)); }

// A parked routing-netlink request rather than a datagram: its pseudo
// header says version 0.
bool is_parked_request(sk_buff* skb) { return ip_hdr(skb)->version == 0; }

// Turns a parked request into an error answer and sends it back.
void answer_with_error(sk_buff* skb, int error)
{
    auto* nlh = reinterpret_cast<netlink_header*>(skb_pull(skb, sizeof(iphdr)));
    netlink_header request = *nlh;
    nlh->type = NETLINK_MSG_ERROR;
    nlh->length = netlink_space(sizeof(netlink_error));
    skb_trim(skb, nlh->length);
    auto* e = reinterpret_cast<netlink_error*>(nlh + 1);
    e->error = error;
    e->request = request;
    netlink_unicast(rtnl, skb, nl_cb(skb)->dst_port_id, 1);
}

}  // namespace

mfc_entry* ipmr_cache_find(u32 origin, u32 group)
{
    for (mfc_entry* c = mfc_cache_array[mfc_hash(origin, group)]; c; c = c->next)
        if (c->origin == origin && c->group == group)
            return c;
    return nullptr;
}

mfc_entry* ipmr_cache_alloc(int priority)
{
    auto* c = static_cast<mfc_entry*>(kmalloc(sizeof(mfc_entry), priority));
    if (!c)
        return nullptr;
    memset(c, 0, sizeof(*c));
    skb_queue_head_init(&c->unresolved);
    init_timer(&c->timer);
    c->timer.data = reinterpret_cast<unsigned long>(c);
    c->timer.function = ipmr_cache_timer;
    c->minvif = MAXVIFS;
    return c;
}

void ipmr_cache_insert(mfc_entry* c)
{
    unsigned line = mfc_hash(c->origin, c->group);
    c->next = mfc_cache_array[line];
    mfc_cache_array[line] = c;
}

void ipmr_cache_delete(mfc_entry* c)
{
    if (c->flags & MFC_QUEUED)
        del_timer(&c->timer);
    for (mfc_entry** cp = &mfc_cache_array[mfc_hash(c->origin, c->group)]; *cp; cp = &(*cp)->next) {
        if (*cp == c) {
            *cp = c->next;
            break;
        }
    }
    if (c->flags & MFC_QUEUED) {
        cache_resolve_queue_len--;
        while (sk_buff* skb = skb_dequeue(&c->unresolved)) {
            if (is_parked_request(skb))
                answer_with_error(skb, -ETIMEDOUT);
            else
                kfree_skb(skb);
        }
    }
    kfree(c);
}

void ipmr_cache_timer(unsigned long data)
{
    auto* c = reinterpret_cast<mfc_entry*>(data);
    start_bh_atomic();
    ipmr_cache_delete(c);
    end_bh_atomic();
}

void ipmr_update_threshoulds(mfc_entry* cache, const u8* ttls)
{
    start_bh_atomic();
    cache->minvif = MAXVIFS;
    cache->maxvif = 0;
    memset(cache->ttls, 255, MAXVIFS);
    for (int vifi = 0; vifi < maxvif; vifi++) {
        if (vif_in_use(vifi) && ttls[vifi] && ttls[vifi] < 255) {
            cache->ttls[vifi] = ttls[vifi];
            if (cache->minvif > vifi)
                cache->minvif = vifi;
            if (cache->maxvif <= vifi)
                cache->maxvif = vifi + 1;
        }
    }
    end_bh_atomic();
}

int ipmr_cache_report(sk_buff* pkt, int vifi, int assert_type)
{
    if (!mroute_socket)
        return -EINVAL;
    const iphdr* piph = ip_hdr(pkt);
    int ihl = piph->ihl * 4;
    sk_buff* skb;
    if (assert_type == IGMPMSG_WHOLEPKT) {
        skb = skb_realloc_headroom(pkt, sizeof(iphdr));
        if (!skb)
            return -ENOBUFS;
        auto* msg = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr)));
        skb->network_hdr = reinterpret_cast<unsigned char*>(msg);
        memcpy(msg, ip_hdr(pkt), sizeof(iphdr));
        auto* up = reinterpret_cast<mroute_upcall*>(msg);
        up->msgtype = IGMPMSG_WHOLEPKT;
        up->mbz = 0;
        up->vif = u8(reg_vif_num);
        msg->ihl = sizeof(iphdr) / 4;
        msg->tot_len = htons(ntohs(ip_hdr(pkt)->tot_len) + sizeof(iphdr));
    } else {
        skb = alloc_skb(128, GFP_ATOMIC);
        if (!skb)
            return -ENOBUFS;
        auto* msg = reinterpret_cast<iphdr*>(skb_put(skb, ihl));
        skb->network_hdr = reinterpret_cast<unsigned char*>(msg);
        memcpy(msg, piph, ihl);
        auto* up = reinterpret_cast<mroute_upcall*>(msg);
        up->msgtype = u8(assert_type);
        up->mbz = 0;
        up->vif = u8(vifi);
        skb->dst = pkt->dst;
        dst_hold(skb->dst);
        auto* igmp = skb_put(skb, 8);
        memset(igmp, 0, 8);
        igmp[0] = u8(assert_type);
        skb->transport_hdr = igmp;
        msg->tot_len = htons(skb->len);
    }
    // Raw sockets are read from the transport position: the whole message.
    skb->transport_hdr = skb->network_hdr;
    int ret = sock_queue_recv(mroute_socket, skb);
    if (ret < 0) {
        if (net_ratelimit())
            printk("<4>mroute: pending queue full, dropping entries.\n");
        kfree_skb(skb);
    }
    return ret;
}

int ipmr_cache_unresolved(mfc_entry* cache, int vifi, sk_buff* skb)
{
    if (!cache) {
        if (cache_resolve_queue_len >= MFC_MAX_UNRESOLVED || !(cache = ipmr_cache_alloc(GFP_ATOMIC))) {
            kfree_skb(skb);
            return -ENOBUFS;
        }
        cache->parent = NO_VIF;
        cache->origin = ip_hdr(skb)->saddr;
        cache->group = ip_hdr(skb)->daddr;
        cache->flags = MFC_QUEUED;
        ipmr_cache_insert(cache);
        cache_resolve_queue_len++;
        cache->timer.expires = jiffies + MFC_RESOLVE_TIMEOUT;
        add_timer(&cache->timer);
        if (mroute_socket && ipmr_cache_report(skb, vifi, IGMPMSG_NOCACHE) < 0) {
            ipmr_cache_delete(cache);
            kfree_skb(skb);
            return -ENOBUFS;
        }
    }
    if (cache->queue_len >= MFC_MAX_QUEUED) {
        kfree_skb(skb);
        return -ENOBUFS;
    }
    cache->queue_len++;
    skb_queue_tail(&cache->unresolved, skb);
    return 0;
}

int ipmr_fill_mroute(sk_buff* skb, mfc_entry* c, route_msg* rtm)
{
    unsigned char* b = skb->tail;
    netdevice* dev = c->parent < MAXVIFS ? vif_table[c->parent].dev : nullptr;
    if (dev && !rta_put(skb, RTA_IIF, 4, &dev->ifindex))
        goto overflow;
    {
        if (skb_tailroom(skb) < int(sizeof(rtattr)))
            goto overflow;
        auto* mp_head = reinterpret_cast<rtattr*>(skb_put(skb, sizeof(rtattr)));
        mp_head->rta_type = RTA_MULTIPATH;
        for (int ct = c->minvif; ct < c->maxvif; ct++) {
            if (c->ttls[ct] >= 255)
                continue;
            if (skb_tailroom(skb) < int(sizeof(route_nexthop)))
                goto overflow;
            auto* nhp = reinterpret_cast<route_nexthop*>(skb_put(skb, sizeof(route_nexthop)));
            nhp->len = sizeof(route_nexthop);
            nhp->flags = 0;
            nhp->hops = c->ttls[ct];
            nhp->ifindex = vif_table[ct].dev ? vif_table[ct].dev->ifindex : 0;
        }
        mp_head->rta_len = u16(skb->tail - reinterpret_cast<unsigned char*>(mp_head));
    }
    rtm->type = RTN_MULTICAST;
    return 1;
overflow:
    skb_trim(skb, b - skb->data);
    return -EMSGSIZE;
}

void ipmr_cache_resolve(mfc_entry* cache)
{
    del_timer(&cache->timer);
    if (cache->flags & MFC_QUEUED) {
        cache->flags &= ~MFC_QUEUED;
        cache_resolve_queue_len--;
    }
    start_bh_atomic();
    while (sk_buff* skb = skb_dequeue(&cache->unresolved)) {
        if (!is_parked_request(skb)) {
            ip_mr_forward(skb, cache, 0);
            continue;
        }
        auto* nlh = reinterpret_cast<netlink_header*>(skb->data + sizeof(iphdr));
        if (ipmr_fill_mroute(skb, cache, reinterpret_cast<route_msg*>(nlh + 1)) > 0) {
            skb_pull(skb, sizeof(iphdr));
            nlh->length = skb->tail - reinterpret_cast<unsigned char*>(nlh);
            netlink_unicast(rtnl, skb, nl_cb(skb)->dst_port_id, 1);
        } else {
            answer_with_error(skb, -EMSGSIZE);
        }
    }
    cache->queue_len = 0;
    end_bh_atomic();
}

int ipmr_mfc_modify(int action, mfc_control_record* mfc)
{
    if (!is_multicast(mfc->group))
        return -EINVAL;
    // The parent indexes the 32-slot table when forwarding and answering
    // route queries: refuse what lies outside it, as for interfaces.
    if (action == MRT_ADD_MFC && mfc->parent >= MAXVIFS)
        return -ENFILE;
    start_bh_atomic();
    mfc_entry* cache = ipmr_cache_find(mfc->origin, mfc->group);
    if (action == MRT_DEL_MFC) {
        if (!cache) {
            end_bh_atomic();
            return -ENOENT;
        }
        ipmr_cache_delete(cache);
        end_bh_atomic();
        return 0;
    }
    if (cache) {
        cache->flags |= MFC_RESOLVED;
        cache->parent = mfc->parent;
        ipmr_update_threshoulds(cache, mfc->ttls);
        if (cache->flags & MFC_QUEUED)
            ipmr_cache_resolve(cache);
        end_bh_atomic();
        return 0;
    }
    cache = ipmr_cache_alloc(GFP_ATOMIC);
    if (!cache) {
        end_bh_atomic();
        return -ENOMEM;
    }
    cache->flags = MFC_RESOLVED;
    cache->origin = mfc->origin;
    cache->group = mfc->group;
    cache->parent = mfc->parent;
    ipmr_update_threshoulds(cache, mfc->ttls);
    ipmr_cache_insert(cache);
    end_bh_atomic();
    return 0;
}

void ip_encap(sk_buff* skb, u32 saddr, u32 daddr)
{
    const iphdr* old = ip_hdr(skb);
    auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr)));
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = old->tos;
    iph->ttl = old->ttl;
    iph->frag_off = 0;
    iph->daddr = daddr;
    iph->saddr = saddr;
    iph->protocol = IPPROTO_IPIP;
    iph->tot_len = htons(skb->len);
    iph->id = htons(ip_id_count++);
    ip_send_check(iph);
    skb->transport_hdr = skb->network_hdr;
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
}

void ipmr_queue_xmit(sk_buff* skb, mfc_entry* c, int vifi, int last)
{
    (void)c;
    vif_entry* vif = &vif_table[vifi];
    netdevice* vdev = vif->dev;
    const iphdr* iph = ip_hdr(skb);
    if (!vdev)
        return;
    if (vif->flags & VIFF_REGISTER) {
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        netdevice_stats* st = vdev->get_stats ? vdev->get_stats(vdev) : nullptr;
        if (st) {
            st->tx_bytes += skb->len;
            st->tx_packets++;
        }
        ipmr_cache_report(skb, vifi, IGMPMSG_WHOLEPKT);
        return;
    }
    rt_cache_entry* rt;
    unsigned encap = 0;
    if (vif->flags & VIFF_TUNNEL) {
        if (ip_route_output(&rt, vif->remote, vif->local, iph->tos & 0x1E, vif->link))
            return;
        encap = sizeof(iphdr);
    } else {
        if (ip_route_output(&rt, iph->daddr, 0, iph->tos & 0x1E, vif->link))
            return;
    }
    netdevice* dev = rt->u.dev;
    if (skb->len + encap > rt->u.path_mtu && (ntohs(iph->frag_off) & IP_DF)) {
        // No ICMP for multicast: only the count.
        ip_statistics.IpFragFails++;
        dst_release(&rt->u);
        return;
    }
    unsigned room = ((dev->header_len + encap + 15) & ~15u);
    sk_buff* skb2;
    if (skb_headroom(skb) < int(dev->header_len + encap) || skb_cloned(skb) || !last) {
        skb2 = skb_realloc_headroom(skb, room);
    } else if (atomic_read(&skb->users) != 1) {
        skb2 = skb_clone(skb, GFP_ATOMIC);
    } else {
        atomic_inc(&skb->users);
        skb2 = skb;
    }
    if (!skb2) {
        dst_release(&rt->u);
        return;
    }
    vif->pkt_out++;
    vif->bytes_out += skb->len;
    dst_release(skb2->dst);
    skb2->dst = &rt->u;
    iphdr* iph2 = ip_hdr(skb2);
    ip_decrease_ttl(iph2);

    if (call_fw_firewall(PF_INET_FW, vdev, iph2, nullptr, &skb2) < FW_ACCEPT ||
        call_out_firewall(PF_INET_FW, vdev, ip_hdr(skb2), nullptr, &skb2) < FW_ACCEPT) {
        kfree_skb(skb2);
        return;
    }
    if (vif->flags & VIFF_TUNNEL) {
        ip_encap(skb2, vif->local, vif->remote);
        if (call_out_firewall(PF_INET_FW, vdev, ip_hdr(skb2), nullptr, &skb2) < FW_ACCEPT) {
            kfree_skb(skb2);
            return;
        }
        netdevice_stats* st = vdev->get_stats ? vdev->get_stats(vdev) : nullptr;
        if (st) {
            st->tx_packets++;
            st->tx_bytes += skb2->len;
        }
    }
    IPCB(skb2)->flags |= IPSKB_FORWARDED;
    if (skb2->len <= skb_route(skb2)->u.path_mtu)
        skb2->dst->output(skb2);
    else
        ip_fragment(skb2, skb2->dst->output);
}

int ip_mr_forward(sk_buff* skb, mfc_entry* cache, int local)
{
    int vif = cache->parent;
    cache->pkt++;
    cache->bytes += skb->len;

    if (vif >= MAXVIFS || vif_table[vif].dev != skb->dev) {
        if (skb_route(skb)->key.iif)
            cache->wrong_if++;
        int true_vifi = ipmr_find_vif(skb->dev);
        if (true_vifi < MAXVIFS && mroute_do_assert &&
            (mroute_do_pim || cache->ttls[true_vifi] < 255) &&
            long(jiffies - cache->last_assert) > long(MFC_ASSERT_THRESH)) {
            cache->last_assert = jiffies;
            ipmr_cache_report(skb, true_vifi, IGMPMSG_WRONGVIF);
        }
    } else {
        vif_table[vif].pkt_in++;
        vif_table[vif].bytes_in += skb->len;
        int psend = -1;
        u8 ttl = ip_hdr(skb)->ttl;
        for (int ct = cache->maxvif - 1; ct >= cache->minvif; ct--) {
            if (ttl > cache->ttls[ct]) {
                if (psend != -1)
                    ipmr_queue_xmit(skb, cache, psend, 0);
                psend = ct;
            }
        }
        if (psend != -1)
            ipmr_queue_xmit(skb, cache, psend, !local);
    }
    if (!local)
        kfree_skb(skb);
    return 0;
}

int ip_mr_input(sk_buff* skb)
{
    int local = (skb_route(skb)->rt_flags & RTCF_LOCAL) != 0;
    if (IPCB(skb)->flags & IPSKB_FORWARDED) {
        if (local)
            return ip_local_deliver(skb);
        kfree_skb(skb);
        return 0;
    }
    if (!local) {
        if (IPCB(skb)->opt.router_alert) {
            if (ip_call_ra_chain(skb))
                return 0;
        } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP && mroute_socket) {
            raw_rcv(mroute_socket, skb);
            return 0;
        }
    }
    mfc_entry* cache = ipmr_cache_find(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
    if (!cache || !(cache->flags & MFC_RESOLVED)) {
        if (local) {
            sk_buff* skb2 = skb_clone(skb, GFP_ATOMIC);
            ip_local_deliver(skb);
            if (!skb2)
                return -ENOBUFS;
            skb = skb2;
        }
        int vif = ipmr_find_vif(skb->dev);
        if (vif != NO_VIF) {
            int err = ipmr_cache_unresolved(cache, vif, skb);
            return err ? err : -EAGAIN;
        }
        kfree_skb(skb);
        return 0;
    }
    ip_mr_forward(skb, cache, local);
    if (local)
        return ip_local_deliver(skb);
    return 0;
}

int ipmr_get_route(sk_buff* skb, route_msg* rtm, int nowait)
{
    rt_cache_entry* rt = skb_route(skb);
    start_bh_atomic();
    mfc_entry* cache = ipmr_cache_find(rt->rt_src, rt->rt_dst);
    if (cache && (cache->flags & MFC_RESOLVED)) {
        if (!nowait && (rtm->flags & RTM_F_NOTIFY))
            cache->flags |= MFC_NOTIFY;
        int err = ipmr_fill_mroute(skb, cache, rtm);
        end_bh_atomic();
        return err;
    }
    if (nowait) {
        end_bh_atomic();
        return -EAGAIN;
    }
    netdevice* dev = skb->dev;
    int vif = dev ? ipmr_find_vif(dev) : NO_VIF;
    if (vif == NO_VIF) {
        end_bh_atomic();
        return -ENODEV;
    }
    auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr)));
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    memset(iph, 0, sizeof(*iph));
    iph->ihl = 5;
    iph->version = 0;
    iph->saddr = rt->rt_src;
    iph->daddr = rt->rt_dst;
    int err = ipmr_cache_unresolved(cache, vif, skb);
    end_bh_atomic();
    return err;
}

int ipmr_mfc_info(char* buffer, char** start, off_t offset, int length, int)
{
    proc_window w{buffer, offset, length};
    char line[512];
    int n = sprintf(line, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    bool more = w.add(line, n);
    for (int ct = 0; ct < MFC_LINES && more; ct++) {
        start_bh_atomic();
        for (mfc_entry* mfc = mfc_cache_array[ct]; mfc && more; mfc = mfc->next) {
            int parent = mfc->parent == NO_VIF ? -1 : mfc->parent;
            long pkts = (mfc->flags & MFC_QUEUED) ? long(skb_queue_len(&mfc->unresolved)) : long(mfc->pkt);
            n = sprintf(line, "%08lX %08lX %-3d %8ld %8ld %8ld", (unsigned long)mfc->group,
                        (unsigned long)mfc->origin, parent, pkts, long(mfc->bytes), long(mfc->wrong_if));
            for (int v = mfc->minvif; v < mfc->maxvif; v++)
                if (vif_in_use(v) && mfc->ttls[v] < 255)
                    n += sprintf(line + n, " %2d:%-3d", v, mfc->ttls[v]);
            line[n++] = '\n';
            more = w.add(line, n);
        }
        end_bh_atomic();
    }
    int eof = 0;
    return w.finish(start, &eof);
}
