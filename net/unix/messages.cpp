// Sending and receiving on Unix-domain sockets: buffers move from the
// sender's charge onto the receiver's queue carrying the sender's
// credentials and any passed files. The big kernel lock is dropped only
// around the copies between user memory and buffers.
#include "unix_internal.h"
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/signal.h>

namespace {

void unix_destruct_fds(sk_buff* skb);

// The cookie's files travel with the buffer and count as in flight.
void unix_attach_fds(scm_cookie* scm, sk_buff* skb)
{
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_inflight(scm->fp->fp[i]);
    UNIXCB(skb)->fp = scm->fp;
    skb->destructor = unix_destruct_fds;
    scm->fp = nullptr;
}

void unix_detach_fds(scm_cookie* scm, sk_buff* skb)
{
    scm->fp = UNIXCB(skb)->fp;
    skb->destructor = sock_wfree;
    UNIXCB(skb)->fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->fp[i]);
}

// A buffer with files freed unread closes them.
void unix_destruct_fds(sk_buff* skb)
{
    scm_cookie scm;
    memset(&scm, 0, sizeof(scm));
    unix_detach_fds(&scm, skb);
    __scm_destroy(&scm);
    sock_wfree(skb);
}

// The receiver's copy of the files: moved out, or duplicated for a peek.
void unix_take_fds(scm_cookie* scm, sk_buff* skb, int flags)
{
    if (!UNIXCB(skb)->fp)
        return;
    if (flags & MSG_PEEK)
        scm->fp = scm_fp_dup(UNIXCB(skb)->fp);
    else
        unix_detach_fds(scm, skb);
}

void unix_fill_skb(sk_buff* skb, msghdr* msg, scm_cookie* scm)
{
    unix_skb_parms* cb = UNIXCB(skb);
    cb->creds = scm->creds;
    cb->attr = msg->msg_flags;
    cb->fp = nullptr;
    if (scm->fp)
        unix_attach_fds(scm, skb);
}

int unix_copy_from_user(sk_buff* skb, msghdr* msg, int len)
{
    unlock_kernel();
    int err = memcpy_fromiovec(skb_put(skb, len), msg->msg_iov, len);
    lock_kernel();
    return err;
}

// The sender's name for the receiver; the family alone when it has none.
void unix_copy_addr(msghdr* msg, sock* sk)
{
    unix_address* addr = unix_sk(sk)->addr;
    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, addr->name, addr->len);
    } else {
        msg->msg_namelen = sizeof(short);
        static_cast<sockaddr_un*>(msg->msg_name)->sun_family = AF_UNIX;
    }
}

int unix_broken_pipe(msghdr* msg)
{
    if (!(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return -EPIPE;
}

void unix_data_wait(sock* sk)
{
    if (!skb_queue_empty(&sk->recv_queue))
        return;
    sk->socket->flags |= SO_WAITDATA;
    interruptible_sleep_on(sk->sleep);
    sk->socket->flags &= ~SO_WAITDATA;
}

}  // namespace

int unix_dgram_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_NOWAIT | MSG_NOSIGNAL))
        return -EINVAL;
    int namelen = 0;
    unsigned hash = 0;
    if (msg_has_name(msg)) {
        namelen = unix_mkname(sunaddr, msg->msg_namelen, &hash);
        if (namelen < 0)
            return namelen;
    } else {
        sunaddr = nullptr;
        if (!sk->peer)
            return -ENOTCONN;
    }
    if (len > sk->send_buf)
        return -EMSGSIZE;
    if (sock->pass_creds && !unix_sk(sk)->addr)
        unix_autobind(sock);

    // The buffer's charge to the sender is what keeps the sender, which
    // the buffer names, from being freed while it waits (perhaps carrying
    // descriptors): an empty datagram is still given a byte of room, since
    // an empty buffer would be charged nothing.
    int err;
    sk_buff* skb = sock_alloc_send_skb(sk, len ? len : 1, 0, msg->msg_flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    unix_fill_skb(skb, msg, scm);
    skb->transport_hdr = skb->data;
    if (unix_copy_from_user(skb, msg, len)) {
        kfree_skb(skb);
        return -EFAULT;
    }

    struct sock* other;
    bool looked_up;
restart:
    other = sk->peer;
    looked_up = false;
    if (other && other->dead) {
        sk->peer = nullptr;
        unix_unlock(other);
        other = nullptr;
        if (!sunaddr) {
            err = -ECONNRESET;
            goto out_free;
        }
    }
    if (!other) {
        other = unix_find_other(sunaddr, namelen, sk->type, hash, &err);
        if (!other)
            goto out_free;
        looked_up = true;
        if (other->peer && other->peer != sk) {
            err = -EINVAL;
            goto out_unlock;
        }
    }

    while (skb_queue_len(&other->recv_queue) >= (u32)sysctl_unix_max_dgram_qlen) {
        if (msg->msg_flags & MSG_NOWAIT) {
            err = -EAGAIN;
            goto out_unlock;
        }
        interruptible_sleep_on(&unix_dgram_wqueue);
        if (!looked_up && sk->peer != other)
            goto restart;  // disconnected or reconnected meanwhile
        if (other->dead) {
            if (looked_up) {
                unix_unlock(other);
            } else {
                sk->peer = nullptr;
                unix_unlock(other);
            }
            if (!sunaddr) {
                err = -ECONNRESET;
                goto out_free;
            }
            goto restart;
        }
        if (sk->shutdown_mask & SEND_SHUTDOWN) {
            err = -EPIPE;
            goto out_unlock;
        }
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            goto out_unlock;
        }
    }

    skb_queue_tail(&other->recv_queue, skb);
    other->data_ready(other, len);
    if (looked_up)
        unix_unlock(other);
    return len;

