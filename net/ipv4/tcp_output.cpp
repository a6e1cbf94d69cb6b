// TCP output: when a queued segment may leave, the header with its options
// and advertised window, segment sizes, splitting and merging segments,
// retransmission, and the control segments (SYN, SYN-ACK, FIN, ACK, RST,
// probes).
//
// Locking: every function here runs with the sock's user lock held by the
// caller (process context) or from a bottom half while that lock is free
// (timers, input). The write queue is changed only under those rules; its
// pointer operations still take skb_queue_lock because readers elsewhere
// (memory accounting, poll) walk it.
#include <vemox/guards.h>
#include <vemox/tcp.h>
#include <vemox/ip.h>
#include <vemox/dst.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/transport.h>
#include <asm/checksum.h>
#include <uapi/errno.h>

#include "tcp_arith.h"

// small_segment_mode (sock nonagle): 0 holds small segments back while
// data is in flight, 1 never holds them, 2 (corked) holds them until full.
constexpr u8 SMALL_SEGMENTS_CORKED = 2;

// ---------------------------------------------------------------------------
// Segment sizes.

int tcp_sync_mss(sock* sk, u32 pmtu)
{
    tcp_conn* tp = tcp_sk(sk);
    int mss = tcp_mss_for_pmtu(pmtu, tp->af_ops->net_header_len, tp->mss_limit, tp->header_len,
                               tp->ip_options_len);
    tp->pmtu_seen = pmtu;
    tp->mss_cur = mss;
    return mss;
}

int tcp_effective_mss(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (dst* d = sk->dst_cache; d && d->path_mtu != tp->pmtu_seen)
        tcp_sync_mss(sk, d->path_mtu);
    int mss = tp->mss_cur;
    if (tp->sack_agreed && tp->sack_count > 0)
        mss -= 4 + 8 * tp->sack_count;
    return mss < 8 ? 8 : mss;
}

// ---------------------------------------------------------------------------
// Windows.

u32 __tcp_select_window(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    int free_space = (sk->recv_buf - atomic_read(&sk->recv_alloc)) / 2;
    int mss = tp->mss_cur;
    if (tp->window_clamp) {
        if (free_space > (int)tp->window_clamp)
            free_space = tp->window_clamp;
        if ((int)tp->window_clamp < mss)
            mss = tp->window_clamp;
    } else {
        printk("tcp_select_window: tp->window_clamp == 0.\n");
    }
    // A buffer smaller than one segment counts its windows in what it can
    // hold: in whole segments of its free space, a window once closed
    // would never be offered again.
    if (mss > sk->recv_buf / 2)
        mss = sk->recv_buf / 2;
    if (mss < 1) {
        printk("tcp_select_window: sk->mss fell to 0.\n");
        mss = 1;
    }
    if (free_space < sk->recv_buf / 4 && free_space < mss / 2) {
        // Too little room for even half a segment: close the window and
        // leave the fast path until it opens again.
        tp->prediction_word = 0;
        return 0;
    }
    return tcp_window_choice(tp->rcv_wnd, free_space, mss);
}

u32 tcp_select_window(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    s32 cur = (s32)(tp->rcv_adv_base + tp->rcv_wnd - tp->rcv_nxt);
    if (cur < 0)
        cur = 0;
    u32 wnd = __tcp_select_window(sk);
    // The right edge once offered is never taken back.
    if (wnd >= (u32)cur) {
        tp->rcv_wnd = wnd;
        tp->rcv_adv_base = tp->rcv_nxt;
    } else {
        wnd = cur;
    }
    return wnd;
}

void tcp_initial_window(u32 space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale)
{
    if (*window_clamp == 0)
        *window_clamp = 65535u << 14;
    if (space > *window_clamp)
        space = *window_clamp;
    if (mss && space > mss)
        space = space / mss * mss;
    // A SYN's window field is never scaled; values above 32767 upset some
    // peers that read it as signed.
    *rcv_wnd = space < 32767 ? space : 32767;
    u8 shift = 0;
    if (wscale_ok) {
        while (space > 65535 && shift < 14) {
            space >>= 1;
            shift++;
        }
    }
    *rcv_wscale = shift;
    if (*window_clamp > (65535u << shift))
        *window_clamp = 65535u << shift;
}

