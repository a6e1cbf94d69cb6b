// The IPv4 socket family: creation of TCP, UDP and raw sockets, the
// socket-level parts of the socket calls that every transport shares,
// destruction with its retry timer, and the start-up of the IPv4 stack in
// its fixed order: the banner, the family, the built-in upper protocols,
// ARP, IP receive with routing and addresses, the transports' control
// sockets, ICMP, the firewall, masquerading and multicast routing.
//
// Locking: socket calls run under the big kernel lock; protocol lists
// change with bottom halves excluded; destruction and the timer wait for
// the sock's user lock.
#include <vemox/arp.h>
#include <vemox/config.h>
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/ip_masq.h>
#include <vemox/capability.h>
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/net.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>
#include <vemox/timer.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/igmp.h>
#include <vemox/proc_fs.h>
#include <vemox/route.h>
#include <vemox/signal.h>
#include <vemox/string.h>
#include <vemox/slab.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/signal.h>

// The built-in upper protocols, in the order start-up adds them.
inet_protocol* inet_protocol_base = &icmp_protocol;

family_ops inet_family_ops = {AF_INET, inet_create};

namespace {

// Connection states in which a peer exists.
bool tcp_connected(u8 state)
{
    return state == TCP_ESTABLISHED || state == TCP_SYN_RECV || state == TCP_FIN_WAIT1 ||
           state == TCP_FIN_WAIT2 || state == TCP_CLOSE_WAIT;
}

// The pending error, negated and cleared.
int take_error(sock* sk)
{
    int err = sk->err;
    sk->err = 0;
    return -err;
}

sock*& sklist_next_of(sock* sk) { return reinterpret_cast<sock*&>(sk->ipv4_links[0]); }
sock*& sklist_prev_of(sock* sk) { return reinterpret_cast<sock*&>(sk->ipv4_links[1]); }

// Whether sk is on its protocol's list: it has a predecessor or is the head.
bool on_prot_sklist(sock* sk) { return sklist_prev_of(sk) || sk->prot->sklist_next == sk; }

}  // namespace

void add_to_prot_sklist(sock* sk)
{
    prot* p = sk->prot;
    bh_atomic_guard guard;
    // Appended a second time, the sock would cut off every sock behind its
    // first place, and its close would unlink only one of the two.
    if (on_prot_sklist(sk)) {
        printk("<3>add_to_prot_sklist: sock %p is on the %s list already (from %p)\n", (void*)sk, p->name,
               __builtin_return_address(0));
        return;
    }
    sklist_prev_of(sk) = p->sklist_prev;
    sklist_next_of(sk) = nullptr;
    if (p->sklist_prev)
        sklist_next_of(p->sklist_prev) = sk;
    else
        p->sklist_next = sk;
    p->sklist_prev = sk;
    if (++p->inuse > p->highestinuse)
        p->highestinuse = p->inuse;
}

void del_from_prot_sklist(sock* sk)
{
    prot* p = sk->prot;
    bh_atomic_guard guard;
    if (!on_prot_sklist(sk))
        return;
    sock* next = sklist_next_of(sk);
    sock* prev = sklist_prev_of(sk);
    if (prev)
        sklist_next_of(prev) = next;
    else
        p->sklist_next = next;
    if (next)
        sklist_prev_of(next) = prev;
    else
        p->sklist_prev = prev;
    sklist_next_of(sk) = sklist_prev_of(sk) = nullptr;
    p->inuse--;
}

namespace {

// Asks the transport for a port (0: any free one); without a port
// allocator only a named port can be had.
int get_port(sock* sk, unsigned short snum)
{
    if (sk->prot->get_port)
        return sk->prot->get_port(sk, snum);
    if (!snum)
        return 1;
    sk->local_port = snum;
    return 0;
}

// A sock that has its port joins the lookups and the protocol's list.
void publish_port(sock* sk)
{
    sk->sport = htons(sk->local_port);
    if (sk->prot->hash)
        sk->prot->hash(sk);
    add_to_prot_sklist(sk);
}

void drop_route(sock* sk)
{
    dst* d = sk->dst_cache;
    sk->dst_cache = nullptr;
    if (d)
        dst_release(d);
}

}  // namespace

