// UDP over IPv4: the port hash with automatic port choice, demultiplexing
// through a one-entry cache, receiving with checksum verification and
// delivery to one socket (unicast) or to every matching one (broadcast
// and multicast), sending with the checksum summed while user data is
// copied, and the reaction to ICMP errors.
//
// Locking: receive runs in the network bottom half and reads the chains
// and the cache without a lock; hash changes and port choice hold bottom
// halves off; socket calls run in process context under the big kernel
// lock.
#include <vemox/config.h>
#include <vemox/capability.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/protocol.h>
#include <vemox/route.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/slab.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include "dgram_common.h"
#include <vemox/inet.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>

extern "C" {
sock* udp_hash[UDP_HTABLE_SIZE];
u16 udp_port_rover;
udp_mib udp_statistics;
}

namespace {

// The one-entry demultiplexing cache (addresses and ports as received).
sock* uh_cache_sk;
u32 uh_cache_saddr, uh_cache_daddr;
u16 uh_cache_sport, uh_cache_dport;

void uh_cache_clear() { uh_cache_sk = nullptr; }

bool dead_and_closed(const sock* sk) { return sk->dead && sk->state == TCP_CLOSE; }

bool lport_inuse(u16 num)
{
    for (sock* sk = udp_hash[num & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next)
        if (sk->local_port == num)
            return true;
    return false;
}

// A port above the range folds back into it, keeping its class (& 127).
int fold_into_range(int port, int low, int high)
{
    return port > high ? low + ((port - low) & (UDP_HTABLE_SIZE - 1)) : port;
}

int choose_port()
{
    int low = sysctl_local_port_range[0];
    int high = sysctl_local_port_range[1];
    int candidate = udp_port_rover;
    if (candidate < low || candidate > high)
        candidate = low;

    // The first empty chain from the rover on, else the shortest one.
    int best_size = 32767;
    int best = candidate;
    for (int i = 0; i < UDP_HTABLE_SIZE; i++, candidate++) {
        sock* sk = udp_hash[candidate & (UDP_HTABLE_SIZE - 1)];
        if (!sk)
            return fold_into_range(candidate, low, high);
        int size = 0;
        for (; sk; sk = sk->next)
            if (++size >= best_size)
                break;
        if (size < best_size) {
            best_size = size;
            best = candidate;
        }
    }

    // A free port of the best chain's class, in one pass over the class:
    // when every one is taken, no port can be had.
    int steps = (high - low) / UDP_HTABLE_SIZE + 1;
    int port = best;
    for (int i = 0; i < steps; i++, port += UDP_HTABLE_SIZE) {
        port = fold_into_range(port, low, high);
        if (!lport_inuse((u16)port))
            return port;
    }
    return -1;
}

}  // namespace

int udp_v4_get_port(sock* sk, unsigned short snum)
{
    start_bh_atomic();
    if (snum == 0) {
        int port = choose_port();
        if (port < 0) {
            end_bh_atomic();
            return 1;
        }
        udp_port_rover = snum = (unsigned short)port;
    } else {
        for (sock* sk2 = udp_hash[snum & (UDP_HTABLE_SIZE - 1)]; sk2; sk2 = sk2->next) {
            if (sk2 == sk || sk2->local_port != snum)
                continue;
            if (sk2->bound_dev != sk->bound_dev)
                continue;
            if (sk2->rcv_saddr && sk->rcv_saddr && sk2->rcv_saddr != sk->rcv_saddr)
                continue;
            if (sk2->reuse_addr && sk->reuse_addr)
                continue;
            end_bh_atomic();
            return 1;
        }
    }
    sk->local_port = snum;
    end_bh_atomic();
    return 0;
}

void udp_v4_hash(sock* sk)
{
    dgram_chain_link(&udp_hash[sk->local_port & (UDP_HTABLE_SIZE - 1)], sk);
    // A new socket may score higher than the cached one.
    uh_cache_clear();
}

void udp_v4_unhash(sock* sk)
{
    if (dgram_chain_unlink(sk))
        uh_cache_clear();
}

namespace {

// The socket that matches a datagram best: every bound field must match,
// and the most matching fields win; a socket matching all four at once.
[[gnu::always_inline]] inline sock* best_match(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif)
{
    u16 hnum = ntohs(lport);
    sock* result = nullptr;
    int best = -1;
    for (sock* sk = udp_hash[hnum & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next) {
        if (sk->local_port != hnum || dead_and_closed(sk))
            continue;
        int score = 0;
        if (sk->rcv_saddr) {
            if (sk->rcv_saddr != laddr)
                continue;
            score++;
        }
        if (sk->daddr) {
            if (sk->daddr != raddr)
                continue;
            score++;
        }
        if (sk->dport) {
            if (sk->dport != rport)
                continue;
            score++;
        }
        if (sk->bound_dev) {
            if (sk->bound_dev != dif)
                continue;
            score++;
        }
        if (score == 4)
            return sk;
        if (score > best) {
            best = score;
            result = sk;
        }
    }
    return result;
}

}  // namespace

sock* udp_v4_lookup_longway(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif)
{
    return best_match(raddr, rport, laddr, lport, dif);
}

sock* udp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif)
{
    if (dif)
        return best_match(raddr, rport, laddr, lport, dif);
    if (uh_cache_sk && uh_cache_saddr == raddr && uh_cache_sport == rport && uh_cache_dport == lport &&
        uh_cache_daddr == laddr)
        return uh_cache_sk;
    sock* sk = udp_v4_lookup_longway(raddr, rport, laddr, lport, dif);
    uh_cache_saddr = raddr;
    uh_cache_daddr = laddr;
    uh_cache_sport = rport;
    uh_cache_dport = lport;
    uh_cache_sk = sk;
    return sk;
}

namespace {

// Transparent proxying: sockets of the destination port, then of the
// port the firewall redirected the datagram to.
sock* udp_v4_proxy_lookup(u16 num, u32 raddr, u16 rport, u32 laddr, netdevice* dev, u16 rnum)
{
    u32 paddr = 0;
    if (inetdev* in_dev = dev ? in_dev_of(dev) : nullptr)
        if (in_dev->ifa_list)
            paddr = in_dev->ifa_list->ifa_local;
    int dif = dev ? dev->ifindex : 0;

    sock* result = nullptr;
    int best = -1;
    start_bh_atomic();
    for (int pass = 0; pass < 2; pass++) {
        u16 hnum = pass ? rnum : num;
        if (pass && (hnum & (UDP_HTABLE_SIZE - 1)) == (num & (UDP_HTABLE_SIZE - 1)))
            break;  // the same chain, already walked
        for (sock* sk = udp_hash[hnum & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next) {
            bool at_dest = sk->local_port == num;
            bool at_redirect = sk->local_port == rnum;
            if ((!at_dest && !at_redirect) || dead_and_closed(sk))
                continue;
            int score = 0;
            if (sk->rcv_saddr) {
                if (sk->rcv_saddr != (at_dest ? laddr : paddr))
                    continue;
                score++;
            }
            if (sk->daddr && sk->daddr == raddr)
                score++;
            if (sk->dport && sk->dport == rport)
                score++;
            if (sk->bound_dev && sk->bound_dev == dif)
                score++;
            if (at_dest && score == 4) {
                end_bh_atomic();
                return sk;
            }
            if (score > best && (!at_dest || sk->rcv_saddr)) {
                best = score;
                result = sk;
            }
        }
    }
    end_bh_atomic();
    return result;
}

// Whether a broadcast or multicast datagram is for the socket.
bool mcast_match(const sock* sk, u16 num, u32 raddr, u16 rport, u32 laddr, int dif)
{
    return sk->local_port == num && !dead_and_closed(sk) && (!sk->daddr || sk->daddr == raddr) &&
           (!sk->dport || sk->dport == rport) && (!sk->rcv_saddr || sk->rcv_saddr == laddr) &&
           (!sk->bound_dev || sk->bound_dev == dif);
}

// Every matching socket gets the datagram: clones to all but the last.
int udp_v4_mcast_deliver(sk_buff* skb, const udphdr* uh, u32 saddr, u32 daddr)
{
    u16 num = ntohs(uh->dest);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    sock* last = nullptr;
    for (sock* sk = udp_hash[num & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next) {
        if (!mcast_match(sk, num, saddr, uh->source, daddr, dif))
            continue;
        if (last) {
            if (sk_buff* clone = skb_clone(skb, GFP_ATOMIC))
                udp_queue_rcv_skb(last, clone);
        }
        last = sk;
    }
    if (last)
        udp_queue_rcv_skb(last, skb);
    else
        kfree_skb(skb);
    return 0;
}

bool checksum_ok(sk_buff* skb, const udphdr* uh, unsigned ulen, unsigned payload, u32 saddr, u32 daddr)
{
    if (!uh->check || skb->csum_state == 2)
        return true;
    // The driver's sum covers the whole IP payload: only usable when the
    // datagram fills it.
    if (skb->csum_state == 1 && ulen == payload &&
        csum_tcpudp_magic(saddr, daddr, (u16)ulen, IPPROTO_UDP, skb->csum) == 0)
        return true;
    return csum_tcpudp_magic(saddr, daddr, (u16)ulen, IPPROTO_UDP, csum_partial(uh, (int)ulen, 0)) == 0;
}

}  // namespace

int udp_chkaddr(sk_buff* skb)
{
    if constexpr (config::install_build) {
        (void)skb;
        return 0;
    } else {
        iphdr* iph = ip_hdr(skb);
        auto* uh = reinterpret_cast<udphdr*>(reinterpret_cast<u8*>(iph) + iph->ihl * 4);
        if (skb->tail < reinterpret_cast<unsigned char*>(uh + 1))
            return 0;
        sock* sk = udp_v4_lookup(iph->saddr, uh->source, iph->daddr, uh->dest, skb->dev ? skb->dev->ifindex : 0);
        return sk && sk->rcv_saddr;
    }
}

int udp_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    if (sock_queue_recv(sk, skb) < 0) {
        udp_statistics.InErrors++;
        ip_statistics.IpInDiscards++;
        ip_statistics.IpInDelivers--;
        kfree_skb(skb);
        return -1;
    }
    udp_statistics.InDatagrams++;
    return 0;
}

int udp_rcv(sk_buff* skb, unsigned short len)
{
    iphdr* iph = ip_hdr(skb);
    u32 saddr = iph->saddr;
    u32 daddr = iph->daddr;
    rt_cache_entry* rt = skb_route(skb);

    ip_statistics.IpInDelivers++;

    auto* uh = reinterpret_cast<udphdr*>(skb->transport_hdr);
    unsigned ulen = len >= sizeof(udphdr) ? ntohs(uh->len) : 0;
    if (ulen > len || ulen < sizeof(udphdr)) {
        udp_statistics.InErrors++;
        kfree_skb(skb);
        return 0;
    }
    // The buffer holds the datagram alone from here on.
    skb_pull(skb, (unsigned)(skb->transport_hdr - skb->data));
    if (skb->len > ulen)
        skb_trim(skb, ulen);

    if (!checksum_ok(skb, uh, ulen, len, saddr, daddr)) {
        udp_statistics.InErrors++;
        kfree_skb(skb);
        return 0;
    }

    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return udp_v4_mcast_deliver(skb, uh, saddr, daddr);

    sock* sk;
    u16 redirport = 0;
    if constexpr (!config::install_build)
        redirport = IPCB(skb)->redirport;
    // The filter hands the redirect port over in network order; sockets
    // keep their ports in host order.
    if (redirport)
        sk = udp_v4_proxy_lookup(ntohs(uh->dest), saddr, uh->source, daddr, skb->dev, ntohs(redirport));
    else
        sk = udp_v4_lookup(saddr, uh->source, daddr, uh->dest, skb->dev ? skb->dev->ifindex : 0);

    if (!sk) {
        udp_statistics.NoPorts++;
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        kfree_skb(skb);
        return 0;
    }
    udp_queue_rcv_skb(sk, skb);
    return 0;
}

void udp_err(sk_buff* skb, u32 info)
{
    auto* iph = reinterpret_cast<iphdr*>(skb->data);
    auto* icmph = reinterpret_cast<icmphdr*>(skb->transport_hdr);
    auto* uh = reinterpret_cast<udphdr*>(skb->data + iph->ihl * 4);
    if (skb->tail < reinterpret_cast<unsigned char*>(uh + 1)) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    sock* sk = udp_v4_lookup(iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev ? skb->dev->ifindex : 0);
    if (!sk) {
        icmp_statistics.IcmpInErrors++;
        return;
    }

    dgram_icmp_error e;
    if (!dgram_icmp_error_of(icmph, sk, &e))
        return;
    // Fragmentation needed matters only to path-MTU discovery.
    if (icmph->type == ICMP_DEST_UNREACH && icmph->code == ICMP_FRAG_NEEDED && !e.hard)
        return;
    int err = e.err;
    bool harderr = e.hard;
    info = e.info;
    if (!harderr && !sk->ip.recverr)
        return;
    // The old compatibility: only connected sockets hear of errors.
    if (sk->bsd_style && sk->state != TCP_ESTABLISHED)
        return;
    if (sk->ip.recverr)
        ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(uh + 1));
    sk->err = err;
    sk->error_report(sk);
}

namespace {

// One send: the header being built, the addresses of the pseudo header,
// the caller's data and the running sum.
struct udp_send_context {
    udphdr uh;
    u32 saddr;
    u32 daddr;
    const iovec* iov;
    u32 wcheck;
};

// The 8-byte header added to the data's partial sum in place, two words
// with their carries added back: the same ones' complement sum a call to
// csum_partial would give, without the call.
u32 add_header_sum(const udphdr* uh, u32 sum)
{
    u32 w[2];
    __builtin_memcpy(w, uh, sizeof(w));
    for (u32 x : w) {
        sum += x;
        sum += sum < x;
    }
    return sum;
}
static_assert(sizeof(udphdr) == 8);

// Fragments come last to first: the one at offset 0, carrying the header,
// is written once every other byte has been summed.
int udp_getfrag(const void* p, char* to, unsigned offset, unsigned fraglen)
{
    auto* ctx = static_cast<udp_send_context*>(const_cast<void*>(p));
    int sum = (int)ctx->wcheck;
    if (offset) {
        if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to), ctx->iov,
                                           (int)(offset - sizeof(udphdr)), fraglen, &sum))
            return -EFAULT;
        ctx->wcheck = (u32)sum;
        return 0;
    }
    if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to) + sizeof(udphdr), ctx->iov, 0,
                                       fraglen - sizeof(udphdr), &sum))
        return -EFAULT;
    u32 wcheck = add_header_sum(&ctx->uh, (u32)sum);
    u16 check = csum_tcpudp_magic(ctx->saddr, ctx->daddr, ntohs(ctx->uh.len), IPPROTO_UDP, wcheck);
    ctx->uh.check = check ? check : 0xFFFF;
    memcpy(to, &ctx->uh, sizeof(udphdr));
    return 0;
}

