// Netlink sockets (family 16): per-protocol socket lists addressed by port
// id and multicast groups, unicast and broadcast delivery, multi-part
// dumps, acknowledgements, the kernel sockets of kernel services and
// /proc/net/netlink.
//
// Locking: deliveries walk the lists without a lock (process context and
// bottom halves); unlisting holds bottom halves off. A release first waits
// for sleeping broadcasts of its protocol (nl_table_lock), then for every
// holder of the socket (lock_count), so that no delivery touches a freed
// socket.
#include "netlink_internal.h"
#include <vemox/capability.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/scm.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

namespace {

sock* nl_table[NETLINK_PROTOCOLS];
atomic_t nl_table_lock[NETLINK_PROTOCOLS];
waitqueue* nl_table_wait;
sock* netlink_kernel[NETLINK_PROTOCOLS];

extern socket_ops netlink_ops;

void netlink_lock(sock* sk) { atomic_inc(&nl_sk(sk)->lock_count); }
void netlink_unlock(sock* sk) { atomic_dec(&nl_sk(sk)->lock_count); }

void netlink_insert(sock* sk)
{
    bh_atomic_guard g;
    sk->next = nl_table[sk->protocol];
    nl_table[sk->protocol] = sk;
}

void netlink_remove(sock* sk)
{
    bh_atomic_guard g;
    for (sock** skp = &nl_table[sk->protocol]; *skp; skp = &(*skp)->next) {
        if (*skp == sk) {
            *skp = sk->next;
            return;
        }
    }
}

sock* netlink_lookup(int protocol, u32 port_id)
{
    for (sock* sk = nl_table[protocol]; sk; sk = sk->next)
        if (u32(nl_sk(sk)->port_id) == port_id)
            return sk;
    return nullptr;
}

int netlink_create(socket* sock, int protocol)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= NETLINK_PROTOCOLS)
        return -EPROTONOSUPPORT;
    sock->ops = &netlink_ops;
    struct sock* sk = sk_alloc(AF_NETLINK, GFP_KERNEL, 1);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    sk->destruct = nullptr;
    sk->protocol = u8(protocol);
    return 0;
}

int netlink_autobind(socket* sock)
{
    struct sock* sk = sock->sock;
    netlink_opt* nlk = nl_sk(sk);
    nlk->groups = 0;
    int port_id = current->pid;
retry:
    for (struct sock* s = nl_table[sk->protocol]; s; s = s->next) {
        if (nl_sk(s)->port_id == port_id) {
            if (port_id > 0)
                port_id = -4096;
            port_id--;
            goto retry;
        }
    }
    nlk->port_id = port_id;
    netlink_insert(sk);
    return 0;
}

int netlink_release(socket* sock, socket*)
{
    struct sock* sk = sock->sock;
    if (!sk)
        return 0;
    netlink_opt* nlk = nl_sk(sk);

    // Broadcasts that may sleep hold the protocol's list as it is.
    while (atomic_read(&nl_table_lock[sk->protocol]))
        sleep_on(&nl_table_wait);
    netlink_remove(sk);

    if (nl_dump_state* state = nlk->dump_state) {
        netlink_unlock(sk);
        if (state->done)
            state->done(state);
        nlk->dump_state = nullptr;
        netlink_destroy_state(state);
    }

    sk->state_change(sk);
    sk->dead = 1;
    skb_queue_purge(&sk->recv_queue);
    skb_queue_purge(&sk->send_queue);

    while (atomic_read(&nlk->lock_count)) {
        current->policy |= SCHED_YIELD;
        schedule();
    }

    sock->sock = nullptr;
    sk->socket = nullptr;
    if (atomic_read(&sk->recv_alloc) || atomic_read(&sk->send_alloc)) {
        printk(KERN_DEBUG "netlink_release: impossible event. Please, report.\n");
        return 0;
    }
    sk_free(sk);
    return 0;
}

