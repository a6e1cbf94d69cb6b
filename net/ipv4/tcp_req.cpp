// Connection requests of a listener: a light record per SYN in the SYN
// queue, answered with a SYN-ACK; the child socket is made only when the
// handshake's last ACK arrives, and waits in the same queue for accept.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/filter.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/route.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include "tcp_tables.h"

namespace {

u32 route_flags_conn(sock* sk) { return (sk->ip.tos & 0x1e) | sk->ip.localroute | RTCF_LOCAL; }

u32 first_hop(const open_request* req)
{
    return req->reply_options && req->reply_options->srr ? req->reply_options->faddr : req->remote_addr;
}

void free_request(open_request* req)
{
    req->ops->destructor(req);
    kmem_cache_free(tcp_openreq_cachep, req);
}

}  // namespace

void tcp_v4_or_free(open_request* req)
{
    // Once a child exists it owns the reply options.
    if (!req->child && req->reply_options) {
        kfree(req->reply_options);
        req->reply_options = nullptr;
    }
}

extern const open_request_ops or_ipv4 = {tcp_v4_send_synack, tcp_v4_or_free, tcp_v4_send_reset};

void tcp_v4_send_synack(sock* sk, open_request* req)
{
    rt_cache_entry* rt = nullptr;
    if (ip_route_output(&rt, first_hop(req), req->local_addr, route_flags_conn(sk), sk->bound_dev)) {
        ip_statistics.IpOutNoRoutes++;
        return;
    }
    if (req->reply_options && (req->reply_options->flags & IPOPT_STRICT) && rt->rt_dst != rt->rt_gateway) {
        dst_release(&rt->u);
        ip_statistics.IpOutNoRoutes++;
        return;
    }
    if (sk_buff* skb = tcp_make_synack(sk, &rt->u, req, int(rt->u.path_mtu) - 40)) {
        auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
        th->source = req->local_port_net;
        th->check = 0;
        th->check = tcp_v4_check(skb->len, req->local_addr, req->remote_addr, csum_partial(th, int(skb->len), 0));
        ip_build_and_send_pkt(skb, sk, req->local_addr, req->remote_addr, req->reply_options);
    }
    dst_release(&rt->u);
}

open_request* tcp_v4_search_req(tcp_conn* tp, iphdr* iph, tcphdr* th, open_request** prevp)
{
    open_request* prev = nullptr;
    for (open_request* req = tp->syn_queue_head; req; prev = req, req = req->next)
        if (req->remote_addr == iph->saddr && req->local_addr == iph->daddr && req->remote_port == th->source &&
            req->local_port_net == th->dest) {
            *prevp = prev;
            return req;
        }
    return nullptr;
}