// ---------------------------------------------------------------------------
// Header building.

static int syn_flags_of_sysctls()
{
    int f = 0;
    if (sysctl_tcp_timestamps)
        f |= TCPOPT_FLAG_TS;
    if (sysctl_tcp_sack)
        f |= TCPOPT_FLAG_SACK;
    if (sysctl_tcp_window_scaling)
        f |= TCPOPT_FLAG_WSCALE;
    return f;
}

void tcp_transmit_skb(sock* sk, sk_buff* skb)
{
    if (!skb)
        return;
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    bool syn = tcb->flags & TCP_FLAG_SYN;
    int syn_opts = syn ? syn_flags_of_sysctls() : 0;
    int sack_blocks = (!syn && tp->sack_agreed && tp->sack_count > 0) ? tp->sack_count : 0;
    int hdr_len = syn ? tcp_syn_header_len(syn_opts)
                      : tp->header_len + (sack_blocks ? 4 + 8 * sack_blocks : 0);

    auto* th = reinterpret_cast<tcphdr*>(skb_push(skb, hdr_len));
    skb->transport_hdr = reinterpret_cast<unsigned char*>(th);
    if (!skb->destructor) {
        // A clone travels charged to the sock like the queued original.
        skb->sk = sk;
        skb->destructor = sock_wfree;
        atomic_add(skb->true_size, &sk->send_alloc);
    }

    th->source = sk->sport;
    th->dest = sk->dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    tcp_set_doff(th, hdr_len / 4);
    th->flags = tcb->flags;
    if (syn) {
        th->window = htons((u16)tp->rcv_wnd);
    } else {
        u32 wnd = tcp_select_window(sk) >> tp->rcv_wind_scale;
        th->window = htons(wnd > 0xFFFF ? 0xFFFF : wnd);
    }
    th->check = 0;
    th->urg_ptr = htons(tcb->urgent_ptr);

    u8* opt = reinterpret_cast<u8*>(th + 1);
    if (syn)
        tcp_syn_build_options(opt, tp->mss_limit, syn_opts, tp->rcv_wind_scale, tcb->sent_time, tp->ts_recent);
    else
        tcp_build_options(opt, tp->header_len > (int)sizeof(tcphdr), tcb->sent_time, tp->ts_recent, tp->sack_blocks, sack_blocks);

    tp->af_ops->send_check(sk, th, skb->len, skb);

    tp->acks_owed = 0;
    tp->ack_timeout &= ~TCP_QUICKACK;
    if (timer_pending(&tp->ack_delay_timer))
        del_timer(&tp->ack_delay_timer);
    tp->last_ack_sent = tp->rcv_nxt;
    tcp_statistics.OutSegs++;
    tp->af_ops->queue_xmit(skb);
}

// ---------------------------------------------------------------------------
// The send test and the senders.

// Whether the segment may leave now; `last` tells that it ends the queue
// (only the last one can still grow by later writes).
static bool tcp_may_send(sock* sk, sk_buff* skb, bool last)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    bool held = false;
    if (!(tcb->flags & (TCP_FLAG_URG | TCP_FLAG_FIN))) {
        if (sk->nonagle == SMALL_SEGMENTS_CORKED && skb->len < tp->mss_cur)
            held = true;
        else if (sk->nonagle == 0 && skb->len < (u32)tp->mss_cur / 2 && tp->unacked_segments)
            held = true;
        if (held && (!last || skb_tailroom(skb) < 32))
            held = false;
    }
    if (held)
        return false;
    if (!(tcb->flags & TCP_FLAG_FIN) && tcp_packets_in_flight(tp) >= tp->cwnd)
        return false;
    if (after(tcb->end_seq, tp->snd_una + tp->snd_wnd))
        return false;
    return tp->rto_expiries == 0;
}

