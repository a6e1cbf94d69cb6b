// Unix-domain sockets (family 1): the socket table, creation and release,
// names and binding, listening, connecting and accepting, socket pairs,
// shutdown, ioctl and poll, and the family's start-up. Sending and
// receiving are in messages.cpp, /proc/net/unix in proc.cpp and the
// collector of sockets in flight in garbage.cpp.
//
// A sock's user_count is its reference count: a lookup takes one, a
// connection holds one on each side. A released sock is dead; it stays
// allocated while references or charged send memory remain.
#include "unix_internal.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/poll.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <uapi/mode.h>

sock* unix_socket_table[UNIX_HASH_SIZE + 1];
int unix_nr_socks;
waitqueue* unix_ack_wqueue;
waitqueue* unix_dgram_wqueue;

int sysctl_unix_destroy_delay = 10 * HZ;
int sysctl_unix_delete_delay = HZ;
int sysctl_unix_max_dgram_qlen = 10;

namespace {

constexpr int UNIX_MAX_BACKLOG = 128;
constexpr unsigned TIOCOUTQ = 0x5411;
constexpr unsigned TIOCINQ = 0x541B;

unsigned ordernum = 1;

extern socket_ops unix_stream_ops;
extern socket_ops unix_dgram_ops;

sock** unbound_chain() { return &unix_socket_table[UNIX_HASH_SIZE]; }

void unix_insert_socket(sock* sk)
{
    sock** list = unix_sk(sk)->chain;
    sk->prev = nullptr;
    sk->next = *list;
    if (*list)
        (*list)->prev = sk;
    *list = sk;
}

void unix_remove_socket(sock* sk)
{
    unix_opt* u = unix_sk(sk);
    if (!u->chain)
        return;
    if (sk->next)
        sk->next->prev = sk->prev;
    if (sk->prev)
        sk->prev->next = sk->next;
    if (*u->chain == sk)
        *u->chain = sk->next;
    u->chain = nullptr;
    sk->next = sk->prev = nullptr;
}

// Moves sk onto another chain.
void unix_rehash(sock* sk, sock** list)
{
    unix_remove_socket(sk);
    unix_sk(sk)->chain = list;
    unix_insert_socket(sk);
}

void unix_release_addr(unix_address* addr)
{
    if (atomic_dec_and_test(&addr->refcnt))
        kfree(addr);
}

void unix_destruct_addr(sock* sk)
{
    if (unix_address* addr = unix_sk(sk)->addr)
        unix_release_addr(addr);
}

void unix_free_sock(sock* sk)
{
    unix_nr_socks--;
    sk_free(sk);
}

// The timer runs as a bottom half, outside the big kernel lock under which
// everything else touches Unix socks. A buffer's destructor there may have
// just uncharged the sock and not yet called its write_space, and the count
// of socks changes under that lock. So the timer frees only while nobody
// holds the lock: not another processor (the lock is free) and not the task
// this processor interrupted (its depth). It never spins for the lock: the
// holder may be waiting for this bottom half to end.
bool unix_try_lock_kernel()
{
    return current->lock_depth < 0 && spin_trylock(&kernel_flag);
}

void unix_destroy_timer(unsigned long data)
{
    struct sock* sk = reinterpret_cast<sock*>(data);
    int delay = 1;  // the lock is held: look again at the next tick
    if (unix_try_lock_kernel()) {
        bool unused = !atomic_read(&sk->user_count) && !atomic_read(&sk->send_alloc);
        if (unused)
            unix_free_sock(sk);
        spin_unlock(&kernel_flag);
        if (unused)
            return;
        // Still referenced or charged: look again later.
        delay = sysctl_unix_destroy_delay;
    }
    sk->timer.expires = jiffies + delay;
    add_timer(&sk->timer);
}

void unix_delayed_delete(sock* sk)
{
    sk->timer.data = reinterpret_cast<unsigned long>(sk);
    sk->timer.expires = jiffies + sysctl_unix_delete_delay;
    sk->timer.function = unix_destroy_timer;
    add_timer(&sk->timer);
}

// Buffers of destroyed socks still to be freed, and whether a destruction
// is freeing them. Freeing a buffer that carries files can drop the last
// reference to another Unix socket, whose destruction would otherwise free
// its own queue inside this one: a chain of sockets passed inside each
// other's messages recursed once a link, past the end of the kernel stack.
// Nested destructions leave their buffers here for the outermost one.
skb_queue unix_dying;  // set up with the family
bool unix_freeing_dying;

void unix_destroy_socket(sock* sk)
{
    unix_remove_socket(sk);
    while (sk_buff* skb = skb_dequeue(&sk->recv_queue)) {
        // A listener's queue holds connection requests: their server
        // sides go with it.
        if (sk->state == TCP_LISTEN)
            unix_release_sock(skb->sk);
        skb_queue_tail(&unix_dying, skb);
    }
    if (!unix_freeing_dying) {
        unix_freeing_dying = true;
        while (sk_buff* skb = skb_dequeue(&unix_dying))
            kfree_skb(skb);
        unix_freeing_dying = false;
    }
    unix_opt* u = unix_sk(sk);
    if (u->dentry) {
        dput(u->dentry);
        u->dentry = nullptr;
    }
    if (!atomic_read(&sk->user_count) && !atomic_read(&sk->send_alloc)) {
        unix_free_sock(sk);
    } else {
        sk->state = TCP_CLOSE;
        sk->dead = 1;
        unix_delayed_delete(sk);
    }
}

sock* unix_find_socket_byname(sockaddr_un* sunname, int len, int type, unsigned hash)
{
    for (struct sock* s = unix_socket_table[unix_hash_bucket(hash, type)]; s; s = s->next) {
        unix_address* a = unix_sk(s)->addr;
        if (a && a->len == len && !memcmp(a->name, sunname, len) && s->type == type) {
            unix_lock(s);
            return s;
        }
    }
    return nullptr;
}

sock* unix_find_socket_byinode(inode* i)
{
    for (struct sock* s = unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)]; s; s = s->next) {
        dentry* d = unix_sk(s)->dentry;
        if (d && d->d_inode == i) {
            unix_lock(s);
            return s;
        }
    }
    return nullptr;
}

