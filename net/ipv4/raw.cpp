// Raw IPv4 sockets: whole datagrams of one protocol number, received with
// their IP header, sent with a header the stack builds or (header
// included) the caller's own; the ICMP type filter; errors from ICMP.
//
// Locking: receive and error delivery run in the network bottom half and
// read the chains without a lock; chain changes hold bottom halves off;
// socket calls run in process context under the big kernel lock.
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include "dgram_common.h"
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/socket.h>

extern "C" {
sock* raw_v4_htable[RAWV4_HTABLE_SIZE];
}

void raw_v4_hash(sock* sk)
{
    dgram_chain_link(&raw_v4_htable[sk->local_port & (RAWV4_HTABLE_SIZE - 1)], sk);
}

void raw_v4_unhash(sock* sk) { dgram_chain_unlink(sk); }

sock* raw_v4_lookup(sock* sk, u16 num, u32 raddr, u32 laddr, int dif)
{
    for (; sk; sk = sk->next) {
        if (sk->local_port == num && !(sk->dead && sk->state == TCP_CLOSE) &&
            !(sk->daddr && sk->daddr != raddr) && !(sk->rcv_saddr && sk->rcv_saddr != laddr) &&
            !(sk->bound_dev && sk->bound_dev != dif))
            break;
    }
    return sk;
}

bool raw_icmp_filtered(sock* sk, u8 type)
{
    return type < 32 && (sk->ip.icmp_filter & (1u << type));
}

int raw_rcv_skb(sock* sk, sk_buff* skb)
{
    if (sock_queue_recv(sk, skb) < 0) {
        ip_statistics.IpInDiscards++;
        kfree_skb(skb);
        return -1;
    }
    ip_statistics.IpInDelivers++;
    return 0;
}

int raw_rcv(sock* sk, sk_buff* skb)
{
    // The socket reads the datagram from its IP header on.
    iphdr* iph = ip_hdr(skb);
    unsigned tot = ntohs(iph->tot_len);
    if (skb->data > skb->network_hdr)
        skb_push(skb, (unsigned)(skb->data - skb->network_hdr));
    if (tot < skb->len)
        skb_trim(skb, tot);
    skb->transport_hdr = skb->network_hdr;
    raw_rcv_skb(sk, skb);
    return 0;
}

void raw_err(sock* sk, sk_buff* skb)
{
    if (!sk->ip.recverr && sk->state != TCP_ESTABLISHED)
        return;

    auto* icmph = reinterpret_cast<icmphdr*>(skb->transport_hdr);
    dgram_icmp_error e;
    if (!dgram_icmp_error_of(icmph, sk, &e))
        return;
    int err = e.err;
    u32 info = e.info;
    bool harderr = e.hard;

    if (sk->ip.recverr)
        ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8*>(icmph + 1));
    if (sk->ip.recverr || harderr) {
        sk->err = err;
        sk->error_report(sk);
    }
}

namespace {

// One send: the caller's data and, for a caller-built header, the source
// to fill in.
struct raw_send_context {
    const iovec* iov;
    u32 saddr;
};

int raw_getfrag(const void* p, char* to, unsigned offset, unsigned fraglen)
{
    auto* ctx = static_cast<const raw_send_context*>(p);
    return memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), ctx->iov, (int)offset, (int)fraglen);
}

// The caller's datagram whole: its header is completed where it left
// fields zero, and summed over the length it states. A header that no
// longer fits what was checked before the copy (the caller changed it
// meanwhile) fails the send.
int raw_getrawfrag(const void* p, char* to, unsigned offset, unsigned fraglen)
{
    auto* ctx = static_cast<const raw_send_context*>(p);
    if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), ctx->iov, (int)offset, (int)fraglen))
        return -EFAULT;
    if (offset)
        return 0;
    auto* iph = reinterpret_cast<iphdr*>(to);
    unsigned hlen = iph->ihl * 4u;
    if (fraglen < sizeof(iphdr) || hlen < sizeof(iphdr) || hlen > fraglen)
        return -EINVAL;
    if (!iph->saddr)
        iph->saddr = ctx->saddr;
    iph->check = 0;
    iph->tot_len = htons((u16)fraglen);
    if (!iph->id)
        iph->id = htons(ip_id_count++);
    iph->check = ip_fast_csum(iph, iph->ihl);
    return 0;
}

// The header-length field of the caller's header, read before building.
int hdrincl_header_ok(const msghdr* msg, int len)
{
    u8 first;
    if (len < (int)sizeof(iphdr))
        return -EINVAL;
    if (memcpy_fromiovecend(&first, msg->msg_iov, 0, 1))
        return -EFAULT;
    int hlen = (first & 0xF) * 4;
    return hlen >= (int)sizeof(iphdr) && hlen <= len ? 0 : -EINVAL;
}

}  // namespace

