// ICMP: receiving messages (echo and timestamp answers, errors handed to
// the transports and raw sockets, redirects to the routing cache) and
// sending them about received datagrams, through a kernel-owned raw
// socket, with per-route token buckets limiting the error rate.
#include <vemox/icmp.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/ip_masq.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/protocol.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/tcp.h>
#include <vemox/timer.h>
#include "control_socket.h"
#include <vemox/udp.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <uapi/errno.h>
#include <uapi/route.h>
#include <vemox/export.h>

extern "C" {
icmp_mib icmp_statistics;

int sysctl_icmp_echo_ignore_all;
int sysctl_icmp_echo_ignore_broadcasts;
int sysctl_icmp_ignore_bogus_error_responses;
int sysctl_icmp_destunreach_time = HZ;
int sysctl_icmp_timeexceed_time = HZ;
int sysctl_icmp_paramprob_time = HZ;
int sysctl_icmp_echoreply_time;

const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0},   // network unreachable
    {EHOSTUNREACH, 0},  // host unreachable
    {ENOPROTOOPT, 1},   // protocol unreachable
    {ECONNREFUSED, 1},  // port unreachable
    {EMSGSIZE, 0},      // fragmentation needed
    {EOPNOTSUPP, 0},    // source route failed
    {ENETUNREACH, 1},   // destination network unknown
    {EHOSTDOWN, 1},     // destination host unknown
    {ENONET, 1},        // source host isolated
    {ENETUNREACH, 1},   // network administratively prohibited
    {EHOSTUNREACH, 1},  // host administratively prohibited
    {ENETUNREACH, 0},   // network unreachable for TOS
    {EHOSTUNREACH, 0},  // host unreachable for TOS
    {EHOSTUNREACH, 1},  // communication administratively prohibited
    {EHOSTUNREACH, 1},  // host precedence violation
    {EHOSTUNREACH, 1},  // precedence cut-off in effect
};
}

namespace {

// A message being built: header, running sum, the bytes to quote or echo,
// and the options echoed back.
struct icmp_reply_param {
    icmphdr head;
    u32 csum;
    const u8* data;
    unsigned data_len;
    struct {
        ip_options opt;
        u8 data[40];
    } replyopts;
};

using icmp_handler = void (*)(icmphdr* icmph, sk_buff* skb, int len);

struct icmp_control {
    u32* output;
    u32* input;
    icmp_handler handler;
    u16 error;
    int* timeout;
};

// Counters of types that have none.
u32 icmp_sink;

// The ICMP control socket lives in a static inode that no file reaches.
inode icmp_inode;
socket* const icmp_socket = reinterpret_cast<socket*>(&icmp_inode.u);

void icmp_discard(icmphdr*, sk_buff*, int) {}
void icmp_unreach(icmphdr* icmph, sk_buff* skb, int len);
void icmp_redirect(icmphdr* icmph, sk_buff* skb, int len);
void icmp_echo(icmphdr* icmph, sk_buff* skb, int len);
void icmp_timestamp(icmphdr* icmph, sk_buff* skb, int len);
void icmp_address(icmphdr*, sk_buff*, int) {}
void icmp_address_reply(icmphdr* icmph, sk_buff* skb, int len);

icmp_mib& S = icmp_statistics;
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {&S.IcmpOutEchoReps, &S.IcmpInEchoReps, icmp_discard, 0, &sysctl_icmp_echoreply_time},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&S.IcmpOutDestUnreachs, &S.IcmpInDestUnreachs, icmp_unreach, 1, &sysctl_icmp_destunreach_time},
    {&S.IcmpOutSrcQuenchs, &S.IcmpInSrcQuenchs, icmp_unreach, 1, nullptr},
    {&S.IcmpOutRedirects, &S.IcmpInRedirects, icmp_redirect, 1, nullptr},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&S.IcmpOutEchos, &S.IcmpInEchos, icmp_echo, 0, nullptr},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&icmp_sink, &S.IcmpInErrors, icmp_discard, 1, nullptr},
    {&S.IcmpOutTimeExcds, &S.IcmpInTimeExcds, icmp_unreach, 1, &sysctl_icmp_timeexceed_time},
    {&S.IcmpOutParmProbs, &S.IcmpInParmProbs, icmp_unreach, 1, &sysctl_icmp_paramprob_time},
    {&S.IcmpOutTimestamps, &S.IcmpInTimestamps, icmp_timestamp, 0, nullptr},
    {&S.IcmpOutTimestampReps, &S.IcmpInTimestampReps, icmp_discard, 0, nullptr},
    {&icmp_sink, &icmp_sink, icmp_discard, 0, nullptr},
    {&icmp_sink, &icmp_sink, icmp_discard, 0, nullptr},
    {&S.IcmpOutAddrMasks, &S.IcmpInAddrMasks, icmp_address, 0, nullptr},
    {&S.IcmpOutAddrMaskReps, &S.IcmpInAddrMaskReps, icmp_address_reply, 0, nullptr},
};