static bool last_in_queue(sock* sk, sk_buff* skb) { return skb->next == skb_queue_end(&sk->send_queue); }

static sk_buff* next_in_queue(sock* sk, sk_buff* skb)
{
    return last_in_queue(sk, skb) ? nullptr : skb->next;
}

// Hands one segment to the network: the queued buffer stays for
// retransmission, a clone leaves. The clone's priority is the caller's:
// the socket's own only from a system call, atomic where the receive path
// or a timer sends.
static void tcp_send_segment(sock* sk, sk_buff* skb, int priority)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tcb->sent_time = jiffies;
    tp->snd_nxt = tcb->end_seq;
    tp->unacked_segments++;
    tcp_transmit_skb(sk, skb_clone(skb, priority));
    if (!timer_pending(&tp->resend_timer))
        tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
}

static void tcp_arm_probe(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->unacked_segments && !tp->pending_probe) {
        tp->pending_probe = TIME_PROBE0;
        tcp_reset_xmit_timer(sk, TIME_PROBE0, tp->rto);
    }
}

void tcp_send_skb(sock* sk, sk_buff* skb, int force_queue)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tp->queued_end_seq += tcb->end_seq - tcb->seq;
    skb_queue_tail(&sk->send_queue, skb);
    if (!force_queue && !tp->first_unsent && tcp_may_send(sk, skb, true)) {
        tcp_send_segment(sk, skb, int(sk->alloc_mask));
        return;
    }
    if (!tp->first_unsent)
        tp->first_unsent = skb;
    if (!force_queue)
        tcp_arm_probe(sk);
}

void tcp_push_queued(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tp->first_unsent;
    if (!skb)
        return;
    if (tcp_may_send(sk, skb, last_in_queue(sk, skb)))
        tcp_write_xmit(sk);
    else
        tcp_arm_probe(sk);
}

void tcp_write_xmit(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen)
        return;
    int mss = tcp_effective_mss(sk);
    bool sent = false;
    while (sk_buff* skb = tp->first_unsent) {
        if (!tcp_may_send(sk, skb, last_in_queue(sk, skb)))
            break;
        if (skb->len > (u32)mss && tcp_fragment(sk, skb, mss))
            break;
        tp->first_unsent = next_in_queue(sk, skb);
        tcp_send_segment(sk, skb, GFP_ATOMIC);
        sent = true;
    }
    if (sent && !timer_pending(&tp->resend_timer))
        tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
}

// A fresh buffer for a segment, with room for every header in front.
static sk_buff* tcp_alloc_segment(sock* sk, unsigned size, int force, int priority)
{
    unsigned headroom = TCP_HEADROOM;
    sk_buff* skb = sock_wmalloc(sk, headroom + size, force, priority);
    if (skb) {
        skb_reserve(skb, headroom);
        // The header's checksum adds the payload's sum kept here: a
        // segment without data must start from zero, not from whatever
        // the buffer held before.
        skb->csum = 0;
    }
    return skb;
}

static void tcp_init_cb(sk_buff* skb, u8 flags, u32 seq, u32 end_seq)
{
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tcb->flags = flags;
    tcb->sack_state = 0;
    tcb->urgent_ptr = 0;
    tcb->seq = seq;
    tcb->end_seq = end_seq;
}

