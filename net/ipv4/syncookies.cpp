// SYN cookies: while a listener's SYN queue overflows, the segment size the
// peer asked for is folded into our initial sequence number instead of a
// queued request, and the request is rebuilt when the final ACK returns it.
#include <vemox/tcp.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/route.h>
#include <vemox/slab.h>
#include <vemox/timer.h>

// Encodable segment sizes minus 1; the last entry ends the search.
const u16 msstab[9] = {64 - 1, 256 - 1, 512 - 1, 536 - 1, 1024 - 1, 1440 - 1, 1460 - 1, 4312 - 1, 0xffff};

u32 tcp_lastsynq_overflow;

namespace {
// The cookie's minute counter.
u32 cookie_minute() { return u32(jiffies / 6000); }
// Cookie ACKs are checked only this long after the last cookie was sent.
constexpr unsigned long COOKIE_WINDOW = 300;
// A cookie older than this many minutes is refused.
constexpr u32 COOKIE_MAX_AGE = 4;
}  // namespace

u32 cookie_v4_init_sequence(sock*, sk_buff* skb, u16* mssp)
{
    tcp_lastsynq_overflow = u32(jiffies);
    const u16 mss = *mssp;
    int i = 0;
    while (msstab[i + 1] < mss)
        i++;
    *mssp = u16(msstab[i] + 1);
    net_statistics.SyncookiesSent++;
    iphdr* iph = ip_hdr(skb);
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq), cookie_minute(),
                                 u32(i));
}

sock* cookie_v4_check(sock* sk, sk_buff* skb, ip_options* opt)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    if (!sysctl_tcp_syncookies || !(th->flags & TCP_FLAG_ACK))
        return sk;
    if (u32(jiffies) - tcp_lastsynq_overflow > COOKIE_WINDOW) {
        net_statistics.SyncookiesFailed++;
        return sk;
    }
    iphdr* iph = ip_hdr(skb);
    u32 cookie = ntohl(th->ack_seq) - 1;
    u32 index = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq) - 1,
                                     cookie_minute(), COOKIE_MAX_AGE);
    if (index > 7) {
        net_statistics.SyncookiesFailed++;
        return sk;
    }
    net_statistics.SyncookiesRecv++;

    auto req = static_cast<open_request*>(kmem_cache_alloc(tcp_openreq_cachep, GFP_ATOMIC));
    if (!req)
        return nullptr;
    *req = open_request{};
    req->peer_isn = ntohl(th->seq) - 1;
    req->our_isn = cookie;
    req->mss = u16(msstab[index] + 1);
    req->remote_port = th->source;
    req->local_addr = iph->daddr;
    req->remote_addr = iph->saddr;
    req->ops = &or_ipv4;
    req->local_port_net = th->dest;
    if (opt && opt->optlen) {
        // Replies follow the ACK's options reversed; without memory they go
        // without.
        auto copy = static_cast<ip_options*>(kmalloc(sizeof(ip_options) + opt->optlen, GFP_ATOMIC));
        if (copy && ip_options_echo(copy, skb)) {
            kfree(copy);
            copy = nullptr;
        }
        req->reply_options = copy;
    }
    // A cookie cannot carry time stamps, SACK or window scaling: all stay off.

    u32 first_hop = req->reply_options && req->reply_options->srr ? req->reply_options->faddr : req->remote_addr;
    rt_cache_entry* rt = nullptr;
    if (ip_route_output(&rt, first_hop, req->local_addr, sk->ip.tos | 0x80000000u, 0)) {
        if (req->reply_options)
            kfree(req->reply_options);
        kmem_cache_free(tcp_openreq_cachep, req);
        return nullptr;
    }

    req->window_clamp = rt->u.window;
    u8 rcv_wscale = 0;
    tcp_initial_window(u32(sock_rspace(sk) / 2), req->mss, &req->rcv_wnd, &req->window_clamp, 0, &rcv_wscale);

    tcp_conn* tp = tcp_sk(sk);
    tp->syn_queue_len++;
    sock* child = tp->af_ops->syn_recv_sock(sk, skb, req, &rt->u);
    if (!child) {
        tp->syn_queue_len--;
        req->ops->destructor(req);
        kmem_cache_free(tcp_openreq_cachep, req);
        return nullptr;
    }
    // Queued with its child, so that accept finds the connection.
    req->child = child;
    tcp_synq_queue(tp, req);
    return child;
}
