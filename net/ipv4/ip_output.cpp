// IPv4 output: headers for locally built datagrams, the output firewall,
// fragmentation, and the hand-off to the link layer through a route's
// cached hardware header or its neighbour.
//
// Locking: every entry may run in process context or in the bottom half.
// ip_id_count is bumped without a lock (a repeated identification is
// harmless). User data is copied in process context only, with the device
// list held so the route's device stays; ICMP errors raised from process
// context are sent with bottom halves excluded.
#include <vemox/config.h>
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/mm.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/checksum.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/route.h>

extern "C" {
u16 ip_id_count;
}

namespace {

constexpr int PF_INET_FW = 2;
constexpr int MSG_DONTWAIT = 0x40;
constexpr u32 RTO_ONLINK_BIT31 = 0x80000000u;

static inline u16 hton16(u16 v) { return __builtin_bswap16(v); }

// Room reserved in front of a datagram for the link header: a multiple of
// 16, so the cached header goes in with whole-word moves.
static inline int link_room(const netdevice* dev) { return (dev->header_len + 15) & ~15; }

// Whether DF goes on a datagram of sk over rt.
static inline bool ip_dont_fragment(const sock* sk, const rt_cache_entry* rt)
{
    return sk->ip.pmtudisc == IP_PMTUDISC_DO ||
           (sk->ip.pmtudisc == IP_PMTUDISC_WANT && !(rt->u.metrics_lock & (1u << RTAX_MTU)));
}

static inline u8 ip_send_ttl(const sock* sk, const rt_cache_entry* rt)
{
    return (rt->rt_flags & RTCF_MULTICAST) ? sk->ip.mc_ttl : sk->ip.ttl;
}

// Fills the fixed fields every locally built header shares.
void ip_fill_header(iphdr* iph, const sock* sk, const rt_cache_entry* rt, unsigned optlen, unsigned tot_len,
                    u8 ttl)
{
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = sk->ip.tos;
    iph->tot_len = hton16((u16)tot_len);
    iph->frag_off = 0;
    iph->ttl = ttl;
    iph->protocol = sk->protocol;
    iph->saddr = rt->rt_src;
    iph->daddr = rt->rt_dst;
    iph->check = 0;
}

// Output firewall of ip_queue_xmit and ip_build_and_send_pkt: false when
// the datagram is gone. A reject tells the local sender with a port
// unreachable.
bool out_firewall_connected(sk_buff** pskb, rt_cache_entry* rt, bool bh_exclude)
{
    if constexpr (config::install_build)
        return true;
    int v = call_out_firewall(PF_INET_FW, rt->u.dev, ip_hdr(*pskb), nullptr, pskb);
    if (v == FW_REJECT) {
        if (bh_exclude)
            start_bh_atomic();
        icmp_send(*pskb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        if (bh_exclude)
            end_bh_atomic();
    }
    if (v == FW_REJECT || v == FW_BLOCK || v == 1) {
        kfree_skb(*pskb);
        return false;
    }
    return true;
}

// Output firewall of ip_build_xmit and its fragments: 1 go on, 0 dropped
// quietly (the call still succeeds), -1 dropped and the call fails.
[[gnu::always_inline]] inline int out_firewall_built(sk_buff** pskb, rt_cache_entry* rt)
{
    if constexpr (config::install_build)
        return 1;
    int v = call_out_firewall(PF_INET_FW, rt->u.dev, ip_hdr(*pskb), nullptr, pskb);
    if (v == FW_BLOCK) {
        kfree_skb(*pskb);
        return 0;
    }
    if (v == 1 || v == FW_REJECT) {
        kfree_skb(*pskb);
        return -1;
    }
    return 1;
}

// Moves ownership and send-space accounting from old to its copy n.
void take_over_owner(sk_buff* n, sk_buff* old)
{
    if (old->sk) {
        n->sk = old->sk;
        n->destructor = sock_wfree;
        atomic_add(n->true_size, &old->sk->send_alloc);
    }
}

// Gives a buffer of size bytes from the socket's send space with the link
// headroom reserved, priority and route set.
sk_buff* ip_alloc_out(sock* sk, rt_cache_entry* rt, unsigned size, int flags, int* err)
{
    int room = link_room(rt->u.dev);
    sk_buff* skb = sock_alloc_send_skb(sk, room + size + 15, 0, flags & MSG_DONTWAIT, err);
    if (!skb)
        return nullptr;
    skb_reserve(skb, room);
    skb->priority = sk->priority;
    dst_hold(&rt->u);
    skb->dst = &rt->u;
    return skb;
}

// -90 for a datagram too long for rt, also queued on the socket's error
// queue for callers that asked for it.
int ip_too_long(sock* sk, rt_cache_entry* rt, u32 mtu)
{
    ip_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, mtu);
    return -EMSGSIZE;
}

// The header checksum of a header just filled in, in place: every datagram
// sent computes it.
[[gnu::always_inline]] inline void set_header_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

} // namespace