int inet_create(socket* sock, int protocol)
{
    if (sock->type == SOCK_PACKET) {
        static bool warned;
        if (!net_families[AF_PACKET])
            return -ESOCKTNOSUPPORT;
        if (!warned) {
            warned = true;
            printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        return net_families[AF_PACKET]->create(sock, protocol);
    }

    sock->state = SS_UNCONNECTED;
    struct sock* sk = sk_alloc(AF_INET, GFP_KERNEL, 1);
    if (!sk)
        return -ENOBUFS;

    prot* p;
    int err = 0;
    switch (sock->type) {
    case SOCK_STREAM:
        if (protocol && protocol != IPPROTO_TCP)
            err = -EPROTONOSUPPORT;
        protocol = IPPROTO_TCP;
        p = &tcp_prot;
        sk->ip.pmtudisc = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
        sock->ops = &inet_stream_ops;
        break;
    case SOCK_DGRAM:
        if (protocol && protocol != IPPROTO_UDP)
            err = -EPROTONOSUPPORT;
        protocol = IPPROTO_UDP;
        sk->no_checksum = 0;
        p = &udp_prot;
        sk->ip.pmtudisc = IP_PMTUDISC_DONT;
        sock->ops = &inet_dgram_ops;
        break;
    case SOCK_RAW:
        if (!capable(CAP_NET_RAW))
            err = -EPERM;
        else if (!protocol)
            err = -EPROTONOSUPPORT;
        p = &raw_prot;
        sk->reuse_addr = 1;
        sk->ip.pmtudisc = IP_PMTUDISC_DONT;
        sk->local_port = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            sk->ip.hdrincl = 1;
        sock->ops = &inet_dgram_ops;
        break;
    default:
        err = -ESOCKTNOSUPPORT;
        break;
    }
    if (err) {
        sock->ops = nullptr;
        sk_free(sk);
        return err;
    }

    sock_init_data(sock, sk);
    sk->destruct = nullptr;
    sk->reset_seen = 0;
    sk->family = AF_INET;
    sk->protocol = (u8)protocol;
    sk->prot = p;
    sk->backlog_rcv = p->backlog_rcv;
    sk->timer.data = reinterpret_cast<unsigned long>(sk);
    sk->timer.function = net_timer;
    sk->ip.ttl = (u8)ip_statistics.IpDefaultTTL;
    sk->ip.mc_ttl = 1;
    sk->ip.mc_loop = 1;
    sk->ip.mc_addr = 0;
    sk->ip.mc_index = 0;
    sk->ip.mc_list = nullptr;

    if (sk->local_port)
        publish_port(sk);

    if (p->init) {
        err = p->init(sk);
        if (err) {
            sock->sock = nullptr;
            sk->socket = nullptr;
            sk->sleep = nullptr;
            sk->dead = 1;
            destroy_sock(sk);
            return err;
        }
    }
    return 0;
}

int inet_release(socket* sock, socket*)
{
    struct sock* sk = sock->sock;
    if (!sk)
        return 0;
    if (sock->state != SS_UNCONNECTED)
        sock->state = SS_DISCONNECTING;
    sk->state_change(sk);
    ip_mc_drop_socket(sk);

    long timeout = 0;
    if (sk->linger_on && !(current->flags & PF_EXITING)) {
        // A time longer than the timers count (a negative one read as
        // such) waits the longest they allow, as no time at all does: its
        // ticks would overflow into a time-out the sleep refuses.
        unsigned long seconds = (unsigned)sk->linger_time;
        if (!seconds || seconds > (unsigned long)MAX_SCHEDULE_TIMEOUT / HZ)
            timeout = MAX_SCHEDULE_TIMEOUT;
        else
            timeout = long(seconds) * HZ;
    }
    sock->sock = nullptr;
    sk->socket = nullptr;
    if (sk->prot->close) {
        sk->prot->close(sk, timeout);
    } else {
        // No transport to finish the connection: the sock goes now.
        sk->sleep = nullptr;
        sk->dead = 1;
        sk->state = TCP_CLOSE;
        destroy_sock(sk);
    }
    return 0;
}

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sock;
    if (sk->prot->bind)
        return sk->prot->bind(sk, uaddr, addr_len);
    if (sk->state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in) || sk->local_port)
        return -EINVAL;

    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    unsigned type = inet_addr_type(addr->sin_addr);
    if (addr->sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST) {
        // Binding a foreign address is transparent proxying: only for
        // the network's administrator, and never while installing.
        if (config::install_build || !capable(CAP_NET_ADMIN))
            return -EADDRNOTAVAIL;
    }

    unsigned short snum = ntohs(addr->sin_port);
    if (!config::install_build && snum >= PORT_MASQ_BEGIN && snum <= PORT_MASQ_END)
        return -EADDRINUSE;
    if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;

    sk->rcv_saddr = sk->saddr = addr->sin_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        sk->saddr = 0;
    if (get_port(sk, snum)) {
        // Nothing is left of a refused bind.
        sk->rcv_saddr = sk->saddr = 0;
        return -EADDRINUSE;
    }
    sk->reset_seen = 0;
    sk->daddr = 0;
    sk->dport = 0;
    publish_port(sk);
    drop_route(sk);
    return 0;
}

