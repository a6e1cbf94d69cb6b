// Self-tests of the socket layer through a loop-back datagram family that
// exists only in the test image (family 30): what a datagram sent on a
// socket becomes when the same socket receives it, through the system
// calls with kernel buffers. Covers the paths no family of the delivered
// images reaches yet: descriptors of sockets, names, vectors and control
// data on the stack or charged to option memory, passed files and
// credentials, reads of nothing and seeks.
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/scm.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/kernel_syscalls.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern "C" {
int sys_socketcall(int call, unsigned long* args);
}

namespace {

constexpr int AF_LOOPTEST = 30;
constexpr char loop_name[16] = {'l', 'o', 'o', 'p', '-', 'n', 'a', 'm', 'e', '-', '1', '6', 'b', 'y', 't', 'e'};

// What the family saw of the last send, and how often it received.
int seen_opt_alloc;
scm_creds seen_creds;
int recv_calls;

// Passed files travel in the buffer's control block.
scm_file_list*& skb_files(sk_buff* skb) { return *reinterpret_cast<scm_file_list**>(skb->control_block); }

int loop_release(socket* sock, socket*)
{
    struct sock* sk = sock->sock;
    if (!sk)
        return 0;
    while (sk_buff* skb = skb_dequeue(&sk->recv_queue)) {
        scm_cookie scm = {{}, skb_files(skb)};
        __scm_destroy(&scm);
        kfree_skb(skb);
    }
    sock->sock = nullptr;
    sk->dead = 1;
    sk->socket = nullptr;
    sk_free(sk);
    return 0;
}

int loop_getname(socket*, sockaddr* addr, int* len, int)
{
    memcpy(addr, loop_name, sizeof(loop_name));
    *len = sizeof(loop_name);
    return 0;
}

int loop_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    seen_opt_alloc = atomic_read(&sk->opt_alloc);
    seen_creds = scm->creds;
    int err;
    sk_buff* skb = sock_alloc_send_skb(sk, len, 0, msg->msg_flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    skb->transport_hdr = skb->data;
    if (memcpy_fromiovec(skb_put(skb, len), msg->msg_iov, len)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    skb_files(skb) = scm->fp;
    scm->fp = nullptr;
    // From the sending side's charge to the receiving side's.
    skb_orphan(skb);
    if (sock_queue_recv(sk, skb) < 0) {
        scm_cookie back = {{}, skb_files(skb)};
        __scm_destroy(&back);
        kfree_skb(skb);
        return -ENOBUFS;
    }
    return len;
}

int loop_recvmsg(socket* sock, msghdr* msg, int len, int flags, scm_cookie* scm)
{
    struct sock* sk = sock->sock;
    recv_calls++;
    int err;
    sk_buff* skb = skb_recv_datagram(sk, flags, flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    int copied = len < (int)skb->len ? len : (int)skb->len;
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (!(flags & MSG_PEEK)) {
        scm->fp = skb_files(skb);
        skb_files(skb) = nullptr;
    }
    skb_free_datagram(sk, skb);
    return err ? err : copied;
}

socket_ops loop_ops = {
    AF_LOOPTEST,        sock_no_dup,    loop_release,    sock_no_bind,   sock_no_connect,
    sock_no_socketpair, sock_no_accept, loop_getname,    datagram_poll,  sock_no_ioctl,
    sock_no_listen,     sock_no_shutdown, sock_no_setsockopt, sock_no_getsockopt, sock_no_fcntl,
    loop_sendmsg,       loop_recvmsg,
};

int loop_create(socket* sock, int protocol)
{
    if (sock->type != SOCK_DGRAM)
        return -EINVAL;
    struct sock* sk = sk_alloc(AF_LOOPTEST, GFP_KERNEL, 1);
    if (!sk)
        return -ENOMEM;
    sock->ops = &loop_ops;
    sock_init_data(sock, sk);
    sk->protocol = protocol;
    return 0;
}

family_ops loop_family = {AF_LOOPTEST, loop_create};

long call(int n, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
          unsigned long e = 0, unsigned long f = 0)
{
    unsigned long args[6] = {a, b, c, d, e, f};
    return sys_socketcall(n, args);
}

unsigned long p(const void* x) { return reinterpret_cast<unsigned long>(x); }

}  // namespace

SELFTEST(net_socket_layer_through_a_loop_family)
{
    int failures = 0;
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);

    family_ops too_high = {NPROTO, loop_create};
    failures += CHECK(sock_register(&too_high) == -ENOBUFS);
    failures += CHECK(sock_register(&loop_family) == 0);
    int in_use = sockets_in_use;

    // Creation rules of a registered family.
    failures += CHECK(call(SYS_SOCKET, AF_LOOPTEST, 6, 0) == -EINVAL);
    failures += CHECK(call(SYS_SOCKET, AF_LOOPTEST, SOCK_DGRAM, (unsigned long)-1) == -EINVAL);
    failures += CHECK(call(SYS_SOCKET, AF_LOOPTEST, SOCK_STREAM, 0) == -EINVAL);
    failures += CHECK(sockets_in_use == in_use);
    int fd = call(SYS_SOCKET, AF_LOOPTEST, SOCK_DGRAM, 0);
    failures += CHECK(fd >= 0);
    if (fd < 0) {
        set_fs(fs);
        return failures;
    }
    failures += CHECK(sockets_in_use == in_use + 1);
    file* f = fget(fd);
    socket* sock = socki_lookup(f->f_dentry->d_inode);
    struct sock* sk = sock->sock;
    failures += CHECK(sock->file == f && sock->state == SS_UNCONNECTED && sk->socket == sock);
    failures += CHECK((f->f_dentry->d_inode->i_mode & 0xF000) == 0xC000);

    // A 4-byte buffer gets 4 bytes of the 16-byte name and learns its size.
    char name[20];
    memset(name, 0, sizeof(name));
    int len = 4;
    failures += CHECK(call(SYS_GETSOCKNAME, fd, p(name), p(&len)) == 0);
    failures += CHECK(len == 16 && memcmp(name, "loop", 4) == 0 && name[4] == 0);
    len = -1;
    failures += CHECK(call(SYS_GETSOCKNAME, fd, p(name), p(&len)) == -EINVAL);

    // A datagram there and back, peeked twice first.
    failures += CHECK(call(SYS_SEND, fd, p("hello"), 5, 0) == 5);
    char buf[64];
    for (int i = 0; i < 2; i++) {
        memset(buf, 0, sizeof(buf));
        failures += CHECK(call(SYS_RECV, fd, p(buf), sizeof(buf), MSG_PEEK) == 5 && memcmp(buf, "hello", 5) == 0);
    }
    failures += CHECK(call(SYS_RECV, fd, p(buf), 3, 0) == 3);
    failures += CHECK(call(SYS_RECV, fd, p(buf), sizeof(buf), MSG_NOWAIT) == -EAGAIN);
    failures += CHECK(atomic_read(&sk->recv_alloc) == 0 && atomic_read(&sk->send_alloc) == 0);

    // Vectors: up to 8 on the stack, 9 charged to option memory for the
    // call only, more than 1024 refused.
    static iovec iov[1025];
    for (auto& v : iov)
        v = {buf, 1};
    msghdr m = {nullptr, 0, iov, 8, nullptr, 0, 0};
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == 8 && seen_opt_alloc == 0);
    m.msg_iovlen = 9;
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == 9 && seen_opt_alloc == 9 * 8);
    failures += CHECK(atomic_read(&sk->opt_alloc) == 0);
    m.msg_iovlen = 1025;
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == -EINVAL);
    for (int i = 0; i < 2; i++)
        call(SYS_RECV, fd, p(buf), sizeof(buf), MSG_NOWAIT);

    // Control data: 32 bytes on the stack, 33 charged; the credentials
    // message is the sender's own.
    alignas(4) unsigned char ctl[40];
    memset(ctl, 0, sizeof(ctl));
    cmsghdr h = {CMSG_LEN(sizeof(scm_creds)), SOL_SOCKET, SCM_IDENTITY};
    scm_creds mine = {current->pid, (int)current->uid, (int)current->gid};
    memcpy(ctl, &h, sizeof(h));
    memcpy(ctl + sizeof(h), &mine, sizeof(mine));
    iovec one = {buf, 1};
    m = {nullptr, 0, &one, 1, ctl, 32, 0};
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == 1 && seen_opt_alloc == 0);
    failures += CHECK(seen_creds.pid == mine.pid && seen_creds.uid == mine.uid);
    one = {buf, 1};
    m = {nullptr, 0, &one, 1, ctl, 33, 0};
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == 1 && seen_opt_alloc == 33);
    failures += CHECK(atomic_read(&sk->opt_alloc) == 0);
    one = {buf, 1};
    m = {nullptr, 0, &one, 1, ctl, (unsigned)-1, 0};
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == -ENOBUFS);
    for (int i = 0; i < 2; i++)
        call(SYS_RECV, fd, p(buf), sizeof(buf), MSG_NOWAIT);

    // Credentials asked for and no control buffer: the flag says so.
    int on = 1;
    failures += CHECK(call(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RECVCREDS, p(&on), 4) == 0);
    failures += CHECK(call(SYS_SEND, fd, p("x"), 1, 0) == 1);
    one = {buf, sizeof(buf)};
    m = {nullptr, 0, &one, 1, nullptr, 0, 0};
    failures += CHECK(call(SYS_RECVMSG, fd, p(&m), 0) == 1 && (m.msg_flags & MSG_CTRUNC));
    on = 0;
    call(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RECVCREDS, p(&on), 4);

    // Passing the socket's own descriptor: received into 20 bytes of room
    // as a new descriptor of the same file.
    cmsghdr r = {CMSG_LEN(sizeof(int)), SOL_SOCKET, SCM_RIGHTS};
    memcpy(ctl, &r, sizeof(r));
    memcpy(ctl + sizeof(r), &fd, sizeof(fd));
    one = {buf, 1};
    m = {nullptr, 0, &one, 1, ctl, CMSG_SPACE(sizeof(int)), 0};
    unsigned count_before = f->f_count;
    failures += CHECK(call(SYS_SENDMSG, fd, p(&m), 0) == 1);
    failures += CHECK(f->f_count == count_before + 1);
    alignas(4) unsigned char room[20];
    one = {buf, sizeof(buf)};
    m = {nullptr, 0, &one, 1, room, sizeof(room), 0};
    failures += CHECK(call(SYS_RECVMSG, fd, p(&m), 0) == 1);
    failures += CHECK(m.msg_controllen == 16 && !(m.msg_flags & MSG_CTRUNC));
    int passed = *reinterpret_cast<int*>(room + sizeof(cmsghdr));
    failures += CHECK(passed != fd && fcheck(passed) == f && f->f_count == count_before + 1);
    sys_close(passed);
    failures += CHECK(f->f_count == count_before);

    // Reads of nothing do not reach the family; sockets cannot seek.
    int calls = recv_calls;
    failures += CHECK(f->f_op->read(f, buf, 0, &f->f_pos) == 0 && recv_calls == calls);
    s64 elsewhere = 0;
    failures += CHECK(f->f_op->read(f, buf, 1, &elsewhere) == -ESPIPE);
    failures += CHECK(f->f_op->llseek(f, 0, 0) == -ESPIPE);

    // A receiving side shut down ends the data: 0 bytes, no error.
    sk->shutdown_mask |= RCV_SHUTDOWN;
    failures += CHECK(call(SYS_RECV, fd, p(buf), sizeof(buf), 0) == 0);

    char info[64];
    char* start;
    failures += CHECK(socket_get_info(info, &start, 0, sizeof(info)) > 0 &&
                      memcmp(info, "sockets: used ", 14) == 0);

    fput(f);
    failures += CHECK(sys_close(fd) == 0);
    failures += CHECK(sockets_in_use == in_use);
    failures += CHECK(call(SYS_RECV, fd, p(buf), 1, 0) == -EBADF);

    sock_unregister(AF_LOOPTEST);
    failures += CHECK(call(SYS_SOCKET, AF_LOOPTEST, SOCK_DGRAM, 0) == -EINVAL);
    set_fs(fs);
    return failures;
}
