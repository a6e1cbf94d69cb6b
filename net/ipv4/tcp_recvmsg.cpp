// Receiving from a TCP socket: the in-order stream, the out-of-band byte
// and the window update after reading.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/wait.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

namespace {

bool has_syn(sk_buff* skb)
{
    return reinterpret_cast<tcphdr*>(skb->transport_hdr)->flags & TCP_FLAG_SYN;
}

void put_peer_address(sock* sk, msghdr* msg, int* addr_len)
{
    if (msg->msg_name) {
        tcp_sk(sk)->af_ops->addr2sockaddr(sk, static_cast<sockaddr*>(msg->msg_name));
        if (addr_len)
            *addr_len = tcp_sk(sk)->af_ops->sockaddr_len;
    }
}

// Frees the used segments at the head of the receive queue and offers a
// larger window when reading opened one up a lot.
void cleanup_rbuf(sock* sk, int copied)
{
    tcp_conn* tp = tcp_sk(sk);
    for (;;) {
        sk_buff* skb = skb_peek(&sk->recv_queue);
        if (!skb || !skb->used || atomic_read(&skb->users) > 1)
            break;
        skb_unlink(skb);
        kfree_skb(skb);
    }
    if (copied > 0) {
        s32 current_wnd = (s32)(tp->rcv_adv_base + tp->rcv_wnd - tp->rcv_nxt);
        if (current_wnd < 0)
            current_wnd = 0;
        u32 new_wnd = __tcp_select_window(sk);
        if (new_wnd && new_wnd >= 2 * (u32)current_wnd && (u32)current_wnd + tp->mss_cur <= tp->window_clamp)
            tcp_read_wakeup(sk);
    }
}

int tcp_recv_urg(sock* sk, int nonblock, msghdr* msg, int len, int flags, int* addr_len)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->oob_inline || !tp->urgent_state || tp->urgent_state == URG_READ)
        return -EINVAL;
    if (sk->err) {
        int err = sk->err;
        sk->err = 0;
        return -err;
    }
    if (sk->done)
        return -ENOTCONN;
    if (sk->state == TCP_CLOSE || (sk->shutdown_mask & RCV_SHUTDOWN)) {
        sk->done = 1;
        return 0;
    }
    (void)nonblock;
    lock_sock(sk);
    if (tp->urgent_state & URG_VALID) {
        unsigned char c = (unsigned char)tp->urgent_state;
        if (!(flags & MSG_PEEK))
            tp->urgent_state = URG_READ;
        put_peer_address(sk, msg, addr_len);
        msg->msg_flags |= MSG_OOB;
        release_sock(sk);
        if (len > 0) {
            if (memcpy_toiovec(msg->msg_iov, &c, 1))
                return -EFAULT;
        } else {
            msg->msg_flags |= MSG_TRUNC;
        }
        return 1;
    }
    release_sock(sk);
    return -EAGAIN;
}

}  // namespace

void tcp_read_wakeup(sock* sk)
{
    if (sk->state != TCP_CLOSE)
        tcp_send_ack(sk);
}