int tcp_fragment(sock* sk, sk_buff* skb, u32 len)
{
    u32 nsize = skb->len - len;
    sk_buff* buff = tcp_alloc_segment(sk, nsize, 1, GFP_ATOMIC);
    if (!buff)
        return -1;
    tcp_seg_cb* old_cb = TCP_SKB_CB(skb);
    tcp_seg_cb* new_cb = TCP_SKB_CB(buff);
    u8 flags = old_cb->flags;
    tcp_init_cb(buff, flags, old_cb->seq + len, old_cb->end_seq);
    old_cb->flags = flags & ~(TCP_FLAG_FIN | TCP_FLAG_PSH);
    new_cb->flags = flags;
    if (flags & TCP_FLAG_URG) {
        if (len < old_cb->urgent_ptr) {
            old_cb->flags &= ~TCP_FLAG_URG;
            new_cb->urgent_ptr = old_cb->urgent_ptr - len;
            old_cb->urgent_ptr = 0;
        } else {
            new_cb->flags &= ~TCP_FLAG_URG;
        }
    }
    buff->csum = csum_partial_copy(skb->data + len, skb_put(buff, nsize), nsize, 0);
    old_cb->end_seq = new_cb->seq;
    skb_trim(skb, len);
    skb->csum = csum_partial(skb->data, len, 0);
    new_cb->sent_time = old_cb->sent_time;

    irq_spin_guard g(skb_queue_lock);
    __skb_insert(buff, skb, skb->next, skb->list);
    return 0;
}

// ---------------------------------------------------------------------------
// Retransmission.

// Merges the next segment into a short one before it is sent again.
static void tcp_retrans_try_collapse(sock* sk, sk_buff* skb, int mss)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* next = skb->next;
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tcp_seg_cb* ncb = TCP_SKB_CB(next);
    if (skb_cloned(skb) || skb_cloned(next))
        return;
    if ((tcb->flags & TCP_FLAG_URG) || (ncb->sack_state & TCPCB_SACKED_ACKED))
        return;
    u32 old_len = skb->len;
    u32 next_len = next->len;
    if ((int)next_len > skb_tailroom(skb) || old_len + next_len > (u32)mss)
        return;

    skb_unlink(next);
    u8* to = skb_put(skb, next_len);
    if (old_len & 3) {
        // A sum cannot be extended from an odd word position.
        memcpy(to, next->data, next_len);
        skb->csum = csum_partial(skb->data, skb->len, 0);
    } else {
        skb->csum = csum_partial_copy(next->data, to, next_len, skb->csum);
    }
    tcb->end_seq = ncb->end_seq;
    tcb->flags |= ncb->flags;
    if (ncb->flags & TCP_FLAG_URG)
        tcb->urgent_ptr = ncb->urgent_ptr + old_len;
    kfree_skb(next);
    tp->unacked_segments--;
}

int tcp_retransmit_skb(sock* sk, sk_buff* skb)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    int mss = tcp_effective_mss(sk);

    if (skb->len > (u32)mss) {
        if (tcp_fragment(sk, skb, mss))
            return 1;
        tp->unacked_segments++;
    }
    if (!(tcb->flags & TCP_FLAG_SYN) && skb->len < (u32)mss / 2 && skb->next != tp->first_unsent &&
        !last_in_queue(sk, skb) && skb->next != tp->retrans_next && sysctl_tcp_retrans_collapse)
        tcp_retrans_try_collapse(sk, skb, mss);

    if (tp->af_ops->rebuild_header(sk))
        return 1;

    // The data went through already: only the FIN is still missing.
    if ((tcb->flags & TCP_FLAG_FIN) && skb->len && tcb->end_seq - 1 == tp->snd_una) {
        tcb->seq = tcb->end_seq - 1;
        skb_trim(skb, 0);
        skb->csum = 0;
    }

    tcb->sack_state |= TCPCB_SACKED_RETRANS;
    tp->retrans_in_flight++;
    tcb->sent_time = jiffies;
    sk_buff* out = skb_cloned(skb) ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    tcp_transmit_skb(sk, out);
    sk->prot->retransmits++;
    tcp_statistics.RetransSegs++;
    return 0;
}

void tcp_xmit_retransmit_queue(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tp->retrans_next;
    if (!skb) {
        if (tp->retrans_pass_done)
            return;
        skb = skb_peek(&sk->send_queue);
    }
    if (!skb || skb == tp->first_unsent)
        return;
    while (skb) {
        tp->retrans_next = skb;
        bool sent = false;
        if (!(TCP_SKB_CB(skb)->sack_state & TCPCB_SACKED_ACKED)) {
            if (tcp_retransmit_skb(sk, skb))
                return;
            sent = true;
        }
        sk_buff* next = next_in_queue(sk, skb);
        if (!next || next == tp->first_unsent) {
            tp->retrans_next = nullptr;
            tp->retrans_pass_done = 1;
            return;
        }
        tp->retrans_next = next;
        if (sent && tp->retrans_in_flight >= tp->cwnd)
            return;
        skb = next;
    }
}

