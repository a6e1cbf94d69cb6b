// The TCP socket calls other than sending and receiving: poll, ioctl,
// close, shutdown and the TCP-level options.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/wait.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

namespace {

int free_send_space(sock* sk)
{
    if (sk->shutdown_mask & SEND_SHUTDOWN)
        return 0;
    int space = sk->send_buf - atomic_read(&sk->send_alloc);
    return space < 0 ? 0 : space;
}

bool urgent_at_read_point(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    return tp->urgent_state && tp->urgent_seq == tp->read_seq;
}

}  // namespace

unsigned int tcp_poll(file* f, socket* sock, poll_table_struct* wait)
{
    struct sock* sk = sock->sock;
    tcp_conn* tp = tcp_sk(sk);
    poll_wait(f, sk->sleep, wait);
    if (sk->state == TCP_LISTEN)
        return tcp_listen_poll(sk);

    unsigned int mask = 0;
    if (sk->err)
        mask |= POLLERR;
    if (sk->shutdown_mask & RCV_SHUTDOWN)
        mask |= POLLHUP;
    if (!(TCPF_STATE(sk->state) & TCPF_SYNCHRONISING)) {
        // A lone urgent byte not read inline is not normal input.
        bool only_urgent = urgent_at_read_point(sk) && !sk->oob_inline && tp->rcv_nxt == tp->read_seq + 1;
        if (tp->rcv_nxt != tp->read_seq && !only_urgent)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk->shutdown_mask & SEND_SHUTDOWN)) {
            int space = sk->send_buf - atomic_read(&sk->send_alloc);
            if (space < 0)
                space = 0;
            if (space >= atomic_read(&sk->send_alloc) / 2)
                mask |= POLLOUT | POLLWRNORM;
            else if (sock)
                sock->flags |= SO_NOSPACE;
        }
        if (tp->urgent_state & URG_VALID)
            mask |= POLLPRI;
    }
    return mask;
}

int tcp_readable(sock* sk)
{
    if (sk->debug)
        printk("<7>tcp_readable: %p - ", sk);
    unsigned long amount = 0;
    unsigned long flags;
    spin_lock_irqsave(&skb_queue_lock, flags);
    sk_buff* skb = skb_peek(&sk->recv_queue);
    if (skb) {
        u32 counted = tcp_sk(sk)->read_seq;
        do {
            tcp_seg_cb* tcb = TCP_SKB_CB(skb);
            if (before(counted, tcb->seq))
                break;
            auto* th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
            u32 sum = skb->len - (counted - tcb->seq);
            if (th->flags & TCP_FLAG_SYN)
                sum++;
            if ((s32)sum > 0) {
                amount += sum;
                if (th->flags & TCP_FLAG_URG)
                    amount--;
            }
            counted += sum;
            skb = skb->next;
        } while (skb != skb_queue_end(&sk->recv_queue));
    }
    spin_unlock_irqrestore(&skb_queue_lock, flags);
    if (sk->debug) {
        if (amount == 0)
            printk("<7>empty\n");
        else
            printk("<7>got %lu bytes.\n", amount);
    }
    return (int)amount;
}

int tcp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int* uval = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case 0x5411:  // free send space
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        return put_user(free_send_space(sk), uval);
    case 0x541B: {  // bytes readable
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        lock_sock(sk);
        int amount = tcp_readable(sk);
        release_sock(sk);
        return put_user(amount, uval);
    }
    case 0x8905:  // at the urgent mark
        return put_user(urgent_at_read_point(sk) ? 1 : 0, uval);
    default:
        return -ENOIOCTLCMD;
    }
}