// Maximum tokens a route saves up, in units of the setting.
constexpr u32 XRLIM_BURST_FACTOR = 6;

// The message sizes that must not be exceeded: an error is at most a
// minimum-size datagram.
constexpr unsigned ICMP_MAX_DATAGRAM = 576;

bool icmp_rate_allowed(rt_cache_entry* rt, int type, int code)
{
    // A setting of 0 means unlimited: such messages (echo replies) leave
    // the route's bucket alone, else they would empty it and silence the
    // destination's errors for a second after every reply.
    if (type > NR_ICMP_TYPES || !icmp_pointers[type].timeout || *icmp_pointers[type].timeout == 0)
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (type == ICMP_REDIRECT)
        return true;
    if (rt->u.dev && (rt->u.dev->flags & IFF_LOOPBACK))
        return true;
    return xrlim_allow(&rt->u, *icmp_pointers[type].timeout);
}

// Writes one piece of the message for output; the header goes in last,
// once the sum over the data is complete.
int icmp_glue_bits(const void* p, char* to, unsigned offset, unsigned fraglen)
{
    auto* param = static_cast<icmp_reply_param*>(const_cast<void*>(p));
    if (offset) {
        param->csum = csum_partial_copy(param->data + (offset - sizeof(icmphdr)), to, (int)fraglen, param->csum);
        return 0;
    }
    u32 csum = csum_partial_copy(param->data, to + sizeof(icmphdr), (int)(fraglen - sizeof(icmphdr)), param->csum);
    param->head.checksum = 0;
    csum = csum_partial(&param->head, sizeof(icmphdr), csum);
    param->head.checksum = csum_fold(csum);
    memcpy(to, &param->head, sizeof(icmphdr));
    return 0;
}

void icmp_xmit(icmp_reply_param* param, rt_cache_entry* rt, u32 daddr)
{
    ip_send_params ipc;
    ipc.addr = daddr;
    ipc.oif = 0;
    ipc.opt = param->replyopts.opt.optlen ? &param->replyopts.opt : nullptr;
    param->csum = 0;
    ip_build_xmit(icmp_socket->sock, icmp_glue_bits, param, sizeof(icmphdr) + param->data_len, &ipc, rt,
                  MSG_NOWAIT);
}

// Answers an echo or timestamp request.
void icmp_reply(icmp_reply_param* param, sk_buff* skb)
{
    rt_cache_entry* req = skb_route(skb);
    if (ip_options_echo(&param->replyopts.opt, skb))
        return;
    icmp_out_count(param->head.type);
    sock* sk = icmp_socket->sock;
    sk->ip.tos = ip_hdr(skb)->tos;
    u32 daddr = req->rt_src;
    u32 reply_to = daddr;
    if (param->replyopts.opt.srr)
        daddr = param->replyopts.opt.faddr;
    rt_cache_entry* rt = nullptr;
    if (ip_route_output(&rt, daddr, req->rt_spec_dst, ip_hdr(skb)->tos & 0x1E, 0))
        return;
    if (icmp_rate_allowed(rt, param->head.type, param->head.code))
        icmp_xmit(param, rt, reply_to);
    dst_release(&rt->u);
}