int inet_autobind(sock* sk)
{
    if (!sk->local_port) {
        if (get_port(sk, 0))
            return -EAGAIN;
        publish_port(sk);
    }
    return 0;
}

int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int)
{
    struct sock* sk = sock->sock;
    if (!sk->prot->connect)
        return -EOPNOTSUPP;
    if (inet_autobind(sk))
        return -EAGAIN;
    int err = sk->prot->connect(sk, uaddr, addr_len);
    return err < 0 ? err : 0;
}

namespace {

// Sleeps while the handshake runs; -512 when a signal ends the wait.
int inet_wait_for_connect(sock* sk)
{
    waitqueue wait = {current, nullptr};
    add_wait_queue(sk->sleep, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    while (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
        if (signal_pending(current) || sk->err)
            break;
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep, &wait);
    return signal_pending(current) ? -ERESTARTSYS : 0;
}

// Ends a connect attempt that made no connection: a reset connection is
// closed now, and the socket is unconnected, so the next connect starts a
// new attempt.
void end_connect_attempt(socket* sock, struct sock* sk)
{
    if (sk->reset_seen && sk->state != TCP_CLOSE) {
        lock_sock(sk);
        bool opening = sk->state == TCP_SYN_SENT;
        tcp_enter_state(sk, TCP_CLOSE);
        // An attempt ended by an ICMP error, like a refused one, keeps
        // neither its peer's address nor its port: a new connect could
        // not start while they stayed.
        if (opening)
            tcp_forget_connect(sk);
        release_sock(sk);
    }
    sk->reset_seen = 0;
    sock->state = SS_UNCONNECTED;
}

// A failed connect returns its error. The error may have been taken
// already (SO_ERROR from another thread while this one waited); the call
// still failed and never says 0.
int connect_failed(socket* sock, struct sock* sk)
{
    bool reset = sk->reset_seen;
    end_connect_attempt(sock, sk);
    if (int err = take_error(sk))
        return err;
    return reset ? -ECONNREFUSED : -ECONNABORTED;
}

}  // namespace

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    struct sock* sk = sock->sock;
    if (sock->state == SS_CONNECTED)
        return -EISCONN;
    if (sock->state != SS_UNCONNECTED && sock->state != SS_CONNECTING)
        return -EINVAL;

    if (sock->state == SS_CONNECTING) {
        if (tcp_connected(sk->state)) {
            sock->state = SS_CONNECTED;
            return 0;
        }
        if (sk->err)
            return connect_failed(sock, sk);
        // An attempt that ended and whose error was taken (SO_ERROR) left
        // no connection: this call starts a new one.
        if (sk->reset_seen || sk->state == TCP_CLOSE)
            end_connect_attempt(sock, sk);
        else if (flags & O_NONBLOCK)
            return -EALREADY;
    }
    if (sock->state == SS_UNCONNECTED) {
        if (!sk->prot->connect)
            return -EOPNOTSUPP;
        if (inet_autobind(sk))
            return -EAGAIN;
        sk->reset_seen = 0;
        int err = sk->prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            return err;
        sock->state = SS_CONNECTING;
    }

    if (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) {
        if (flags & O_NONBLOCK)
            return -EINPROGRESS;
        if (int err = inet_wait_for_connect(sk))
            return err;
    }
    // Made, though the peer may have closed its side already (CLOSE-WAIT):
    // connected. Anything else (refused, reset, timed out) is a failure,
    // whether or not its error is still there to return.
    if (sk->state == TCP_ESTABLISHED || (tcp_connected(sk->state) && !sk->err)) {
        sock->state = SS_CONNECTED;
        return 0;
    }
    return connect_failed(sock, sk);
}

