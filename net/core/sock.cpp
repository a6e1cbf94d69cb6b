// The protocol socket core: allocation and set-up of socks, the default
// callbacks and operations, the user lock, socket lists and the deferred
// destruction of socks that still own buffers. Options are in
// sock_options.cpp, memory accounting in sock_memory.cpp.
#include <vemox/capability.h>
#include <vemox/dst.h>
#include <vemox/fasync.h>
#include <vemox/filter.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <vemox/export.h>

int sysctl_wmem_max = 65535;
int sysctl_rmem_max = 65535;
int sysctl_wmem_default = 65535;
int sysctl_rmem_default = 65535;
int sysctl_optmem_max = 10240;

namespace {
kmem_cache* sk_cachep;
}

sock* sk_alloc(int family, int priority, int zero_it)
{
    auto* sk = static_cast<sock*>(kmem_cache_alloc(sk_cachep, priority));
    if (sk) {
        if (zero_it)
            memset(sk, 0, sizeof(*sk));
        sk->family = family;
    }
    return sk;
}

void sk_free(struct sock* sk)
{
    if (sk->destruct)
        sk->destruct(sk);
    if (socket_filter* filter = sk->filter) {
        sk_filter_release(sk, filter);
        sk->filter = nullptr;
    }
    if (atomic_read(&sk->opt_alloc))
        printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", atomic_read(&sk->opt_alloc));
    kmem_cache_free(sk_cachep, sk);
}

void sk_init()
{
    sk_cachep = kmem_cache_create("sock", sizeof(sock), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
}

void sock_def_wakeup(struct sock* sk)
{
    if (!sk->dead)
        wake_up_interruptible(sk->sleep);
}

namespace {

// Wakes the socket's interruptible sleepers, without the call when nobody
// waits (a sender's queue, mostly); a socket not yet grafted has no queue.
void wake_sleepers(waitqueue** q)
{
    if (q)
        wake_up_interruptible_sleepers(q);
}

// Whether anyone asked for signals on the socket: most never do, and then
// the call that would send them is skipped.
bool async_users(const struct sock* sk) { return sk->socket && sk->socket->async_list; }

}  // namespace

void sock_def_readable(struct sock* sk, int)
{
    if (!sk->dead) {
        wake_sleepers(sk->sleep);
        if (async_users(sk))
            sock_wake_async(sk->socket, 1, 1);
    }
}

void sock_def_write_space(struct sock* sk)
{
    // Only when half the buffer is free again, so that a writer does not
    // wake for every freed buffer.
    if (!sk->dead && 2 * atomic_read(&sk->send_alloc) <= sk->send_buf) {
        wake_sleepers(sk->sleep);
        if (async_users(sk) && sock_writeable(sk))
            sock_wake_async(sk->socket, 2, 2);
    }
}

void sock_def_error_report(struct sock* sk)
{
    if (!sk->dead) {
        wake_sleepers(sk->sleep);
        if (async_users(sk))
            sock_wake_async(sk->socket, 0, 4);
    }
}

void sock_def_destruct(struct sock* sk)
{
    if (sk->family_area.destruct_ptr)
        kfree(sk->family_area.destruct_ptr);
}

void sock_init_data(socket* sock, struct sock* sk)
{
    skb_queue_head_init(&sk->recv_queue);
    skb_queue_head_init(&sk->send_queue);
    skb_queue_head_init(&sk->backlog_queue);
    skb_queue_head_init(&sk->error_queue);
    init_timer(&sk->timer);

    sk->alloc_mask = GFP_KERNEL;
    sk->recv_buf = sysctl_rmem_default;
    sk->send_buf = sysctl_wmem_default;
    sk->state = TCP_CLOSE;
    sk->ready = 1;
    sk->socket = sock;
    if (sock) {
        sk->type = sock->type;
        sk->sleep = &sock->wait;
        sock->sock = sk;
    }

    sk->state_change = sock_def_wakeup;
    sk->data_ready = sock_def_readable;
    sk->write_space = sock_def_write_space;
    sk->error_report = sock_def_error_report;
    sk->destruct = sock_def_destruct;

    sk->peer_cred.pid = 0;
    sk->peer_cred.uid = -1;
    sk->peer_cred.gid = -1;
}

// ---------------------------------------------------------------------------
// The user lock.

void lock_sock(struct sock* sk)
{
    atomic_inc(&sk->user_count);
    // A bottom half delivering now either finishes first or sees the count
    // and defers to the backlog.
    synchronize_bh();
}

void release_sock(struct sock* sk)
{
    if (atomic_dec_and_test(&sk->user_count))
        __release_sock(sk);
}

void __release_sock(struct sock* sk)
{
    if (!sk->prot || !sk->backlog_rcv)
        return;
    start_bh_atomic();
    while (sk_buff* skb = skb_peek(&sk->backlog_queue)) {
        __skb_unlink(skb, &sk->backlog_queue);
        sk->backlog_rcv(sk, skb);
    }
    end_bh_atomic();
}

// ---------------------------------------------------------------------------
// Socket lists and deferred destruction.

void sklist_insert_socket(sock** list, struct sock* sk)
{
    start_bh_atomic();
    sk->next = *list;
    *list = sk;
    end_bh_atomic();
}

void sklist_remove_socket(sock** list, struct sock* sk)
{
    start_bh_atomic();
    for (sock** p = list; *p; p = &(*p)->next) {
        if (*p == sk) {
            *p = sk->next;
            break;
        }
    }
    end_bh_atomic();
}

void sklist_destroy_timer(unsigned long data)
{
    sklist_destroy_socket(nullptr, reinterpret_cast<sock*>(data));
}

void sklist_destroy_socket(sock** list, struct sock* sk)
{
    if (list)
        sklist_remove_socket(list, sk);
    skb_queue_purge(&sk->recv_queue);
    if (atomic_read(&sk->send_alloc) == 0 && atomic_read(&sk->recv_alloc) == 0 && sk->dead) {
        sk_free(sk);
        return;
    }
    // Buffers still charged to it are somewhere in the system: look again
    // in ten seconds.
    init_timer(&sk->timer);
    sk->timer.expires = jiffies + 10 * HZ;
    sk->timer.function = sklist_destroy_timer;
    sk->timer.data = reinterpret_cast<unsigned long>(sk);
    add_timer(&sk->timer);
}

// ---------------------------------------------------------------------------
// Defaults for the slots of socket_ops.

int sock_no_dup(socket* newsock, socket* oldsock)
{
    struct sock* sk = oldsock->sock;
    return net_families[sk->family]->create(newsock, sk->protocol);
}

int sock_no_release(socket*, socket*) { return 0; }
int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(file*, socket*, poll_table_struct*) { return 0; }
int sock_no_ioctl(socket*, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char*, int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char*, int*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket*, msghdr*, int, scm_cookie*) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket*, msghdr*, int, int, scm_cookie*) { return -EOPNOTSUPP; }