out_unlock:
    if (looked_up)
        unix_unlock(other);
out_free:
    kfree_skb(skb);
    return err;
}

int unix_stream_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    if (sock->flags & SO_ACCEPTCON)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_NOWAIT | MSG_NOSIGNAL))
        return -EINVAL;
    if (msg_has_name(msg))
        return sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    struct sock* other = sk->peer;
    if (!other)
        return -ENOTCONN;
    if (sk->shutdown_mask & SEND_SHUTDOWN)
        return unix_broken_pipe(msg);

    constexpr int FALLBACK = 4096 - 16;
    int sent = 0;
    while (sent < len) {
        int size = len - sent;
        // Keep a buffer to at most half the send space: two are in flight.
        int most = sk->send_buf / 2 - 16;
        if (size > most)
            size = most;
        int err;
        sk_buff* skb = sock_alloc_send_skb(sk, size, size > FALLBACK ? FALLBACK : 0,
                                           msg->msg_flags & MSG_NOWAIT, &err);
        if (!skb)
            return sent ? sent : err;
        if (size > skb_tailroom(skb))
            size = skb_tailroom(skb);
        // Only the first buffer of a send carries the files.
        unix_fill_skb(skb, msg, scm);
        if (unix_copy_from_user(skb, msg, size)) {
            kfree_skb(skb);
            return sent ? sent : -EFAULT;
        }
        if (other->dead || (sk->shutdown_mask & SEND_SHUTDOWN)) {
            kfree_skb(skb);
            return sent ? sent : unix_broken_pipe(msg);
        }
        skb_queue_tail(&other->recv_queue, skb);
        other->data_ready(other, size);
        sent += size;
    }
    return sent;
}

int unix_dgram_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;
    int err;
    sk_buff* skb = skb_recv_datagram(sk, flags, flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    // A queue slot is free again.
    wake_up_interruptible(&unix_dgram_wqueue);
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);
    if (size > (int)skb->len)
        size = skb->len;
    else if (size < (int)skb->len)
        msg->msg_flags |= MSG_TRUNC;

    unlock_kernel();
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, size);
    lock_kernel();
    if (!err) {
        scm->creds = UNIXCB(skb)->creds;
        unix_take_fds(scm, skb, flags);
        err = size;
    }
    skb_free_datagram(sk, skb);
    return err;
}

int unix_stream_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    if (sock->flags & SO_ACCEPTCON)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int target = (flags & MSG_WAITALL) ? size : 1;
    bool noblock = flags & MSG_NOWAIT;
    auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
    msg->msg_namelen = 0;

    unix_opt* u = unix_sk(sk);
    down(&u->read_sem);
    int copied = 0;
    bool first = true;
    do {
        sk_buff* skb = skb_dequeue(&sk->recv_queue);
        if (!skb) {
            if (copied >= target)
                break;
            if (int err = sk->err) {
                sk->err = 0;
                up(&u->read_sem);
                return -err;
            }
            if (sk->shutdown_mask & RCV_SHUTDOWN)
                break;
            up(&u->read_sem);
            // What was copied already is the caller's: return it rather
            // than an error that would lose it.
            if (noblock)
                return copied ? copied : -EAGAIN;
            unix_data_wait(sk);
            if (signal_pending(current))
                return copied ? copied : -ERESTARTSYS;
            down(&u->read_sem);
            continue;
        }
        // Data of different senders never share one receive.
        if (!first && memcmp(&UNIXCB(skb)->creds, &scm->creds, sizeof(scm_creds))) {
            skb_queue_head(&sk->recv_queue, skb);
            break;
        }
        first = false;
        if (sunaddr) {
            unix_copy_addr(msg, skb->sk);
            sunaddr = nullptr;
        }
        int chunk = (int)skb->len < size ? (int)skb->len : size;
        unlock_kernel();
        int fault = memcpy_toiovec(msg->msg_iov, skb->data, chunk);
        lock_kernel();
        if (fault) {
            skb_queue_head(&sk->recv_queue, skb);
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;
        scm->creds = UNIXCB(skb)->creds;

        if (flags & MSG_PEEK) {
            unix_take_fds(scm, skb, flags);
            skb_queue_head(&sk->recv_queue, skb);
            break;
        }
        skb_pull(skb, chunk);
        unix_take_fds(scm, skb, flags);
        if (skb->len) {
            skb_queue_head(&sk->recv_queue, skb);
            break;
        }
        kfree_skb(skb);
        if (scm->fp)
            break;
    } while (size);
    up(&u->read_sem);
    return copied;
}