void tcp_fack_retransmit(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    u32 walked = 0;
    for (sk_buff* skb = skb_peek(&sk->send_queue); skb && skb != tp->first_unsent; skb = next_in_queue(sk, skb)) {
        if (!(TCP_SKB_CB(skb)->sack_state & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))) {
            if (tcp_retransmit_skb(sk, skb))
                break;
            if (tcp_packets_in_flight(tp) >= tp->cwnd)
                break;
        }
        if (++walked >= tp->fack_count)
            break;
    }
}

void tcp_simple_retransmit(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    tp->dupack_count = 0;
    tp->recovery_seq = tp->snd_nxt;
    tp->retrans_next = nullptr;
    int mss = tcp_effective_mss(sk);
    bool follows_change = false;
    for (sk_buff* skb = skb_peek(&sk->send_queue); skb && skb != tp->first_unsent; skb = next_in_queue(sk, skb)) {
        if (skb->len <= (u32)mss && !follows_change)
            continue;
        u32 end_before = TCP_SKB_CB(skb)->end_seq;
        if (tcp_retransmit_skb(sk, skb))
            break;
        follows_change = TCP_SKB_CB(skb)->end_seq != end_before;
    }
}

// ---------------------------------------------------------------------------
// Control segments.

void tcp_send_fin(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* last = sk->send_queue.prev;
    int mss = tcp_effective_mss(sk);
    if (tp->first_unsent && last != skb_queue_end(&sk->send_queue) && last->len < (u32)mss) {
        tcp_seg_cb* tcb = TCP_SKB_CB(last);
        tcb->flags |= TCP_FLAG_FIN;
        tcb->end_seq++;
        tp->queued_end_seq++;
        // No more writes will come, so nothing holds a segment with the
        // FIN back: send what may go now, or arm the timer that will. Left
        // for a segment from the peer to prompt it, a held segment (corked,
        // or small with data in flight) would never go when none comes,
        // and the sock would stay closing with no timer for good.
        tcp_push_queued(sk);
        return;
    }
    sk_buff* buff;
    while (!(buff = tcp_alloc_segment(sk, 0, 1, GFP_KERNEL))) {
        current->policy |= SCHED_YIELD;
        schedule();
    }
    tcp_init_cb(buff, TCP_FLAG_ACK | TCP_FLAG_FIN, tp->queued_end_seq, tp->queued_end_seq + 1);
    tcp_send_skb(sk, buff, 0);
}

void tcp_send_active_reset(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tcp_alloc_segment(sk, 0, 1, GFP_ATOMIC);
    if (!skb)
        return;
    tcp_init_cb(skb, TCP_FLAG_ACK | TCP_FLAG_RST, tp->queued_end_seq, tp->queued_end_seq);
    TCP_SKB_CB(skb)->sent_time = jiffies;
    tcp_transmit_skb(sk, skb);
}

void tcp_send_ack(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen)
        return;
    sk_buff* skb = tcp_alloc_segment(sk, 0, 1, GFP_ATOMIC);
    if (!skb) {
        // Try again from the delayed-ACK timer.
        tp->ack_timeout &= ~TCP_QUICKACK;
        if (!tp->ack_timeout)
            tp->ack_timeout = tp->rto;
        tcp_send_delayed_ack(tp, TCP_DELACK_MAX);
        return;
    }
    tcp_init_cb(skb, TCP_FLAG_ACK, tp->snd_nxt, tp->snd_nxt);
    TCP_SKB_CB(skb)->sent_time = jiffies;
    tcp_transmit_skb(sk, skb);
}