int sock_no_fcntl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sock;
    switch (cmd) {
    case F_SETOWN: {
        int owner = (int)arg;
        // Only oneself or one's own process group, unless privileged.
        if (current->pgrp != -owner && current->pid != owner && !capable(CAP_KILL))
            return -EPERM;
        sk->owner_pid = owner;
        return 0;
    }
    case F_GETOWN:
        return sk->owner_pid;
    default:
        return -EINVAL;
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(sysctl_wmem_max);
EXPORT_SYMBOL(sysctl_rmem_max);
EXPORT_SYMBOL(sk_alloc);
EXPORT_SYMBOL(sk_free);
EXPORT_SYMBOL(sock_init_data);
EXPORT_SYMBOL(__release_sock);
EXPORT_SYMBOL(sklist_insert_socket);
EXPORT_SYMBOL(sklist_remove_socket);
EXPORT_SYMBOL(sklist_destroy_socket);
EXPORT_SYMBOL(sock_no_dup);
EXPORT_SYMBOL(sock_no_release);
EXPORT_SYMBOL(sock_no_bind);
EXPORT_SYMBOL(sock_no_connect);
EXPORT_SYMBOL(sock_no_socketpair);
EXPORT_SYMBOL(sock_no_accept);
EXPORT_SYMBOL(sock_no_getname);
EXPORT_SYMBOL(sock_no_ioctl);
EXPORT_SYMBOL(sock_no_listen);
EXPORT_SYMBOL(sock_no_shutdown);
EXPORT_SYMBOL(sock_no_setsockopt);
EXPORT_SYMBOL(sock_no_getsockopt);
EXPORT_SYMBOL(sock_no_sendmsg);
EXPORT_SYMBOL(sock_no_recvmsg);
EXPORT_SYMBOL(sock_no_poll);
EXPORT_SYMBOL(sock_no_fcntl);
}  // namespace
