// IPv4 receive: header checks, the input filter, binding to a route,
// options, and local delivery to raw sockets and upper-protocol handlers.
// Every datagram taken in is freed exactly once, by whoever holds it last.
//
// Locking: runs in the network bottom half; the protocol table, the raw
// chains and the router-alert list are read without a lock (writers hold
// bottom halves off).
#include <vemox/config.h>
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/protocol.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/sock.h>
#include <vemox/string.h>

extern "C" {
ip_ra_entry* ip_ra_chain;
// Raised by masquerading and by firewall rules that need whole datagrams.
int sysctl_ip_always_defrag;
}

namespace {

constexpr int PF_INET = 2;


int drop(sk_buff* skb)
{
    if (skb)
        kfree_skb(skb);
    return 0;
}

int hdr_error(sk_buff* skb)
{
    ip_statistics.IpInHdrErrors++;
    return drop(skb);
}

// Raw sockets of the datagram's protocol: every unfiltered match but the
// last gets a clone; the last is returned to be given the buffer itself.
sock* deliver_raw(sk_buff* skb, const iphdr* iph, unsigned payload)
{
    sock* s = raw_v4_htable[iph->protocol & (RAWV4_HTABLE_SIZE - 1)];
    if (!s)
        return nullptr;
    int dif = skb->dev ? skb->dev->ifindex : 0;
    bool icmp = iph->protocol == IPPROTO_ICMP && payload > 0;
    u8 type = icmp ? skb->transport_hdr[0] : 0;
    sock* keep = nullptr;
    for (s = raw_v4_lookup(s, iph->protocol, iph->saddr, iph->daddr, dif); s;) {
        sock* next = raw_v4_lookup(s->next, iph->protocol, iph->saddr, iph->daddr, dif);
        if (!(icmp && type < 32 && raw_icmp_filtered(s, type))) {
            if (keep) {
                sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
                if (clone)
                    raw_rcv(keep, clone);
            }
            keep = s;
        }
        s = next;
    }
    return keep;
}

}  // namespace

int ip_local_deliver(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);

    if (!sysctl_ip_always_defrag && ip_is_fragment(iph)) {
        skb = ip_defrag(skb);
        if (!skb)
            return 0;
        iph = ip_hdr(skb);
    }

    if constexpr (!config::install_build) {
        if (IPCB(skb)->flags & IPSKB_VS_SENT) {
            printk("<7>ip_input(): ipvs recursion detected. Check ipvs configuration\n");
            return drop(skb);
        }
        if (IPCB(skb)->flags & IPSKB_MASQUERADED) {
            printk("<7>ip_input(): demasq recursion detected. Check masq modules configuration\n");
            return drop(skb);
        }
        int ret = ip_fw_demasquerade(&skb);
        if (ret == -2)
            return 0;
        if (ret < 0)
            return drop(skb);
        if (ret > 0) {
            // Rewritten to another destination: route it afresh.
            IPCB(skb)->flags |= IPSKB_MASQUERADED;
            dst_release(skb->dst);
            skb->dst = nullptr;
            iph = ip_hdr(skb);
            if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
                return drop(skb);
            return skb->dst->input(skb);
        }
    }

    skb->transport_hdr = skb->network_hdr + iph->ihl * 4;
    u8 protocol = iph->protocol;
    unsigned payload = ntohs(iph->tot_len) - iph->ihl * 4u;
    if (payload > skb->len - iph->ihl * 4u)
        payload = skb->len - iph->ihl * 4u;

    sock* raw_sk = deliver_raw(skb, iph, payload);

    // Handlers of the number, in chain order; the last one without the
    // copy flag takes the buffer itself unless a raw socket keeps it.
    bool delivered = false;
    bool consumed = false;
    for (inet_protocol* ipp = inet_protos[protocol & (MAX_INET_PROTOS - 1)]; ipp; ipp = ipp->next) {
        if (ipp->protocol != protocol)
            continue;
        sk_buff* skb2 = skb;
        if ((ipp->copy & 1) || raw_sk || consumed) {
            skb2 = skb_clone(skb, GFP_ATOMIC);
            if (!skb2)
                continue;
        } else {
            consumed = true;
        }
        delivered = true;
        ipp->handler(skb2, (unsigned short)payload);
    }

    if (raw_sk) {
        raw_rcv(raw_sk, skb);
        return 0;
    }
    if (consumed)
        return 0;
    if (!delivered)
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    return drop(skb);
}

