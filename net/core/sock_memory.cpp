// Memory a sock is charged for: send and receive buffers, option memory,
// the blocking allocation of send buffers and receive admission.
#include <vemox/filter.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <uapi/errno.h>
#include <vemox/export.h>

sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, int priority)
{
    if (!force && atomic_read(&sk->send_alloc) >= sk->send_buf)
        return nullptr;
    sk_buff* skb = alloc_skb(size, priority);
    if (skb) {
        atomic_add(skb->true_size, &sk->send_alloc);
        skb->sk = sk;
        skb->destructor = sock_wfree;
    }
    return skb;
}

sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, int priority)
{
    if (!force && atomic_read(&sk->recv_alloc) >= sk->recv_buf)
        return nullptr;
    sk_buff* skb = alloc_skb(size, priority);
    if (skb)
        skb_set_owner_r(skb, sk);
    return skb;
}

void sock_wfree(sk_buff* skb)
{
    sock* sk = skb->sk;
    atomic_sub(skb->true_size, &sk->send_alloc);
    sk->write_space(sk);
}

void sock_rfree(sk_buff* skb)
{
    atomic_sub(skb->true_size, &skb->sk->recv_alloc);
}

void* sock_kmalloc(sock* sk, int size, int priority)
{
    // The total always stays below the limit.
    if ((long long)atomic_read(&sk->opt_alloc) + size >= sysctl_optmem_max)
        return nullptr;
    atomic_add(size, &sk->opt_alloc);
    void* mem = kmalloc(size, priority);
    if (!mem)
        atomic_sub(size, &sk->opt_alloc);
    return mem;
}

void sock_kfree_s(sock* sk, void* mem, int size)
{
    kfree_s(mem, size);
    atomic_sub(size, &sk->opt_alloc);
}

unsigned long sock_rspace(sock* sk)
{
    if (!sk)
        return 0;
    int amt = sk->recv_buf - atomic_read(&sk->recv_alloc);
    return amt < 0 ? 0 : amt;
}

unsigned long sock_wspace(sock* sk)
{
    if (!sk || (sk->shutdown_mask & SEND_SHUTDOWN))
        return 0;
    int amt = sk->send_buf - atomic_read(&sk->send_alloc);
    return amt < 0 ? 0 : amt;
}

namespace {

void set_nospace(sock* sk)
{
    if (sk->socket)
        sk->socket->flags |= SO_NOSPACE;
}

// Sleeps until there is send space, the sending side shuts, an error
// arrives or a signal is pending.
void sock_wait_for_wmem(sock* sk)
{
    if (sk->socket)
        sk->socket->flags &= ~SO_NOSPACE;
    waitqueue wait = {current, nullptr};
    add_wait_queue(sk->sleep, &wait);
    for (;;) {
        if (signal_pending(current))
            break;
        set_current_state(TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->send_alloc) < sk->send_buf)
            break;
        if (sk->shutdown_mask & SEND_SHUTDOWN)
            break;
        if (sk->err)
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep, &wait);
}

}  // namespace

sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, unsigned long fallback, int noblock, int* errcode)
{
    for (;;) {
        if (int err = sk->err) {
            sk->err = 0;
            *errcode = -err;
            return nullptr;
        }
        if (sk->shutdown_mask & SEND_SHUTDOWN) {
            *errcode = -EPIPE;
            return nullptr;
        }
        unsigned long try_size = size;
        if (fallback) {
            // The large size only while it comes without waiting for I/O.
            if (sk_buff* skb = sock_wmalloc(sk, size, 0, GFP_BUFFER))
                return skb;
            try_size = fallback;
        }
        if (sk_buff* skb = sock_wmalloc(sk, try_size, 0, sk->alloc_mask))
            return skb;

        set_nospace(sk);
        if (noblock) {
            *errcode = -EAGAIN;
            return nullptr;
        }
        if (signal_pending(current)) {
            *errcode = -ERESTARTSYS;
            return nullptr;
        }
        sock_wait_for_wmem(sk);
    }
}

int sock_queue_recv(sock* sk, sk_buff* skb)
{
    if ((unsigned)atomic_read(&sk->recv_alloc) + skb->true_size >= (unsigned)sk->recv_buf)
        return -ENOMEM;
    if (socket_filter* filter = sk->filter) {
        unsigned int keep = sk_run_filter(skb, filter->insns, filter->len);
        if (keep == 0)
            return -EPERM;
        if (keep < skb->len)
            skb_trim(skb, keep);
    }
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->recv_queue, skb);
    if (!sk->dead)
        sk->data_ready(sk, skb->len);
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(sock_wmalloc);
EXPORT_SYMBOL(sock_rmalloc);
EXPORT_SYMBOL(sock_wfree);
EXPORT_SYMBOL(sock_rfree);
EXPORT_SYMBOL(sock_kmalloc);
EXPORT_SYMBOL(sock_kfree_s);
EXPORT_SYMBOL(sock_rspace);
EXPORT_SYMBOL(sock_alloc_send_skb);
}  // namespace
