// TCP over IPv4, the process and error side: active opens, the send
// checks, ICMP errors, the route refresh before retransmissions, the
// control socket for socketless replies and the protocol registration.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/fs.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/panic.h>
#include <vemox/protocol.h>
#include <vemox/random.h>
#include <vemox/route.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/socket.h>
#include "control_socket.h"
#include "tcp_arith.h"

namespace {

constexpr u32 MTU_LOCK_BIT = 1u << RTAX_MTU;
constexpr u32 ROUTE_CONNECT = 0x80000000u;

int complained;

u32 route_tos(sock* sk) { return (sk->ip.tos & 0x1e) | sk->ip.localroute; }

}  // namespace

int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    tcp_conn* tp = tcp_sk(sk);
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    if (sk->state != TCP_CLOSE)
        return -EISCONN;
    if (sk->daddr)
        return -EINVAL;
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET) {
        if (usin->sin_family != 0)
            return -EAFNOSUPPORT;
        if (!complained++)
            printk("<7>%s forgot to set AF_INET in tcp_v4_connect\n", current->comm);
    }

    u32 nexthop = usin->sin_addr;
    u32 daddr = usin->sin_addr;
    ip_options* opt = sk->ip.opt;
    if (opt && opt->srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = opt->faddr;
    }

    rt_cache_entry* rt;
    u32 tos = route_tos(sk) | ROUTE_CONNECT;
    int err = ip_route_output(&rt, nexthop, sk->saddr, tos, sk->bound_dev);
    if (err)
        return err;
    if (!nexthop || !sk->saddr) {
        u32 d = rt->rt_dst;
        u32 s = rt->rt_src;
        dst_release(&rt->u);
        err = ip_route_output(&rt, d, s, tos, sk->bound_dev);
        if (err)
            return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        dst_release(&rt->u);
        return -ENETUNREACH;
    }
    if (dst* old = sk->dst_cache)
        dst_release(old);
    sk->dst_cache = &rt->u;

    sk_buff* buff = sock_wmalloc(sk, (unsigned long)TCP_HEADROOM + 40, 0, GFP_KERNEL);
    if (!buff)
        return -ENOBUFS;

    sk->dport = usin->sin_port;
    sk->daddr = (opt && opt->srr) ? daddr : rt->rt_dst;
    if (!sk->saddr)
        sk->saddr = rt->rt_src;
    sk->rcv_saddr = sk->saddr;

    if (!tcp_v4_unique_address(sk)) {
        kfree_skb(buff);
        sk->daddr = 0;
        return -EADDRNOTAVAIL;
    }

    tp->queued_end_seq = secure_tcp_sequence_number(sk->saddr, sk->daddr, sk->sport, usin->sin_port);
    tp->ip_options_len = opt ? opt->optlen : 0;
    tp->mss_limit = 65535;
    // Segments that may be fragmented on the way should fit a minimal
    // datagram unless the route is direct.
    bool dont_fragment = sk->ip.pmtudisc == IP_PMTUDISC_DO ||
                         (sk->ip.pmtudisc == IP_PMTUDISC_WANT && !(rt->u.metrics_lock & MTU_LOCK_BIT));
    if (!dont_fragment && rt->u.path_mtu > 576 && rt->rt_gateway != rt->rt_dst)
        tp->mss_limit = tp->user_mss_limit > 536 ? tp->user_mss_limit : 536;

    tcp_connect(sk, buff, rt->u.path_mtu);
    return 0;
}

int tcp_v4_sendmsg(sock* sk, msghdr* msg, int)
{
    if (msg->msg_flags & ~(MSG_OOB | MSG_DONTROUTE | MSG_NOWAIT | MSG_NOSIGNAL))
        return -EINVAL;
    if (msg->msg_name) {
        auto* addr = static_cast<sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*addr))
            return -EINVAL;
        if (addr->sin_family && addr->sin_family != AF_INET)
            return -EINVAL;
        if (sk->state == TCP_CLOSE)
            return -ENOTCONN;
        if (addr->sin_port != sk->dport || addr->sin_addr != sk->daddr)
            return -EISCONN;
    }
    return tcp_do_sendmsg(sk, msg);
}

