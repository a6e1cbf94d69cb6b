// TCP input for a segment already matched to a full socket: options, the
// time-stamp check against wrapped sequence numbers, acceptability, the
// acknowledgement (send window, retransmission queue, round-trip time,
// congestion window, fast retransmit and recovery, SACK information) and
// the state machine. Data and urgent data go on to tcp_recv.cpp.
//
// Context: the network bottom half with the sock's user lock free, or the
// backlog run when the lock is released. The caller has checked the header
// and checksum and filled seq, end_seq and ack_seq of the control block.
//
// Buffer ownership: a result of 0 means the buffer was taken (queued or
// freed); a result of 1 asks the caller to answer with a reset and leaves
// the buffer with the caller, which frees it.
#include <vemox/tcp.h>
#include <vemox/dst.h>
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/sock.h>
#include <vemox/transport.h>

#include <uapi/errno.h>

#include "tcp_arith.h"

static u32 get_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// ---------------------------------------------------------------------------
// Options.

void tcp_parse_options(sock* sk, tcphdr* th, tcp_conn* tp, int plain_only)
{
    const u8* ptr = reinterpret_cast<const u8*>(th + 1);
    int length = tcp_doff(th) * 4 - (int)sizeof(tcphdr);
    bool syn = th->flags & TCP_FLAG_SYN;
    bool saw_mss = false;

    tp->ts_seen = 0;
    while (length > 0) {
        int kind = *ptr++;
        length--;
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP)
            continue;
        if (length < 1)
            break;
        int size = *ptr++;
        length--;
        if (size < 2 || size - 2 > length)
            break;
        switch (kind) {
        case TCPOPT_MSS:
            if (size == 4 && syn) {
                u16 mss = (u16)(ptr[0] << 8 | ptr[1]);
                if (mss == 0)
                    mss = TCP_DEFAULT_MSS;
                if (tp->mss_limit > mss)
                    tp->mss_limit = mss;
                saw_mss = true;
            }
            break;
        case TCPOPT_WINDOW:
            if (size == 3 && syn && !plain_only && sysctl_tcp_window_scaling) {
                tp->wscale_agreed = 1;
                tp->snd_wind_scale = ptr[0];
                if (tp->snd_wind_scale > 14) {
                    if (net_ratelimit())
                        printk("tcp_parse_options: Illegal window scaling value %d >14 received.\n",
                               tp->snd_wind_scale);
                    tp->snd_wind_scale = 14;
                }
            }
            break;
        case TCPOPT_SACK_PERM:
            if (size == 2 && syn && sysctl_tcp_sack && !plain_only) {
                tp->sack_agreed = 1;
                tp->sack_count = 0;
            }
            break;
        case TCPOPT_SACK:
            if (size >= 10 && (size - 2) % 8 == 0 && sysctl_tcp_sack && sk && !syn)
                tcp_sacktag_write_queue(sk, ptr, (size - 2) / 8);
            break;
        case TCPOPT_TIMESTAMP:
            if (size == 10 && sysctl_tcp_timestamps && !plain_only) {
                tp->ts_agreed = 1;
                tp->ts_seen = 1;
                tp->peer_ts_val = get_be32(ptr);
                tp->peer_ts_ecr = get_be32(ptr + 4);
            }
            break;
        }
        ptr += size - 2;
        length -= size - 2;
    }
    if (syn && !saw_mss)
        tp->mss_limit = TCP_DEFAULT_MSS;
}

// The usual shapes of an established connection's header are read
// directly; anything else goes through the full parser.
static void tcp_fast_parse_options(sock* sk, tcphdr* th, tcp_conn* tp)
{
    if (tp->header_len == (int)sizeof(tcphdr)) {
        tp->ts_seen = 0;
        return;
    }
    int doff = tcp_doff(th) * 4;
    if (doff == (int)sizeof(tcphdr)) {
        tp->ts_seen = 0;
        return;
    }
    const u8* opt = reinterpret_cast<const u8*>(th + 1);
    if (doff == 32 && get_be32(opt) == TCP_TSOPT_WORD) {
        tp->ts_seen = 1;
        tp->peer_ts_val = get_be32(opt + 4);
        tp->peer_ts_ecr = get_be32(opt + 8);
        return;
    }
    tcp_parse_options(sk, th, tp, 0);
}