int netlink_bind(socket* sock, sockaddr* addr, int)
{
    struct sock* sk = sock->sock;
    netlink_opt* nlk = nl_sk(sk);
    auto* nladdr = reinterpret_cast<netlink_addr*>(addr);
    if (nladdr->family != AF_NETLINK)
        return -EINVAL;
    if (nladdr->groups && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (nlk->port_id) {
        if (u32(nlk->port_id) != nladdr->port_id)
            return -EINVAL;
        nlk->groups = nladdr->groups;
        return 0;
    }
    if (nladdr->port_id == 0) {
        netlink_autobind(sock);
        nlk->groups = nladdr->groups;
        return 0;
    }
    if (netlink_lookup(sk->protocol, nladdr->port_id))
        return -EADDRINUSE;
    nlk->port_id = int(nladdr->port_id);
    nlk->groups = nladdr->groups;
    netlink_insert(sk);
    return 0;
}

int netlink_connect(socket* sock, sockaddr* addr, int, int)
{
    struct sock* sk = sock->sock;
    netlink_opt* nlk = nl_sk(sk);
    auto* nladdr = reinterpret_cast<netlink_addr*>(addr);
    if (addr->sa_family == AF_UNSPEC) {
        nlk->dst_port_id = 0;
        nlk->dst_groups = 0;
        return 0;
    }
    if (nladdr->family != AF_NETLINK)
        return -EINVAL;
    if (nladdr->groups && !capable(CAP_NET_ADMIN))
        return -EPERM;
    nlk->dst_port_id = nladdr->port_id;
    nlk->dst_groups = nladdr->groups;
    if (!nlk->port_id)
        netlink_autobind(sock);
    return 0;
}

int netlink_getname(socket* sock, sockaddr* addr, int* addr_len, int peer)
{
    netlink_opt* nlk = nl_sk(sock->sock);
    auto* nladdr = reinterpret_cast<netlink_addr*>(addr);
    nladdr->family = AF_NETLINK;
    nladdr->pad = 0;
    if (peer) {
        nladdr->port_id = nlk->dst_port_id;
        nladdr->groups = nlk->dst_groups;
    } else {
        nladdr->port_id = u32(nlk->port_id);
        nladdr->groups = nlk->groups;
    }
    *addr_len = sizeof(netlink_addr);
    return 0;
}

// Charges a delivered buffer to the receiver and wakes it.
void netlink_queue(sock* sk, sk_buff* skb)
{
    int len = int(skb->len);
    skb_orphan(skb);
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->recv_queue, skb);
    sk->data_ready(sk, len);
}

bool broadcast_target(sock* sk, sock* ssk, u32 port_id, u32 groups)
{
    netlink_opt* nlk = nl_sk(sk);
    return sk != ssk && u32(nlk->port_id) != port_id && (nlk->groups & groups);
}

int netlink_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    netlink_opt* nlk = nl_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_NOWAIT | MSG_ERRQUEUE | MSG_NOSIGNAL))
        return -EINVAL;

    u32 dst_port_id, dst_groups;
    if (msg_has_name(msg)) {
        // Shorter than the record, the rest would be whatever the buffer held.
        if (msg->msg_namelen < int(sizeof(netlink_addr)))
            return -EINVAL;
        auto* addr = static_cast<netlink_addr*>(msg->msg_name);
        if (addr->family != AF_NETLINK)
            return -EINVAL;
        dst_port_id = addr->port_id;
        dst_groups = addr->groups;
        if (dst_groups && !capable(CAP_NET_ADMIN))
            return -EPERM;
    } else {
        dst_port_id = nlk->dst_port_id;
        dst_groups = nlk->dst_groups;
    }
    if (!nlk->port_id)
        netlink_autobind(sock);

    sk_buff* skb = sock_wmalloc(sk, unsigned(len), 0, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    netlink_cb* cb = nl_cb(skb);
    cb->src_port_id = u32(nlk->port_id);
    cb->src_groups = nlk->groups;
    cb->dst_port_id = dst_port_id;
    cb->dst_groups = dst_groups;
    cb->creds = scm->creds;
    cb->src_caps = current->cap_effective;
    if (memcpy_fromiovec(skb_put(skb, unsigned(len)), msg->msg_iov, len)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    if (dst_groups) {
        atomic_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_port_id, dst_groups, GFP_KERNEL);
    }
    return netlink_unicast(sk, skb, dst_port_id, msg->msg_flags & MSG_NOWAIT);
}

