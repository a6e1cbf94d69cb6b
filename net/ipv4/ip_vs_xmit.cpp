// The virtual server's forwarding methods that leave the datagram's
// addresses alone: tunnelling wraps it into a new IP header towards the
// real server, direct routing hands it unchanged to the real server's link
// address. Both run in bottom-half context and consume the buffer.
#include <vemox/ip_vs.h>
#include <vemox/dst.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>

namespace {

constexpr u16 ETH_P_IP_ = 0x0800;
constexpr u16 IP_DF_ = 0x4000;
constexpr u8 IPPROTO_IPIP_ = 4;
constexpr unsigned MIN_TUNNEL_MTU = 68;

// Output route towards the real server, or null after telling the old
// route of the failure and freeing the buffer.
rt_cache_entry* route_to_server(sk_buff* skb, u32 daddr)
{
    rt_cache_entry* rt = nullptr;
    if (ip_route_output(&rt, daddr, 0, ip_hdr(skb)->tos & 0x1E, 0) == 0)
        return rt;
    if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure)
        skb->dst->ops->link_failure(skb);
    kfree_skb(skb);
    return nullptr;
}

// Sends the buffer on the route like a forwarded datagram.
int send_on_route(sk_buff* skb, rt_cache_entry* rt)
{
    dst_release(skb->dst);
    skb->dst = &rt->u;
    IPCB(skb)->flags |= IPSKB_MASQUERADED | IPSKB_VS_SENT;
    if (skb->len > rt->u.path_mtu) {
        ip_fragment(skb, __ip_finish_output);
        return 0;
    }
    return __ip_finish_output(skb);
}

} // namespace

int ip_vs_tunnel_xmit(sk_buff* skb, u32 daddr)
{
    if (skb->protocol != htons(ETH_P_IP_)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    rt_cache_entry* rt = route_to_server(skb, daddr);
    if (!rt)
        return -EHOSTUNREACH;

    iphdr* old_iph = ip_hdr(skb);
    unsigned mtu = rt->u.path_mtu - sizeof(iphdr);
    if (rt->u.path_mtu < sizeof(iphdr) || mtu < MIN_TUNNEL_MTU) {
        dst_release(&rt->u);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (skb->dst && skb->dst->path_mtu > mtu)
        skb->dst->path_mtu = mtu;
    if ((old_iph->frag_off & htons(IP_DF_)) && mtu < ntohs(old_iph->tot_len)) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        dst_release(&rt->u);
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    skb->transport_hdr = skb->network_hdr;
    int headroom = ((rt->u.dev->header_len + 15) & ~15) + sizeof(iphdr);
    if (skb_headroom(skb) < headroom || skb_cloned(skb) || atomic_read(&skb->users) != 1) {
        sk_buff* copy = skb_realloc_headroom(skb, headroom);
        if (!copy) {
            dst_release(&rt->u);
            kfree_skb(skb);
            printk("<3>IPVS: ip_vs_tunnel_xmit(): no memory for new_skb\n");
            return -ENOMEM;
        }
        kfree_skb(skb);
        skb = copy;
        old_iph = reinterpret_cast<iphdr*>(skb->transport_hdr);
    }

    skb->network_hdr = skb_push(skb, sizeof(iphdr));
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    auto* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = sizeof(iphdr) >> 2;
    // Datagrams reach here reassembled: at most DF is set.
    iph->frag_off = old_iph->frag_off;
    iph->protocol = IPPROTO_IPIP_;
    iph->tos = old_iph->tos;
    iph->daddr = rt->rt_dst;
    iph->saddr = rt->rt_src;
    iph->ttl = old_iph->ttl;
    iph->tot_len = htons(skb->len);
    iph->id = htons(ip_id_count++);
    ip_send_check(iph);
    return send_on_route(skb, rt);
}

int ip_vs_dr_xmit(sk_buff* skb, u32 daddr)
{
    rt_cache_entry* rt = route_to_server(skb, daddr);
    if (!rt)
        return -EHOSTUNREACH;
    iphdr* iph = ip_hdr(skb);
    unsigned mtu = rt->u.path_mtu;
    if (skb->len > mtu && (iph->frag_off & htons(IP_DF_))) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        dst_release(&rt->u);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    return send_on_route(skb, rt);
}