// The time-stamp check of a segment; true when it is to be dropped (it was
// counted and, unless a reset, acknowledged).
static bool tcp_paws_drop(sock* sk, sk_buff* skb, tcphdr* th, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    if (!tp->ts_seen)
        return false;
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (tcp_paws_reject(tp->peer_ts_val, tp->ts_recent, jiffies - tp->ts_recent_time,
                        len != (unsigned)tcp_doff(th) * 4)) {
        tcp_statistics.InErrs++;
        if (!(th->flags & TCP_FLAG_RST)) {
            tcp_send_ack(sk);
            return true;
        }
    }
    if (!after(tcb->seq, tp->last_ack_sent) && !before(tcb->end_seq, tp->rcv_nxt) &&
        !before(tp->peer_ts_val, tp->ts_recent)) {
        tp->ts_recent = tp->peer_ts_val;
        tp->ts_recent_time = jiffies;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Acknowledgements.

void tcp_delack_estimator(tcp_conn* tp)
{
    u32 now = jiffies;
    if (tp->ack_timeout == 0) {
        tp->last_data_time = now;
        tp->ack_timeout = TCP_QUICKACK | 1;
        return;
    }
    u32 m = now - tp->last_data_time;
    if (m == 0)
        m = 1;
    tp->last_data_time = now;
    tp->ack_timeout = tcp_delack_next(tp->ack_timeout, m, tp->rto);
}

// Learns the peer's segment size from the data it sends.
static void tcp_measure_rcv_mss(tcp_conn* tp, u32 len)
{
    if (len > tp->rcv_mss_estimate)
        tp->rcv_mss_estimate = len;
    if (len >= TCP_DEFAULT_MSS && len == tp->last_big_segment)
        tp->rcv_mss_estimate = len;
    tp->last_big_segment = len >= TCP_DEFAULT_MSS ? len : 0;
}

void tcp_sacktag_write_queue(sock* sk, const u8* blocks, int nblocks)
{
    tcp_conn* tp = tcp_sk(sk);
    for (int i = 0; i < nblocks; i++, blocks += 8) {
        u32 start = get_be32(blocks);
        u32 end = get_be32(blocks + 4);
        u32 walked = 0;
        for (sk_buff* skb = skb_peek(&sk->send_queue);
             skb && skb != tp->first_unsent && skb != skb_queue_end(&sk->send_queue); skb = skb->next) {
            tcp_seg_cb* tcb = TCP_SKB_CB(skb);
            if (after(tcb->seq, end))
                break;
            walked++;
            if (before(tcb->seq, start) || after(tcb->end_seq, end))
                continue;
            if (!(tcb->sack_state & TCPCB_SACKED_ACKED)) {
                // A resent segment that arrived no longer counts as in flight.
                if ((tcb->sack_state & TCPCB_SACKED_RETRANS) && tp->retrans_in_flight)
                    tp->retrans_in_flight--;
                tcb->sack_state |= TCPCB_SACKED_ACKED;
            }
            if (walked > tp->fack_count)
                tp->fack_count = walked;
        }
    }
}

// A window probe was answered: probing ends once the first unsent segment
// fits the window again (or nothing waits any more).
static void tcp_ack_probe(sock* sk, u32 ack)
{
    tcp_conn* tp = tcp_sk(sk);
    tp->unanswered_probes = 0;
    sk_buff* skb = tp->first_unsent;
    if (!skb || !before(ack + tp->snd_wnd, TCP_SKB_CB(skb)->end_seq)) {
        tp->backoff_shift = 0;
        tp->pending_probe = 0;
        if (timer_pending(&tp->window_probe_timer))
            del_timer(&tp->window_probe_timer);
    } else {
        tcp_reset_xmit_timer(sk, TIME_PROBE0, tcp_backoff_time(tp->rto, tp->backoff_shift));
    }
}

// Frees the acknowledged head of the write queue; returns the ACK result
// flags it adds and the round-trip sample of the last segment freed.
static int tcp_clean_rtx_queue(sock* sk, u32 ack, s32* rtt_sample)
{
    tcp_conn* tp = tcp_sk(sk);
    int flag = 0;
    if (tp->retrans_next && !before(ack, TCP_SKB_CB(tp->retrans_next)->end_seq))
        tp->retrans_next = nullptr;
    u32 now = jiffies;
    while (sk_buff* skb = skb_peek(&sk->send_queue)) {
        if (skb == tp->first_unsent)
            break;
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->end_seq, ack))
            break;
        if ((tcb->sack_state & TCPCB_SACKED_RETRANS) && !(tcb->sack_state & TCPCB_SACKED_ACKED) &&
            tp->retrans_in_flight)
            tp->retrans_in_flight--;
        if (!(tcb->flags & TCP_FLAG_SYN)) {
            flag |= TCP_ACK_NEW_DATA;
            if (tcb->sack_state & TCPCB_SACKED_RETRANS)
                flag |= TCP_ACK_RETRANS_DATA;
            if (tp->fack_count)
                tp->fack_count--;
        } else {
            tp->retrans_next = nullptr;
        }
        if (tp->unacked_segments)
            tp->unacked_segments--;
        *rtt_sample = (s32)(now - tcb->sent_time);
        if (tp->retrans_next == skb)
            tp->retrans_next = nullptr;
        skb_unlink(skb);
        kfree_skb(skb);
    }
    return flag;
}

