// The socket system call (102) and its seventeen sub-calls. Every sub-call
// that works on a descriptor takes the big kernel lock, looks the
// descriptor up, works through the socket's operations, and drops the file
// reference.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <asm/kernel_syscalls.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

int get_fd(inode* i);

namespace {

// A descriptor's socket with the file reference and the big kernel lock
// held for the scope; err is the lookup's error when sock is null.
class [[nodiscard]] socket_ref {
public:
    explicit socket_ref(int fd) { sock = sockfd_lookup(fd, &err); }
    ~socket_ref()
    {
        if (sock)
            fput(sock->file);
    }
    socket_ref(const socket_ref&) = delete;
    socket_ref& operator=(const socket_ref&) = delete;
    kernel_lock_guard lock;  // the first member: taken before the lookup, given back after fput
    socket* sock;
    int err = 0;
};

unsigned int nonblock_flag(const socket* sock) { return (sock->file->f_flags & O_NONBLOCK) ? MSG_NOWAIT : 0; }

int do_socket(int family, int type, int protocol)
{
    socket* sock;
    int retval = sock_create(family, type, protocol, &sock);
    if (retval < 0)
        return retval;
    retval = get_fd(sock->inode);
    if (retval < 0) {
        sock_release(sock);
        return retval;
    }
    sock->file = fcheck(retval);
    return retval;
}

}  // namespace

extern "C" int sys_socket(int family, int type, int protocol)
{
    kernel_lock_guard g;
    return do_socket(family, type, protocol);
}

extern "C" int sys_socketpair(int family, int type, int protocol, int* usockvec)
{
    kernel_lock_guard g;
    int fd1 = do_socket(family, type, protocol);
    if (fd1 < 0)
        return fd1;
    int fd2 = do_socket(family, type, protocol);
    if (fd2 < 0) {
        sys_close(fd1);
        return -EINVAL;
    }
    int err;
    socket* sock1 = sockfd_lookup(fd1, &err);
    if (!sock1)
        goto out_close;
    {
        socket* sock2 = sockfd_lookup(fd2, &err);
        if (!sock2) {
            fput(sock1->file);
            goto out_close;
        }
        err = sock1->ops->socketpair(sock1, sock2);
        if (err >= 0) {
            err = put_user(fd1, &usockvec[0]);
            if (!err)
                err = put_user(fd2, &usockvec[1]);
        }
        fput(sock2->file);
        fput(sock1->file);
        if (err >= 0)
            return 0;
    }
out_close:
    sys_close(fd2);
    sys_close(fd1);
    return err;
}

// bind and connect: the address copied in, then the operation.
template <typename Op>
static int with_kernel_address(int fd, sockaddr* uaddr, int addrlen, Op op)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    char address[MAX_SOCK_ADDR];
    if (int err = move_addr_to_kernel(uaddr, addrlen, address); err < 0)
        return err;
    return op(s.sock, reinterpret_cast<sockaddr*>(address));
}

extern "C" int sys_bind(int fd, sockaddr* umyaddr, int addrlen)
{
    return with_kernel_address(fd, umyaddr, addrlen,
                               [&](socket* sock, sockaddr* a) { return sock->ops->bind(sock, a, addrlen); });
}

extern "C" int sys_connect(int fd, sockaddr* uservaddr, int addrlen)
{
    return with_kernel_address(fd, uservaddr, addrlen, [&](socket* sock, sockaddr* a) {
        return sock->ops->connect(sock, a, addrlen, sock->file->f_flags);
    });
}

extern "C" int sys_listen(int fd, int backlog)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    return s.sock->ops->listen(s.sock, backlog);
}

extern "C" int sys_accept(int fd, sockaddr* upeer_sockaddr, int* upeer_addrlen)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    socket* sock = s.sock;
    for (;;) {
        socket* newsock = sock_alloc();
        if (!newsock)
            return -EMFILE;
        newsock->type = sock->type;
        int err = sock->ops->dup(newsock, sock);
        if (err >= 0)
            err = newsock->ops->accept(sock, newsock, sock->file->f_flags);
        if (err < 0) {
            sock_release(newsock);
            return err;
        }
        int newfd = get_fd(newsock->inode);
        if (newfd < 0) {
            sock_release(newsock);
            return newfd;
        }
        newsock->file = fcheck(newfd);
        if (!upeer_sockaddr)
            return newfd;
        char address[MAX_SOCK_ADDR];
        int len;
        if (newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(address), &len, 1) < 0) {
            // The connection went away before its name could be read:
            // accept the next one.
            sys_close(newfd);
            continue;
        }
        move_addr_to_user(address, len, upeer_sockaddr, upeer_addrlen);
        return newfd;
    }
}

static int do_getname(int fd, sockaddr* usockaddr, int* usockaddr_len, int peer)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    char address[MAX_SOCK_ADDR];
    int len;
    if (int err = s.sock->ops->getname(s.sock, reinterpret_cast<sockaddr*>(address), &len, peer); err)
        return err;
    return move_addr_to_user(address, len, usockaddr, usockaddr_len);
}