int tcp_v4_conn_request(sock* sk, sk_buff* skb, u32 isn)
{
    tcp_conn* tp = tcp_sk(sk);
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    iphdr* iph = ip_hdr(skb);
    if (sk->dead) {
        printk("<7>Reset on %p: Connect on dead socket.\n", static_cast<void*>(sk));
        tcp_statistics.AttemptFails++;
        return -107;
    }
    rt_cache_entry* rt = skb_route(skb);
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
        tcp_statistics.AttemptFails++;
        return 0;
    }

    // The queue holds at most tcp_max_syn_backlog unanswered requests;
    // beyond that SYNs are dropped, or answered with cookies.
    bool want_cookie = false;
    if (tp->syn_queue_len >= sysctl_max_syn_backlog) {
        if (!sysctl_tcp_syncookies) {
            tcp_statistics.AttemptFails++;
            return 0;
        }
        static unsigned long warntime;
        static bool warned;
        if (!warned || jiffies - warntime > 6000) {
            warned = true;
            warntime = jiffies;
            printk("<6>possible SYN flooding on port %d. Sending cookies.\n", ntohs(th->dest));
        }
        want_cookie = true;
    } else {
        tp->syn_queue_len++;
        if (!isn)
            isn = secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
    }

    auto req = static_cast<open_request*>(kmem_cache_alloc(tcp_openreq_cachep, GFP_ATOMIC));
    if (!req) {
        if (!want_cookie)
            tp->syn_queue_len--;
        tcp_statistics.AttemptFails++;
        return 0;
    }
    *req = open_request{};
    req->peer_isn = TCP_SKB_CB(skb)->seq;

    tcp_conn scratch{};
    scratch.mss_limit = 65535;
    tcp_parse_options(nullptr, th, &scratch, want_cookie);
    u16 mss = scratch.mss_limit == 65535 ? TCP_DEFAULT_MSS : scratch.mss_limit;
    if (tp->user_mss_limit && tp->user_mss_limit < mss)
        mss = tp->user_mss_limit;
    req->mss = mss;
    if (scratch.ts_seen)
        req->ts_recent = scratch.peer_ts_val;
    req->opt_bits = u8((scratch.ts_agreed ? OR_TSTAMP_OK : 0) | (scratch.sack_agreed ? OR_SACK_OK : 0) |
                       (scratch.wscale_agreed ? OR_WSCALE_OK : 0));
    req->wscale_bits = u8(scratch.snd_wind_scale & 0xf);
    req->remote_port = th->source;
    req->local_port_net = th->dest;
    req->local_addr = iph->daddr;
    req->remote_addr = iph->saddr;
    req->our_isn = want_cookie ? cookie_v4_init_sequence(sk, skb, &req->mss) : isn;

    ip_options* opt = &IPCB(skb)->opt;
    if (opt->optlen) {
        auto copy = static_cast<ip_options*>(kmalloc(sizeof(ip_options) + opt->optlen, GFP_ATOMIC));
        if (copy && ip_options_echo(copy, skb)) {
            kfree(copy);
            copy = nullptr;
        }
        req->reply_options = copy;
    }
    req->ops = &or_ipv4;
    req->ops->rtx_syn_ack(sk, req);

    if (want_cookie) {
        free_request(req);
        return 0;
    }
    req->resend_at = u32(jiffies) + TCP_SYNQ_INTERVAL;
    tcp_slot_get(TCP_SLT_SYNACK);
    tcp_synq_queue(tp, req);
    return 0;
}

sock* tcp_check_req(sock* sk, sk_buff* skb, open_request* req)
{
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    constexpr u8 handshake = TCP_FLAG_SYN | TCP_FLAG_ACK | TCP_FLAG_RST | TCP_FLAG_FIN;
    if ((th->flags & handshake) == TCP_FLAG_SYN) {
        if (cb->seq == req->peer_isn) {
            req->ops->rtx_syn_ack(sk, req);
            return nullptr;
        }
        return sk;
    }
    sock* child = req->child;
    if (!child) {
        // Only an acknowledgement of our SYN completes the handshake: a
        // child made from an ACK of our_isn itself would find that ACK
        // outside its window and sit in SYN-RECEIVED holding a slot.
        if (cb->ack_seq != req->our_isn + 1 || cb->seq - req->peer_isn > req->rcv_wnd + 1) {
            req->ops->send_reset(skb);
            return nullptr;
        }
        child = tcp_sk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
        if (!child)
            return nullptr;
        tcp_slot_put(TCP_SLT_SYNACK);
        req->resend_at = 0;
        req->child = child;
    }
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
    skb_set_owner_r(skb, child);
    return child;
}

