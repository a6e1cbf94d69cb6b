// IPv4 forwarding: the input function of routes that send received
// datagrams on to another host, and the stateless address translation of
// translating routes.
//
// Locking: runs in the network bottom half, one datagram at a time per
// processor; the route and its device are held by the buffer.
#include <vemox/config.h>
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/ip_masq.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/tcp.h>
#include <vemox/udp.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>

extern "C" {
// Transmit priority band by TOS, indexed by (TOS & 0x1E) >> 1.
const s8 ip_tos2prio[16] = {0, 1, 0, 1, 2, 1, 2, 1, 6, 1, 6, 1, 4, 1, 4, 1};
}

namespace {

constexpr int PF_INET_FW = 2;

int drop(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

// A 16-bit one's-complement checksum after a 32-bit field changed from
// 'from' to 'to' (both as stored).
u16 csum_replace4(u16 check, u32 from, u32 to)
{
    u32 sum = (u16)~check;
    sum += (u16)~(from & 0xFFFF);
    sum += (u16)~(from >> 16);
    sum += (to & 0xFFFF) + (to >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

u16 csum_replace_addrs(u16 check, u32 osrc, u32 nsrc, u32 odst, u32 ndst)
{
    return csum_replace4(csum_replace4(check, osrc, nsrc), odst, ndst);
}

}  // namespace

int ip_chksock(sk_buff* skb)
{
    switch (ip_hdr(skb)->protocol) {
    case IPPROTO_ICMP:
        return icmp_chkaddr(skb);
    case IPPROTO_TCP:
        return tcp_chkaddr(skb);
    case IPPROTO_UDP:
        return udp_chkaddr(skb);
    default:
        return 0;
    }
}

int ip_do_nat(sk_buff* skb)
{
    rt_cache_entry* rt = skb_route(skb);
    iphdr* iph = ip_hdr(skb);
    u32 odaddr = iph->daddr;
    u32 osaddr = iph->saddr;

    IPCB(skb)->flags |= IPSKB_TRANSLATED;
    iph->daddr = rt->rt_dst_map;
    iph->saddr = rt->rt_src_map;
    ip_send_check(iph);

    if (iph->frag_off & htons(IP_OFFSET))
        return 0;

    unsigned hlen = iph->ihl * 4u;
    unsigned avail = skb->len > hlen ? skb->len - hlen : 0;
    u8* h = skb->network_hdr + hlen;
    switch (iph->protocol) {
    case IPPROTO_TCP: {
        if (avail < 18)
            return -EINVAL;
        u16 check;
        memcpy(&check, h + 16, 2);
        check = csum_replace_addrs(check, osaddr, iph->saddr, odaddr, iph->daddr);
        memcpy(h + 16, &check, 2);
        break;
    }
    case IPPROTO_UDP: {
        if (avail < 8)
            return -EINVAL;
        u16 check;
        memcpy(&check, h + 6, 2);
        // A zero checksum means none was computed: it stays so.
        if (check) {
            check = csum_replace_addrs(check, osaddr, iph->saddr, odaddr, iph->daddr);
            if (!check)
                check = 0xFFFF;
            memcpy(h + 6, &check, 2);
        }
        break;
    }
    case IPPROTO_ICMP: {
        if (h[0] != ICMP_DEST_UNREACH && h[0] != ICMP_TIME_EXCEEDED && h[0] != ICMP_PARAMETERPROB)
            break;
        if (avail < 8 + sizeof(iphdr))
            return -EINVAL;
        auto* ciph = reinterpret_cast<iphdr*>(h + 8);
        u32 oqsrc = ciph->saddr;
        u32 oqdst = ciph->daddr;
        // The quoted datagram went the other way: its source is our old
        // destination, its destination our old source.
        if ((rt->rt_flags & RTCF_DNAT) && ciph->saddr == odaddr)
            ciph->saddr = iph->daddr;
        if (rt->rt_flags & RTCF_SNAT) {
            if (ciph->daddr == osaddr) {
                ciph->daddr = iph->saddr;
            } else {
                route_key key;
                memset(&key, 0, sizeof(key));
                key.dst = ciph->saddr;
                key.src = ciph->daddr;
                key.iif = skb->dev ? skb->dev->ifindex : 0;
                key.tos = ciph->tos & 0x1E;
                fib_result res;
                if (fib_lookup(&key, &res) == 0 && res.r) {
                    u32 flags = 0;
                    ciph->daddr = fib_rules_policy(ciph->daddr, &res, &flags);
                }
            }
        }
        if (ciph->saddr != oqsrc || ciph->daddr != oqdst) {
            u16 check;
            memcpy(&check, h + 2, 2);
            check = csum_replace_addrs(check, oqsrc, ciph->saddr, oqdst, ciph->daddr);
            memcpy(h + 2, &check, 2);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

int ip_forward(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;

    if (opt->router_alert && ip_call_ra_chain(skb))
        return 0;

    if (skb->pkt_type != PACKET_HOST)
        return drop(skb);

    if constexpr (!config::install_build) {
        if (ip_chksock(skb))
            return ip_local_deliver(skb);
    }

    iphdr* iph = ip_hdr(skb);
    rt_cache_entry* rt = skb_route(skb);

    if (iph->ttl <= 1) {
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        return drop(skb);
    }
    if (opt->srr && (opt->flags & IPOPT_STRICT) && rt->rt_dst != rt->rt_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        return drop(skb);
    }

    skb->priority = (u32)ip_tos2prio[(iph->tos & 0x1E) >> 1];

    if ((rt->rt_flags & RTCF_DOREDIRECT) && !opt->srr)
        ip_rt_send_redirect(skb);

    // The link header goes in front: the data must be private with room
    // for it, a multiple of 16.
    netdevice* dev2 = rt->u.dev;
    int room = (dev2->header_len + 15) & ~15;
    if (skb_cloned(skb) || skb_headroom(skb) < room) {
        sk_buff* copy = skb_realloc_headroom(skb, room);
        kfree_skb(skb);
        if (!copy)
            return -1;
        skb = copy;
        opt = &IPCB(skb)->opt;
        iph = ip_hdr(skb);
        rt = skb_route(skb);
    }

    ip_decrease_ttl(iph);

    unsigned mtu = rt->u.path_mtu;
    if (skb->len > mtu && (iph->frag_off & htons(IP_DF))) {
        ip_statistics.IpFragFails++;
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        return drop(skb);
    }

    if constexpr (!config::install_build) {
        if ((rt->rt_flags & (RTCF_DNAT | RTCF_SNAT)) && ip_do_nat(skb))
            return drop(skb);

        bool skip_forward_chain = (rt->rt_flags & RTCF_MASQ) != 0;
        if (!(IPCB(skb)->flags & IPSKB_MASQUERADED) && iph->protocol == IPPROTO_ICMP &&
            skb->len > iph->ihl * 4u) {
            u8 type = skb->network_hdr[iph->ihl * 4];
            if (type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_TIME_EXCEEDED) {
                int ret = ip_fw_masquerade(&skb, 0);
                if (ret < 0)
                    return drop(skb);
                if (ret > 0)
                    skip_forward_chain = true;
                iph = ip_hdr(skb);
            }
        }

        int fw_res = FW_ACCEPT;
        if (!skip_forward_chain) {
            fw_res = call_fw_firewall(PF_INET_FW, dev2, iph, nullptr, &skb);
            iph = ip_hdr(skb);
            if (fw_res == FW_REJECT) {
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
                return drop(skb);
            }
            if (fw_res != FW_ACCEPT && fw_res != FW_MASQUERADE)
                return drop(skb);
        }

        if (!(IPCB(skb)->flags & IPSKB_MASQUERADED) && (fw_res == FW_MASQUERADE || (rt->rt_flags & RTCF_MASQ))) {
            u32 maddr = (rt->rt_flags & RTCF_MASQ) ? rt->rt_src_map : 0;
            if (ip_fw_masquerade(&skb, maddr) < 0)
                return drop(skb);
            iph = ip_hdr(skb);
            rt = skb_route(skb);
        }

        fw_res = call_out_firewall(PF_INET_FW, dev2, iph, nullptr, &skb);
        iph = ip_hdr(skb);
        if (fw_res < FW_ACCEPT) {
            if (fw_res == FW_REJECT)
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
            return drop(skb);
        }
        opt = &IPCB(skb)->opt;
    }

    ip_statistics.IpForwDatagrams++;
    if (opt->optlen)
        ip_forward_options(skb);

    if (skb->len > mtu) {
        ip_fragment(skb, __ip_finish_output);
        return 0;
    }
    __ip_finish_output(skb);
    return 0;
}