void tcp_v4_err(sk_buff* skb, u32 info)
{
    auto* iph = reinterpret_cast<iphdr*>(skb->data);
    auto* icmph = reinterpret_cast<icmphdr*>(skb->transport_hdr);
    int quoted = (int)(skb->tail - skb->data);
    int ihl = iph->ihl * 4;
    if (quoted < ihl + 8) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    bool no_flags = quoted < ihl + 14;
    auto* th = reinterpret_cast<tcphdr*>(skb->data + ihl);
    sock* sk = tcp_v4_lookup(iph->daddr, th->dest, iph->saddr, th->source, skb->dev ? skb->dev->ifindex : 0);
    if (!sk || sk->state == TCP_TIME_WAIT) {
        icmp_statistics.IcmpInErrors++;
        return;
    }
    tcp_conn* tp = tcp_sk(sk);
    u32 seq = ntohl(th->seq);
    if (sk->state != TCP_LISTEN && !between(tp->snd_una, seq, tp->snd_nxt)) {
        net_statistics.OutOfWindowIcmps++;
        return;
    }

    int type = icmph->type;
    int code = icmph->code;
    int err;
    switch (type) {
    case ICMP_SOURCE_QUENCH:
        tp->ssthresh = tcp_halved_threshold(tp->snd_wnd, tp->mss_cur, tp->cwnd);
        tp->cwnd = tp->ssthresh;
        tp->cwnd_counter = 0;
        tp->recovery_seq = tp->snd_nxt;
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH)
            return;
        if (code == ICMP_FRAG_NEEDED) {
            if (atomic_read(&sk->user_count) || sk->state == TCP_LISTEN || !sk->dst_cache)
                return;
            ip_rt_update_pmtu(sk->dst_cache, ntohs(icmph->un.frag.mtu));
            if (sk->ip.pmtudisc != IP_PMTUDISC_DONT && sk->dst_cache->path_mtu < tp->pmtu_seen) {
                tcp_sync_mss(sk, sk->dst_cache->path_mtu);
                tcp_simple_retransmit(sk);
            }
            return;
        }
        err = icmp_err_convert[code].errno_value;
        break;
    default:
        return;
    }
    (void)info;

    if (sk->state == TCP_LISTEN) {
        if (atomic_read(&sk->user_count)) {
            net_statistics.LockDroppedIcmps++;
            return;
        }
        if (!no_flags && !(th->flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)))
            return;
        open_request* prev = nullptr;
        open_request* req = tcp_v4_search_req(tp, iph, th, &prev);
        if (!req)
            return;
        if (seq != req->our_isn) {
            net_statistics.OutOfWindowIcmps++;
            return;
        }
        if (!req->child) {
            // The embryo dies; its peer never heard of it.
            tp->syn_queue_len--;
            tcp_synq_unlink(tp, req, prev);
            req->ops->destructor(req);
            kmem_cache_free(tcp_openreq_cachep, req);
            return;
        }
        sk = req->child;
    } else if (TCPF_STATE(sk->state) & TCPF_SYNCHRONISING) {
        if (!no_flags && !(th->flags & TCP_FLAG_SYN))
            return;
        tcp_statistics.AttemptFails++;
        sk->err = err;
        sk->reset_seen = 1;
        sk->error_report(sk);
        return;
    }
    if (sk->ip.recverr) {
        sk->err = err;
        sk->error_report(sk);
    } else {
        sk->soft_err = err;
    }
}

int tcp_v4_rebuild_header(sock* sk)
{
    auto* rt = reinterpret_cast<rt_cache_entry*>(sk->dst_cache);
    if (!rt)
        return 0;
    if (sysctl_ip_dynaddr && sk->state == TCP_SYN_SENT) {
        // The address this host owns may have changed while it dialled.
        rt_cache_entry* nrt;
        u32 tos = route_tos(sk);
        int err = ip_route_output(&nrt, rt->rt_dst, 0, tos, sk->bound_dev);
        if (!err) {
            u32 s = nrt->rt_src;
            dst_release(&nrt->u);
            err = ip_route_output(&nrt, rt->rt_dst, s, tos, sk->bound_dev);
        }
        if (!err) {
            if (nrt->rt_src != rt->rt_src) {
                u32 old_saddr = sk->saddr;
                u32 new_saddr = nrt->rt_src;
                sk->dst_cache = &nrt->u;
                dst_release(&rt->u);
                if (!sk->saddr || !sk->rcv_saddr) {
                    printk("<4>tcp_v4_rebuild_header(): not valid sock addrs: saddr=%08X rcv_saddr=%08X\n",
                           ntohl(sk->saddr), ntohl(sk->rcv_saddr));
                    return 0;
                }
                if (new_saddr != old_saddr) {
                    if (sysctl_ip_dynaddr > 1) {
                        const u8* o = reinterpret_cast<const u8*>(&old_saddr);
                        const u8* n = reinterpret_cast<const u8*>(&new_saddr);
                        printk("<6>tcp_v4_rebuild_header(): shifting sk->saddr from %d.%d.%d.%d to %d.%d.%d.%d\n",
                               o[0], o[1], o[2], o[3], n[0], n[1], n[2], n[3]);
                    }
                    sk->saddr = new_saddr;
                    sk->rcv_saddr = new_saddr;
                    __tcp_v4_rehash(sk);
                }
                return 0;
            }
            dst_release(&nrt->u);
        }
    }
    if (rt->u.obsolete) {
        rt_cache_entry* nrt;
        int err = ip_route_output(&nrt, rt->rt_dst, rt->rt_src, rt->key.tos | ROUTE_CONNECT, rt->key.oif);
        if (err) {
            sk->soft_err = -err;
            sk->error_report(sk);
            return -1;
        }
        sk->dst_cache = &nrt->u;
        dst_release(&rt->u);
    }
    return 0;
}

// The control socket: the sender of resets and ACKs for segments that
// have no socket. It lives in a static inode that no file reaches.
inode tcp_inode;

void tcp_v4_init(family_ops* ops)
{
    tcp_socket = make_control_socket(&tcp_inode, ops, IPPROTO_TCP, "Failed to create the TCP control socket.\n");
}

inet_protocol tcp_protocol = {tcp_v4_rcv, tcp_v4_err, nullptr, IPPROTO_TCP, 0, nullptr, "TCP"};