extern "C" int sys_getsockname(int fd, sockaddr* usockaddr, int* usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 0);
}

extern "C" int sys_getpeername(int fd, sockaddr* usockaddr, int* usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 1);
}

extern "C" int sys_sendto(int fd, void* buff, size_t len, unsigned flags, sockaddr* addr, int addr_len)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    char address[MAX_SOCK_ADDR];
    iovec iov = {buff, sock_length(len)};
    msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    if (addr) {
        if (int err = move_addr_to_kernel(addr, addr_len, address); err < 0)
            return err;
        msg.msg_name = address;
    }
    msg.msg_namelen = addr_len;
    msg.msg_flags = flags | nonblock_flag(s.sock);
    return sock_sendmsg(s.sock, &msg, iov.iov_len);
}

extern "C" int sys_send(int fd, void* buff, size_t len, unsigned flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

extern "C" int sys_recvfrom(int fd, void* ubuf, size_t size, unsigned flags, sockaddr* addr, int* addr_len)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    char address[MAX_SOCK_ADDR];
    iovec iov = {ubuf, sock_length(size)};
    msghdr msg = {address, MAX_SOCK_ADDR, &iov, 1, nullptr, 0, 0};
    flags |= nonblock_flag(s.sock);
    int err = sock_recvmsg(s.sock, &msg, iov.iov_len, flags);
    if (err >= 0 && addr) {
        int err2 = move_addr_to_user(address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    return err;
}

extern "C" int sys_recv(int fd, void* ubuf, size_t size, unsigned flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

extern "C" int sys_setsockopt(int fd, int level, int optname, char* optval, int optlen)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    if (level == SOL_SOCKET)
        return sock_setsockopt(s.sock, level, optname, optval, optlen);
    return s.sock->ops->setsockopt(s.sock, level, optname, optval, optlen);
}

extern "C" int sys_getsockopt(int fd, int level, int optname, char* optval, int* optlen)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    if (level == SOL_SOCKET)
        return sock_getsockopt(s.sock, level, optname, optval, optlen);
    return s.sock->ops->getsockopt(s.sock, level, optname, optval, optlen);
}

extern "C" int sys_shutdown(int fd, int how)
{
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    return s.sock->ops->shutdown(s.sock, how);
}

namespace {

// The kernel copy of a user's vector: on the stack up to UIO_FASTIOV
// elements, else charged to the socket's option memory.
class iovec_copy {
public:
    explicit iovec_copy(sock* sk) : sk_(sk) {}
    ~iovec_copy()
    {
        if (iov != stack_)
            sock_kfree_s(sk_, iov, size_);
    }
    iovec_copy(const iovec_copy&) = delete;
    iovec_copy& operator=(const iovec_copy&) = delete;
    // 0 or -EINVAL / -ENOMEM.
    int reserve(unsigned int count)
    {
        if (count > (unsigned)UIO_MAXIOV)
            return -EINVAL;
        if (count > (unsigned)UIO_FASTIOV) {
            size_ = count * sizeof(iovec);
            auto* p = static_cast<iovec*>(sock_kmalloc(sk_, size_, GFP_KERNEL));
            if (!p)
                return -ENOMEM;
            iov = p;
        }
        return 0;
    }
    iovec* iov = stack_;

private:
    sock* sk_;
    iovec stack_[UIO_FASTIOV];
    int size_ = 0;
};

constexpr unsigned CTL_STACK = 32;  // control bytes kept on the stack

// What sendmsg and recvmsg begin with alike: the caller's message header,
// the socket (held for the call) and the vector checked and copied in
// (mode 1 for a receive, whose name is filled in later). Then
// body(sock, msg, uname, address, total_len): uname is the name's user
// address as the caller gave it, address the kernel's copy of the name.
template <typename Body>
int with_msghdr(int fd, msghdr* umsg, int mode, Body body)
{
    msghdr msg_sys;
    if (copy_from_user(&msg_sys, umsg, sizeof(msghdr)))
        return -EFAULT;
    socket_ref s(fd);
    if (!s.sock)
        return s.err;
    iovec_copy iov(s.sock->sock);
    if (int err = iov.reserve(msg_sys.msg_iovlen))
        return err;
    void* uname = msg_sys.msg_name;
    char address[MAX_SOCK_ADDR];
    int total_len = verify_iovec(&msg_sys, iov.iov, address, mode);
    if (total_len < 0)
        return total_len;
    return body(s.sock, msg_sys, uname, address, total_len);
}

}  // namespace

extern "C" int sys_sendmsg(int fd, msghdr* msg, unsigned flags)
{
    return with_msghdr(fd, msg, 0, [flags](socket* so, msghdr& msg_sys, void*, char*, int total_len) {
        if ((int)msg_sys.msg_controllen < 0)
            return -ENOBUFS;
        sock* sk = so->sock;
        alignas(4) unsigned char ctl[CTL_STACK];
        unsigned char* ctl_buf = nullptr;
        unsigned int ctl_len = msg_sys.msg_controllen;
        if (ctl_len) {
            ctl_buf = ctl;
            if (ctl_len > sizeof(ctl)) {
                ctl_buf = static_cast<unsigned char*>(sock_kmalloc(sk, ctl_len, GFP_KERNEL));
                if (!ctl_buf)
                    return -ENOBUFS;
            }
            if (copy_from_user(ctl_buf, msg_sys.msg_control, ctl_len)) {
                if (ctl_buf != ctl)
                    sock_kfree_s(sk, ctl_buf, ctl_len);
                return -EFAULT;
            }
            msg_sys.msg_control = ctl_buf;
        }
        msg_sys.msg_flags = flags | nonblock_flag(so);

        int err = sock_sendmsg(so, &msg_sys, total_len);
        if (ctl_buf && ctl_buf != ctl)
            sock_kfree_s(sk, ctl_buf, ctl_len);
        return err;
    });
}

extern "C" int sys_recvmsg(int fd, msghdr* msg, unsigned flags)
{
    return with_msghdr(fd, msg, 1, [msg, flags](socket* so, msghdr& msg_sys, void* uaddr, char* addr,
                                                int total_len) {
        auto* cmsg_ptr = static_cast<char*>(msg_sys.msg_control);
        msg_sys.msg_flags = 0;
        int len = sock_recvmsg(so, &msg_sys, total_len, flags | nonblock_flag(so));
        if (len < 0)
            return len;

        if (uaddr) {
            if (int err = move_addr_to_user(addr, msg_sys.msg_namelen, uaddr, &msg->msg_namelen); err < 0)
                return err;
        }
        if (put_user(msg_sys.msg_flags, &msg->msg_flags))
            return -EFAULT;
        unsigned int written = static_cast<char*>(msg_sys.msg_control) - cmsg_ptr;
        if (put_user(written, &msg->msg_controllen))
            return -EFAULT;
        return len;
    });
}

// The argument block size of each sub-call, in bytes.
static const unsigned char nargs[18] = {
    0, 3 * 4, 3 * 4, 3 * 4, 2 * 4, 3 * 4, 3 * 4, 3 * 4, 4 * 4,
    4 * 4, 4 * 4, 6 * 4, 6 * 4, 2 * 4, 5 * 4, 5 * 4, 3 * 4, 3 * 4,
};

extern "C" int sys_socketcall(int call, unsigned long* args)
{
    if (call < SYS_SOCKET || call > SYS_RECVMSG)
        return -EINVAL;
    unsigned long a[6];
    if (copy_from_user(a, args, nargs[call]))
        return -EFAULT;
    unsigned long a0 = a[0], a1 = a[1];

    switch (call) {
    case SYS_SOCKET:
        return sys_socket(a0, a1, a[2]);
    case SYS_BIND:
        return sys_bind(a0, reinterpret_cast<sockaddr*>(a1), a[2]);
    case SYS_CONNECT:
        return sys_connect(a0, reinterpret_cast<sockaddr*>(a1), a[2]);
    case SYS_LISTEN:
        return sys_listen(a0, a1);
    case SYS_ACCEPT:
        return sys_accept(a0, reinterpret_cast<sockaddr*>(a1), reinterpret_cast<int*>(a[2]));
    case SYS_GETSOCKNAME:
        return sys_getsockname(a0, reinterpret_cast<sockaddr*>(a1), reinterpret_cast<int*>(a[2]));
    case SYS_GETPEERNAME:
        return sys_getpeername(a0, reinterpret_cast<sockaddr*>(a1), reinterpret_cast<int*>(a[2]));
    case SYS_SOCKETPAIR:
        return sys_socketpair(a0, a1, a[2], reinterpret_cast<int*>(a[3]));
    case SYS_SEND:
        return sys_send(a0, reinterpret_cast<void*>(a1), a[2], a[3]);
    case SYS_SENDTO:
        return sys_sendto(a0, reinterpret_cast<void*>(a1), a[2], a[3], reinterpret_cast<sockaddr*>(a[4]), a[5]);
    case SYS_RECV:
        return sys_recv(a0, reinterpret_cast<void*>(a1), a[2], a[3]);
    case SYS_RECVFROM:
        return sys_recvfrom(a0, reinterpret_cast<void*>(a1), a[2], a[3], reinterpret_cast<sockaddr*>(a[4]),
                            reinterpret_cast<int*>(a[5]));
    case SYS_SHUTDOWN:
        return sys_shutdown(a0, a1);
    case SYS_SETSOCKOPT:
        return sys_setsockopt(a0, a1, a[2], reinterpret_cast<char*>(a[3]), a[4]);
    case SYS_GETSOCKOPT:
        return sys_getsockopt(a0, a1, a[2], reinterpret_cast<char*>(a[3]), reinterpret_cast<int*>(a[4]));
    case SYS_SENDMSG:
        return sys_sendmsg(a0, reinterpret_cast<msghdr*>(a1), a[2]);
    case SYS_RECVMSG:
        return sys_recvmsg(a0, reinterpret_cast<msghdr*>(a1), a[2]);
    }
    return -EINVAL;
}
