// TCP over IPv4: the receive entry that checks segments and hands them to
// their socket or TIME-WAIT bucket, the socketless replies (resets and
// TIME-WAIT acknowledgements), the checksum of sent segments, and the
// address-family operations of a TCP socket.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/filter.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <uapi/route.h>
#include "tcp_tables.h"

socket* tcp_socket;

// IP-level options of TCP sockets are not served through this record yet:
// its option slots stay empty and callers answer them as unknown.
extern const tcp_af_ops ipv4_specific = {
    ip_queue_xmit,
    tcp_v4_send_check,
    tcp_v4_rebuild_header,
    tcp_v4_conn_request,
    tcp_v4_syn_recv_sock,
    tcp_v4_get_sock,
    20,
    ip_setsockopt,
    ip_getsockopt,
    v4_addr2sockaddr,
    16,
};

namespace {

constexpr u8 CHECKSUM_HW = 1;
constexpr u8 CHECKSUM_DONE = 2;

// Sends a 20-byte header back to where skb came from, through the control
// socket.
void send_reply(sk_buff* skb, tcphdr* rep)
{
    sock* control = tcp_socket ? tcp_socket->sock : nullptr;
    if (!control)
        return;
    iphdr* iph = ip_hdr(skb);
    ip_reply_arg arg{};
    arg.iov[0].base = rep;
    arg.iov[0].len = sizeof(*rep);
    arg.n_iov = 1;
    arg.csum = tcp_v4_pseudo_sum(sizeof(*rep), iph->daddr, iph->saddr, 0);
    arg.csumoffset = 8;
    ip_send_reply(control, skb, &arg, sizeof(*rep));
    tcp_statistics.OutSegs++;
}

tcphdr reply_to(const tcphdr* th, u8 flags)
{
    tcphdr rep{};
    rep.source = th->dest;
    rep.dest = th->source;
    tcp_set_doff(&rep, 5);
    rep.flags = flags;
    return rep;
}

}  // namespace

void tcp_v4_send_check(sock* sk, tcphdr* th, int len, sk_buff* skb)
{
    th->check = 0;
    th->check = tcp_v4_check(unsigned(len), sk->saddr, sk->daddr, csum_partial(th, tcp_doff(th) * 4, skb->csum));
}

void tcp_v4_send_reset(sk_buff* skb)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    if (th->flags & TCP_FLAG_RST)
        return;  // never a reset for a reset
    rt_cache_entry* rt = skb_route(skb);
    if (!rt)
        return;
    if (rt->rt_type == RTN_LOCAL) {
        tcphdr rep = reply_to(th, TCP_FLAG_RST);
        if (th->flags & TCP_FLAG_ACK) {
            rep.seq = th->ack_seq;
        } else {
            rep.flags |= TCP_FLAG_ACK;
            rep.ack_seq = (th->flags & TCP_FLAG_SYN) ? htonl(ntohl(th->seq) + 1) : th->seq;
        }
        send_reply(skb, &rep);
        tcp_statistics.OutRsts++;
    } else if (rt->rt_type == RTN_UNICAST) {
        // A segment passing through for a proxy that is not there.
        icmp_send(skb, 3, 3, 0);
    }
}

void tcp_v4_send_ack(sk_buff* skb, u32 seq, u32 ack, u16 window)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    tcphdr rep = reply_to(th, TCP_FLAG_ACK);
    rep.seq = htonl(seq);
    rep.ack_seq = htonl(ack);
    rep.window = htons(window);
    send_reply(skb, &rep);
}

int tcp_v4_rcv(sk_buff* skb, unsigned short len)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    iphdr* iph = ip_hdr(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    sock* sk = nullptr;
    tcp_seg_cb* cb = TCP_SKB_CB(skb);

    if (skb->pkt_type != PACKET_HOST)
        goto discard;
    if (skb->transport_hdr > skb->data)
        skb_pull(skb, unsigned(skb->transport_hdr - skb->data));
    tcp_statistics.InSegs++;

    if (len < sizeof(tcphdr))
        goto bad;
    switch (skb->csum_state) {
    case CHECKSUM_DONE:
        break;
    default:
        skb->csum = csum_partial(th, len, 0);
        [[fallthrough]];
    case CHECKSUM_HW:
        if (tcp_v4_check(len, iph->saddr, iph->daddr, skb->csum))
            goto bad;
    }
    if (tcp_doff(th) < 5 || len < tcp_doff(th) * 4)
        goto bad;

    if (u16 redirport = IPCB(skb)->redirport) {
        // The redirect port comes in network order, owners' ports are in host order.
        sk = tcp_v4_proxy_lookup(ntohs(th->dest), iph->saddr, th->source, iph->daddr, skb->dev, ntohs(redirport), dif);
    } else {
        sk = tcp_v4_lookup(iph->saddr, th->source, iph->daddr, th->dest, dif);
        if (!sk)
            sk = tcp_v4_search_proxy_openreq(skb);
    }
    if (!sk) {
        tcp_v4_send_reset(skb);
        goto discard;
    }

    cb->seq = ntohl(th->seq);
    cb->end_seq = cb->seq + ((th->flags & TCP_FLAG_SYN) ? 1 : 0) + ((th->flags & TCP_FLAG_FIN) ? 1 : 0) + len -
                  tcp_doff(th) * 4;
    cb->ack_seq = ntohl(th->ack_seq);
    skb->used = 0;

    if (sk->state == TCP_TIME_WAIT) {
        auto tw = reinterpret_cast<tcp_tw_bucket*>(sk);
        // Read before processing: a reopening SYN frees the bucket.
        u32 snd_nxt = tw->snd_nxt, rcv_nxt = tw->rcv_nxt;
        u16 window = tw->tw_window;
        switch (tcp_timewait_state_process(tw, skb, th, len)) {
        case TCP_TW_RST:
            tcp_v4_send_reset(skb);
            break;
        case TCP_TW_ACK:
            tcp_v4_send_ack(skb, snd_nxt, rcv_nxt, window);
            break;
        }
        goto discard;
    }
    if (atomic_read(&sk->user_count)) {
        skb_queue_tail(&sk->backlog_queue, skb);
        return 0;
    }
    return tcp_v4_do_rcv(sk, skb);

bad:
    tcp_statistics.InErrs++;
discard:
    kfree_skb(skb);
    return 0;
}

