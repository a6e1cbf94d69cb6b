// TCP receive queueing: in-sequence data to the receive queue, early
// segments to the out-of-order queue described to the peer by SACK blocks,
// the urgent pointer and byte, the peer's FIN, trimming under memory
// pressure, and the choice between an immediate and a delayed ACK.
//
// Context: as tcp_input.cpp, the bottom half with the user lock free or the
// backlog run. The receive queue holds in-sequence segments with their TCP
// header at transport_hdr and their data between data and tail; the
// out-of-order queue is sorted by sequence number.
#include <vemox/guards.h>
#include <vemox/tcp.h>
#include <vemox/dst.h>
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/net.h>
#include <vemox/signal.h>
#include <vemox/sock.h>
#include <vemox/transport.h>

#include <uapi/errno.h>

#include "tcp_arith.h"

static tcphdr* seg_header(sk_buff* skb) { return reinterpret_cast<tcphdr*>(skb->transport_hdr); }

// ---------------------------------------------------------------------------
// SACK blocks. Block 0 is the most recent.

static void sack_remove_block(tcp_conn* tp, int i)
{
    for (; i + 1 < tp->sack_count; i++)
        tp->sack_blocks[i] = tp->sack_blocks[i + 1];
    tp->sack_count--;
}

void tcp_sack_maybe_coalesce(tcp_conn* tp, tcp_sack_block* b)
{
    for (int w = 0; w < tp->sack_count && tp->sack_count > 1; w++) {
        tcp_sack_block* o = &tp->sack_blocks[w];
        if (o == b)
            continue;
        bool start_in = !before(b->start_seq, o->start_seq) && !after(b->start_seq, o->end_seq);
        bool end_in = !before(b->end_seq, o->start_seq) && !after(b->end_seq, o->end_seq);
        if (!start_in && !end_in)
            continue;
        // The two blocks touch or overlap: keep their union.
        if (before(o->start_seq, b->start_seq))
            b->start_seq = o->start_seq;
        if (after(o->end_seq, b->end_seq))
            b->end_seq = o->end_seq;
        int bi = b - tp->sack_blocks;
        sack_remove_block(tp, w);
        if (w < bi)
            b--;
        return;
    }
}

void tcp_sack_new_ofo_skb(sock* sk, sk_buff* skb)
{
    tcp_conn* tp = tcp_sk(sk);
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 end = TCP_SKB_CB(skb)->end_seq;
    if (tp->sack_count <= 0) {
        tp->sack_blocks[0] = {seq, end};
        tp->sack_count = 1;
        return;
    }
    for (int i = 0; i < tp->sack_count; i++) {
        tcp_sack_block* b = &tp->sack_blocks[i];
        if (end == b->start_seq)
            b->start_seq = seq;
        else if (seq == b->end_seq)
            b->end_seq = end;
        else
            continue;
        if (i != 0) {
            tcp_sack_block t = *b;
            *b = tp->sack_blocks[0];
            tp->sack_blocks[0] = t;
        }
        tcp_sack_maybe_coalesce(tp, &tp->sack_blocks[0]);
        return;
    }
    // A new gap: the oldest report gives way when the option space is full.
    int max = tp->ts_agreed ? 3 : 4;
    if (tp->sack_count >= max)
        tp->sack_count = max - 1;
    for (int i = tp->sack_count; i > 0; i--)
        tp->sack_blocks[i] = tp->sack_blocks[i - 1];
    tp->sack_blocks[0] = {seq, end};
    tp->sack_count++;
}

void tcp_sack_remove_skb(tcp_conn* tp, sk_buff* skb)
{
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 end = TCP_SKB_CB(skb)->end_seq;
    for (int i = 0; i < tp->sack_count; i++) {
        tcp_sack_block* b = &tp->sack_blocks[i];
        if (before(b->start_seq, seq) || !before(b->start_seq, end))
            continue;
        b->start_seq = end;
        if (!before(b->start_seq, b->end_seq))
            sack_remove_block(tp, i);
        return;
    }
}

