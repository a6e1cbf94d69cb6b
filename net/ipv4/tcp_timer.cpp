// TCP timers: each connection's retransmission, delayed-ACK and probe
// timers, and the one slow timer shared by every socket, whose three slots
// resend SYN-ACKs of pending requests, probe idle keepalive connections and
// expire TIME-WAIT buckets.
//
// Context: handlers run in the timer bottom half. A handler that finds the
// sock held by a process leaves it alone and comes back shortly (5 ticks
// for retransmission, a 10-tick delayed ACK, 20 ticks for probes) or skips
// it in a scan. Slot user counts change atomically: process context and
// bottom halves both touch them.
#include <vemox/tcp.h>
#include <vemox/dst.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/transport.h>

#include <uapi/errno.h>

#include "tcp_arith.h"

tcp_sl_timer tcp_slt_array[TCP_SLT_MAX] = {
    {{0}, TCP_SYNACK_PERIOD, 0, tcp_syn_recv_timer},
    {{0}, TCP_KEEPALIVE_PERIOD, 0, tcp_keepalive},
    {{0}, TCP_TWKILL_PERIOD, 0, tcp_twkill},
};
timer_list tcp_slow_timer = {nullptr, nullptr, 0, 0, tcp_sltimer_handler};

// The next established-hash chain the keepalive scan looks at.
static int chain_start;

static bool user_holds(sock* sk) { return atomic_read(&sk->user_count) != 0; }

// ---------------------------------------------------------------------------
// Per-socket timers.

void tcp_init_xmit_timers(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    init_timer(&tp->resend_timer);
    tp->resend_timer.function = tcp_retransmit_timer;
    tp->resend_timer.data = (unsigned long)sk;
    init_timer(&tp->ack_delay_timer);
    tp->ack_delay_timer.function = tcp_delack_timer;
    tp->ack_delay_timer.data = (unsigned long)sk;
    init_timer(&tp->window_probe_timer);
    tp->window_probe_timer.function = tcp_probe_timer;
    tp->window_probe_timer.data = (unsigned long)sk;
}

void tcp_reset_xmit_timer(sock* sk, int what, unsigned long when)
{
    tcp_conn* tp = tcp_sk(sk);
    switch (what) {
    case TIME_RETRANS:
        // Retransmission replaces probing: a window probe carries no new
        // information while data waits for its acknowledgement.
        if (timer_pending(&tp->window_probe_timer))
            del_timer(&tp->window_probe_timer);
        mod_timer(&tp->resend_timer, jiffies + when);
        break;
    case TIME_DACK:
        mod_timer(&tp->ack_delay_timer, jiffies + when);
        break;
    case TIME_PROBE0:
        mod_timer(&tp->window_probe_timer, jiffies + when);
        break;
    case TIME_WRITE:
        printk(KERN_DEBUG "bug: tcp_reset_xmit_timer TIME_WRITE\n");
        break;
    default:
        printk(KERN_DEBUG "bug: unknown timer value\n");
    }
}

void tcp_clear_xmit_timers(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (timer_pending(&tp->resend_timer))
        del_timer(&tp->resend_timer);
    if (timer_pending(&tp->ack_delay_timer))
        del_timer(&tp->ack_delay_timer);
    if (timer_pending(&tp->window_probe_timer))
        del_timer(&tp->window_probe_timer);
}

int tcp_write_err(sock* sk, int force)
{
    sk->err = sk->soft_err ? sk->soft_err : ETIMEDOUT;
    sk->error_report(sk);
    tcp_clear_xmit_timers(sk);
    if (!force && ((1u << sk->state) & TCPF_TW_ON_ERROR)) {
        tcp_time_wait(sk);
        return 1;
    }
    tcp_enter_state(sk, TCP_CLOSE);
    sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
    return 0;
}