void tcp_send_delayed_ack(tcp_conn* tp, int max_ticks)
{
    unsigned long timeout = tp->ack_timeout & ~TCP_QUICKACK;
    if (timeout > (unsigned long)max_ticks)
        timeout = max_ticks;
    unsigned long when = jiffies + timeout;
    if (timer_pending(&tp->ack_delay_timer)) {
        if ((long)(when - tp->ack_delay_timer.expires) < 0)
            mod_timer(&tp->ack_delay_timer, when);
    } else {
        tp->ack_delay_timer.expires = when;
        add_timer(&tp->ack_delay_timer);
    }
}

void tcp_write_wakeup(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen || !((1 << sk->state) & TCPF_SEND_OK))
        return;
    sk_buff* skb = tp->first_unsent;
    if (skb && before(tp->snd_nxt, tp->snd_una + tp->snd_wnd)) {
        u32 usable = tp->snd_wnd - (tp->snd_nxt - tp->snd_una);
        u32 mss = tcp_effective_mss(sk);
        if (usable > mss)
            usable = mss;
        if (skb->len > usable && tcp_fragment(sk, skb, usable))
            return;
        tp->first_unsent = next_in_queue(sk, skb);
        tcp_send_segment(sk, skb, GFP_ATOMIC);
        return;
    }
    // Nothing fits: an old sequence number makes the peer answer with its
    // current window.
    sk_buff* buff = tcp_alloc_segment(sk, 0, 1, GFP_ATOMIC);
    if (!buff)
        return;
    tcp_init_cb(buff, TCP_FLAG_ACK, tp->snd_nxt - 1, tp->snd_nxt - 1);
    TCP_SKB_CB(buff)->sent_time = jiffies;
    tcp_transmit_skb(sk, buff);
}

void tcp_send_probe0(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_write_wakeup(sk);
    tp->pending_probe = TIME_PROBE0;
    tp->backoff_shift++;
    tp->unanswered_probes++;
    tcp_reset_xmit_timer(sk, TIME_PROBE0, tcp_backoff_time(tp->rto, tp->backoff_shift));
}