sock* tcp_create_openreq_child(sock* sk, open_request* req, sk_buff* skb)
{
    sock* newsk = sk_alloc(sk->family, GFP_ATOMIC, 0);
    if (!newsk)
        return nullptr;
    memcpy(newsk, sk, sizeof(*newsk));
    newsk->ipv4_links[0] = newsk->ipv4_links[1] = nullptr;
    newsk->ipv4_links[2] = newsk->ipv4_links[3] = nullptr;
    newsk->next = nullptr;
    newsk->pprev = nullptr;
    newsk->bind_bucket = nullptr;
    // What the listener owns stays the listener's: its group memberships,
    // options and cached route would otherwise be freed twice. The caller
    // gives the child a route and the options of the request.
    newsk->ip.mc_list = nullptr;
    newsk->ip.opt = nullptr;
    newsk->dst_cache = nullptr;
    newsk->state = TCP_SYN_RECV;
    newsk->dport = req->remote_port;
    atomic_set(&newsk->user_count, 0);
    atomic_set(&newsk->recv_alloc, 0);
    atomic_set(&newsk->send_alloc, 0);
    atomic_set(&newsk->opt_alloc, 0);
    skb_queue_head_init(&newsk->recv_queue);
    skb_queue_head_init(&newsk->send_queue);
    skb_queue_head_init(&newsk->backlog_queue);
    skb_queue_head_init(&newsk->error_queue);
    newsk->done = 0;
    newsk->owner_pid = 0;
    if (socket_filter* filter = newsk->filter) {
        atomic_inc(&filter->refcnt);
        atomic_add(sk_filter_size(filter), &newsk->opt_alloc);
    }

    tcp_conn* ntp = tcp_sk(newsk);
    ntp->prediction_word = 0;
    ntp->rcv_nxt = req->peer_isn + 1;
    ntp->snd_nxt = ntp->snd_una = req->our_isn + 1;
    ntp->srtt = 0;
    ntp->ack_timeout = 0;
    ntp->snd_wl1 = req->peer_isn;
    ntp->snd_wl2 = req->our_isn;
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    ntp->snd_wnd = ntp->max_snd_wnd = ntohs(th->window);
    ntp->pending_probe = 0;
    ntp->rto_expiries = 0;
    ntp->backoff_shift = 0;
    ntp->last_ack_sent = req->peer_isn + 1;
    ntp->rttvar = TCP_TIMEOUT_INIT;
    ntp->cwnd = 2;
    ntp->rto = TCP_TIMEOUT_INIT;
    ntp->unacked_segments = 0;
    ntp->fack_count = 0;
    ntp->retrans_in_flight = 0;
    ntp->recovery_seq = 0;
    ntp->ssthresh = 0x7fffffff;
    ntp->cwnd_counter = 0;
    ntp->dupack_count = 0;
    ntp->acks_owed = 0;
    tcp_init_xmit_timers(newsk);
    skb_queue_head_init(&ntp->ofo_queue);
    ntp->first_unsent = nullptr;
    ntp->retrans_next = nullptr;
    ntp->rcv_adv_base = ntp->read_seq = req->peer_isn + 1;
    ntp->queued_end_seq = req->our_isn + 1;
    ntp->ts_seen = 0;
    ntp->mss_limit = req->mss;
    ntp->unanswered_probes = 0;
    ntp->irs = ntp->peer_fin_seq = req->peer_isn;
    ntp->urgent_state = 0;
    ntp->syn_queue_head = nullptr;
    ntp->syn_queue_tail = &ntp->syn_queue_head;
    ntp->syn_queue_len = 0;
    ntp->appenders = 0;
    ntp->last_big_segment = skb->len >= 536 ? skb->len : 0;
    newsk->err = 0;
    newsk->conn_pending = 0;
    newsk->conn_limit = 128;
    newsk->priority = 0;
    init_timer(&newsk->timer);
    newsk->timer.data = reinterpret_cast<unsigned long>(newsk);
    newsk->timer.function = net_timer;
    newsk->socket = nullptr;
    newsk->sleep = nullptr;

    ntp->ts_agreed = req->opt_bits & OR_TSTAMP_OK ? 1 : 0;
    ntp->sack_agreed = req->opt_bits & OR_SACK_OK ? 1 : 0;
    ntp->sack_count = 0;
    ntp->window_clamp = req->window_clamp;
    ntp->rcv_wnd = req->rcv_wnd;
    ntp->wscale_agreed = req->opt_bits & OR_WSCALE_OK ? 1 : 0;
    if (ntp->wscale_agreed) {
        ntp->snd_wind_scale = u8(req_snd_wscale(req));
        ntp->rcv_wind_scale = u8(req_rcv_wscale(req));
    } else {
        ntp->snd_wind_scale = ntp->rcv_wind_scale = 0;
        if (ntp->window_clamp > 65535)
            ntp->window_clamp = 65535;
    }
    if (ntp->ts_agreed) {
        ntp->ts_recent = req->ts_recent;
        ntp->ts_recent_time = u32(jiffies);
        ntp->header_len = 32;
    } else {
        ntp->header_len = 20;
    }
    return newsk;
}

sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, open_request* req, dst* route)
{
    if (sk->conn_pending > sk->conn_limit) {
        if (route)
            dst_release(route);
        return nullptr;
    }
    if (!route) {
        rt_cache_entry* rt = nullptr;
        if (ip_route_output(&rt, first_hop(req), req->local_addr, sk->ip.tos | RTCF_LOCAL, 0))
            return nullptr;
        route = &rt->u;
    }
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    if (!tcp_bucket_ensure(ntohs(th->dest))) {
        dst_release(route);
        return nullptr;
    }
    sock* newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) {
        dst_release(route);
        return nullptr;
    }
    tcp_sk(sk)->syn_queue_len--;
    sk->conn_pending++;

    tcp_conn* ntp = tcp_sk(newsk);
    newsk->dst_cache = route;
    newsk->daddr = req->remote_addr;
    newsk->saddr = newsk->rcv_saddr = req->local_addr;
    newsk->local_port = ntohs(th->dest);
    newsk->sport = req->local_port_net;
    newsk->ip.opt = req->reply_options;
    ntp->ip_options_len = req->reply_options ? req->reply_options->optlen : 0;
    tcp_sync_mss(newsk, route->path_mtu);
    ntp->rcv_mss_estimate = ntp->mss_limit;
    int three = int(3 * ntp->pmtu_seen);
    if (newsk->recv_buf < three)
        newsk->recv_buf = three < sysctl_rmem_max ? three : sysctl_rmem_max;
    if (newsk->send_buf < three)
        newsk->send_buf = three < sysctl_wmem_max ? three : sysctl_wmem_max;

    tcp_v4_hash(newsk);
    tcp_inherit_port(sk, newsk);
    add_to_prot_sklist(newsk);
    sk->data_ready(sk, 0);
    return newsk;
}

void tcp_v4_rst_req(sock* sk, sk_buff* skb)
{
    tcp_conn* tp = tcp_sk(sk);
    open_request* prev = nullptr;
    auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
    open_request* req = tcp_v4_search_req(tp, ip_hdr(skb), th, &prev);
    if (!req)
        return;
    u32 seq = TCP_SKB_CB(skb)->seq;
    if (seq != req->peer_isn && seq != req->peer_isn + 1)
        return;
    tcp_synq_unlink(tp, req, prev);
    if (req->child)
        sk->conn_pending--;
    else
        tp->syn_queue_len--;
    free_request(req);
    net_statistics.EmbryonicRsts++;
}

open_request* tcp_find_established(tcp_conn* tp, open_request** prevp)
{
    open_request* prev = nullptr;
    for (open_request* req = tp->syn_queue_head; req; prev = req, req = req->next)
        if (req->child && !(TCPF_STATE(req->child->state) & TCPF_SYNCHRONISING)) {
            *prevp = prev;
            return req;
        }
    return nullptr;
}

unsigned int tcp_listen_poll(sock* sk)
{
    open_request* prev;
    lock_sock(sk);
    open_request* req = tcp_find_established(tcp_sk(sk), &prev);
    release_sock(sk);
    return req ? 0x41 : 0;
}

namespace {

// Sleeps until a connection is ready or a signal arrives; the lock is
// released while asleep.
open_request* wait_for_connect(sock* sk, open_request** prevp)
{
    waitqueue wait = {current, nullptr};
    open_request* req;
    add_wait_queue(sk->sleep, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        release_sock(sk);
        schedule();
        lock_sock(sk);
        req = tcp_find_established(tcp_sk(sk), prevp);
        if (req || signal_pending(current))
            break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep, &wait);
    return req;
}

}  // namespace

sock* tcp_accept(sock* sk, int flags)
{
    tcp_conn* tp = tcp_sk(sk);
    sock* child = nullptr;
    lock_sock(sk);
    if (sk->state != TCP_LISTEN) {
        sk->err = 22;
    } else {
        open_request* prev = nullptr;
        open_request* req = tcp_find_established(tp, &prev);
        if (!req) {
            if (flags & 0x800)
                sk->err = 11;
            else if (!(req = wait_for_connect(sk, &prev)))
                sk->err = 512;
        }
        if (req) {
            tcp_synq_unlink(tp, req, prev);
            child = req->child;
            free_request(req);
            sk->conn_pending--;
            if (sk->keepalive)
                tcp_slot_get(TCP_SLT_KEEPALIVE);
        }
    }
    release_sock(sk);
    return child;
}

void tcp_close_pending(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    open_request* req = tp->syn_queue_head;
    while (req) {
        open_request* next = req->next;
        if (req->child) {
            tcp_close(req->child, 0);
            sk->conn_pending--;
        } else {
            tcp_slot_put(TCP_SLT_SYNACK);
            tp->syn_queue_len--;
        }
        free_request(req);
        req = next;
    }
    tp->syn_queue_head = nullptr;
    tp->syn_queue_tail = &tp->syn_queue_head;
}