static void tcp_set_rto(tcp_conn* tp) { tp->rto = tcp_rto_from(tp->srtt, tp->rttvar, tp->cwnd); }

static void tcp_ack_saw_tstamp(tcp_conn* tp, int flag)
{
    if (!(flag & TCP_ACK_NEW_DATA))
        return;
    tcp_rtt_sample(tp->srtt, tp->rttvar, (s32)(jiffies - tp->peer_ts_ecr));
    if (tp->rto_expiries == 0) {
        tcp_set_rto(tp);
    } else if (tp->unacked_segments) {
        // An echoed time stamp is an exact sample even after a
        // retransmission; the back-off still holds while data is out.
        tp->rto = tcp_backoff_time(tcp_rto_from(tp->srtt, tp->rttvar, tp->cwnd), tp->backoff_shift);
    } else {
        tp->rto_expiries = 0;
        tp->fack_count = 0;
        tp->retrans_in_flight = 0;
        tp->backoff_shift = 0;
        tcp_set_rto(tp);
    }
    tp->rto = tcp_rto_bound(tp->rto);
}

static void tcp_fast_retrans(sock* sk, u32 ack, int progress)
{
    tcp_conn* tp = tcp_sk(sk);
    u32 h = tcp_halved_threshold(tp->snd_wnd, tp->mss_cur, tp->cwnd);

    if (ack == tp->snd_una && tp->unacked_segments && !progress) {
        if (tp->dupack_count < 255)
            tp->dupack_count++;
        if (tp->recovery_seq == 0 || after(ack, tp->recovery_seq)) {
            if (tp->fack_count > 3 || tp->dupack_count == 3) {
                tp->ssthresh = h;
                tp->cwnd = h + 3;
                tp->recovery_seq = tp->snd_nxt;
                if (tp->fack_count == 0) {
                    if (sk_buff* head = skb_peek(&sk->send_queue))
                        tcp_retransmit_skb(sk, head);
                } else {
                    tcp_fack_retransmit(sk);
                }
                tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
            }
        } else if (tp->dupack_count > 3) {
            // Each further duplicate means a segment left the network.
            if (tp->fack_count == 0)
                tp->cwnd++;
            else
                tcp_fack_retransmit(sk);
        }
        return;
    }
    if (!tp->recovery_seq)
        return;
    if (!before(ack, tp->recovery_seq) || (progress & TCP_ACK_DATA)) {
        if (tp->dupack_count > 3)
            tp->cwnd = tp->ssthresh;
        tp->dupack_count = 0;
        if (!before(ack, tp->recovery_seq)) {
            tp->recovery_seq = 0;
            tp->fack_count = 0;
        }
    } else if (tp->dupack_count >= 3) {
        // A partial acknowledgement: the next hole is resent at once.
        if (tp->fack_count) {
            tcp_fack_retransmit(sk);
        } else if (ack != tp->snd_una) {
            if (sk_buff* head = skb_peek(&sk->send_queue))
                tcp_retransmit_skb(sk, head);
            tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
        }
    }
}