// Recomputes the header checksum after a change of the header.
void ip_send_check(iphdr* iph) { set_header_check(iph); }

int __ip_finish_output(sk_buff* skb)
{
    dst* d = skb->dst;
    netdevice* dev = d->dev;
    skb->dev = dev;
    skb->protocol = hton16(ETH_P_IP);
    if (hw_header_cache* hh = d->hh) {
        unsigned long flags;
        read_lock_irqsave(&hh->hh_lock, flags);
        memcpy(skb->data - 16, hh->hh_data, 16);
        read_unlock_irqrestore(&hh->hh_lock, flags);
        skb_push(skb, dev->header_len);
        return hh->hh_output(skb);
    }
    if (d->neighbour)
        return d->neighbour->output(skb);
    kfree_skb(skb);
    return -EINVAL;
}

int ip_output(sk_buff* skb)
{
    ip_statistics.IpOutRequests++;
    if constexpr (!config::install_build) {
        if (skb_route(skb)->rt_flags & (RTCF_DNAT | RTCF_SNAT))
            ip_do_nat(skb);
    }
    return __ip_finish_output(skb);
}

int ip_mc_output(sk_buff* skb)
{
    sock* sk = skb->sk;
    rt_cache_entry* rt = skb_route(skb);
    ip_statistics.IpOutRequests++;
    if constexpr (!config::install_build) {
        if (rt->rt_flags & (RTCF_DNAT | RTCF_SNAT))
            ip_do_nat(skb);
    }
    skb->dev = rt->u.dev;
    skb->protocol = hton16(ETH_P_IP);

    if (rt->rt_flags & RTCF_MULTICAST) {
        if ((!sk || sk->ip.mc_loop) &&
            ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED))) {
            dev_loopback_xmit(skb);
            // A zero TTL never leaves the host.
            if (ip_hdr(skb)->ttl == 0) {
                kfree_skb(skb);
                return 0;
            }
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST)
        dev_loopback_xmit(skb);
    return __ip_finish_output(skb);
}

void ip_queue_xmit(sk_buff* skb)
{
    sock* sk = skb->sk;
    ip_options* opt = sk->ip.opt;
    auto* rt = reinterpret_cast<rt_cache_entry*>(sk->dst_cache);

    if (!rt || rt->u.obsolete) {
        sk->dst_cache = nullptr;
        if (rt)
            dst_release(&rt->u);
        u32 daddr = (opt && opt->srr) ? opt->faddr : sk->daddr;
        u32 tos = (sk->ip.tos & 0x1E) | sk->ip.localroute;
        if constexpr (!config::install_build)
            tos |= RTO_ONLINK_BIT31;
        rt = nullptr;
        if (ip_route_output(&rt, daddr, sk->saddr, tos, sk->bound_dev))
            goto drop;
        sk->dst_cache = &rt->u;
    }
    if (opt && (opt->flags & IPOPT_STRICT) && rt->rt_dst != rt->rt_gateway) {
        // A strict route may not leave its next hop to a gateway.
        sk->dst_cache = nullptr;
        dst_release(&rt->u);
        ip_statistics.IpOutNoRoutes++;
        goto drop;
    }

    {
        dst_hold(&rt->u);
        dst_release(skb->dst);
        skb->dst = &rt->u;

        unsigned optlen = opt ? opt->optlen : 0;
        auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr) + optlen));
        skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
        ip_fill_header(iph, sk, rt, optlen, skb->len, sk->ip.ttl);
        iph->id = hton16(ip_id_count++);
        if (optlen)
            ip_options_build(skb, opt, sk->daddr, rt, 0);

        if (!out_firewall_connected(&skb, rt, true))
            return;
        iph = ip_hdr(skb);

        netdevice* dev = rt->u.dev;
        if (skb_headroom(skb) < dev->header_len && dev->build_header) {
            sk_buff* n = skb_realloc_headroom(skb, link_room(dev));
            if (!n)
                goto drop;
            take_over_owner(n, skb);
            kfree_skb(skb);
            skb = n;
            iph = ip_hdr(skb);
        }

        unsigned tot_len = skb->len;
        bool df = ip_dont_fragment(sk, rt);
        if (tot_len > rt->u.path_mtu) {
            if (df && tot_len > (unsigned)iph->ihl * 4 + 36) {
                iph->frag_off |= hton16(IP_DF);
                start_bh_atomic();
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(rt->u.path_mtu));
                end_bh_atomic();
                goto drop;
            }
            ip_fragment(skb, skb->dst->output);
            return;
        }
        if (df)
            iph->frag_off |= hton16(IP_DF);
        ip_send_check(iph);
        skb->priority = sk->priority;
        skb->dst->output(skb);
        return;
    }

