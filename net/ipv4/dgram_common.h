// What UDP and raw sockets share: their hash chains (linked through
// sock::next with a back pointer, so unlinking is constant time), the
// socket error an ICMP error stands for, and the family check of a
// destination name.
#pragma once
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>

// Links sk at the head of chain; bottom halves are held off.
static inline void dgram_chain_link(sock** chain, sock* sk)
{
    start_bh_atomic();
    if ((sk->next = *chain))
        (*chain)->pprev = &sk->next;
    sk->pprev = chain;
    *chain = sk;
    end_bh_atomic();
}

// Unlinks sk when it is linked: true when it was.
static inline bool dgram_chain_unlink(sock* sk)
{
    bool linked = sk->pprev != nullptr;
    start_bh_atomic();
    if (linked) {
        if (sk->next)
            sk->next->pprev = sk->pprev;
        *sk->pprev = sk->next;
        sk->pprev = nullptr;
    }
    end_bh_atomic();
    return linked;
}

// The error an ICMP message reports to the socket that sent the quoted
// datagram: false when it reports none (source quench). Fragmentation
// needed gives the MTU as info and is hard only with path-MTU discovery;
// a parameter problem gives the pointer byte.
struct dgram_icmp_error {
    int err;
    u32 info;
    bool hard;
};
static inline bool dgram_icmp_error_of(const icmphdr* icmph, const sock* sk, dgram_icmp_error* e)
{
    e->info = 0;
    e->hard = false;
    e->err = EHOSTUNREACH;
    switch (icmph->type) {
    case ICMP_SOURCE_QUENCH:
        return false;
    case ICMP_PARAMETERPROB:
        e->err = EPROTO;
        e->info = ntohl(icmph->un.gateway) >> 24;
        e->hard = true;
        break;
    case ICMP_DEST_UNREACH:
        if (icmph->code == ICMP_FRAG_NEEDED) {
            e->err = EMSGSIZE;
            e->info = ntohs(icmph->un.frag.mtu);
            e->hard = sk->ip.pmtudisc != IP_PMTUDISC_DONT;
        } else if (icmph->code <= NR_ICMP_UNREACH) {
            e->err = icmp_err_convert[icmph->code].errno_value;
            e->hard = icmp_err_convert[icmph->code].fatal;
        }
        break;
    default:
        break;
    }
    return true;
}

// A destination name must be of the IPv4 family; family 0 passes after
// one warning per boot (format takes the command name). 0 or -22.
static inline int dgram_check_family(const sockaddr_in* usin, bool* warned, const char* format)
{
    if (usin->sin_family == AF_INET)
        return 0;
    if (!*warned) {
        *warned = true;
        printk(format, current->comm);
    }
    return usin->sin_family ? -EINVAL : 0;
}

// The control messages of one send: the socket's bound device, then what
// the messages give (options, source, device). *free_opt tells whether
// the options are this send's own to free. 0 or the error.
static inline int dgram_cmsg_send(sock* sk, msghdr* msg, ip_send_params* ipc, bool* free_opt)
{
    ipc->oif = sk->bound_dev;
    *free_opt = false;
    if (!msg->msg_controllen)
        return 0;
    if (int err = ip_cmsg_send(msg, ipc))
        return err;
    *free_opt = ipc->opt != nullptr;
    return 0;
}

// A multicast destination takes the socket's multicast device and source
// where the send gave none; true when daddr is multicast.
static inline bool dgram_multicast_defaults(const sock* sk, u32 daddr, ip_send_params* ipc, u32* saddr)
{
    if ((ntohl(daddr) >> 28) != 0xE)
        return false;
    if (!ipc->oif)
        ipc->oif = sk->ip.mc_index;
    if (!*saddr)
        *saddr = sk->ip.mc_addr;
    return true;
}

// One receive call: with MSG_ERRQUEUE the first queued error; otherwise
// the next datagram's data from offset on (cut to len and flagged so),
// the time stamp, the sender's name (fill_name(name, skb), on a zeroed
// name) and the control messages asked for. The datagram is freed; the
// result is the length copied or the error.
template <typename FillName>
int dgram_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len, unsigned offset,
                  FillName fill_name)
{
    if (addr_len)
        *addr_len = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, len);

    int err;
    sk_buff* skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    int copied = (int)skb->len - (int)offset;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, copied);
    if (!err) {
        sk->stamp = skb->stamp;
        if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
            memset(sin, 0, sizeof(*sin));
            sin->sin_family = AF_INET;
            fill_name(sin, skb);
        }
        if (sk->ip.cmsg_flags)
            ip_cmsg_recv(msg, skb);
    }
    skb_free_datagram(sk, skb);
    return err ? err : copied;
}