int inet_accept(socket* sock, socket* newsock, int flags)
{
    struct sock* sk1 = sock->sock;
    if (sock->state != SS_UNCONNECTED || !(sock->flags & SO_ACCEPTCON))
        return -EINVAL;
    if (!sk1->prot->accept)
        return -EOPNOTSUPP;
    struct sock* premade = newsock->sock;
    struct sock* sk2 = sk1->prot->accept(sk1, (int)flags);
    if (!sk2)
        return take_error(sk1);

    // The accepted sock takes the place of the one made for the socket.
    sk2->sleep = &newsock->wait;
    newsock->sock = sk2;
    sk2->socket = newsock;
    if (premade)
        premade->socket = nullptr;

    if ((flags & O_NONBLOCK) ||
        sk2->state == TCP_ESTABLISHED || (sk2->state != TCP_CLOSE && !sk2->err)) {
        if (premade) {
            premade->sleep = nullptr;
            premade->dead = 1;
            destroy_sock(premade);
        }
        if (!(flags & O_NONBLOCK))
            newsock->state = SS_CONNECTED;
        return 0;
    }

    int err = sk2->err ? take_error(sk2) : -ECONNABORTED;
    // The failed child goes the way of an orphan: its own timer destroys
    // it. A reset child's timer may be running on another processor past
    // its user-lock test; destroying the sock here, it would see the sock
    // dead and destroy it too. With bottom halves held off no timer runs,
    // and the one armed here is the sock's only way out.
    start_bh_atomic();
    sk2->sleep = nullptr;
    sk2->socket = nullptr;
    sk2->dead = 1;
    net_reset_timer(sk2, TIME_DESTROY, 0);
    end_bh_atomic();
    newsock->sock = premade;
    if (premade)
        premade->socket = newsock;
    return err;
}

int inet_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sock;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        return -EINVAL;
    // An unconnected socket can still hold a live connection (taken by a
    // non-blocking accept, or left by a failed connect): hashed for
    // listening too, it would sit in both of TCP's tables, and its close
    // would take it out of one only.
    if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
        return -EINVAL;
    if (backlog == 0)
        backlog = 1;
    if ((unsigned)backlog > 128)
        backlog = 128;
    sk->conn_limit = (u16)backlog;
    if (sk->state == TCP_LISTEN)
        return 0;

    u8 old_state = sk->state;
    sk->conn_pending = 0;
    sk->state = TCP_LISTEN;
    if (!sk->local_port) {
        if (get_port(sk, 0)) {
            sk->state = old_state;
            return -EAGAIN;
        }
        sk->sport = htons(sk->local_port);
        add_to_prot_sklist(sk);
    } else if (sk->bind_bucket) {
        // A listener conflicts with every later bind of its port: the
        // bucket's shortcut past the conflict test no longer holds.
        sk->bind_bucket->fastreuse = 0;
    }
    sk->reset_seen = 0;
    drop_route(sk);
    if (sk->prot->hash)
        sk->prot->hash(sk);
    sock->flags |= SO_ACCEPTCON;
    return 0;
}