int ip_rcv(sk_buff* skb, netdevice* dev, packet_type*)
{
    if (skb->pkt_type == PACKET_OTHERHOST)
        return drop(skb);

    ip_statistics.IpInReceives++;

    skb->network_hdr = skb->data;
    iphdr* iph = ip_hdr(skb);
    // The checksum is checked before the length fields are compared.
    if (skb->len < sizeof(iphdr) || skb->len < iph->ihl * 4u || iph->ihl < 5 || iph->version != 4 ||
        ip_fast_csum(iph, iph->ihl) != 0)
        return hdr_error(skb);
    unsigned tot_len = ntohs(iph->tot_len);
    if (skb->len < tot_len || tot_len < iph->ihl * 4u)
        return hdr_error(skb);

    // Link-layer padding goes.
    skb_trim(skb, tot_len);
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));

    if (sysctl_ip_always_defrag && ip_is_fragment(iph)) {
        skb = ip_defrag(skb);
        if (!skb)
            return 0;
        iph = ip_hdr(skb);
        ip_send_check(iph);
    }

    int fwres = FW_ACCEPT;
    u16 rport = 0;
    if constexpr (!config::install_build) {
        fwres = call_in_firewall(PF_INET, dev, iph, &rport, &skb);
        if (!(fwres > 1 || fwres == FW_REJECT))
            return drop(skb);
        iph = ip_hdr(skb);
    }

    if (!skb->dst && ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, dev))
        return drop(skb);

    if constexpr (!config::install_build) {
        u32 tag = skb->dst->class_tag;
        if (tag && ip_rt_acct) {
            ip_rt_acct_entry* to = &ip_rt_acct[tag & 255];
            ip_rt_acct_entry* from = &ip_rt_acct[(tag >> 16) & 255];
            to->o_packets++;
            to->o_bytes += skb->len;
            from->i_packets++;
            from->i_bytes += skb->len;
        }
    }

    if (iph->ihl > 5) {
        // Options are rewritten in place: the data must be private, and the
        // headroom a multiple of 16 so that forwarding can prepend headers.
        if ((skb_headroom(skb) & 15) || skb_cloned(skb)) {
            sk_buff* copy = skb_realloc_headroom(skb, (skb_headroom(skb) + 15) & ~15);
            kfree_skb(skb);
            if (!copy)
                return 0;
            skb = copy;
            iph = ip_hdr(skb);
        }
        skb->csum_state = 0;
        if (ip_options_compile(nullptr, skb))
            return hdr_error(skb);
        if (IPCB(skb)->opt.srr) {
            inetdev* in_dev = in_dev_of(dev);
            if (in_dev && !in_dev_source_route(in_dev)) {
                if (in_dev_log_martians(in_dev) && net_ratelimit()) {
                    const u8* s = reinterpret_cast<const u8*>(&iph->saddr);
                    const u8* d = reinterpret_cast<const u8*>(&iph->daddr);
                    printk("<6>source route option %d.%d.%d.%d -> %d.%d.%d.%d\n", s[0], s[1], s[2], s[3], d[0],
                           d[1], d[2], d[3]);
                }
                return drop(skb);
            }
            if (ip_options_rcv_srr(skb))
                return drop(skb);
        }
    }

    if (fwres == FW_REDIRECT) {
        IPCB(skb)->redirport = rport;
        if (rport)
            return ip_local_deliver(skb);
    }
    if (fwres == FW_REJECT) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        return drop(skb);
    }
    return skb->dst->input(skb);
}

int ip_call_ra_chain(sk_buff* skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    sock* last = nullptr;
    for (ip_ra_entry* ra = ip_ra_chain; ra; ra = ra->next) {
        sock* sk = ra->sk;
        if (!sk || sk->local_port != protocol)
            continue;
        if (!last && ip_is_fragment(ip_hdr(skb))) {
            skb = ip_defrag(skb);
            if (!skb)
                return 1;
        }
        if (last) {
            sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
            if (clone)
                raw_rcv(last, clone);
        }
        last = sk;
    }
    if (!last)
        return 0;
    raw_rcv(last, skb);
    return 1;
}

namespace {
packet_type ip_packet_type = {
    htons(ETH_P_IP),
    nullptr,
    ip_rcv,
    nullptr,
    nullptr,
};
}  // namespace

void ip_init()
{
    dev_add_pack(&ip_packet_type);
    ip_rt_init();
}