void unix_stream_write_space(sock* sk)
{
    if (sk->dead)
        return;
    wake_up_interruptible(sk->sleep);
    if (sk->send_buf - atomic_read(&sk->send_alloc) >= SOCK_MIN_WRITE_SPACE)
        sock_wake_async(sk->socket, 2, 2);
}

sock* unix_create1(socket* sock, int stream)
{
    if (unix_nr_socks >= 2 * files_stat.max_files)
        return nullptr;
    struct sock* sk = sk_alloc(AF_UNIX, GFP_KERNEL, 1);
    if (!sk)
        return nullptr;
    unix_nr_socks++;
    sock_init_data(sock, sk);
    if (stream)
        sk->write_space = unix_stream_write_space;
    sk->destruct = unix_destruct_addr;
    unix_opt* u = unix_sk(sk);
    u->family = AF_UNIX;
    u->dentry = nullptr;
    sema_init(&u->read_sem, 1);
    u->chain = unbound_chain();
    unix_insert_socket(sk);
    return sk;
}

int unix_create(socket* sock, int protocol)
{
    if ((unsigned)protocol > 1)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create1(sock, sock->type == SOCK_STREAM) ? 0 : -ENOMEM;
}

int unix_release(socket* sock, socket*)
{
    struct sock* sk = sock->sock;
    if (!sk)
        return 0;
    sock->sock = nullptr;
    if (sock->state != SS_UNCONNECTED)
        sock->state = SS_DISCONNECTING;
    return unix_release_sock(sk);
}

unix_address* unix_new_address(int len)
{
    auto* addr = static_cast<unix_address*>(kmalloc(sizeof(unix_address) + len, GFP_KERNEL));
    if (addr) {
        memset(addr, 0, sizeof(unix_address) + len);
        atomic_set(&addr->refcnt, 1);
    }
    return addr;
}

bool unix_bound(sock* sk) { return unix_sk(sk)->addr || unix_sk(sk)->dentry; }