void icmp_unreach(icmphdr* icmph, sk_buff* skb, int len)
{
    if (len < (int)sizeof(iphdr)) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    auto* iph = reinterpret_cast<iphdr*>(icmph + 1);
    const u8* a = reinterpret_cast<const u8*>(&iph->daddr);

    if (icmph->type == ICMP_DEST_UNREACH) {
        switch (icmph->code) {
        case ICMP_FRAG_NEEDED:
            if (ipv4_config.no_pmtu_disc) {
                if (!sysctl_ip_always_defrag && net_ratelimit())
                    printk("<6>ICMP: %d.%d.%d.%d: fragmentation needed and DF set.\n", a[0], a[1], a[2], a[3]);
            } else {
                u16 mtu = ip_rt_frag_needed(iph, ntohs(icmph->un.frag.mtu));
                if (!mtu)
                    return;
                icmph->un.frag.mtu = htons(mtu);
            }
            break;
        case ICMP_SR_FAILED:
            if (!sysctl_ip_always_defrag && net_ratelimit())
                printk("<6>ICMP: %d.%d.%d.%d: Source Route Failed.\n", a[0], a[1], a[2], a[3]);
            break;
        default:
            break;
        }
        if (icmph->code > NR_ICMP_UNREACH)
            return;
    }

    // An error about a datagram we never sent: someone answered a
    // broadcast with an error.
    if (!sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit()) {
            const u8* s = reinterpret_cast<const u8*>(&ip_hdr(skb)->saddr);
            printk("<4>%d.%d.%d.%d sent an invalid ICMP error to a broadcast.\n", s[0], s[1], s[2], s[3]);
        }
        return;
    }

    // The datagram as this host sent it: its destination is the peer.
    u8 protocol = iph->protocol;
    int dif = skb->dev ? skb->dev->ifindex : 0;
    for (sock* sk = raw_v4_htable[protocol & (RAWV4_HTABLE_SIZE - 1)];
         sk && (sk = raw_v4_lookup(sk, protocol, iph->daddr, iph->saddr, dif)); sk = sk->next)
        raw_err(sk, skb);

    // The transports find the quoted header at the buffer's data; the
    // outer headers leave the length with it, so that what is queued for
    // the error queue ends where the message does.
    skb_pull(skb, unsigned(reinterpret_cast<unsigned char*>(iph) - skb->data));
    for (inet_protocol* ipp = inet_protos[protocol & (MAX_INET_PROTOS - 1)]; ipp; ipp = ipp->next)
        if (ipp->protocol == protocol && ipp->err_handler)
            ipp->err_handler(skb, icmph->un.gateway);
}

void icmp_redirect(icmphdr* icmph, sk_buff* skb, int len)
{
    if (len < (int)sizeof(iphdr)) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    if (icmph->code & 4)
        return;
    auto* iph = reinterpret_cast<iphdr*>(icmph + 1);
    ip_rt_redirect(ip_hdr(skb)->saddr, iph->daddr, icmph->un.gateway, iph->saddr, iph->tos, skb->dev);
}

void icmp_echo(icmphdr* icmph, sk_buff* skb, int len)
{
    if (sysctl_icmp_echo_ignore_all)
        return;
    icmp_reply_param param;
    param.head = *icmph;
    param.head.type = ICMP_ECHOREPLY;
    param.head.code = 0;
    param.data = reinterpret_cast<const u8*>(icmph + 1);
    param.data_len = (unsigned)len;
    icmp_reply(&param, skb);
}

// Milliseconds since midnight, universal time, in network order.
u32 icmp_ms_of_day()
{
    timeval tv;
    do_gettimeofday(&tv);
    return htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000));
}

void icmp_timestamp(icmphdr* icmph, sk_buff* skb, int len)
{
    if (len < 12) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    u32 times[3];
    memcpy(&times[0], icmph + 1, 4);
    times[1] = icmp_ms_of_day();
    times[2] = times[1];
    icmp_reply_param param;
    param.head = *icmph;
    param.head.type = ICMP_TIMESTAMPREPLY;
    param.head.code = 0;
    param.data = reinterpret_cast<const u8*>(times);
    param.data_len = sizeof(times);
    icmp_reply(&param, skb);
}