int udp_getfrag_nosum(const void* p, char* to, unsigned offset, unsigned fraglen)
{
    auto* ctx = static_cast<const udp_send_context*>(p);
    if (offset)
        return memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), ctx->iov,
                                   (int)(offset - sizeof(udphdr)), (int)fraglen)
                   ? -EFAULT
                   : 0;
    if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to) + sizeof(udphdr), ctx->iov, 0,
                            (int)(fraglen - sizeof(udphdr))))
        return -EFAULT;
    memcpy(to, &ctx->uh, sizeof(udphdr));
    return 0;
}

// The second address record of a proxy name, in its last 8 bytes.
struct proxy_source {
    u16 family;
    u16 port;
    u32 addr;
};
static_assert(sizeof(proxy_source) == sizeof(sockaddr_in::sin_zero));

// A cached route that is no longer valid is dropped from the socket.
rt_cache_entry* cached_route(sock* sk)
{
    dst* d = sk->dst_cache;
    if (d && d->obsolete) {
        sk->dst_cache = nullptr;
        dst_release(d);
        d = nullptr;
    }
    return reinterpret_cast<rt_cache_entry*>(d);
}

}  // namespace

int udp_sendmsg(sock* sk, msghdr* msg, int len)
{
    constexpr unsigned allowed = MSG_DONTROUTE | MSG_PROXY | MSG_NOWAIT | MSG_NOSIGNAL;
    if (len < 0 || len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~allowed)
        return -EINVAL;
    if (msg->msg_flags & MSG_PROXY) {
        if constexpr (config::install_build)
            return -EINVAL;
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
    }

    udp_send_context ctx{};
    bool connected = false;
    auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
    if (usin) {
        if (msg->msg_namelen < (int)sizeof(sockaddr_in))
            return -EINVAL;
        static bool warned;
        if (int err = dgram_check_family(usin, &warned, "<4>%s forgot to set AF_INET in udp sendmsg. Fix it!\n"))
            return err;
        ctx.daddr = usin->sin_addr;
        ctx.uh.dest = usin->sin_port;
        if (!ctx.uh.dest)
            return -EINVAL;
    } else {
        if (sk->state != TCP_ESTABLISHED)
            return -ENOTCONN;
        ctx.daddr = sk->daddr;
        ctx.uh.dest = sk->dport;
        connected = true;
    }

    ip_send_params ipc{};
    ipc.addr = sk->saddr;
    ctx.uh.source = sk->sport;
    if (msg->msg_flags & MSG_PROXY) {
        if (!usin)
            return -EINVAL;
        proxy_source src;
        memcpy(&src, usin->sin_zero, sizeof(src));
        if (src.family != AF_INET)
            return -EINVAL;
        if (src.addr)
            ipc.addr = src.addr;
        ctx.uh.source = src.port;
        connected = false;
    }

    bool free_opt;
    if (int err = dgram_cmsg_send(sk, msg, &ipc, &free_opt))
        return err;
    if (msg->msg_controllen)
        connected = false;
    if (!ipc.opt)
        ipc.opt = sk->ip.opt;

    u32 saddr = ipc.addr;
    u32 daddr = ctx.daddr;
    ipc.addr = daddr;
    if (ipc.opt && ipc.opt->srr) {
        if (!daddr) {
            if (free_opt)
                kfree(ipc.opt);
            return -EINVAL;
        }
        daddr = ipc.opt->faddr;
        connected = false;
    }

    u32 tos = sk->ip.tos & 0x1E;
    if (sk->ip.localroute || (msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && ipc.opt->flags & IPOPT_STRICT)) {
        tos |= 1;
        connected = false;
    }
    if (dgram_multicast_defaults(sk, daddr, &ipc, &saddr))
        connected = false;

    rt_cache_entry* rt = connected ? cached_route(sk) : nullptr;
    if (rt) {
        dst_hold(&rt->u);
    } else {
        u32 rtos = tos;
        if (msg->msg_flags & MSG_PROXY)
            rtos |= 0x80000000u;
        int err = ip_route_output(&rt, daddr, saddr, rtos, ipc.oif);
        if (err) {
            if (free_opt)
                kfree(ipc.opt);
            return err;
        }
        if ((rt->rt_flags & RTCF_BROADCAST) && !sk->broadcast) {
            dst_release(&rt->u);
            if (free_opt)
                kfree(ipc.opt);
            return -EACCES;
        }
        if (connected) {
            dst_hold(&rt->u);
            sk->dst_cache = &rt->u;
        }
    }

    ctx.saddr = rt->rt_src;
    if (!ipc.addr)
        ctx.daddr = ipc.addr = rt->rt_dst;
    ctx.uh.len = htons((u16)(len + sizeof(udphdr)));
    ctx.uh.check = 0;
    ctx.iov = msg->msg_iov;
    ctx.wcheck = 0;
    int err = ip_build_xmit(sk, sk->no_checksum ? udp_getfrag_nosum : udp_getfrag, &ctx,
                            (unsigned)(len + sizeof(udphdr)), &ipc, rt, (int)msg->msg_flags);
    dst_release(&rt->u);
    if (free_opt)
        kfree(ipc.opt);
    if (err)
        return err;
    udp_statistics.OutDatagrams++;
    return len;
}