int netlink_recvmsg(socket* sock, msghdr* msg, int len, int flags, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    if (flags & (MSG_OOB | MSG_PEEK))
        return -EOPNOTSUPP;
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    msg->msg_namelen = 0;
    int copied = int(skb->len);
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // The message is the whole buffer from its data on.
    skb->transport_hdr = skb->data;
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (msg->msg_name) {
        auto* addr = static_cast<netlink_addr*>(msg->msg_name);
        addr->family = AF_NETLINK;
        addr->pad = 0;
        addr->port_id = nl_cb(skb)->src_port_id;
        addr->groups = nl_cb(skb)->dst_groups;
        msg->msg_namelen = sizeof(netlink_addr);
    }
    scm->creds = nl_cb(skb)->creds;
    skb_free_datagram(sk, skb);

    if (nl_sk(sk)->dump_state && atomic_read(&sk->recv_alloc) <= sk->recv_buf / 2)
        netlink_dump(sk);
    return err ? err : copied;
}

socket_ops netlink_ops = {
    AF_NETLINK,
    sock_no_dup,
    netlink_release,
    netlink_bind,
    netlink_connect,
    sock_no_socketpair,
    sock_no_accept,
    netlink_getname,
    datagram_poll,
    sock_no_ioctl,
    sock_no_listen,
    sock_no_shutdown,
    sock_no_setsockopt,
    sock_no_getsockopt,
    sock_no_fcntl,
    netlink_sendmsg,
    netlink_recvmsg,
};

family_ops netlink_family_ops = {AF_NETLINK, netlink_create};

int netlink_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[128];
    w.add(line, sprintf(line, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n"));
    for (int i = 0; i < NETLINK_PROTOCOLS; i++) {
        for (sock* s = nl_table[i]; s; s = s->next) {
            netlink_opt* nlk = nl_sk(s);
            int n = sprintf(line, "%p %-3d %-6d %08x %-8d %-8d %p %d\n", static_cast<void*>(s), s->protocol,
                            nlk->port_id, nlk->groups, atomic_read(&s->recv_alloc),
                            atomic_read(&s->send_alloc), static_cast<void*>(nlk->dump_state),
                            atomic_read(&nlk->lock_count));
            if (!w.add(line, n))
                return w.finish(start, eof);
        }
    }
    *eof = 1;
    return w.finish(start, eof);
}

}  // namespace

// ---------------------------------------------------------------------------
// Delivery.