// A mask reply is only checked: a router that sees a wrong one on its link
// says so.
void icmp_address_reply(icmphdr* icmph, sk_buff* skb, int len)
{
    netdevice* dev = skb->dev;
    inetdev* in_dev = dev ? in_dev_of(dev) : nullptr;
    rt_cache_entry* rt = skb_route(skb);
    if (!in_dev || !in_dev->ifa_list || !in_dev_log_martians(in_dev) || !in_dev_forward(in_dev) || len < 4 ||
        !(rt->rt_flags & RTCF_DIRECTSRC))
        return;
    u32 mask;
    memcpy(&mask, icmph + 1, 4);
    for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        if (mask == ifa->ifa_mask && !((rt->rt_src ^ ifa->ifa_address) & mask))
            return;
    if (!sysctl_ip_always_defrag && net_ratelimit())
        printk("<6>Wrong address mask %08X from %08X/%s\n", ntohl(mask), ntohl(rt->rt_src), dev->name);
}

}  // namespace

int xrlim_allow(dst* d, int timeout)
{
    u32 now = jiffies;
    d->rate_tokens += now - d->rate_last;
    d->rate_last = now;
    if (d->rate_tokens > XRLIM_BURST_FACTOR * (u32)timeout)
        d->rate_tokens = XRLIM_BURST_FACTOR * (u32)timeout;
    if (d->rate_tokens >= (u32)timeout) {
        d->rate_tokens -= (u32)timeout;
        return 1;
    }
    return 0;
}

void icmp_out_count(int type)
{
    if (type < 0 || type > NR_ICMP_TYPES)
        return;
    (*icmp_pointers[type].output)++;
    icmp_statistics.IcmpOutMsgs++;
}

void icmp_send(sk_buff* skb_in, int type, int code, u32 info)
{
    iphdr* iph = ip_hdr(skb_in);
    rt_cache_entry* rt = skb_route(skb_in);

    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (!rt) {
        if (!sysctl_ip_always_defrag && net_ratelimit())
            printk("<7>icmp_send: destinationless packet\n");
        return;
    }
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;

    // Never an error about an error.
    if (type <= NR_ICMP_TYPES && icmp_pointers[type].error && iph->protocol == IPPROTO_ICMP) {
        unsigned ihl = iph->ihl * 4u;
        const u8* inner = reinterpret_cast<const u8*>(iph) + ihl;
        if (skb_in->tail < inner + 1)
            return;
        if (inner[0] > NR_ICMP_TYPES || icmp_pointers[inner[0]].error)
            return;
    }

    if constexpr (!config::install_build) {
        // Quote the datagram with the addresses it had before translation.
        if ((rt->rt_flags & (RTCF_DNAT | RTCF_SNAT)) && (IPCB(skb_in)->flags & IPSKB_TRANSLATED)) {
            if (rt->rt_flags & RTCF_DNAT)
                iph->daddr = rt->key.dst;
            if (rt->rt_flags & RTCF_SNAT)
                iph->saddr = rt->key.src;
        }
        if ((IPCB(skb_in)->flags & IPSKB_MASQUERADED) && type == ICMP_DEST_UNREACH) {
            if (ip_fw_unmasq_icmp(skb_in) < 0)
                return;
            iph = ip_hdr(skb_in);
        }
    }

    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL))
        saddr = 0;
    u8 tos = (type <= NR_ICMP_TYPES && icmp_pointers[type].error) ? (u8)((iph->tos & 0x1E) | 0xC0) : iph->tos;

    rt_cache_entry* out = nullptr;
    if (ip_route_output(&out, iph->saddr, saddr, tos & 0x1E, 0))
        return;

    icmp_reply_param param;
    if (ip_options_echo(&param.replyopts.opt, skb_in)) {
        dst_release(&out->u);
        return;
    }

    param.head.type = (u8)type;
    param.head.code = (u8)code;
    param.head.checksum = 0;
    param.head.un.gateway = info;
    icmp_out_count(type);
    icmp_socket->sock->ip.tos = tos;
    u32 daddr = iph->saddr;
    if (param.replyopts.opt.srr) {
        dst_release(&out->u);
        out = nullptr;
        if (ip_route_output(&out, param.replyopts.opt.faddr, saddr, tos & 0x1E, 0))
            return;
    }

    if (icmp_rate_allowed(out, type, code)) {
        unsigned mtu = out->u.path_mtu < ICMP_MAX_DATAGRAM ? out->u.path_mtu : ICMP_MAX_DATAGRAM;
        int room = (int)mtu - (int)sizeof(iphdr) - param.replyopts.opt.optlen - (int)sizeof(icmphdr);
        const u8* quote = reinterpret_cast<const u8*>(iph);
        int have = (int)(skb_in->tail - quote);
        if (room > 0 && have > 0) {
            param.data = quote;
            param.data_len = (unsigned)(have < room ? have : room);
            icmp_xmit(&param, out, daddr);
        }
    }
    dst_release(&out->u);
}