int udp_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len)
{
    auto name = [flags](sockaddr_in* sin, sk_buff* skb) {
        iphdr* iph = ip_hdr(skb);
        auto* uh = reinterpret_cast<udphdr*>(skb->transport_hdr);
        sin->sin_port = uh->source;
        sin->sin_addr = iph->saddr;
        if constexpr (!config::install_build) {
            // A proxy reader learns where the datagram was going.
            if (flags & MSG_PROXY) {
                proxy_source dst_rec{AF_INET, uh->dest, iph->daddr};
                memcpy(sin->sin_zero, &dst_rec, sizeof(dst_rec));
            }
        } else {
            (void)flags;
        }
    };
    return dgram_recvmsg(sk, msg, len, noblock, flags, addr_len, sizeof(udphdr), name);
}

int udp_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;

    // Family 0 dissolves the association.
    if (usin->sin_family == 0) {
        sk->rcv_saddr = 0;
        sk->saddr = 0;
        sk->daddr = 0;
        sk->dport = 0;
        sk->state = TCP_CLOSE;
        uh_cache_clear();
        return 0;
    }
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    if (dst* d = sk->dst_cache) {
        sk->dst_cache = nullptr;
        dst_release(d);
    }

    rt_cache_entry* rt;
    u32 tos = (sk->ip.tos & 0x1E) | sk->ip.localroute;
    int err = ip_route_output(&rt, usin->sin_addr, sk->saddr, tos, sk->bound_dev);
    if (err)
        return err;
    if (!usin->sin_addr || !sk->saddr) {
        // Look again with the addresses the route filled in.
        u32 daddr = rt->rt_dst;
        u32 saddr = rt->rt_src;
        dst_release(&rt->u);
        err = ip_route_output(&rt, daddr, saddr, tos, sk->bound_dev);
        if (err)
            return err;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sk->broadcast) {
        dst_release(&rt->u);
        return -EACCES;
    }
    if (!sk->saddr)
        sk->saddr = rt->rt_src;
    if (!sk->rcv_saddr)
        sk->rcv_saddr = rt->rt_src;
    sk->daddr = rt->rt_dst;
    sk->dport = usin->sin_port;
    sk->state = TCP_ESTABLISHED;
    uh_cache_clear();
    sk->dst_cache = &rt->u;
    return 0;
}

