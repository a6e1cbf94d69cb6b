// Sending on a TCP socket: waiting for the connection, appending to the
// last unsent segment or building new ones, and waiting for send space.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/net.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/wait.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

namespace {

// Free send space, never negative.
int tcp_free_space(sock* sk)
{
    int space = sk->send_buf - atomic_read(&sk->send_alloc);
    return space < 0 ? 0 : space;
}

int broken_pipe(int flags)
{
    if (!(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return -EPIPE;
}

// Sleeps (lock released) until the connection is usable for sending.
int wait_for_tcp_connect(sock* sk, int flags)
{
    waitqueue wait = {current, nullptr};
    while (!(TCPF_STATE(sk->state) & TCPF_CONNECTED_WRITE)) {
        if (sk->err) {
            int err = sk->err;
            sk->err = 0;
            return -err;
        }
        if (!(TCPF_STATE(sk->state) & TCPF_SYNCHRONISING)) {
            if (sk->keepalive && !(flags & MSG_NOSIGNAL))
                send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (flags & MSG_NOWAIT)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(sk->sleep, &wait);
        release_sock(sk);
        if ((TCPF_STATE(sk->state) & TCPF_SYNCHRONISING) && !sk->err)
            schedule();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(sk->sleep, &wait);
        lock_sock(sk);
    }
    return 0;
}

// Sleeps (lock released) until the send memory drops below the buffer
// size, the send side is shut, an error is set or a signal arrives.
void wait_for_tcp_memory(sock* sk)
{
    release_sock(sk);
    if (atomic_read(&sk->send_alloc) >= sk->send_buf) {
        waitqueue wait = {current, nullptr};
        add_wait_queue(sk->sleep, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (signal_pending(current) || sk->err || (sk->shutdown_mask & SEND_SHUTDOWN) ||
                atomic_read(&sk->send_alloc) < sk->send_buf)
                break;
            schedule();
        }
        set_current_state(TASK_RUNNING);
        remove_wait_queue(sk->sleep, &wait);
    }
    lock_sock(sk);
}

// One turn of another appender: sleep until woken once.
void wait_for_buffer(sock* sk)
{
    waitqueue wait = {current, nullptr};
    add_wait_queue(sk->sleep, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    release_sock(sk);
    schedule();
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep, &wait);
    lock_sock(sk);
}

// Copies n user bytes to dst, adding their sum to *sum. -EFAULT on a fault.
int copy_and_sum(const void* src, void* dst, int n, u32* sum)
{
    if (copy_from_user(dst, src, (unsigned long)n))
        return -EFAULT;
    *sum = csum_partial(dst, n, *sum);
    return 0;
}

}  // namespace

int tcp_do_sendmsg(sock* sk, msghdr* msg)
{
    tcp_conn* tp = tcp_sk(sk);
    int flags = (int)msg->msg_flags;
    int copied = 0;
    int err = 0;

    lock_sock(sk);
    if (!(TCPF_STATE(sk->state) & TCPF_CONNECTED_WRITE)) {
        err = wait_for_tcp_connect(sk, flags);
        if (err)
            goto out;
    }
    if (sk->socket)
        sk->socket->flags &= ~SO_NOSPACE;
    {
        int mss = tcp_effective_mss(sk);
        for (unsigned iovi = 0; iovi < msg->msg_iovlen; iovi++) {
            const unsigned char* from = static_cast<const unsigned char*>(msg->msg_iov[iovi].iov_base);
            int seglen = (int)msg->msg_iov[iovi].iov_len;
            bool last_piece = iovi + 1 == msg->msg_iovlen;
            while (seglen > 0) {
                if (sk->err) {
                    // After queued bytes the error waits for the next call.
                    err = -sk->err;
                    if (!copied)
                        sk->err = 0;
                    goto out;
                }
                if (sk->shutdown_mask & SEND_SHUTDOWN) {
                    // No broken-pipe signal for a send that queued bytes.
                    err = copied ? -EPIPE : broken_pipe(flags);
                    goto out;
                }

                // Append to the last segment while it was never sent.
                sk_buff* last = sk->send_queue.prev;
                if (tp->first_unsent && !(flags & MSG_OOB) && last != skb_queue_end(&sk->send_queue) &&
                    skb_tailroom(last) > 0 && (int)last->len < mss &&
                    before(tp->snd_nxt, TCP_SKB_CB(last)->end_seq)) {
                    if (tp->appenders++) {
                        // Counted while waiting, so the appender wakes us.
                        wait_for_buffer(sk);
                        tp->appenders--;
                        continue;
                    }
                    int n = mss - (int)last->len;
                    if (n > skb_tailroom(last))
                        n = skb_tailroom(last);
                    if (n > seglen)
                        n = seglen;
                    int old_len = (int)last->len;
                    unsigned char* to = skb_put(last, (unsigned)n);
                    int cerr;
                    if (old_len & 3) {
                        // The running sum is aligned to whole words only:
                        // resum the whole data area.
                        u32 scratch = 0;
                        cerr = copy_and_sum(from, to, n, &scratch);
                        last->csum = csum_partial(last->data, (int)last->len, 0);
                    } else {
                        cerr = copy_and_sum(from, to, n, &last->csum);
                    }
                    tp->appenders--;
                    if (cerr) {
                        skb_trim(last, (unsigned)old_len);
                        last->csum = csum_partial(last->data, old_len, 0);
                        err = cerr;
                        goto out;
                    }
                    tp->queued_end_seq += (u32)n;
                    TCP_SKB_CB(last)->end_seq += (u32)n;
                    from += n;
                    copied += n;
                    seglen -= n;
                    if (seglen == 0 && last_piece)
                        TCP_SKB_CB(last)->flags |= TCP_FLAG_PSH;
                    if (tp->appenders)
                        wake_up_interruptible(sk->sleep);
                    continue;
                }

                // A new segment.
                int usable = (int)(tp->snd_wnd - (tp->snd_nxt - tp->snd_una));
                bool push = false;
                int size;
                if (usable > (int)(tp->max_snd_wnd / 2)) {
                    size = usable < mss ? usable : mss;
                    push = true;
                } else {
                    size = mss;
                }
                if (size > seglen)
                    size = seglen;
                int small = mss < (int)tp->max_snd_wnd ? mss : (int)tp->max_snd_wnd;
                int half = mss < (int)(tp->max_snd_wnd / 2) ? mss : (int)(tp->max_snd_wnd / 2);
                bool queue_it = size < half && !(flags & MSG_OOB);
                int room = queue_it ? small : size;
                sk_buff* skb = sock_wmalloc(sk, (unsigned long)(TCP_HEADROOM + room), 0, (int)sk->alloc_mask);
                if (!skb) {
                    if (sk->socket)
                        sk->socket->flags |= SO_NOSPACE;
                    if (flags & MSG_NOWAIT) {
                        err = -EAGAIN;
                        goto out;
                    }
                    if (signal_pending(current)) {
                        err = -ERESTARTSYS;
                        goto out;
                    }
                    tcp_push_queued(sk);
                    wait_for_tcp_memory(sk);
                    mss = tcp_effective_mss(sk);
                    continue;
                }
                skb_reserve(skb, TCP_HEADROOM);
                tcp_seg_cb* tcb = TCP_SKB_CB(skb);
                tcb->flags = TCP_FLAG_ACK;
                tcb->sack_state = 0;
                tcb->urgent_ptr = 0;
                if ((seglen == size && last_piece) || push)
                    tcb->flags |= TCP_FLAG_PSH;
                if (flags & MSG_OOB) {
                    tcb->flags |= TCP_FLAG_URG;
                    tcb->urgent_ptr = (u16)size;
                }
                skb->csum = 0;
                if (int cerr = copy_and_sum(from, skb_put(skb, (unsigned)size), size, &skb->csum)) {
                    kfree_skb(skb);
                    err = cerr;
                    goto out;
                }
                from += size;
                copied += size;
                seglen -= size;
                tcb->seq = tp->queued_end_seq;
                tcb->end_seq = tcb->seq + (u32)size;
                tcp_send_skb(sk, skb, queue_it);
            }
        }
        sk->err = 0;
    }
out:
    tcp_push_queued(sk);
    release_sock(sk);
    // A send stopped part-way reports what it queued: the peer gets those
    // bytes, and a caller told less would send them again.
    return copied ? copied : err;
}

void tcp_write_space(sock* sk)
{
    if (sk->dead)
        return;
    wake_up_interruptible(sk->sleep);
    int space = (sk->shutdown_mask & SEND_SHUTDOWN) ? 0 : tcp_free_space(sk);
    if (space >= atomic_read(&sk->send_alloc) / 2)
        sock_wake_async(sk->socket, 2, 2);
}