int tcp_ack(sock* sk, tcphdr* th, u32 seq, u32 ack, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->reset_seen)
        return 1;
    if (tp->pending_probe == TIME_KEEPOPEN)
        tp->unanswered_probes = 0;
    tp->last_ack_time = jiffies;

    if (after(ack, tp->snd_nxt) || before(ack, tp->snd_una)) {
        if (sk->debug)
            printk(KERN_DEBUG "Ack ignored %u %u\n", ack, tp->snd_nxt);
        return 0;
    }

    int flag = 0;
    if (len != (unsigned)tcp_doff(th) * 4) {
        flag |= TCP_ACK_DATA;
        tcp_delack_estimator(tp);
    }

    if (before(tp->snd_wl1, seq) || (tp->snd_wl1 == seq && !before(ack, tp->snd_wl2))) {
        u32 nwin = (u32)ntohs(th->window) << tp->snd_wind_scale;
        if (tp->snd_wl2 != ack || nwin > tp->snd_wnd) {
            flag |= TCP_ACK_WINDOW;
            tp->snd_wnd = nwin;
            tp->snd_wl1 = seq;
            tp->snd_wl2 = ack;
            if (nwin > tp->max_snd_wnd)
                tp->max_snd_wnd = nwin;
        }
    }

    sk->soft_err = 0;
    if (tp->pending_probe == TIME_PROBE0)
        tcp_ack_probe(sk, ack);

    s32 rtt = 0;
    flag |= tcp_clean_rtx_queue(sk, ack, &rtt);

    if ((flag & TCP_ACK_NEW_DATA) && (!(flag & TCP_ACK_RETRANS_DATA) || tp->fack_count || tp->rto_expiries))
        tcp_cwnd_grow(tp->cwnd, tp->cwnd_counter, tp->ssthresh);

    if (tp->ts_seen) {
        tcp_ack_saw_tstamp(tp, flag);
    } else if (tp->rto_expiries) {
        if (!tp->unacked_segments) {
            tp->rto_expiries = 0;
            tp->fack_count = 0;
            tp->retrans_in_flight = 0;
        }
    } else if ((flag & TCP_ACK_NEW_DATA) && !(flag & TCP_ACK_RETRANS_DATA)) {
        // Karn: only segments sent once give a sample.
        tp->backoff_shift = 0;
        tcp_rtt_sample(tp->srtt, tp->rttvar, rtt);
        tcp_set_rto(tp);
        tp->rto = tcp_rto_bound(tp->rto);
    }

    if (tp->unacked_segments) {
        if (flag & TCP_ACK_NEW_DATA) {
            if (tp->rto_expiries) {
                tcp_xmit_retransmit_queue(sk);
                tcp_reset_xmit_timer(sk, TIME_RETRANS, tp->rto);
            } else {
                sk_buff* head = skb_peek(&sk->send_queue);
                s32 when = (s32)tp->rto - (head ? (s32)(jiffies - TCP_SKB_CB(head)->sent_time) : 0);
                tcp_reset_xmit_timer(sk, TIME_RETRANS, when > 0 ? when : 1);
            }
        }
    } else if (timer_pending(&tp->resend_timer)) {
        del_timer(&tp->resend_timer);
    }

    flag &= TCP_ACK_DATA | TCP_ACK_WINDOW;
    if ((ack == tp->snd_una && tp->unacked_segments && !flag) || tp->recovery_seq)
        tcp_fast_retrans(sk, ack, flag);
    else
        tp->dupack_count = 0;

    if (ack != tp->snd_una || (!flag && !(th->flags & TCP_FLAG_FIN))) {
        dst* d = sk->dst_cache;
        if (d && d->neighbour)
            d->neighbour->confirmed = jiffies;
    }
    tp->snd_una = ack;
    return 1;
}