int unix_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sock;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (unix_bound(sk) || addr_len < (int)sizeof(short) || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(short))
        return unix_autobind(sock);

    unsigned hash = 0;
    int len = unix_mkname(sunaddr, addr_len, &hash);
    if (len < 0)
        return len;
    unix_address* addr = unix_new_address(len);
    if (!addr)
        return -ENOMEM;
    // The allocation may have slept.
    if (unix_bound(sk)) {
        kfree(addr);
        return -EINVAL;
    }
    memcpy(addr->name, sunaddr, len);
    addr->len = len;
    addr->hash = hash;
    unix_opt* u = unix_sk(sk);

    if (!sunaddr->sun_path[0]) {
        if (struct sock* other = unix_find_socket_byname(sunaddr, len, sk->type, hash)) {
            unix_unlock(other);
            kfree(addr);
            return -EADDRINUSE;
        }
        u->addr = addr;
        unix_rehash(sk, &unix_socket_table[unix_hash_bucket(hash, sk->type)]);
        return 0;
    }

    addr->hash = UNIX_HASH_SIZE;
    u->addr = addr;
    dentry* d = do_mknod(sunaddr->sun_path, S_IFSOCK | (sock->inode->i_mode & S_IALLUGO), 0);
    if (IS_ERR(d)) {
        int err = PTR_ERR(d);
        u->addr = nullptr;
        unix_release_addr(addr);
        return err == -EEXIST ? -EADDRINUSE : err;
    }
    u->dentry = d;
    unix_rehash(sk, &unix_socket_table[d->d_inode->i_ino & (UNIX_HASH_SIZE - 1)]);
    return 0;
}

int unix_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sock;
    if (sock->state != SS_UNCONNECTED)
        return -EINVAL;
    if (sock->type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (!unix_sk(sk)->addr)
        return -EINVAL;
    if ((unsigned)backlog > UNIX_MAX_BACKLOG)
        backlog = UNIX_MAX_BACKLOG;
    sk->conn_limit = backlog;
    sk->state = TCP_LISTEN;
    sock->flags |= SO_ACCEPTCON;
    // Connectors see who listened.
    sk->peer_cred = unix_current_creds();
    return 0;
}

int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    struct sock* sk = sock->sock;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    unsigned hash = 0;
    int err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;

    // Bound before the listener is looked up: making the name can sleep,
    // and past the checks below nothing may sleep, or the listener could
    // be released meanwhile and the request queued on a dead sock.
    if (!unix_sk(sk)->addr && sock->state == SS_UNCONNECTED && sk->state == TCP_CLOSE) {
        if (unix_autobind(sock) == -ENOMEM)
            return -ENOMEM;
    }

    struct sock* other;
    for (;;) {
        other = unix_find_other(sunaddr, addr_len, sk->type, hash, &err);
        if (!other)
            return -ECONNREFUSED;
        if (other->conn_pending < other->conn_limit)
            break;
        bool refused = other->dead || other->state != TCP_LISTEN;
        unix_unlock(other);
        if (refused)
            return -ECONNREFUSED;
        if (flags & O_NONBLOCK)
            return -EAGAIN;
        interruptible_sleep_on(&unix_ack_wqueue);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }

    // The server side of the connection and the request that carries it.
    struct sock* newsk = unix_create1(nullptr, 1);
    sk_buff* skb = newsk ? sock_wmalloc(newsk, 1, 0, GFP_KERNEL) : nullptr;

    // Allocation may have slept: check everything again.
    if (sock->state == SS_CONNECTED)
        err = -EISCONN;
    else if (sock->state != SS_UNCONNECTED || sk->state != TCP_CLOSE)
        err = -EINVAL;
    else if (other->dead || other->state != TCP_LISTEN)
        err = -ECONNREFUSED;
    else if (!newsk || !skb)
        err = -ENOMEM;
    else
        err = 0;
    if (err) {
        if (skb)
            kfree_skb(skb);
        if (newsk)
            unix_destroy_socket(newsk);
        unix_unlock(other);
        return err;
    }

    unix_skb_parms* cb = UNIXCB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->attr = MSG_SYN;
    sock->state = SS_CONNECTED;

    unix_lock(newsk);
    sk->peer = newsk;
    sk->state = TCP_ESTABLISHED;
    sk->peer_cred = other->peer_cred;

    unix_lock(sk);
    newsk->peer = sk;
    newsk->state = TCP_ESTABLISHED;
    newsk->type = SOCK_STREAM;
    newsk->peer_cred = unix_current_creds();
    unix_opt* nu = unix_sk(newsk);
    unix_opt* ou = unix_sk(other);
    if (ou->addr) {
        atomic_inc(&ou->addr->refcnt);
        nu->addr = ou->addr;
    }
    if (ou->dentry)
        nu->dentry = dget(ou->dentry);

    other->conn_pending++;
    skb_queue_tail(&other->recv_queue, skb);
    other->data_ready(other, 0);
    unix_unlock(other);
    return 0;
}

