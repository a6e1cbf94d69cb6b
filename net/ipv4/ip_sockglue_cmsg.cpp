// The IP control messages of received and sent datagrams, and the error
// queue through which ICMP errors and local transmission errors reach the
// sockets that asked for them.
//
// Locking: the error queue is changed under the buffer-queue lock (the
// queue helpers take it); errors are queued from the bottom half and read
// in process context.
#include <vemox/ip.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/sock.h>
#include <vemox/scm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>

namespace {

void recv_pktinfo(msghdr* msg, sk_buff* skb)
{
    in_pktinfo info{};
    if (auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst)) {
        info.ipi_ifindex = rt->rt_iif;
        info.ipi_spec_dst = rt->rt_spec_dst;
    }
    info.ipi_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void recv_retopts(msghdr* msg, sk_buff* skb)
{
    alignas(ip_options) u8 buf[sizeof(ip_options) + IP_OPTIONS_MAX];
    auto* opt = reinterpret_cast<ip_options*>(buf);
    if (ip_options_echo(opt, skb)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, opt->data);
}

// Queues an error buffer on the socket when its receive space allows,
// charging it there: 0, or -12 and the caller frees it.
int queue_error(sock* sk, sk_buff* skb)
{
    if (atomic_read(&sk->recv_alloc) + int(skb->true_size) >= sk->recv_buf)
        return -ENOMEM;
    skb_orphan(skb);
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->error_queue, skb);
    if (!sk->dead)
        sk->data_ready(sk, int(skb->len));
    return 0;
}

void set_error(sk_buff* skb, u8 origin, u8 type, u8 code, int err, u32 info, u16 addr_offset, u16 port)
{
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    serr->ee = {u32(err), origin, type, code, 0, info, 0};
    serr->addr_offset = addr_offset;
    serr->port = port;
}

// The record the user reads with an error: the error and who reported it.
struct error_message {
    sock_extended_err ee;
    sockaddr_in offender;
};
static_assert(sizeof(error_message) == 32);

}  // namespace

void ip_cmsg_recv(msghdr* msg, sk_buff* skb)
{
    if (!skb->sk)
        return;
    u8 flags = skb->sk->ip.cmsg_flags;
    iphdr* iph = ip_hdr(skb);
    if (flags & 1)
        recv_pktinfo(msg, skb);
    if (flags & 2) {
        int ttl = iph->ttl;
        put_cmsg(msg, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
    }
    if (flags & 4)
        put_cmsg(msg, SOL_IP, IP_TOS, 1, &iph->tos);
    if ((flags & 8) && IPCB(skb)->opt.optlen)
        put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, iph + 1);
    if (flags & 16)
        recv_retopts(msg, skb);
}

int ip_cmsg_send(msghdr* msg, ip_send_params* ipc)
{
    // Sent control data is a kernel copy.
    auto* base = static_cast<unsigned char*>(msg->msg_control);
    unsigned total = msg->msg_controllen;
    if (!base || total < sizeof(cmsghdr))
        return 0;
    for (unsigned off = 0; off + sizeof(cmsghdr) <= total;) {
        auto* cmsg = reinterpret_cast<cmsghdr*>(base + off);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off)
            return -EINVAL;
        if (cmsg->cmsg_level == SOL_IP) {
            unsigned data_len = cmsg->cmsg_len - sizeof(cmsghdr);
            switch (cmsg->cmsg_type) {
            case IP_RETOPTS: {
                if (data_len > unsigned(IP_OPTIONS_MAX))
                    data_len = IP_OPTIONS_MAX;
                int err = ip_options_get(&ipc->opt, CMSG_DATA(cmsg), int(data_len), false);
                if (err)
                    return err;
                break;
            }
            case IP_PKTINFO: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
                    return -EINVAL;
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
                ipc->oif = info.ipi_ifindex;
                ipc->addr = info.ipi_spec_dst;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        off += CMSG_ALIGN(cmsg->cmsg_len);
    }
    return 0;
}

void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload)
{
    if (!sk->ip.recverr)
        return;
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    const u8* icmp = skb->transport_hdr;
    // The quoted header's destination: 8 bytes of ICMP header, then 16
    // bytes into the quoted IP header.
    set_error(skb, SO_EE_ORIGIN_ICMP, icmp[0], icmp[1], err, info, u16(icmp + 24 - skb->network_hdr), port);
    if (payload >= skb->data && payload <= skb->tail) {
        skb_pull(skb, unsigned(payload - skb->data));
        skb->transport_hdr = payload;
        if (queue_error(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

void ip_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info)
{
    if (!sk->ip.recverr)
        return;
    sk_buff* skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    set_error(skb, SO_EE_ORIGIN_LOCAL, 0, 0, err, info, __builtin_offsetof(iphdr, daddr), port);
    skb->transport_hdr = skb->tail;
    skb_pull(skb, sizeof(iphdr));
    if (queue_error(sk, skb))
        kfree_skb(skb);
}

int ip_recv_error(sock* sk, msghdr* msg, int len)
{
    sk_buff* skb = skb_dequeue(&sk->error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, skb->network_hdr + serr->addr_offset, 4);
        sin->sin_port = serr->port;
    }
    error_message em;
    memset(&em, 0, sizeof(em));
    em.ee = serr->ee;
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        em.offender.sin_family = AF_INET;
        em.offender.sin_addr = ip_hdr(skb)->saddr;
        if (sk->ip.cmsg_flags)
            ip_cmsg_recv(msg, skb);
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(em), &em);
    msg->msg_flags |= MSG_ERRQUEUE;

    // The pending error is now the next queued one's.
    sk->err = 0;
    if (sk_buff* next = skb_peek(&sk->error_queue)) {
        sk->err = int(SKB_EXT_ERR(next)->ee.ee_errno);
        sk->error_report(sk);
    }
    kfree_skb(skb);
    return copied;
}
