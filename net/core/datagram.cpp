// Receiving whole buffers from a sock's receive queue, copying them out,
// and the poll rule of datagram sockets.
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

// Takes and clears the pending error.
int sock_error(struct sock* sk)
{
    int err = sk->err;
    sk->err = 0;
    return -err;
}

bool connection_based(const struct sock* sk) { return sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET; }

// Sleeps once unless something is already queued.
void wait_for_packet(struct sock* sk)
{
    waitqueue wait = {current, nullptr};
    add_wait_queue(sk->sleep, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    if (skb_queue_empty(&sk->recv_queue))
        schedule();
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep, &wait);
}

}  // namespace

sk_buff* skb_recv_datagram(struct sock* sk, unsigned flags, int noblock, int* err)
{
    int error = sock_error(sk);
    if (error)
        goto no_packet;

    for (;;) {
        while (skb_queue_empty(&sk->recv_queue)) {
            if ((error = sock_error(sk)))
                goto no_packet;
            // End of data: no error, no buffer.
            if (sk->shutdown_mask & RCV_SHUTDOWN) {
                error = 0;
                goto no_packet;
            }
            if (connection_based(sk) && sk->state != TCP_ESTABLISHED) {
                error = -ENOTCONN;
                goto no_packet;
            }
            if (signal_pending(current)) {
                error = -ERESTARTSYS;
                goto no_packet;
            }
            if (noblock) {
                error = -EAGAIN;
                goto no_packet;
            }
            wait_for_packet(sk);
        }

        sk_buff* skb;
        if (flags & MSG_PEEK) {
            // The peeker's own reference keeps the buffer alive through a
            // concurrent dequeue.
            irq_spin_guard g(skb_queue_lock);
            skb = skb_peek(&sk->recv_queue);
            if (skb)
                atomic_inc(&skb->users);
        } else {
            skb = skb_dequeue(&sk->recv_queue);
        }
        if (skb)
            return skb;
        // Another reader emptied the queue meanwhile.
    }

no_packet:
    *err = error;
    return nullptr;
}

void skb_free_datagram(sock*, sk_buff* skb)
{
    kfree_skb(skb);
}

int skb_copy_datagram(sk_buff* from, int offset, char* to, int size)
{
    if (copy_to_user(to, from->transport_hdr + offset, size))
        return -EFAULT;
    return 0;
}

int skb_copy_datagram_iovec(sk_buff* from, int offset, iovec* to, int size)
{
    return memcpy_toiovec(to, from->transport_hdr + offset, size);
}

unsigned int datagram_poll(file* f, socket* sock, poll_table_struct* wait)
{
    struct sock* sk = sock->sock;
    poll_wait(f, sk->sleep, wait);

    unsigned int mask = 0;
    if (sk->err || !skb_queue_empty(&sk->error_queue))
        mask |= POLLERR;
    if (sk->shutdown_mask & RCV_SHUTDOWN)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->recv_queue))
        mask |= POLLIN | POLLRDNORM;

    if (connection_based(sk)) {
        if (sk->state == TCP_CLOSE)
            mask |= POLLHUP;
        // Still connecting: not writable yet.
        if (sk->state == TCP_SYN_SENT)
            return mask;
    }

    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        sock->flags |= SO_NOSPACE;
    return mask;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(skb_recv_datagram);
EXPORT_SYMBOL(skb_free_datagram);
EXPORT_SYMBOL(skb_copy_datagram);
EXPORT_SYMBOL(skb_copy_datagram_iovec);
EXPORT_SYMBOL(datagram_poll);
}  // namespace