int unix_socketpair(socket* socka, socket* sockb)
{
    struct sock* ska = socka->sock;
    struct sock* skb = sockb->sock;
    unix_lock(ska);
    unix_lock(skb);
    ska->peer = skb;
    skb->peer = ska;
    ska->peer_cred = skb->peer_cred = unix_current_creds();
    if (ska->type != SOCK_DGRAM) {
        ska->state = skb->state = TCP_ESTABLISHED;
        socka->state = sockb->state = SS_CONNECTED;
    }
    return 0;
}

int unix_accept(socket* sock, socket* newsock, int flags)
{
    struct sock* sk = sock->sock;
    if (sock->state != SS_UNCONNECTED || !(sock->flags & SO_ACCEPTCON))
        return -EINVAL;
    if (sock->type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (sk->state != TCP_LISTEN)
        return -EINVAL;

    for (;;) {
        sk_buff* skb = skb_dequeue(&sk->recv_queue);
        if (!skb) {
            if (flags & O_NONBLOCK)
                return -EAGAIN;
            interruptible_sleep_on(sk->sleep);
            if (signal_pending(current))
                return -ERESTARTSYS;
            continue;
        }
        struct sock* tsk = skb->sk;
        if (!(UNIXCB(skb)->attr & MSG_SYN)) {
            tsk->state_change(tsk);
            kfree_skb(skb);
            continue;
        }
        if (sk->conn_pending-- == sk->conn_limit)
            wake_up_interruptible(&unix_ack_wqueue);
        kfree_skb(skb);

        // The new socket takes over the server side the connector made;
        // the sock the socket layer made for it goes.
        struct sock* placeholder = newsock->sock;
        newsock->state = SS_CONNECTED;
        tsk->sleep = placeholder->sleep;
        tsk->socket = newsock;
        newsock->sock = tsk;
        placeholder->socket = nullptr;
        unix_destroy_socket(placeholder);
        return 0;
    }
}

int unix_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sock;
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (peer) {
        if (!sk->peer)
            return -ENOTCONN;
        sk = sk->peer;
    }
    unix_address* addr = unix_sk(sk)->addr;
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        *uaddr_len = sizeof(short);
        return 0;
    }
    *uaddr_len = addr->len;
    memcpy(sunaddr, addr->name, addr->len);
    return 0;
}

int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int)
{
    struct sock* sk = sock->sock;
    if (alen >= (int)sizeof(short) && addr->sa_family == AF_UNSPEC) {
        if (sk->peer) {
            unix_unlock(sk->peer);
            sk->peer = nullptr;
            sock->state = SS_UNCONNECTED;
        }
        return 0;
    }
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
    unsigned hash = 0;
    int err = unix_mkname(sunaddr, alen, &hash);
    if (err < 0)
        return err;
    alen = err;
    struct sock* other = unix_find_other(sunaddr, alen, sock->type, hash, &err);
    if (!other)
        return err;
    if (other->peer && other->peer != sk) {
        unix_unlock(other);
        return -EINVAL;
    }
    if (sk->peer)
        unix_unlock(sk->peer);
    sk->peer = other;
    if (sock->pass_creds && !unix_sk(sk)->addr)
        unix_autobind(sock);
    return 0;
}

int unix_shutdown(socket* sock, int mode)
{
    struct sock* sk = sock->sock;
    mode = (mode + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN);
    if (!mode)
        return 0;
    sk->shutdown_mask |= mode;
    sk->state_change(sk);
    struct sock* other = sk->peer;
    if (other && sk->type == SOCK_STREAM && other->peer == sk) {
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        other->shutdown_mask |= peer_mode;
        if (peer_mode & RCV_SHUTDOWN)
            other->data_ready(other, 0);
        else
            other->state_change(other);
    }
    return 0;
}

int unix_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sock;
    int amount;
    switch (cmd) {
    case TIOCOUTQ:
        amount = sk->send_buf - atomic_read(&sk->send_alloc);
        if (amount < 0)
            amount = 0;
        return put_user(amount, reinterpret_cast<int*>(arg));
    case TIOCINQ: {
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        sk_buff* skb = skb_peek(&sk->recv_queue);
        amount = skb ? skb->len : 0;
        return put_user(amount, reinterpret_cast<int*>(arg));
    }
    default:
        return -EINVAL;
    }
}