int raw_sendmsg(sock* sk, msghdr* msg, int len)
{
    if (len < 0 || len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_DONTROUTE | MSG_NOWAIT))
        return -EINVAL;

    u32 daddr;
    auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
    if (usin) {
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        static bool warned;
        if (int err = dgram_check_family(usin, &warned, "<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n"))
            return err;
        daddr = usin->sin_addr;
    } else {
        if (sk->state != TCP_ESTABLISHED)
            return -EINVAL;
        daddr = sk->daddr;
    }

    ip_send_params ipc{};
    ipc.addr = sk->saddr;
    bool free_opt;
    if (int err = dgram_cmsg_send(sk, msg, &ipc, &free_opt))
        return err;

    int err = 0;
    rt_cache_entry* rt = nullptr;
    raw_send_context ctx{msg->msg_iov, 0};
    u32 saddr = ipc.addr;
    ipc.addr = daddr;
    if (!ipc.opt)
        ipc.opt = sk->ip.opt;

    if (ipc.opt && sk->ip.hdrincl) {
        err = -EINVAL;
        goto done;
    }
    if (sk->ip.hdrincl && (err = hdrincl_header_ok(msg, len)))
        goto done;
    if (ipc.opt && ipc.opt->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto done;
        }
        daddr = ipc.opt->faddr;
    }
    {
        u32 tos = (sk->ip.tos & 0x1E) | sk->ip.localroute;
        if ((msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && (ipc.opt->flags & IPOPT_STRICT)))
            tos |= 1;
        dgram_multicast_defaults(sk, daddr, &ipc, &saddr);
        err = ip_route_output(&rt, daddr, saddr, tos, ipc.oif);
    }
    if (err)
        goto done;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sk->broadcast) {
        err = -EACCES;
        goto done;
    }

    ctx.saddr = rt->rt_src;
    if (!ipc.addr)
        ipc.addr = rt->rt_dst;
    err = ip_build_xmit(sk, sk->ip.hdrincl ? raw_getrawfrag : raw_getfrag, &ctx, (unsigned)len, &ipc, rt,
                        (int)msg->msg_flags);

done:
    if (free_opt)
        kfree(ipc.opt);
    if (rt)
        dst_release(&rt->u);
    return err < 0 ? err : len;
}

int raw_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The datagram is read from its IP header on; the name has no port.
    return dgram_recvmsg(sk, msg, len, noblock, flags, addr_len, 0,
                         [](sockaddr_in* sin, sk_buff* skb) { sin->sin_addr = ip_hdr(skb)->saddr; });
}

int raw_bind(sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    if (sk->state != TCP_CLOSE || addr_len < (int)sizeof(*addr))
        return -EINVAL;
    unsigned type = inet_addr_type(addr->sin_addr);
    if (addr->sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST) {
        // A foreign unicast source is for the administrator only.
        if (type != RTN_UNICAST || !capable(CAP_NET_ADMIN))
            return -EADDRNOTAVAIL;
    }
    sk->rcv_saddr = sk->saddr = addr->sin_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        sk->saddr = 0;
    if (dst* d = sk->dst_cache) {
        sk->dst_cache = nullptr;
        dst_release(d);
    }
    return 0;
}

void raw_close(sock* sk, long)
{
    sk->state = TCP_CLOSE;
    raw_v4_unhash(sk);
    ip_ra_control(sk, 0, nullptr);
    sk->dead = 1;
    destroy_sock(sk);
}

int raw_init(sock* sk)
{
    if (sk->local_port == IPPROTO_ICMP)
        sk->ip.icmp_filter = 0;
    return 0;
}

int raw_setsockopt(sock* sk, int level, int optname, char* optval, int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    u32 filter = 0;
    if (optlen > (int)sizeof(filter))
        optlen = sizeof(filter);
    if (optlen < 0)
        return -EINVAL;
    if (copy_from_user(&filter, optval, (unsigned)optlen))
        return -EFAULT;
    sk->ip.icmp_filter = filter;
    return 0;
}

int raw_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    // Capped as unsigned: a negative length is no way round the cap.
    if ((unsigned)len > sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, optlen) || copy_to_user(optval, &sk->ip.icmp_filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

constinit prot raw_prot = [] {
    prot p{};
    p.close = raw_close;
    p.connect = udp_connect;
    p.poll = datagram_poll;
    // The installation build has no multicast routing: its commands go to
    // the device layer.
    p.ioctl = config::install_build ? nullptr : ipmr_ioctl;
    p.init = raw_init;
    p.setsockopt = raw_setsockopt;
    p.getsockopt = raw_getsockopt;
    p.sendmsg = raw_sendmsg;
    p.recvmsg = raw_recvmsg;
    p.bind = raw_bind;
    p.backlog_rcv = raw_rcv_skb;
    p.hash = raw_v4_hash;
    p.unhash = raw_v4_unhash;
    p.max_header = 128;
    for (int i = 0; i < 4; i++)
        p.name[i] = "RAW"[i];
    return p;
}();