// The segment is consumed when the state machine returns 0; 1 asks for a
// reset, and the buffer is then freed here.
int tcp_v4_do_rcv(sock* sk, sk_buff* skb)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    if (socket_filter* filter = sk->filter) {
        unsigned keep = unsigned(sk_run_filter(skb, filter->insns, int(filter->len)));
        if (keep == 0)
            goto discard;
        if (keep < skb->len)
            skb_trim(skb, keep);
    }
    skb_set_owner_r(skb, sk);

    if (sk->state == TCP_ESTABLISHED) {
        if (tcp_rcv_established(sk, skb, th, skb->len))
            goto reset;
        return 0;
    }
    if (sk->state == TCP_LISTEN) {
        if (th->flags & TCP_FLAG_RST) {
            tcp_v4_rst_req(sk, skb);
            goto discard;
        }
        if (th->flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) {
            open_request* prev = nullptr;
            sock* nsk = sk;
            if (open_request* req = tcp_v4_search_req(tcp_sk(sk), ip_hdr(skb), th, &prev))
                nsk = tcp_check_req(sk, skb, req);
            else if ((th->flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) == TCP_FLAG_ACK)
                nsk = cookie_v4_check(sk, skb, &IPCB(skb)->opt);
            if (!nsk)
                goto discard;
            if (nsk != sk) {
                if (atomic_read(&nsk->user_count)) {
                    skb_orphan(skb);
                    skb_queue_tail(&nsk->backlog_queue, skb);
                    return 0;
                }
                sk = nsk;
            }
        }
    }
    if (tcp_rcv_state_process(sk, skb, th, skb->len))
        goto reset;
    return 0;

reset:
    tcp_v4_send_reset(skb);
discard:
    kfree_skb(skb);
    return 0;
}

namespace {

// The TCP header behind the IPv4 header (the forwarding path has not set
// the transport header yet).
tcphdr* header_after_ip(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    return reinterpret_cast<tcphdr*>(reinterpret_cast<u8*>(iph) + iph->ihl * 4);
}

bool device_ok(const sock* sk, int dif) { return !sk->bound_dev || sk->bound_dev == dif; }

bool has_request(sock* listener, sk_buff* skb, tcphdr* th)
{
    open_request* prev = nullptr;
    return tcp_v4_search_req(tcp_sk(listener), ip_hdr(skb), th, &prev) != nullptr;
}

}  // namespace

sock* tcp_v4_search_proxy_openreq(sk_buff* skb)
{
    tcphdr* th = header_after_ip(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    for (sock* head : tcp_listening_hash)
        for (sock* sk = head; sk; sk = sk->next)
            if (device_ok(sk, dif) && has_request(sk, skb, th))
                return sk;
    return nullptr;
}

int tcp_chkaddr(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    tcphdr* th = header_after_ip(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    sock* sk = tcp_v4_lookup(iph->saddr, th->source, iph->daddr, th->dest, dif);
    if (!sk)
        return tcp_v4_search_proxy_openreq(skb) != nullptr;
    if (sk->state == TCP_LISTEN && device_ok(sk, dif) && has_request(sk, skb, th))
        return 1;
    return sk->rcv_saddr != 0;
}

constinit prot tcp_prot = [] {
    prot p{};
    p.close = tcp_close;
    p.connect = tcp_v4_connect;
    p.accept = tcp_accept;
    p.write_wakeup = tcp_write_wakeup;
    p.read_wakeup = tcp_read_wakeup;
    p.poll = tcp_poll;
    p.ioctl = tcp_ioctl;
    p.init = tcp_v4_init_sock;
    p.destroy = tcp_v4_destroy_sock;
    p.shutdown = tcp_shutdown;
    p.setsockopt = tcp_setsockopt;
    p.getsockopt = tcp_getsockopt;
    p.sendmsg = tcp_v4_sendmsg;
    p.recvmsg = tcp_recvmsg;
    p.backlog_rcv = tcp_v4_do_rcv;
    p.hash = tcp_v4_hash;
    p.unhash = tcp_v4_unhash;
    p.get_port = tcp_v4_get_port;
    p.max_header = TCP_MAX_HEADER;
    for (int i = 0; i < 4; i++)
        p.name[i] = "TCP"[i];
    return p;
}();