unsigned int unix_poll(file* f, socket* sock, poll_table_struct* wait)
{
    struct sock* sk = sock->sock;
    poll_wait(f, sk->sleep, wait);
    unsigned int mask = 0;
    if (sk->err)
        mask |= POLLERR;
    if (sk->shutdown_mask & RCV_SHUTDOWN)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->recv_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->type == SOCK_STREAM && sk->state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->send_buf - atomic_read(&sk->send_alloc) >= SOCK_MIN_WRITE_SPACE)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

socket_ops unix_stream_ops = {
    AF_UNIX,
    sock_no_dup,
    unix_release,
    unix_bind,
    unix_stream_connect,
    unix_socketpair,
    unix_accept,
    unix_getname,
    unix_poll,
    unix_ioctl,
    unix_listen,
    unix_shutdown,
    sock_no_setsockopt,
    sock_no_getsockopt,
    sock_no_fcntl,
    unix_stream_sendmsg,
    unix_stream_recvmsg,
};

socket_ops unix_dgram_ops = {
    AF_UNIX,
    sock_no_dup,
    unix_release,
    unix_bind,
    unix_dgram_connect,
    unix_socketpair,
    sock_no_accept,
    unix_getname,
    datagram_poll,
    unix_ioctl,
    sock_no_listen,
    unix_shutdown,
    sock_no_setsockopt,
    sock_no_getsockopt,
    sock_no_fcntl,
    unix_dgram_sendmsg,
    unix_dgram_recvmsg,
};

family_ops unix_family_ops = {AF_UNIX, unix_create};

}  // namespace

scm_creds unix_current_creds()
{
    scm_creds c;
    c.pid = current->pid;
    c.uid = current->euid;
    c.gid = current->egid;
    return c;
}

int unix_release_sock(sock* sk)
{
    sk->state_change(sk);
    sk->dead = 1;
    sk->socket = nullptr;
    if (sk->state == TCP_LISTEN)
        wake_up_interruptible(&unix_ack_wqueue);
    if (sk->type == SOCK_DGRAM)
        wake_up_interruptible(&unix_dgram_wqueue);

    if (struct sock* skpair = sk->peer) {
        if (sk->type == SOCK_STREAM && skpair->peer == sk) {
            skpair->data_ready(skpair, 0);
            skpair->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
        }
        sk->peer = nullptr;
        unix_unlock(skpair);
    }
    unix_destroy_socket(sk);
    unix_gc();
    return 0;
}

sock* unix_find_other(sockaddr_un* sunname, int len, int type, unsigned hash, int* error)
{
    struct sock* u;
    if (sunname->sun_path[0]) {
        // Reaching a socket by path needs write access to its file.
        dentry* d = open_namei(sunname->sun_path, 2, S_IFSOCK);
        if (IS_ERR(d)) {
            *error = PTR_ERR(d);
            return nullptr;
        }
        u = unix_find_socket_byinode(d->d_inode);
        dput(d);
        if (u && u->type != type) {
            unix_unlock(u);
            *error = -EPROTOTYPE;
            return nullptr;
        }
    } else {
        u = unix_find_socket_byname(sunname, len, type, hash);
    }
    if (!u)
        *error = -ECONNREFUSED;
    return u;
}

int unix_autobind(socket* sock)
{
    struct sock* sk = sock->sock;
    unix_address* addr = unix_new_address(sizeof(short) + 16);
    if (!addr)
        return -ENOMEM;
    if (unix_bound(sk)) {
        kfree(addr);
        return -EINVAL;
    }
    addr->name->sun_family = AF_UNIX;
    for (;;) {
        // A zero byte and eight hexadecimal digits: an abstract name.
        addr->len = sprintf(addr->name->sun_path + 1, "%08x", ordernum) + 1 + sizeof(short);
        addr->hash = unix_hash_name(addr->name, addr->len);
        ordernum++;
        struct sock* other = unix_find_socket_byname(addr->name, addr->len, sk->type, addr->hash);
        if (!other)
            break;
        unix_unlock(other);
    }
    unix_sk(sk)->addr = addr;
    unix_rehash(sk, &unix_socket_table[unix_hash_bucket(addr->hash, sk->type)]);
    return 0;
}

void unix_proto_init(net_proto*)
{
    printk("<6>Vemox network core: Unix-domain sockets 1.0\n");
    skb_queue_head_init(&unix_dying);
    sock_register(&unix_family_ops);
    if (proc_entry* ent = create_proc_entry("net/unix", 0, nullptr))
        ent->read_proc = unix_read_proc;
}