// Applies the give-up rules after a time-out; 1 while the connection lives.
static int tcp_write_timeout(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    bool question_route = sk->state == TCP_ESTABLISHED
                              ? tp->rto_expiries && tp->rto_expiries % 8 == 0
                              : tp->rto_expiries > (u32)sysctl_tcp_retries1;
    if (question_route) {
        dst* d = sk->dst_cache;
        if (d && d->ops && d->ops->negative_advice)
            sk->dst_cache = d->ops->negative_advice(d);
    }
    int was_syn_sent = sk->state == TCP_SYN_SENT;
    int res = 1;
    if (sk->state == TCP_SYN_SENT && tp->rto_expiries > sysctl_tcp_syn_retries) {
        tcp_write_err(sk, 1);
        res = 0;
    } else if (tp->rto_expiries > sysctl_tcp_retries2) {
        res = tcp_write_err(sk, 0);
    }
    if (was_syn_sent && sk->state == TCP_CLOSE)
        tcp_forget_connect(sk);
    return res;
}

void tcp_retransmit_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);

    if (sk->reset_seen) {
        del_timer(&tp->resend_timer);
        return;
    }
    if (user_holds(sk)) {
        tcp_reset_xmit_timer(sk, TIME_RETRANS, 5);
        return;
    }
    if (!tp->unacked_segments) {
        del_timer(&tp->resend_timer);
        return;
    }

    // The retransmission carries the acknowledgement.
    if (timer_pending(&tp->ack_delay_timer))
        del_timer(&tp->ack_delay_timer);

    // Whatever the peer reported is forgotten: everything is resent.
    if (tp->sack_agreed) {
        for (sk_buff* skb = skb_peek(&sk->send_queue);
             skb && skb != tp->first_unsent && skb != skb_queue_end(&sk->send_queue); skb = skb->next)
            TCP_SKB_CB(skb)->sack_state &= ~(TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS);
    }
    tp->retrans_next = nullptr;
    tp->retrans_pass_done = 0;
    tp->fack_count = 0;
    tp->retrans_in_flight = 0;

    if (tp->rto_expiries == 0) {
        tp->ssthresh = tcp_halved_threshold(tp->snd_wnd, tp->mss_cur, tp->cwnd);
        tp->cwnd_counter = 0;
        tp->cwnd = 1;
    }
    tp->rto_expiries++;
    tp->dupack_count = 0;
    tp->recovery_seq = tp->snd_nxt;
    if (sk_buff* head = skb_peek(&sk->send_queue))
        tcp_retransmit_skb(sk, head);

    tp->backoff_shift++;
    tp->rto = tp->rto >= TCP_RTO_MAX / 2 ? TCP_RTO_MAX : tp->rto * 2;
    tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
    tcp_write_timeout(sk);
}

void tcp_delack_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen || !tp->acks_owed || sk->state == TCP_CLOSE)
        return;
    if (user_holds(sk))
        tcp_send_delayed_ack(tp, 10);
    else
        tcp_send_ack(sk);
}

void tcp_probe_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen)
        return;
    if (user_holds(sk)) {
        tcp_reset_xmit_timer(sk, TIME_PROBE0, 20);
        return;
    }
    if (tp->unanswered_probes <= (u32)sysctl_tcp_retries2) {
        tcp_send_probe0(sk);
        return;
    }
    // The peer kept its window shut for too long.
    sk->err = sk->soft_err ? sk->soft_err : ETIMEDOUT;
    sk->error_report(sk);
    if ((1u << sk->state) & TCPF_TW_ON_ERROR)
        tcp_time_wait(sk);
    else
        tcp_enter_state(sk, TCP_CLOSE);
}

// ---------------------------------------------------------------------------
// The shared slow timer.

void __tcp_inc_slow_timer(tcp_sl_timer* slt)
{
    unsigned long now = jiffies;
    unsigned long when = now + slt->period;
    slt->last = now;
    if (!timer_pending(&tcp_slow_timer) || (long)(when - tcp_slow_timer.expires) <= 0)
        mod_timer(&tcp_slow_timer, when);
}

