// The socket calls: one system call (socketcall, 102) whose first argument
// picks the operation and whose second points at the arguments.
#include "vemox.h"
#include "syscall.h"

namespace {

template <typename... A>
long socket_call(int call, A... args)
{
    unsigned long block[] = {(unsigned long)args...};
    return socketcall(call, block);
}

}  // namespace

extern "C" {

int socketcall(int call, unsigned long* args)
{
    long r = __syscall(NR_sys_socketcall, call, long(args));
    if (r < 0 && r >= -4095) {
        errno = int(-r);
        return -1;
    }
    return int(r);
}

int socket(int family, int type, int protocol) { return int(socket_call(SYS_SOCKET, family, type, protocol)); }
int socketpair(int family, int type, int protocol, int fds[2])
{
    return int(socket_call(SYS_SOCKETPAIR, family, type, protocol, fds));
}
int bind(int fd, const sockaddr* addr, int len) { return int(socket_call(SYS_BIND, fd, addr, len)); }
int connect(int fd, const sockaddr* addr, int len) { return int(socket_call(SYS_CONNECT, fd, addr, len)); }
int listen(int fd, int backlog) { return int(socket_call(SYS_LISTEN, fd, backlog)); }
int accept(int fd, sockaddr* addr, int* len) { return int(socket_call(SYS_ACCEPT, fd, addr, len)); }
int getsockname(int fd, sockaddr* addr, int* len) { return int(socket_call(SYS_GETSOCKNAME, fd, addr, len)); }
int getpeername(int fd, sockaddr* addr, int* len) { return int(socket_call(SYS_GETPEERNAME, fd, addr, len)); }
ssize_t send(int fd, const void* buf, size_t len, unsigned flags) { return socket_call(SYS_SEND, fd, buf, len, flags); }
ssize_t recv(int fd, void* buf, size_t len, unsigned flags) { return socket_call(SYS_RECV, fd, buf, len, flags); }
ssize_t sendto(int fd, const void* buf, size_t len, unsigned flags, const sockaddr* to, int tolen)
{
    return socket_call(SYS_SENDTO, fd, buf, len, flags, to, tolen);
}
ssize_t recvfrom(int fd, void* buf, size_t len, unsigned flags, sockaddr* from, int* fromlen)
{
    return socket_call(SYS_RECVFROM, fd, buf, len, flags, from, fromlen);
}
int shutdown(int fd, int how) { return int(socket_call(SYS_SHUTDOWN, fd, how)); }
int setsockopt(int fd, int level, int name, const void* val, int len)
{
    return int(socket_call(SYS_SETSOCKOPT, fd, level, name, val, len));
}
int getsockopt(int fd, int level, int name, void* val, int* len)
{
    return int(socket_call(SYS_GETSOCKOPT, fd, level, name, val, len));
}
ssize_t sendmsg(int fd, const msghdr* msg, unsigned flags) { return socket_call(SYS_SENDMSG, fd, msg, flags); }
ssize_t recvmsg(int fd, msghdr* msg, unsigned flags) { return socket_call(SYS_RECVMSG, fd, msg, flags); }

}  // extern "C"