// ---------------------------------------------------------------------------
// The state machine.

void tcp_forget_connect(sock* sk)
{
    sk->daddr = 0;
    sk->dport = 0;
    sk->local_port = 0;
    del_from_prot_sklist(sk);
    tcp_conn* tp = tcp_sk(sk);
    if (timer_pending(&tp->resend_timer))
        del_timer(&tp->resend_timer);
}

void tcp_reset(sock* sk)
{
    int old = sk->state;
    sk->reset_seen = 1;
    sk->err = old == TCP_SYN_SENT ? ECONNREFUSED : old == TCP_CLOSE_WAIT ? EPIPE : ECONNRESET;
    tcp_enter_state(sk, TCP_CLOSE);
    if (old == TCP_SYN_SENT)
        tcp_forget_connect(sk);
    sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
    if (!sk->dead)
        sk->state_change(sk);
}

void __tcp_data_snd_check(sock* sk, sk_buff* skb)
{
    tcp_conn* tp = tcp_sk(sk);
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una + tp->snd_wnd) && tcp_packets_in_flight(tp) < tp->cwnd)
        tcp_write_xmit(sk);
    else if (!tp->unacked_segments && !tp->pending_probe)
        tcp_reset_xmit_timer(sk, TIME_PROBE0, tp->rto);
}

static void tcp_data_snd_check(sock* sk)
{
    if (sk_buff* skb = tcp_sk(sk)->first_unsent)
        __tcp_data_snd_check(sk, skb);
}

static void tcp_ack_snd_check(sock* sk)
{
    if (tcp_sk(sk)->acks_owed)
        tcp_ack_decision(sk);
}

static bool tcp_acceptable(tcp_conn* tp, const tcphdr* th, u32 seq, u32 end_seq)
{
    bool fin = (th->flags & (TCP_FLAG_FIN | TCP_FLAG_SYN)) == TCP_FLAG_FIN;
    return tcp_sequence_ok(tp->rcv_nxt, tp->rcv_wnd, tp->rcv_adv_base, seq, end_seq, fin);
}