int tcp_recvmsg(sock* sk, msghdr* msg, int len, int nonblock, int flags, int* addr_len)
{
    tcp_conn* tp = tcp_sk(sk);
    if (sk->err) {
        int err = sk->err;
        sk->err = 0;
        return -err;
    }
    if (sk->state == TCP_LISTEN)
        return -ENOTCONN;
    if (flags & MSG_OOB)
        return tcp_recv_urg(sk, nonblock, msg, len, flags, addr_len);

    u32 peek_seq = tp->read_seq;
    u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_seq;
    int target = (flags & MSG_WAITALL) ? len : 1;
    int copied = 0;
    int err = 0;

    waitqueue wait = {current, nullptr};
    add_wait_queue(sk->sleep, &wait);
    lock_sock(sk);
    while (len > 0) {
        if (copied && tp->urgent_state && tp->urgent_seq == *seq)
            break;
        if (signal_pending(current)) {
            if (!copied)
                err = nonblock ? -EAGAIN : -ERESTARTSYS;
            break;
        }

        sk_buff* found = nullptr;
        u32 offset = 0;
        bool fin_step = false;
        {
            sk_buff* skb = skb_peek(&sk->recv_queue);
            while (skb && skb != skb_queue_end(&sk->recv_queue)) {
                tcp_seg_cb* tcb = TCP_SKB_CB(skb);
                if (before(*seq, tcb->seq)) {
                    printk("<6>recvmsg bug: copied %X seq %X\n", *seq, tcb->seq);
                    break;
                }
                offset = *seq - tcb->seq;
                if (has_syn(skb))
                    offset--;
                if (offset < skb->len) {
                    found = skb;
                    break;
                }
                if (reinterpret_cast<tcphdr*>(skb->transport_hdr)->flags & TCP_FLAG_FIN) {
                    found = skb;
                    fin_step = true;
                    break;
                }
                if (!(flags & MSG_PEEK))
                    skb->used = 1;
                skb = skb->next;
            }
        }

        if (!found) {
            if (copied >= target)
                break;
            if (sk->err && !(flags & MSG_PEEK)) {
                // After bytes read the error (a reset) waits for the next
                // call rather than pass for an orderly end of stream.
                if (!copied) {
                    err = -sk->err;
                    sk->err = 0;
                }
                break;
            }
            if (sk->shutdown_mask & RCV_SHUTDOWN) {
                sk->done = 1;
                break;
            }
            if (sk->state == TCP_CLOSE) {
                // The end of the stream reads as 0 once, then as an error.
                if (sk->done && !copied)
                    err = -ENOTCONN;
                sk->done = 1;
                break;
            }
            if (nonblock) {
                if (!copied)
                    err = -EAGAIN;
                break;
            }
            cleanup_rbuf(sk, copied);
            release_sock(sk);
            if (sk->socket)
                sk->socket->flags |= SO_WAITDATA;
            set_current_state(TASK_INTERRUPTIBLE);
            if (skb_queue_empty(&sk->recv_queue) || sk->recv_queue.prev->used)
                schedule();
            set_current_state(TASK_RUNNING);
            if (sk->socket)
                sk->socket->flags &= ~SO_WAITDATA;
            lock_sock(sk);
            continue;
        }

        if (!fin_step) {
            atomic_inc(&found->users);
            u32 used = found->len - offset;
            if ((u32)len < used)
                used = (u32)len;
            if (tp->urgent_state) {
                u32 urg_offset = tp->urgent_seq - *seq;
                if (urg_offset < used) {
                    if (urg_offset == 0) {
                        if (!sk->oob_inline) {
                            (*seq)++;
                            offset++;
                            used--;
                        }
                    } else {
                        used = urg_offset;
                    }
                }
            }
            *seq += used;
            if (used && memcpy_toiovec(msg->msg_iov, found->data + offset, (int)used)) {
                *seq -= used;
                kfree_skb(found);
                if (!copied)
                    err = -EFAULT;
                break;
            }
            copied += (int)used;
            len -= (int)used;
            kfree_skb(found);
            if (after(tp->read_seq, tp->urgent_seq))
                tp->urgent_state = 0;
            if (used + offset < found->len)
                continue;
            if (!(reinterpret_cast<tcphdr*>(found->transport_hdr)->flags & TCP_FLAG_FIN)) {
                if (!(flags & MSG_PEEK))
                    found->used = 1;
                continue;
            }
        }
        // The FIN ends this read.
        (*seq)++;
        if (!(flags & MSG_PEEK)) {
            found->used = 1;
            sk->shutdown_mask |= RCV_SHUTDOWN;
        }
        break;
    }
    if (err >= 0)
        put_peer_address(sk, msg, addr_len);
    remove_wait_queue(sk->sleep, &wait);
    set_current_state(TASK_RUNNING);
    cleanup_rbuf(sk, copied);
    release_sock(sk);
    return err < 0 ? err : copied;
}