int netlink_unicast(sock* ssk, sk_buff* skb, u32 port_id, int nonblock)
{
    int protocol = ssk->protocol;
    waitqueue wait = {current, nullptr};
retry:
    sock* sk = netlink_lookup(protocol, port_id);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_opt* nlk = nl_sk(sk);
    netlink_lock(sk);
    if (nlk->handler) {
        skb_orphan(skb);
        int len = nlk->handler(protocol, skb);
        netlink_unlock(sk);
        return len;
    }
    if (!nonblock) {
        add_wait_queue(sk->sleep, &wait);
        set_current_state(TASK_INTERRUPTIBLE);
    }
    if (atomic_read(&sk->recv_alloc) > sk->recv_buf) {
        if (nonblock) {
            netlink_unlock(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        schedule();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(sk->sleep, &wait);
        netlink_unlock(sk);
        if (signal_pending(current)) {
            kfree_skb(skb);
            return -ERESTARTSYS;
        }
        goto retry;
    }
    if (!nonblock) {
        set_current_state(TASK_RUNNING);
        remove_wait_queue(sk->sleep, &wait);
    }
    int len = int(skb->len);
    netlink_queue(sk, skb);
    netlink_unlock(sk);
    return len;
}

void netlink_broadcast(sock* ssk, sk_buff* skb, u32 port_id, u32 groups, int allocation)
{
    int protocol = ssk->protocol;
    bool may_sleep = allocation & __GFP_WAIT;
    if (may_sleep)
        atomic_inc(&nl_table_lock[protocol]);

    sk_buff* spare = nullptr;
    bool failure = false;
    for (sock* sk = nl_table[protocol]; sk; sk = sk->next) {
        if (!broadcast_target(sk, ssk, port_id, groups))
            continue;
        if (failure) {
            sk->err = ENOBUFS;
            sk->state_change(sk);
            continue;
        }
        netlink_opt* nlk = nl_sk(sk);
        netlink_lock(sk);
        if (!spare) {
            if (atomic_read(&skb->users) != 1) {
                spare = skb_clone(skb, allocation);
            } else {
                atomic_inc(&skb->users);
                spare = skb;
            }
        }
        if (!spare) {
            failure = true;
            sk->err = ENOBUFS;
            sk->state_change(sk);
        } else if (nlk->handler) {
            skb_orphan(spare);
            nlk->handler(protocol, spare);
            spare = nullptr;
        } else if (atomic_read(&sk->recv_alloc) <= sk->recv_buf) {
            netlink_queue(sk, spare);
            spare = nullptr;
        } else {
            sk->err = ENOBUFS;
            sk->state_change(sk);
        }
        netlink_unlock(sk);
    }

    if (may_sleep && atomic_dec_and_test(&nl_table_lock[protocol]))
        wake_up(&nl_table_wait);
    if (spare)
        kfree_skb(spare);
    kfree_skb(skb);
}

void netlink_set_err(sock* ssk, u32 port_id, u32 groups, int code)
{
    for (sock* sk = nl_table[ssk->protocol]; sk; sk = sk->next) {
        if (!broadcast_target(sk, ssk, port_id, groups))
            continue;
        sk->err = code;
        sk->state_change(sk);
    }
}

netlink_header* netlink_put(sk_buff* skb, u32 port_id, u32 seq, u16 type, u32 payload)
{
    u32 size = netlink_space(payload);
    if (skb_tailroom(skb) < int(size))
        return nullptr;
    auto* nlh = reinterpret_cast<netlink_header*>(skb_put(skb, size));
    nlh->length = sizeof(netlink_header) + payload;
    nlh->type = type;
    nlh->flags = 0;
    nlh->seq = seq;
    nlh->port_id = port_id;
    memset(nlh + 1, 0, size - sizeof(netlink_header));
    return nlh;
}

// ---------------------------------------------------------------------------
// Dumps and acknowledgements.

void netlink_destroy_state(nl_dump_state* state)
{
    if (state->skb)
        kfree_skb(state->skb);
    kfree(state);
}

int netlink_dump(sock* sk)
{
    netlink_opt* nlk = nl_sk(sk);
    nl_dump_state* state = nlk->dump_state;
    sk_buff* skb = sock_rmalloc(sk, NETLINK_GOODSIZE, 0, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    int len = state->dump(skb, state);
    if (len > 0) {
        skb_queue_tail(&sk->recv_queue, skb);
        sk->data_ready(sk, len);
        return 0;
    }
    netlink_header* nlh = netlink_put(skb, u32(nlk->port_id), state->nlh->seq, NETLINK_MSG_DONE, sizeof(int));
    if (nlh) {
        nlh->flags |= NETLINK_F_MULTI;
        memcpy(netlink_data(nlh), &len, sizeof(len));
        skb_queue_tail(&sk->recv_queue, skb);
        sk->data_ready(sk, int(skb->len));
    } else {
        kfree_skb(skb);
    }
    if (state->done)
        state->done(state);
    nlk->dump_state = nullptr;
    netlink_destroy_state(state);
    netlink_unlock(sk);
    return 0;
}

int netlink_dump_start(sock* ssk, sk_buff* skb, netlink_header* nlh, int (*dump)(sk_buff*, nl_dump_state*),
                       int (*done)(nl_dump_state*))
{
    auto* state = static_cast<nl_dump_state*>(kmalloc(sizeof(nl_dump_state), GFP_KERNEL));
    if (!state)
        return -ENOBUFS;
    memset(state, 0, sizeof(*state));
    state->dump = dump;
    state->done = done;
    state->nlh = nlh;
    atomic_inc(&skb->users);
    state->skb = skb;

    sock* sk = netlink_lookup(ssk->protocol, nl_cb(skb)->src_port_id);
    if (!sk) {
        netlink_destroy_state(state);
        return -ECONNREFUSED;
    }
    netlink_lock(sk);
    netlink_opt* nlk = nl_sk(sk);
    if (nlk->dump_state) {
        netlink_destroy_state(state);
        netlink_unlock(sk);
        return -EBUSY;
    }
    nlk->dump_state = state;
    netlink_dump(sk);
    return 0;
}

void netlink_ack(sk_buff* in_skb, netlink_header* nlh, int err)
{
    u32 size = err ? 20 + netlink_align(nlh->length) : 36;
    sk_buff* skb = alloc_skb(size, GFP_KERNEL);
    if (!skb)
        return;
    u32 port_id = nl_cb(in_skb)->src_port_id;
    netlink_header* rep = netlink_put(skb, port_id, nlh->seq, NETLINK_MSG_ERROR, sizeof(netlink_error));
    auto* e = static_cast<netlink_error*>(netlink_data(rep));
    e->error = err;
    memcpy(&e->request, nlh, sizeof(netlink_header));
    netlink_unicast(in_skb->sk, skb, port_id, MSG_NOWAIT);
}

// ---------------------------------------------------------------------------
// Kernel sockets.

namespace {

// The input of a kernel socket that reads nothing (the kernel only sends
// from it): what a process sends there is dropped, since nothing would
// ever take it off the queue.
void netlink_discard(sock* sk, int)
{
    skb_queue_purge(&sk->recv_queue);
}

}  // namespace

sock* netlink_kernel_create(int protocol, void (*input)(sock* sk, int len))
{
    if (protocol < 0 || protocol >= NETLINK_PROTOCOLS)
        return nullptr;
    socket* sock = sock_alloc();
    if (!sock)
        return nullptr;
    sock->type = SOCK_RAW;
    if (netlink_create(sock, protocol) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock* sk = sock->sock;
    sk->data_ready = input ? input : netlink_discard;
    netlink_insert(sk);
    return sk;
}

int netlink_attach(int protocol, int (*handler)(int protocol, sk_buff* skb))
{
    sock* sk = netlink_kernel_create(protocol, nullptr);
    if (!sk)
        return -ENOBUFS;
    nl_sk(sk)->handler = handler;
    netlink_kernel[protocol] = sk;
    return 0;
}

void netlink_detach(int protocol)
{
    sock* sk = netlink_kernel[protocol];
    netlink_kernel[protocol] = nullptr;
    synchronize_bh();
    if (sk)
        sock_release(sk->socket);
}

int netlink_post(int protocol, sk_buff* skb)
{
    sock* sk = netlink_kernel[protocol];
    if (!sk)
        return -EUNATCH;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    netlink_broadcast(sk, skb, 0, ~0u, GFP_ATOMIC);
    return 0;
}

void netlink_proto_init(net_proto*)
{
    sock_register(&netlink_family_ops);
    if (proc_entry* ent = create_proc_entry("net/netlink", 0, nullptr))
        ent->read_proc = netlink_read_proc;
}