int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int* uval = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case 0x5411: {  // free send space
        int amount = sk->send_buf - atomic_read(&sk->send_alloc);
        if (amount < 0 || (sk->shutdown_mask & SEND_SHUTDOWN))
            amount = 0;
        return put_user(amount, uval);
    }
    case 0x541B: {  // payload of the next datagram
        int amount = 0;
        unsigned long flags;
        spin_lock_irqsave(&skb_queue_lock, flags);
        if (sk_buff* skb = skb_peek(&sk->recv_queue))
            amount = (int)skb->len - (int)sizeof(udphdr);
        spin_unlock_irqrestore(&skb_queue_lock, flags);
        return put_user(amount, uval);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

void udp_close(sock* sk, long)
{
    sk->state = TCP_CLOSE;
    if (sk->prot->unhash)
        sk->prot->unhash(sk);
    sk->dead = 1;
    destroy_sock(sk);
}

constinit prot udp_prot = [] {
    prot p{};
    p.close = udp_close;
    p.connect = udp_connect;
    p.poll = datagram_poll;
    p.ioctl = udp_ioctl;
    p.setsockopt = ip_setsockopt;
    p.getsockopt = ip_getsockopt;
    p.sendmsg = udp_sendmsg;
    p.recvmsg = udp_recvmsg;
    p.backlog_rcv = udp_queue_rcv_skb;
    p.hash = udp_v4_hash;
    p.unhash = udp_v4_unhash;
    p.get_port = udp_v4_get_port;
    p.max_header = 128;
    for (int i = 0; i < 4; i++)
        p.name[i] = "UDP"[i];
    return p;
}();

// TCP follows UDP in the start-up list.
extern inet_protocol tcp_protocol;
inet_protocol udp_protocol = {udp_rcv, udp_err, &tcp_protocol, IPPROTO_UDP, 0, nullptr, "UDP"};