drop:
    kfree_skb(skb);
}

int ip_build_xmit_slow(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned length, ip_send_params* ipc,
                       rt_cache_entry* rt, int flags)
{
    ip_options* opt = ipc->opt;
    unsigned mtu = rt->u.path_mtu;
    length -= sizeof(iphdr);
    unsigned hlen = sizeof(iphdr) + (opt ? opt->optlen : 0);
    unsigned maxfraglen = ((mtu - hlen) & ~7u) + hlen;
    unsigned fragpay = maxfraglen - hlen;

    if (length + hlen > 0xFFFF)
        return ip_too_long(sk, rt, mtu);

    // The payload is cut from its end; the last fragment holds the rest,
    // or a full share when the payload divides evenly.
    unsigned offset = length - length % fragpay;
    unsigned fraglen = length - offset + hlen;
    if (fraglen == hlen && offset) {
        offset -= fragpay;
        fraglen = maxfraglen;
    }
    bool df = ip_dont_fragment(sk, rt);
    if (offset > 0 && df)
        return ip_too_long(sk, rt, mtu);

    u16 id = hton16(ip_id_count++);
    u8 ttl = ip_send_ttl(sk, rt);
    int nfrags = 0;
    int err = 0;
    u16 mf = 0;
    dev_list_hold hold;

    // Last fragment first: the first one, carrying the transport header,
    // goes out after the callback has seen all the data.
    for (;;) {
        sk_buff* skb = ip_alloc_out(sk, rt, fraglen, flags, &err);
        if (!skb)
            goto error;
        auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, fraglen));
        skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
        skb->transport_hdr = skb->network_hdr + hlen;
        nfrags++;
        ip_fill_header(iph, sk, rt, hlen - sizeof(iphdr), fraglen, ttl);
        if (opt) {
            ip_options_build(skb, opt, ipc->addr, rt, offset);
        }
        iph->id = id;
        iph->frag_off = hton16((u16)((offset >> 3) | mf | (df ? IP_DF : 0)));
        set_header_check(iph);
        if (getfrag(frag, reinterpret_cast<char*>(iph) + hlen, offset, fraglen - hlen)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto error;
        }
        int v = out_firewall_built(&skb, rt);
        if (v < 0) {
            err = -EPERM;
            goto error;
        }
        if (v > 0 && rt->u.output(skb)) {
            err = -ENETDOWN;
            goto error;
        }
        if (offset == 0)
            break;
        offset -= fragpay;
        fraglen = maxfraglen;
        mf = IP_MF;
    }
    if (nfrags > 1)
        ip_statistics.IpFragCreates += nfrags;
    return 0;

error:
    ip_statistics.IpOutDiscards++;
    if (nfrags > 1)
        ip_statistics.IpFragCreates += nfrags;
    return err;
}

int ip_build_xmit(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned length, ip_send_params* ipc,
                  rt_cache_entry* rt, int flags)
{
    if (!sk->ip.hdrincl) {
        length += sizeof(iphdr);
        if (length > rt->u.path_mtu || ipc->opt)
            return ip_build_xmit_slow(sk, getfrag, frag, length, ipc, rt, flags);
    } else if (length > rt->u.dev->mtu) {
        ip_local_error(sk, EMSGSIZE, rt->rt_dst, sk->dport, rt->u.dev->mtu);
        return -EMSGSIZE;
    }

    int err = 0;
    sk_buff* skb = ip_alloc_out(sk, rt, length, flags, &err);
    if (!skb) {
        ip_statistics.IpOutDiscards++;
        return err;
    }
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, length));
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    {
        dev_list_hold hold;
        if (!sk->ip.hdrincl) {
            ip_fill_header(iph, sk, rt, 0, length, ip_send_ttl(sk, rt));
            iph->id = hton16(ip_id_count++);
            iph->frag_off = ip_dont_fragment(sk, rt) ? hton16(IP_DF) : 0;
            set_header_check(iph);
            skb->transport_hdr = skb->network_hdr + sizeof(iphdr);
            err = getfrag(frag, reinterpret_cast<char*>(iph + 1), 0, length - sizeof(iphdr));
        } else {
            err = getfrag(frag, reinterpret_cast<char*>(iph), 0, length);
        }
    }
    if (err) {
        kfree_skb(skb);
        ip_statistics.IpOutDiscards++;
        return -EFAULT;
    }
    int v = out_firewall_built(&skb, rt);
    if (v <= 0)
        return v < 0 ? -EPERM : 0;
    return rt->u.output(skb);
}

void ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32, u32 daddr, ip_options* opt)
{
    rt_cache_entry* rt = skb_route(skb);
    unsigned optlen = opt ? opt->optlen : 0;
    auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr) + optlen));
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    ip_fill_header(iph, sk, rt, optlen, skb->len, sk->ip.ttl);
    iph->frag_off = ip_dont_fragment(sk, rt) ? hton16(IP_DF) : 0;
    iph->id = hton16(ip_id_count++);
    if (optlen)
        ip_options_build(skb, opt, daddr, rt, 0);
    if (!out_firewall_connected(&skb, rt, false))
        return;
    ip_send_check(ip_hdr(skb));
    skb->dst->output(skb);
}

void ip_fragment(sk_buff* skb, int (*output)(sk_buff*))
{
    iphdr* iph = ip_hdr(skb);
    rt_cache_entry* rt = skb_route(skb);
    netdevice* dev = rt->u.dev;
    unsigned hlen = iph->ihl * 4;
    unsigned left = __builtin_bswap16(iph->tot_len) - hlen;
    unsigned mtu = rt->u.path_mtu - hlen;
    unsigned char* ptr = skb->network_hdr + hlen;
    u16 frag = __builtin_bswap16(iph->frag_off);
    unsigned offset = (frag & IP_OFFSET) << 3;
    bool not_last = frag & IP_MF;
    bool first = true;

    while (left > 0) {
        unsigned len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7u;

        sk_buff* n = alloc_skb(len + hlen + dev->header_len + 15, GFP_ATOMIC);
        if (!n) {
            ip_statistics.IpFragFails++;
            kfree_skb(skb);
            return;
        }
        n->pkt_type = skb->pkt_type;
        n->priority = skb->priority;
        skb_reserve(n, link_room(dev));
        n->network_hdr = skb_put(n, len + hlen);
        n->transport_hdr = n->network_hdr + hlen;
        take_over_owner(n, skb);
        dst_hold(skb->dst);
        n->dst = skb->dst;
        memcpy(n->network_hdr, skb->network_hdr, hlen);
        memcpy(n->network_hdr + hlen, ptr, len);
        memcpy(n->control_block, skb->control_block, sizeof(n->control_block));
        left -= len;

        auto* fh = ip_hdr(n);
        u16 fo = (u16)(offset >> 3);
        // Later fragments keep only the options marked for copying.
        if (first) {
            ip_options_fragment(skb);
            first = false;
        }
        if (left > 0 || not_last)
            fo |= IP_MF;
        fh->frag_off = hton16(fo);
        ptr += len;
        offset += len;
        fh->tot_len = hton16((u16)(len + hlen));
        ip_send_check(fh);
        ip_statistics.IpFragCreates++;
        output(n);
    }
    kfree_skb(skb);
    ip_statistics.IpFragOKs++;
}

int ip_reply_glue_bits(const void* dptr, char* to, unsigned offset, unsigned fraglen)
{
    auto* dp = static_cast<ip_reply_arg*>(const_cast<void*>(dptr));
    int hdrflag = 0;
    unsigned len = fraglen;
    int i = 0;
    if (offset >= dp->iov[0].len) {
        offset -= dp->iov[0].len;
        i = 1;
    } else {
        hdrflag = 1;
    }
    char* start = to;
    while (len > 0 && i < dp->n_iov) {
        unsigned avail = dp->iov[i].len - offset;
        unsigned n = len < avail ? len : avail;
        memcpy(to, static_cast<char*>(dp->iov[i].base) + offset, n);
        dp->csum = csum_partial(to, n, dp->csum);
        to += n;
        len -= n;
        offset = 0;
        i++;
    }
    if (hdrflag && dp->csumoffset)
        reinterpret_cast<u16*>(start)[dp->csumoffset] = csum_fold(dp->csum);
    return 0;
}

void ip_send_reply(sock* sk, sk_buff* skb, ip_reply_arg* arg, unsigned len)
{
    // Room for the echoed options after the head.
    struct {
        ip_options opt;
        u8 data[40];
    } replyopts;
    ip_send_params ipc;
    rt_cache_entry* rt = skb_route(skb);
    memset(&replyopts, 0, sizeof(replyopts));

    if (ip_options_echo(&replyopts.opt, skb))
        return;
    u32 daddr = rt->rt_src;
    ipc.addr = daddr;
    ipc.oif = 0;
    ipc.opt = nullptr;
    if (replyopts.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (ipc.opt->srr)
            daddr = replyopts.opt.faddr;
    }
    rt_cache_entry* out = nullptr;
    if (ip_route_output(&out, daddr, rt->rt_spec_dst, ip_hdr(skb)->tos & 0x1E, 0))
        return;

    sk->ip.tos = ip_hdr(skb)->tos;
    sk->priority = skb->priority;
    sk->protocol = ip_hdr(skb)->protocol;
    ip_build_xmit(sk, ip_reply_glue_bits, arg, len, &ipc, out, MSG_DONTWAIT);
    dst_release(&out->u);
}