int tcp_rcv_established(sock* sk, sk_buff* skb, tcphdr* th, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    skb->transport_hdr = reinterpret_cast<unsigned char*>(th);

    tcp_fast_parse_options(sk, th, tp);
    if (tcp_paws_drop(sk, skb, th, len)) {
        kfree_skb(skb);
        return 0;
    }

    // Header prediction: the segment the connection expects next, with the
    // window already known and nothing unusual in its flags.
    u32 word = reinterpret_cast<u32*>(th)[3] & htonl(TCP_PREDICTION_MASK);
    if (word == tp->prediction_word && tcb->seq == tp->rcv_nxt) {
        unsigned hlen = tp->header_len;
        if (len == hlen) {
            tcp_ack(sk, th, tcb->seq, tcb->ack_seq, len);
            kfree_skb(skb);
            tcp_data_snd_check(sk);
            return 0;
        }
        if (len < hlen) {
            tcp_statistics.InErrs++;
            kfree_skb(skb);
            return 0;
        }
        if (tcb->ack_seq == tp->snd_una && atomic_read(&sk->recv_alloc) <= sk->recv_buf) {
            skb_trim(skb, len);
            skb_pull(skb, hlen);
            u32 data_len = len - hlen;
            tcp_measure_rcv_mss(tp, data_len);
            skb_queue_tail(&sk->recv_queue, skb);
            tp->rcv_nxt = tcb->end_seq;
            if (!sk->dead)
                sk->data_ready(sk, 0);
            tcp_delack_estimator(tp);
            tp->acks_owed++;
            tcp_psh_quick_ack(tp, th, data_len);
            tcp_ack_decision(sk);
            return 0;
        }
    }

    if (!tcp_acceptable(tp, th, tcb->seq, tcb->end_seq)) {
        if (!(th->flags & TCP_FLAG_RST)) {
            if (sk->debug && after(tcb->seq, tp->rcv_nxt))
                printk(KERN_DEBUG "seq:%d end:%d wup:%d wnd:%d\n", tcb->seq, tcb->end_seq, tp->rcv_adv_base,
                       tp->rcv_wnd);
            tcp_send_ack(sk);
        }
        kfree_skb(skb);
        return 0;
    }
    if ((th->flags & TCP_FLAG_SYN) && tcb->seq != tp->irs) {
        if (sk->debug)
            printk(KERN_DEBUG "syn in established state\n");
        tcp_statistics.InErrs++;
        tcp_reset(sk);
        return 1;
    }
    if (th->flags & TCP_FLAG_RST) {
        tcp_reset(sk);
        kfree_skb(skb);
        return 0;
    }
    if (th->flags & TCP_FLAG_ACK)
        tcp_ack(sk, th, tcb->seq, tcb->ack_seq, len);
    tcp_urg(sk, th, len);
    unsigned data_len = len - tcp_doff(th) * 4;
    int queued = tcp_data(skb, sk, len);
    tcp_measure_rcv_mss(tp, data_len);
    if (sk->state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    if (!queued)
        kfree_skb(skb);
    return 0;
}

// Takes the parameters of the peer's SYN that both ways into a connection
// share (active open and simultaneous open).
static void tcp_take_peer_syn(sock* sk, tcphdr* th, u32 seq)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_parse_options(sk, th, tp, 0);
    if (!tp->wscale_agreed) {
        tp->snd_wind_scale = 0;
        tp->rcv_wind_scale = 0;
        if (tp->window_clamp > 65535)
            tp->window_clamp = 65535;
    }
    tp->header_len = tp->ts_agreed ? 32 : 20;
    if (tp->ts_seen) {
        tp->ts_recent = tp->peer_ts_val;
        tp->ts_recent_time = jiffies;
    }
    tp->irs = seq;
}