int icmp_rcv(sk_buff* skb, unsigned short len)
{
    auto* icmph = reinterpret_cast<icmphdr*>(skb->transport_hdr);
    rt_cache_entry* rt = skb_route(skb);

    icmp_statistics.IcmpInMsgs++;
    if (len < sizeof(icmphdr) || csum_fold(csum_partial(icmph, len, 0)) != 0 || icmph->type > NR_ICMP_TYPES) {
        icmp_statistics.IcmpInErrors++;
        kfree_skb(skb);
        return 0;
    }

    // Broadcasts and multicasts may only ask; what they report is not
    // believed.
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
        bool ok = (icmph->type == ICMP_ECHO && !sysctl_icmp_echo_ignore_broadcasts) ||
                  icmph->type == ICMP_TIMESTAMP || icmph->type == ICMP_ADDRESS ||
                  icmph->type == ICMP_ADDRESSREPLY;
        if (!ok) {
            icmp_statistics.IcmpInErrors++;
            kfree_skb(skb);
            return 0;
        }
    }

    const icmp_control& c = icmp_pointers[icmph->type];
    (*c.input)++;
    c.handler(icmph, skb, len - (int)sizeof(icmphdr));
    kfree_skb(skb);
    return 0;
}

int icmp_chkaddr(sk_buff* skb)
{
    if constexpr (config::install_build) {
        (void)skb;
        return 0;
    } else {
        auto* icmph = reinterpret_cast<icmphdr*>(skb->transport_hdr);
        if (icmph->type > NR_ICMP_TYPES)
            return 0;
        icmp_handler h = icmp_pointers[icmph->type].handler;
        if (h != icmp_unreach && h != icmp_redirect)
            return 0;
        auto* iph = reinterpret_cast<iphdr*>(icmph + 1);
        if (skb->tail < reinterpret_cast<unsigned char*>(iph) + sizeof(iphdr))
            return 0;
        const u16* ports = reinterpret_cast<const u16*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        if (skb->tail < reinterpret_cast<const unsigned char*>(ports + 2))
            return 0;
        int dif = skb->dev ? skb->dev->ifindex : 0;
        switch (iph->protocol) {
        case IPPROTO_TCP: {
            sock* sk = tcp_v4_lookup(iph->daddr, ports[1], iph->saddr, ports[0], dif);
            return sk && sk->state != TCP_LISTEN;
        }
        case IPPROTO_UDP: {
            sock* sk = udp_v4_lookup(iph->daddr, ports[1], iph->saddr, ports[0], dif);
            return sk && (sk->saddr == iph->saddr || inet_addr_type(iph->saddr) == RTN_LOCAL);
        }
        default:
            return 0;
        }
    }
}

void icmp_init(family_ops* ops)
{
    make_control_socket(&icmp_inode, ops, IPPROTO_ICMP, "Failed to create the ICMP control socket.\n");
}

inet_protocol icmp_protocol = {icmp_rcv, nullptr, nullptr, IPPROTO_ICMP, 0, nullptr, "ICMP"};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(icmp_send);
}  // namespace