void tcp_sltimer_handler(unsigned long)
{
    unsigned long now = jiffies;
    long next = 0;
    bool counted = false;
    for (int i = 0; i < TCP_SLT_MAX; i++) {
        tcp_sl_timer* slt = &tcp_slt_array[i];
        if (atomic_read(&slt->count) == 0)
            continue;
        long remaining = (long)(slt->last + slt->period - now);
        if (remaining < 1) {
            slt->handler((unsigned long)slt);
            slt->last = now;
            remaining = slt->period;
        }
        // The handler may have removed the last user of its slot.
        if (atomic_read(&slt->count) == 0)
            continue;
        if (!counted || remaining < next)
            next = remaining;
        counted = true;
    }
    if (counted)
        mod_timer(&tcp_slow_timer, now + next);
}

void tcp_set_keepalive(sock* sk, int on)
{
    if (!sk->keepalive && on)
        tcp_slot_get(TCP_SLT_KEEPALIVE);
    else if (sk->keepalive && !on)
        tcp_slot_put(TCP_SLT_KEEPALIVE);
}

// Slot 0: resends the SYN-ACKs of requests whose time came and drops those
// that were resent often enough.
void tcp_syn_recv_timer(unsigned long)
{
    unsigned long now = jiffies;
    for (int i = 0; i < TCP_LHTABLE_SIZE; i++) {
        for (sock* sk = tcp_listening_hash[i]; sk; sk = sk->next) {
            tcp_conn* tp = tcp_sk(sk);
            if (user_holds(sk) || !tp->syn_queue_head)
                continue;
            // Requests re-armed in this walk go to the tail: only the ones
            // queued on entry are looked at, each once.
            int n = 0;
            for (open_request* r = tp->syn_queue_head; r; r = r->next)
                n++;
            open_request* prev = nullptr;
            open_request* req = tp->syn_queue_head;
            for (; n > 0 && req; n--) {
                open_request* next = req->next;
                if (req->child || (long)(now - req->resend_at) <= 0) {
                    prev = req;
                } else if (req->synack_resends < sysctl_tcp_retries1) {
                    tcp_synq_unlink(tp, req, prev);
                    req->ops->rtx_syn_ack(sk, req);
                    req->synack_resends++;
                    req->resend_at = now + tcp_backoff_time(TCP_SYNQ_INTERVAL, req->synack_resends);
                    tcp_synq_queue(tp, req);
                } else {
                    tcp_synq_unlink(tp, req, prev);
                    req->ops->destructor(req);
                    tcp_slot_put(TCP_SLT_SYNACK);
                    tp->syn_queue_len--;
                    kmem_cache_free(tcp_openreq_cachep, req);
                    if (!tp->syn_queue_head)
                        break;
                }
                req = next;
            }
        }
    }
}

// Slot 1: probes idle connections with keepalive, an eighth of the
// established half of the hash per run.
void tcp_keepalive(unsigned long)
{
    int probes = 0;
    int chains = tcp_ehash_size / 8;
    unsigned long now = jiffies;
    for (int i = chain_start; i < chain_start + chains && probes < sysctl_tcp_max_ka_probes; i++) {
        sock* sk = tcp_ehash[i];
        while (sk && probes < sysctl_tcp_max_ka_probes) {
            sock* next = sk->next;
            tcp_conn* tp = tcp_sk(sk);
            if (!user_holds(sk) && sk->keepalive && ((1u << sk->state) & TCPF_KEEPALIVE_OK) &&
                (long)(now - tp->last_ack_time) >= sysctl_tcp_keepalive_time) {
                if (tp->unanswered_probes > (u32)sysctl_tcp_keepalive_probes) {
                    sk->err = sk->soft_err ? sk->soft_err : ETIMEDOUT;
                    tcp_enter_state(sk, TCP_CLOSE);
                    sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
                    if (!sk->dead)
                        sk->state_change(sk);
                } else {
                    tp->unanswered_probes++;
                    tp->pending_probe = TIME_KEEPOPEN;
                    tcp_write_wakeup(sk);
                    probes++;
                }
            }
            sk = next;
        }
    }
    chain_start = (chain_start + chains) & (tcp_ehash_size / 2 - 1);
}