void tcp_close(sock* sk, long timeout)
{
    if (atomic_read(&sk->user_count))
        printk("tcp_close: socket already locked!\n");
    lock_sock(sk);
    if (sk->state == TCP_LISTEN) {
        tcp_enter_state(sk, TCP_CLOSE);
        tcp_close_pending(sk);
        release_sock(sk);
        sk->dead = 1;
        return;
    }

    sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
    if (!sk->dead)
        sk->state_change(sk);

    // Unread data makes the close abortive: the peer must learn it was lost.
    u32 unread = 0;
    while (sk_buff* skb = skb_dequeue(&sk->recv_queue)) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        u32 len = tcb->end_seq - tcb->seq;
        if (reinterpret_cast<tcphdr*>(skb->transport_hdr)->flags & TCP_FLAG_FIN)
            len--;
        if (!skb->used)
            unread += len;
        kfree_skb(skb);
    }
    if (unread) {
        tcp_enter_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk);
    } else if (tcp_close_state(sk, 1) & TCP_ACTION_FIN) {
        tcp_send_fin(sk);
    }

    if (timeout) {
        waitqueue wait = {current, nullptr};
        add_wait_queue(sk->sleep, &wait);
        release_sock(sk);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (!(TCPF_STATE(sk->state) & TCPF_CLOSING_WAIT) || !timeout || signal_pending(current))
                break;
            timeout = schedule_timeout(timeout);
        }
        set_current_state(TASK_RUNNING);
        remove_wait_queue(sk->sleep, &wait);
        lock_sock(sk);
    }

    release_sock(sk);
    // The release ran what the peer sent while the sock was held: an
    // acknowledgement of the FIN there entered FIN-WAIT-2 before the sock
    // was an orphan, so without the life limit an orphan gets there. No
    // bottom half runs meanwhile, and none destroys a sock not yet dead.
    bh_atomic_guard bh;
    sk->dead = 1;
    if (sk->state == TCP_FIN_WAIT2 && !timer_pending(&sk->timer))
        net_reset_timer(sk, TIME_CLOSE, (unsigned long)sysctl_tcp_fin_timeout);
}

void tcp_shutdown(sock* sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if (TCPF_STATE(sk->state) & TCPF_SHUTDOWN_OK) {
        lock_sock(sk);
        if (tcp_close_state(sk, 0) & TCP_ACTION_FIN)
            tcp_send_fin(sk);
        release_sock(sk);
    }
}

int tcp_setsockopt(sock* sk, int level, int optname, char* optval, int optlen)
{
    tcp_conn* tp = tcp_sk(sk);
    if (level != SOL_TCP)
        return tp->af_ops->setsockopt ? tp->af_ops->setsockopt(sk, level, optname, optval, optlen)
                                      : -ENOPROTOOPT;
    if (optlen < (int)sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int*>(optval)))
        return -EFAULT;
    switch (optname) {
    case TCP_NODELAY:
        if (sk->nonagle == 2)
            return -EINVAL;
        sk->nonagle = val ? 1 : 0;
        return 0;
    case TCP_MAXSEG:
        if (val < 1 || val > 32767)
            return -EINVAL;
        tp->user_mss_limit = (u16)val;
        return 0;
    case TCP_CORK:
        if (sk->nonagle == 1)
            return -EINVAL;
        if (val) {
            sk->nonagle = 2;
        } else {
            sk->nonagle = 0;
            lock_sock(sk);
            tcp_push_queued(sk);
            release_sock(sk);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int tcp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    tcp_conn* tp = tcp_sk(sk);
    if (level != SOL_TCP)
        return tp->af_ops->getsockopt ? tp->af_ops->getsockopt(sk, level, optname, optval, optlen)
                                      : -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    unsigned ulen = (unsigned)len < sizeof(int) ? (unsigned)len : sizeof(int);
    int val;
    switch (optname) {
    case TCP_NODELAY:
        val = sk->nonagle == 1;
        break;
    case TCP_MAXSEG:
        val = tp->user_mss_limit;
        break;
    case TCP_CORK:
        val = sk->nonagle == 2;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user((int)ulen, optlen) || copy_to_user(optval, &val, ulen))
        return -EFAULT;
    return 0;
}

void tcp_ip_options_changed(sock* sk, int optlen)
{
    tcp_conn* tp = tcp_sk(sk);
    tp->ip_options_len = (u16)optlen;
    if (tp->pmtu_seen)
        tcp_sync_mss(sk, tp->pmtu_seen);
}