void tcp_sack_extend(tcp_conn* tp, sk_buff* old_skb, sk_buff* new_skb)
{
    u32 old_end = TCP_SKB_CB(old_skb)->end_seq;
    for (int i = 0; i < tp->sack_count; i++) {
        if (tp->sack_blocks[i].end_seq == old_end) {
            tp->sack_blocks[i].end_seq = TCP_SKB_CB(new_skb)->end_seq;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Urgent data.

void tcp_check_urg(sock* sk, tcphdr* th)
{
    tcp_conn* tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += ntohl(th->seq);

    if (after(tp->read_seq, ptr))
        return;
    if (tp->urgent_state && !after(ptr, tp->urgent_seq))
        return;

    if (sk->owner_pid > 0)
        kill_proc(sk->owner_pid, SIGURG, 1);
    else if (sk->owner_pid < 0)
        kill_pg(-sk->owner_pid, SIGURG, 1);
    sock_wake_async(sk->socket, 3, 1);

    // An older urgent byte the reader stands at is passed over: only the
    // newest urgent byte is kept. A byte read in the normal stream stays.
    if (tp->urgent_state && !sk->oob_inline && tp->urgent_seq == tp->read_seq)
        tp->read_seq++;
    tp->urgent_state = URG_NOTYET;
    tp->urgent_seq = ptr;
    tp->prediction_word = 0;
}

void tcp_urg(sock* sk, tcphdr* th, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    if (th->flags & TCP_FLAG_URG)
        tcp_check_urg(sk, th);
    if (tp->urgent_state != URG_NOTYET)
        return;
    u32 off = tp->urgent_seq - ntohl(th->seq) + tcp_doff(th) * 4;
    if (off < len) {
        tp->urgent_state = URG_VALID | reinterpret_cast<u8*>(th)[off];
        if (!sk->dead)
            sk->data_ready(sk, 0);
    }
}

// ---------------------------------------------------------------------------
// The peer's FIN.

void tcp_fin(sk_buff* skb, sock* sk, tcphdr* th)
{
    tcp_conn* tp = tcp_sk(sk);
    tp->peer_fin_seq = TCP_SKB_CB(skb)->end_seq;
    tcp_send_ack(sk);
    switch (sk->state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_enter_state(sk, TCP_CLOSE_WAIT);
        if (th->flags & TCP_FLAG_RST)
            sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
        break;
    case TCP_FIN_WAIT1:
        // Both closed at once: wait for the ACK of our FIN.
        tcp_enter_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_time_wait(sk);
        break;
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        break;
    default:
        printk("tcp_fin: Impossible, sk->state=%d\n", sk->state);
    }
    if (!sk->dead) {
        sk->state_change(sk);
        sock_wake_async(sk->socket, 1, 1);
    }
}

// ---------------------------------------------------------------------------
// Queueing.

void tcp_psh_quick_ack(tcp_conn* tp, tcphdr* th, u32 data_len)
{
    // A short pushed segment ends a burst: answer it soon.
    if ((th->flags & TCP_FLAG_PSH) && data_len < (u32)tp->mss_cur / 2 && (tp->ack_timeout & ~TCP_QUICKACK) > 2)
        tp->ack_timeout = (tp->ack_timeout & TCP_QUICKACK) | 2;
}

void tcp_ofo_queue(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    while (sk_buff* skb = skb_peek(&tp->ofo_queue)) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->seq, tp->rcv_nxt))
            break;
        skb_unlink(skb);
        if (!after(tcb->end_seq, tp->rcv_nxt)) {
            if (sk->debug)
                printk(KERN_DEBUG "ofo packet was already received \n");
            kfree_skb(skb);
            continue;
        }
        if (sk->debug)
            printk(KERN_DEBUG "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);
        if (tp->sack_agreed)
            tcp_sack_remove_skb(tp, skb);
        skb_queue_tail(&sk->recv_queue, skb);
        tp->rcv_nxt = tcb->end_seq;
        if (seg_header(skb)->flags & TCP_FLAG_FIN)
            tcp_fin(skb, sk, seg_header(skb));
    }
}

void tcp_data_queue(sock* sk, sk_buff* skb)
{
    tcp_conn* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tcphdr* th = seg_header(skb);

    if (tcb->seq == tp->rcv_nxt || (before(tcb->seq, tp->rcv_nxt) && after(tcb->end_seq, tp->rcv_nxt))) {
        if (tcb->seq != tp->rcv_nxt && sk->debug)
            printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);
        if (dst* d = sk->dst_cache; d && d->neighbour)
            d->neighbour->confirmed = jiffies;
        skb_queue_tail(&sk->recv_queue, skb);
        tp->rcv_nxt = tcb->end_seq;
        if (th->flags & TCP_FLAG_FIN) {
            tcp_fin(skb, sk, th);
        } else {
            tp->acks_owed++;
            tcp_psh_quick_ack(tp, th, skb->len);
        }
        if (tp->sack_agreed && tp->sack_count > 0)
            tcp_sack_remove_skb(tp, skb);
        tcp_ofo_queue(sk);
        if (skb_queue_empty(&tp->ofo_queue))
            tp->prediction_word = tcp_prediction_word(tp->header_len, tp->snd_wnd);
        return;
    }

    if (!after(tcb->end_seq, tp->rcv_nxt)) {
        // A retransmission of data we have: our ACK was lost, send it soon.
        if (sk->debug)
            printk(KERN_DEBUG "retransmit received: seq %X\n", tcb->seq);
        tp->ack_timeout |= TCP_QUICKACK;
        kfree_skb(skb);
        return;
    }

    tp->acks_owed++;
    tp->ack_timeout |= TCP_QUICKACK;
    tp->prediction_word = 0;
    if (sk->debug)
        printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, tcb->seq, tcb->end_seq);

    if (skb_queue_empty(&tp->ofo_queue)) {
        if (tp->sack_agreed) {
            tp->sack_count = 1;
            tp->sack_blocks[0] = {tcb->seq, tcb->end_seq};
        }
        skb_queue_head(&tp->ofo_queue, skb);
        return;
    }
    sk_buff* end = skb_queue_end(&tp->ofo_queue);
    for (sk_buff* p = tp->ofo_queue.prev;; p = p->prev) {
        if (p == end || before(TCP_SKB_CB(p)->seq, tcb->seq)) {
            {
                irq_spin_guard g(skb_queue_lock);
                __skb_insert(skb, p, p->next, &tp->ofo_queue);
            }
            if (tp->sack_agreed)
                tcp_sack_new_ofo_skb(sk, skb);
            return;
        }
        tcp_seg_cb* pcb = TCP_SKB_CB(p);
        if (pcb->seq != tcb->seq)
            continue;
        // The same start twice: the longer copy stays.
        if (tcb->end_seq - tcb->seq >= pcb->end_seq - pcb->seq) {
            if (tp->sack_agreed)
                tcp_sack_extend(tp, p, skb);
            {
                irq_spin_guard g(skb_queue_lock);
                __skb_insert(skb, p, p->next, &tp->ofo_queue);
                __skb_unlink(p, &tp->ofo_queue);
            }
            kfree_skb(p);
        } else {
            kfree_skb(skb);
        }
        return;
    }
}