int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    skb->transport_hdr = reinterpret_cast<unsigned char*>(th);
    int queued = 0;

    switch (sk->state) {
    case TCP_CLOSE:
        return 1;

    case TCP_LISTEN:
        if (th->flags & TCP_FLAG_ACK)
            return 1;
        if (th->flags & TCP_FLAG_SYN) {
            if (tp->af_ops->conn_request(sk, skb, 0) < 0)
                return 1;
        }
        kfree_skb(skb);
        return 0;

    case TCP_SYN_SENT:
        if (th->flags & TCP_FLAG_ACK) {
            if (sk->reset_seen || tcb->ack_seq != tp->snd_nxt)
                return 1;
            if (th->flags & TCP_FLAG_RST) {
                tcp_reset(sk);
                kfree_skb(skb);
                return 0;
            }
            if (!(th->flags & TCP_FLAG_SYN)) {
                kfree_skb(skb);
                return 0;
            }
            tp->snd_wl1 = tcb->seq;
            tcp_ack(sk, th, tcb->seq, tcb->ack_seq, len);
            tp->rcv_nxt = tp->rcv_adv_base = tcb->seq + 1;
            tp->snd_wnd = ntohs(th->window);
            tp->snd_wl1 = tcb->seq;
            tp->snd_wl2 = tcb->ack_seq;
            tp->peer_fin_seq = tcb->seq;
            tcp_enter_state(sk, TCP_ESTABLISHED);
            tcp_take_peer_syn(sk, th, tcb->seq);
            tcp_send_ack(sk);
            sk->dport = th->source;
            tp->read_seq = tp->rcv_nxt;
            if (!sk->dead) {
                sk->state_change(sk);
                sock_wake_async(sk->socket, 0, 2);
            }
            tcp_sync_mss(sk, tp->pmtu_seen);
            tp->rcv_mss_estimate = tp->mss_cur;
            goto urgent_and_data;
        }
        if ((th->flags & TCP_FLAG_SYN) && !(th->flags & TCP_FLAG_RST)) {
            // Both sides opened at once.
            tcp_enter_state(sk, TCP_SYN_RECV);
            tcp_take_peer_syn(sk, th, tcb->seq);
            tp->rcv_nxt = tp->rcv_adv_base = tcb->seq + 1;
            tp->snd_wnd = ntohs(th->window);
            tp->snd_wl1 = tcb->seq;
            tp->peer_fin_seq = tcb->seq;
            tcp_send_synack(sk);
            tcp_sync_mss(sk, tp->pmtu_seen);
        }
        // Anything else cannot belong to the connection being opened: a
        // reset without our SYN acknowledged may come from anyone.
        kfree_skb(skb);
        return 0;
    }

    tcp_fast_parse_options(sk, th, tp);
    if (tcp_paws_drop(sk, skb, th, len)) {
        kfree_skb(skb);
        return 0;
    }
    if (!tcp_acceptable(tp, th, tcb->seq, tcb->end_seq) &&
        !((th->flags & TCP_FLAG_FIN) && tcb->end_seq == tp->rcv_nxt)) {
        if (!(th->flags & TCP_FLAG_RST))
            tcp_send_ack(sk);
        kfree_skb(skb);
        return 0;
    }
    if (th->flags & TCP_FLAG_RST) {
        tcp_reset(sk);
        kfree_skb(skb);
        return 0;
    }
    if ((th->flags & TCP_FLAG_SYN) && tcb->seq != tp->irs) {
        tcp_reset(sk);
        return 1;
    }
    if (!(th->flags & TCP_FLAG_ACK)) {
        kfree_skb(skb);
        return 0;
    }

    {
        int acceptable = tcp_ack(sk, th, tcb->seq, tcb->ack_seq, len);
        switch (sk->state) {
        case TCP_SYN_RECV:
            if (!acceptable) {
                if (sk->debug)
                    printk(KERN_DEBUG "bad ack\n");
                return 1;
            }
            tcp_enter_state(sk, TCP_ESTABLISHED);
            sk->dport = th->source;
            tp->read_seq = tp->rcv_nxt;
            if (!sk->dead)
                sk->state_change(sk);
            tp->snd_una = tcb->ack_seq;
            tp->snd_wnd = (u32)ntohs(th->window) << tp->snd_wind_scale;
            tp->snd_wl1 = tcb->seq;
            tp->snd_wl2 = tcb->ack_seq;
            break;
        case TCP_FIN_WAIT1:
            if (tp->snd_una == tp->queued_end_seq) {
                sk->shutdown_mask |= SEND_SHUTDOWN;
                tcp_enter_state(sk, TCP_FIN_WAIT2);
                if (sk->dead)
                    net_reset_timer(sk, TIME_CLOSE, sysctl_tcp_fin_timeout);
                else
                    sk->state_change(sk);
            }
            break;
        case TCP_CLOSING:
            if (tp->snd_una == tp->queued_end_seq) {
                tcp_time_wait(sk);
                kfree_skb(skb);
                return 0;
            }
            break;
        case TCP_LAST_ACK:
            if (tp->snd_una == tp->queued_end_seq) {
                sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
                tcp_enter_state(sk, TCP_CLOSE);
                if (!sk->dead)
                    sk->state_change(sk);
                kfree_skb(skb);
                return 0;
            }
            break;
        }
    }

urgent_and_data:
    tcp_urg(sk, th, len);

    switch (sk->state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
        if (!before(tcb->seq, tp->peer_fin_seq))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // Nobody will read any more: new data can only be answered with a
        // reset.
        if ((sk->shutdown_mask & RCV_SHUTDOWN) && sk->dead && tcb->end_seq != tcb->seq &&
            after(tcb->end_seq - ((th->flags & TCP_FLAG_FIN) ? 1 : 0), tp->rcv_nxt)) {
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
    case TCP_SYN_RECV: {
        unsigned data_len = len - tcp_doff(th) * 4;
        queued = tcp_data(skb, sk, len);
        tcp_measure_rcv_mss(tp, data_len);
        break;
    }
    }

    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
    if (!queued)
        kfree_skb(skb);
    return 0;
}