int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sock;
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (peer) {
        if (!tcp_connected(sk->state))
            return -ENOTCONN;
        sin->sin_port = sk->dport;
        sin->sin_addr = sk->daddr;
    } else {
        sin->sin_port = sk->sport;
        sin->sin_addr = sk->rcv_saddr ? sk->rcv_saddr : sk->saddr;
    }
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie*)
{
    struct sock* sk = sock->sock;
    if (sock->flags & SO_ACCEPTCON)
        return -EINVAL;
    if (!sk->prot->recvmsg)
        return -EOPNOTSUPP;
    if (inet_autobind(sk))
        return -EAGAIN;
    int addr_len = 0;
    int err = sk->prot->recvmsg(sk, msg, size, flags & MSG_NOWAIT, flags & ~MSG_NOWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int inet_sendmsg(socket* sock, msghdr* msg, int size, scm_cookie*)
{
    struct sock* sk = sock->sock;
    if (sk->shutdown_mask & SEND_SHUTDOWN) {
        if (!(msg->msg_flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE, current, 1);
        return -EPIPE;
    }
    if (!sk->prot->sendmsg)
        return -EOPNOTSUPP;
    if (sk->err)
        return take_error(sk);
    if (inet_autobind(sk))
        return -EAGAIN;
    return sk->prot->sendmsg(sk, msg, size);
}

int inet_shutdown(socket* sock, int how)
{
    struct sock* sk = sock->sock;
    how++;
    if (how < 1 || how > 3)
        return -EINVAL;
    if (!sk)
        return -ENOTCONN;
    if (sock->state == SS_CONNECTING && sk->state == TCP_ESTABLISHED)
        sock->state = SS_CONNECTED;
    if (!tcp_connected(sk->state))
        return -ENOTCONN;
    sk->shutdown_mask |= (u16)how;
    if (sk->prot->shutdown)
        sk->prot->shutdown(sk, how);
    sk->state_change(sk);
    return 0;
}

unsigned int inet_poll(file* f, socket* sock, poll_table_struct* wait)
{
    struct sock* sk = sock->sock;
    return sk->prot->poll ? sk->prot->poll(f, sock, wait) : 0;
}

int inet_setsockopt(socket* sock, int level, int optname, char* optval, int optlen)
{
    struct sock* sk = sock->sock;
    if (!sk->prot->setsockopt)
        return -EOPNOTSUPP;
    return sk->prot->setsockopt(sk, level, optname, optval, optlen);
}

int inet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen)
{
    struct sock* sk = sock->sock;
    if (!sk->prot->getsockopt)
        return -EOPNOTSUPP;
    return sk->prot->getsockopt(sk, level, optname, optval, optlen);
}

void destroy_sock(sock* sk)
{
    lock_sock(sk);
    net_delete_timer(sk);

    if (!sk->destroy) {
        sk->destroy = 1;
        if (sk->prot->destroy)
            sk->prot->destroy(sk);
    }

    skb_queue_purge(&sk->recv_queue);
    skb_queue_purge(&sk->error_queue);
    skb_queue_purge(&sk->backlog_queue);

    // Buffers in flight still point at the sock: try again later.
    if (atomic_read(&sk->recv_alloc) || atomic_read(&sk->send_alloc)) {
        sk->conn_pending = 0;
        release_sock(sk);
        net_reset_timer(sk, TIME_DESTROY, 10 * HZ);
        return;
    }

    del_from_prot_sklist(sk);
    if (sk->prot->unhash)
        sk->prot->unhash(sk);
    if (sk->ip.opt) {
        kfree(sk->ip.opt);
        sk->ip.opt = nullptr;
    }
    drop_route(sk);
    sk_free(sk);
}

void net_reset_timer(sock* sk, int reason, unsigned long ticks)
{
    del_timer(&sk->timer);
    sk->timer_reason = (u16)reason;
    sk->timer.expires = jiffies + ticks;
    add_timer(&sk->timer);
}

void net_delete_timer(sock* sk)
{
    del_timer(&sk->timer);
    sk->timer_reason = 0;
}

void net_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    int why = sk->timer_reason;

    if (atomic_read(&sk->user_count)) {
        sk->timer.expires = jiffies + 5;
        add_timer(&sk->timer);
        return;
    }
    if (sk->ack_pending && !sk->reset_seen) {
        if (sk->prot->read_wakeup)
            sk->prot->read_wakeup(sk);
        if (!sk->dead)
            sk->data_ready(sk, 0);
    }

    switch (why) {
    case TIME_CLOSE:
        tcp_enter_state(sk, TCP_CLOSE);
        sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
        if (!sk->dead)
            sk->state_change(sk);
        net_reset_timer(sk, TIME_DONE, 250);
        break;
    case TIME_DONE:
        if (!sk->dead) {
            net_reset_timer(sk, TIME_DONE, 250);
        } else if (sk->state != TCP_CLOSE) {
            printk("<7>non CLOSE socket in time_done\n");
        } else {
            destroy_sock(sk);
        }
        break;
    case TIME_DESTROY:
        destroy_sock(sk);
        break;
    default:
        printk("net_timer: timer expired - reason %d is unknown\n", why);
        break;
    }
}

socket_ops inet_stream_ops = {
    AF_INET,         sock_no_dup,      inet_release,    inet_bind,      inet_stream_connect, sock_no_socketpair,
    inet_accept,     inet_getname,     inet_poll,       inet_ioctl,     inet_listen,         inet_shutdown,
    inet_setsockopt, inet_getsockopt,  sock_no_fcntl,   inet_sendmsg,   inet_recvmsg,
};

socket_ops inet_dgram_ops = {
    AF_INET,         sock_no_dup,      inet_release,    inet_bind,      inet_dgram_connect,  sock_no_socketpair,
    sock_no_accept,  inet_getname,     datagram_poll,   inet_ioctl,     sock_no_listen,      inet_shutdown,
    inet_setsockopt, inet_getsockopt,  sock_no_fcntl,   inet_sendmsg,   inet_recvmsg,
};

int (*rarp_ioctl_hook)(unsigned int cmd, void* arg);
int (*dlci_ioctl_hook)(unsigned int cmd, void* arg);
EXPORT_SYMBOL(rarp_ioctl_hook);
EXPORT_SYMBOL(dlci_ioctl_hook);

// The socket commands of the family: owner and time stamp of the sock,
// then routes, interface addresses and ARP, then the devices.
int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sock;
    void* uarg = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case 0x8901:  // set owner
    case 0x8902: {
        int pid;
        if (get_user(pid, static_cast<int*>(uarg)))
            return -EFAULT;
        if (current->pid != pid && current->pgrp != -pid && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->owner_pid = pid;
        return 0;
    }
    case 0x8903:  // get owner
    case 0x8904:
        return put_user(sk->owner_pid, static_cast<int*>(uarg));
    case 0x8906:  // time stamp of the last datagram
        if (sk->stamp.tv_sec == 0)
            return -ENOENT;
        return copy_to_user(uarg, &sk->stamp, sizeof(sk->stamp)) ? -EFAULT : 0;
    case 0x890B:
    case 0x890C:
    case 0x890D:
        return ip_rt_ioctl(cmd, uarg);
    case 0x8914: case 0x8915: case 0x8916: case 0x8917: case 0x8918:
    case 0x8919: case 0x891A: case 0x891B: case 0x891C: case 0x8934: case 0x8935:
        return devinet_ioctl(cmd, uarg);
    case 0x8940:
    case 0x8941:
        return -ENOPKG;
    case 0x8953:
    case 0x8954:
    case 0x8955:
        return arp_ioctl(cmd, uarg);
    case 0x8960:  // reverse ARP, served by its module once loaded
    case 0x8961:
    case 0x8962:
        if constexpr (!config::install_build)
            if (!rarp_ioctl_hook)
                request_module("rarp");
        if (rarp_ioctl_hook)
            return rarp_ioctl_hook(cmd, uarg);
        return devinet_ioctl(cmd, uarg);
    case 0x8980:  // frame relay, served by its module once loaded
    case 0x8981:
        if constexpr (!config::install_build)
            if (!dlci_ioctl_hook)
                request_module("dlci");
        if (dlci_ioctl_hook)
            return dlci_ioctl_hook(cmd, uarg);
        return -ENOPKG;
    case 0x89F0 ... 0x89FF:
    case 0x8B00 ... 0x8B30:
        return dev_ioctl(cmd, uarg);
    default:
        if (sk && sk->prot && sk->prot->ioctl) {
            int err = sk->prot->ioctl(sk, (int)cmd, arg);
            if (err != -ENOIOCTLCMD)
                return err;
        }
        return dev_ioctl(cmd, uarg);
    }
}

void inet_proto_init(net_proto*)
{
    printk("<6>IPv4: Vemox TCP/IP protocol stack\n");
    sock_register(&inet_family_ops);

    printk("<6>IP Protocols: ");
    icmp_protocol.next = &udp_protocol;
    if constexpr (!config::install_build) {
        // IGMP messages come last; the installation build has none.
        inet_protocol* p = &udp_protocol;
        while (p->next && p->next != &igmp_protocol)
            p = p->next;
        p->next = &igmp_protocol;
    }
    for (inet_protocol* p = inet_protocol_base; p;) {
        inet_protocol* next = p->next;
        inet_add_protocol(p);
        printk("%s%s", p->name, next ? ", " : "\n");
        p = next;
    }
    if (!inet_protocol_base)
        printk("\n");

    arp_init();
    ip_init();
    tcp_v4_init(&inet_family_ops);
    tcp_init();
    icmp_init(&inet_family_ops);
    if constexpr (!config::install_build) {
        ip_fw_init();
        ip_masq_init();
        ip_mr_init();
    }
    inet_proc_init();
    if constexpr (!config::install_build)
        if (proc_entry* ent = create_proc_entry("net/igmp", 0, nullptr))
            ent->get_info = ip_mc_procinfo;
}