int prune_queue(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->debug)
        printk(KERN_DEBUG "prune_queue: c=%x\n", tp->read_seq);
    net_statistics.PruneCalled++;
    bool freed = false;
    // Data that arrived early is the cheapest to give up: the peer still
    // has it.
    while (tp->ofo_queue.prev != skb_queue_end(&tp->ofo_queue)) {
        sk_buff* skb = tp->ofo_queue.prev;
        net_statistics.OfoPruned += skb->len;
        skb_unlink(skb);
        kfree_skb(skb);
        freed = true;
    }
    if (freed && tp->sack_agreed)
        tp->sack_count = 0;
    return atomic_read(&sk->recv_alloc) >= 2 * sk->recv_buf ? -1 : 0;
}

int tcp_data(sk_buff* skb, sock* sk, unsigned len)
{
    tcp_conn* tp = tcp_sk(sk);
    tcphdr* th = seg_header(skb);
    unsigned hlen = tcp_doff(th) * 4;

    skb_pull(skb, reinterpret_cast<unsigned char*>(th) + hlen - skb->data);
    skb_trim(skb, len - hlen);
    if (!skb->len && !(th->flags & TCP_FLAG_FIN))
        return 0;

    if (atomic_read(&sk->recv_alloc) > sk->recv_buf && prune_queue(sk) < 0)
        return 0;

    tcp_data_queue(sk, skb);
    if (before(tp->rcv_nxt, tp->read_seq)) {
        printk(KERN_DEBUG "*** tcp.c:tcp_data bug acked < copied\n");
        tp->rcv_nxt = tp->read_seq;
    }
    if (!sk->dead)
        sk->data_ready(sk, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// ACK decisions.

void tcp_ack_decision(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    s32 open = (s32)(tp->rcv_adv_base + tp->rcv_wnd - tp->rcv_nxt);
    if (open < 0)
        open = 0;
    if (tp->rcv_nxt - tp->rcv_adv_base >= 2 * tp->rcv_mss_estimate || 2 * (u32)open < __tcp_select_window(sk) ||
        (tp->ack_timeout & TCP_QUICKACK) || !skb_queue_empty(&tp->ofo_queue))
        tcp_send_ack(sk);
    else
        tcp_send_delayed_ack(tp, TCP_DELACK_MAX);
}