int tcp_send_synack(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = tcp_alloc_segment(sk, 0, 1, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    tcp_init_cb(skb, TCP_FLAG_ACK | TCP_FLAG_SYN, tp->snd_una, tp->snd_una + 1);
    skb_queue_tail(&sk->send_queue, skb);
    TCP_SKB_CB(skb)->sent_time = jiffies;
    tp->unacked_segments++;
    tcp_transmit_skb(sk, skb_clone(skb, GFP_ATOMIC));
    return 0;
}

sk_buff* tcp_make_synack(sock* sk, dst* d, open_request* req, int mss)
{
    tcp_conn* tp = tcp_sk(sk);
    sk_buff* skb = sock_wmalloc(sk, TCP_HEADROOM, 1, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, TCP_HEADROOM);
    if (d)
        dst_hold(d);
    skb->dst = d;

    if (mss > req->mss)
        mss = req->mss;
    if (mss < 8) {
        printk(KERN_DEBUG "initial req->mss below 8\n");
        mss = 8;
    }
    req->mss = mss;

    int opts = 0;
    if (req->opt_bits & OR_TSTAMP_OK)
        opts |= TCPOPT_FLAG_TS;
    if (req->opt_bits & OR_SACK_OK)
        opts |= TCPOPT_FLAG_SACK;
    if (req->opt_bits & OR_WSCALE_OK)
        opts |= TCPOPT_FLAG_WSCALE;
    int hdr_len = tcp_syn_header_len(opts);

    auto* th = reinterpret_cast<tcphdr*>(skb_push(skb, hdr_len));
    skb->transport_hdr = reinterpret_cast<unsigned char*>(th);
    memset(th, 0, sizeof(tcphdr));
    tcp_init_cb(skb, TCP_FLAG_SYN | TCP_FLAG_ACK, req->our_isn, req->our_isn + 1);
    th->source = sk->sport;
    th->dest = req->remote_port;
    th->seq = htonl(req->our_isn);
    th->ack_seq = htonl(req->peer_isn + 1);
    tcp_set_doff(th, hdr_len / 4);
    th->flags = TCP_FLAG_SYN | TCP_FLAG_ACK;

    if (req->rcv_wnd == 0) {
        // First SYN-ACK of this request: its window is chosen now and
        // stays for the retransmissions.
        u32 clamp = d ? d->window : 0;
        u8 shift = 0;
        tcp_initial_window(sock_rspace(sk) / 2, req->mss, &req->rcv_wnd, &clamp,
                           (req->opt_bits & OR_WSCALE_OK) != 0, &shift);
        req->window_clamp = clamp;
        req->wscale_bits = (req->wscale_bits & 0x0F) | (shift << 4);
    }
    th->window = htons((u16)(req->rcv_wnd > 0xFFFF ? 0xFFFF : req->rcv_wnd));
    u32 now = jiffies;
    TCP_SKB_CB(skb)->sent_time = now;
    tcp_syn_build_options(reinterpret_cast<u8*>(th + 1), req->mss, opts, req->wscale_bits >> 4, now,
                          req->ts_recent);
    skb->csum = 0;
    tcp_statistics.OutSegs++;
    (void)tp;
    return skb;
}

void tcp_connect(sock* sk, sk_buff* buff, int pmtu)
{
    tcp_conn* tp = tcp_sk(sk);
    dst* d = sk->dst_cache;

    skb_reserve(buff, TCP_HEADROOM);
    buff->csum = 0;  // the SYN carries no data: nothing to add to its checksum
    // An earlier attempt that was refused or timed out left its SYN queued
    // and both directions shut. Kept at the head of the queue, the SYN would
    // stand before everything this connection sends: acknowledgements of
    // the new sequence could never clear it, and the timer would resend it
    // for ever, after the close too. And a connection shut both ways at its
    // start could not send or receive.
    skb_queue_purge(&sk->send_queue);
    tp->unacked_segments = 0;
    tp->first_unsent = nullptr;
    tp->retrans_next = nullptr;
    sk->shutdown_mask = 0;
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_wl2 = tp->snd_una = tp->queued_end_seq;
    tp->rcv_nxt = 0;
    sk->err = 0;
    tp->header_len = sysctl_tcp_timestamps ? 32 : 20;
    if (tp->user_mss_limit)
        tp->mss_limit = tp->user_mss_limit;
    tcp_sync_mss(sk, pmtu);
    // Offer no more than this path can carry in one datagram.
    if (tp->mss_cur + tp->header_len - 20 < tp->mss_limit)
        tp->mss_limit = tp->mss_cur + tp->header_len - 20;

    tcp_init_cb(buff, TCP_FLAG_SYN, tp->queued_end_seq, tp->queued_end_seq + 1);
    tp->snd_nxt = tp->queued_end_seq = TCP_SKB_CB(buff)->end_seq;

    tp->window_clamp = d ? d->window : 0;
    u32 wnd = 0;
    u8 shift = 0;
    tcp_initial_window(sock_rspace(sk) / 2, tp->mss_limit, &wnd, &tp->window_clamp, sysctl_tcp_window_scaling,
                       &shift);
    tp->rcv_wnd = wnd;
    tp->rcv_wind_scale = shift;

    lock_sock(sk);
    tcp_enter_state(sk, TCP_SYN_SENT);
    sk->prot->hash(sk);
    tp->rto = d ? d->rtt : TCP_TIMEOUT_INIT;
    tcp_init_xmit_timers(sk);
    tp->rto_expiries = 0;
    tp->fack_count = 0;
    tp->retrans_in_flight = 0;

    skb_queue_tail(&sk->send_queue, buff);
    TCP_SKB_CB(buff)->sent_time = jiffies;
    tp->unacked_segments++;
    tcp_transmit_skb(sk, skb_clone(buff, GFP_KERNEL));
    tcp_statistics.ActiveOpens++;
    tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
    release_sock(sk);
}
