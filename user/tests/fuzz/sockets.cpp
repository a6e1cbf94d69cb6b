// Fuzzed socket calls through socketcall: every family, addresses that are
// mostly well formed, options by level, descriptors passed in messages
// (including the sockets themselves), and whole loopback connections.
#include "fuzz.h"

namespace fuzz {

namespace {

long sockcall(int call, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
              unsigned long e = 0, unsigned long f = 0)
{
    unsigned long args[6] = {a, b, c, d, e, f};
    return __syscall(NR_sys_socketcall, call, long(args));
}

constexpr int SYS_SOCKET = 1, SYS_BIND = 2, SYS_CONNECT = 3, SYS_LISTEN = 4, SYS_ACCEPT = 5,
              SYS_GETSOCKNAME = 6, SYS_GETPEERNAME = 7, SYS_SOCKETPAIR = 8, SYS_SEND = 9, SYS_RECV = 10,
              SYS_SENDTO = 11, SYS_RECVFROM = 12, SYS_SHUTDOWN = 13, SYS_SETSOCKOPT = 14,
              SYS_GETSOCKOPT = 15, SYS_SENDMSG = 16, SYS_RECVMSG = 17;
constexpr unsigned MSG_DONTWAIT = 0x40;

// Fills buf with an address for the family; returns its length.
unsigned address(worker& w, unsigned char* buf, int family)
{
    scribble(w, buf, 128);
    if (w.r.one_in(8))
        family = int(w.r.below(32));
    buf[0] = (unsigned char)family;
    buf[1] = 0;
    switch (family) {
    case AF_INET: {
        static const unsigned char addrs[][4] = {
            {127, 0, 0, 1}, {0, 0, 0, 0}, {224, 0, 0, 1}, {255, 255, 255, 255}, {10, 0, 2, 15}, {127, 0, 0, 2}};
        unsigned port = 7000 + w.r.below(4);
        if (w.r.one_in(6))
            port = w.r.below(65536);
        buf[2] = (unsigned char)(port >> 8);
        buf[3] = (unsigned char)port;
        if (!w.r.one_in(8))
            memcpy(buf + 4, addrs[w.r.below(6)], 4);
        memset(buf + 8, 0, 8);
        return w.r.one_in(6) ? w.r.below(20) : 16;
    }
    case AF_UNIX: {
        int n;
        if (w.r.one_in(3)) {
            buf[2] = 0;  // abstract names
            n = snprintf((char*)buf + 3, 100, "fz%u", w.r.below(4)) + 1;
        } else {
            n = snprintf((char*)buf + 2, 100, "%s/u%u", scratch_dir, w.r.below(4));
        }
        return w.r.one_in(6) ? w.r.below(120) : unsigned(2 + n + (w.r.one_in(2) ? 1 : 0));
    }
    case AF_NETLINK:
        memset(buf + 2, 0, 10);
        buf[4] = (unsigned char)(w.r.one_in(2) ? 0 : w.r.below(40));  // pid
        buf[8] = (unsigned char)w.r.below(4);                          // groups
        return w.r.one_in(6) ? w.r.below(20) : 12;
    default:
        return w.r.one_in(2) ? 16 : w.r.below(128);
    }
}

void new_socket(worker& w)
{
    static const int families[] = {AF_UNIX, AF_UNIX, AF_INET, AF_INET, AF_INET, AF_NETLINK, AF_PACKET, 0, 3, 4, 5, 6, 9, 10};
    int family = w.r.one_in(10) ? int(w.r.below(34)) : families[w.r.below(sizeof(families) / sizeof(int))];
    int type = w.r.one_in(10) ? int(value(w)) : 1 + int(w.r.below(5));
    if (w.r.one_in(12))
        type = SOCK_PACKET;
    int protocol = w.r.one_in(2) ? 0 : int(w.r.one_in(3) ? value(w) : w.r.below(256));
    if (w.r.one_in(3) && family != AF_INET) {
        int sv[2];
        note(w, "socketpair", family, type, protocol);
        if (sockcall(SYS_SOCKETPAIR, family, type, protocol, (unsigned long)sv) == 0) {
            keep_fd(w, sv[0], FD_SOCK, (unsigned char)family, (unsigned char)type);
            keep_fd(w, sv[1], FD_SOCK, (unsigned char)family, (unsigned char)type);
        }
        return;
    }
    note(w, "socket", family, type, protocol);
    long fd = sockcall(SYS_SOCKET, family, type, protocol);
    if (fd >= 0) {
        if (!w.r.one_in(4))
            __syscall(NR_sys_fcntl, fd, 4, 04000);  // non-blocking, mostly
        keep_fd(w, int(fd), FD_SOCK, (unsigned char)family, (unsigned char)type);
    }
}

// A message with descriptors (and sometimes credentials) in its control part.
void message(worker& w, fd_slot& s, bool receive)
{
    msghdr* m = (msghdr*)(w.buf + 8192);
    iovec* v = (iovec*)(w.buf + 8192 + 64);
    unsigned char* name = w.buf + 8192 + 256;
    unsigned char* control = w.buf + 8192 + 512;
    unsigned niov = w.r.below(4);
    for (unsigned k = 0; k < niov; k++) {
        v[k].iov_base = w.buf + 16384 + 1024 * k;
        v[k].iov_len = w.r.one_in(8) ? value(w) : w.r.below(1024);
    }
    if (!receive)
        scribble(w, w.buf + 16384, 4096);
    unsigned namelen = address(w, name, s.family);
    bool no_name = w.r.one_in(2);
    m->msg_name = no_name ? nullptr : name;
    m->msg_namelen = no_name ? 0 : namelen;
    m->msg_iov = w.r.one_in(20) ? (iovec*)pointer(w) : v;
    m->msg_iovlen = w.r.one_in(20) ? value(w) : niov;
    m->msg_control = nullptr;
    m->msg_controllen = 0;
    m->msg_flags = 0;
    unsigned controllen = 0;
    if (receive) {
        controllen = w.r.below(256);
    } else if (w.r.one_in(2)) {
        // SCM_RIGHTS with pool descriptors; the socket itself now and then.
        cmsghdr* c = (cmsghdr*)control;
        int* fds = (int*)(control + sizeof(cmsghdr));
        unsigned n = w.r.below(5);
        for (unsigned k = 0; k < n; k++) {
            fd_slot* pick = w.r.one_in(3) ? &s : slot_of(w, w.r.one_in(2) ? FD_SOCK : FD_PIPE);
            bool cycle = pick && pick->kind == FD_SOCK && pick->family == AF_UNIX && pick->listening;
            if (pick && cycle && avoiding(*w.cfg, "unix-listener-cycle"))
                pick = nullptr;
            fds[k] = pick ? pick->fd : any_fd(w);
        }
        c->cmsg_len = CMSG_LEN(4 * n);
        c->cmsg_level = w.r.one_in(10) ? int(value(w)) : SOL_SOCKET;
        c->cmsg_type = w.r.one_in(4) ? 2 : 1;  // credentials, or rights
        if (w.r.one_in(10))
            c->cmsg_len = unsigned(value(w));
        controllen = CMSG_SPACE(4 * n);
        if (c->cmsg_type == 2) {
            scm_creds* cr = (scm_creds*)(control + sizeof(cmsghdr));
            cr->pid = w.r.one_in(2) ? getpid() : int(value(w));
            cr->uid = w.r.one_in(2) ? int(getuid()) : int(value(w));
            cr->gid = w.r.one_in(2) ? int(getgid()) : int(value(w));
            c->cmsg_len = CMSG_LEN(sizeof(scm_creds));
            controllen = CMSG_SPACE(sizeof(scm_creds));
        }
    }
    if (controllen) {
        m->msg_control = control;
        m->msg_controllen = controllen;
    }
    unsigned flags = MSG_DONTWAIT | (w.r.one_in(4) ? unsigned(w.r.below(0x200)) : 0);
    note(w, receive ? "recvmsg" : "sendmsg", s.fd, long(controllen), long(flags));
    long r = sockcall(receive ? SYS_RECVMSG : SYS_SENDMSG, s.fd, w.r.one_in(20) ? pointer(w) : (unsigned long)m,
                      flags);
    if (receive && r >= 0 && m->msg_controllen >= sizeof(cmsghdr)) {
        // Descriptors received join the pool (and get closed with it).
        cmsghdr* c = (cmsghdr*)control;
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == 1 && c->cmsg_len <= 256) {
            int* fds = (int*)(control + sizeof(cmsghdr));
            for (unsigned k = 0; k < (c->cmsg_len - sizeof(cmsghdr)) / 4; k++)
                keep_fd(w, fds[k], FD_SOCK, AF_UNIX, 1);
        }
    }
}

// A loopback address of the ports the random addresses use.
void loopback(unsigned char* buf, unsigned port)
{
    memset(buf, 0, 16);
    buf[0] = AF_INET;
    buf[2] = (unsigned char)(port >> 8);
    buf[3] = (unsigned char)port;
    buf[4] = 127;
    buf[7] = 1;
}

long inet_socket(int type)
{
    long fd = sockcall(SYS_SOCKET, AF_INET, type, 0);
    if (fd >= 0)
        __syscall(NR_sys_fcntl, fd, 4, 04000);
    return fd;
}

// Lets the loopback deliver what was just sent (its bottom half runs on
// the way out of the call, or on another processor).
void settle()
{
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

// Whole connections over the loopback, with the ends that live on left in
// the pool now and then: closes in every order (FIN-WAIT-2 into
// TIME-WAIT when the client closes first, children whose client is gone
// before the accept, closes with data unread, which reset the peer), and
// datagram sockets bound, sent to and closed with data unread; and connects
// refused again and again with other sockets bound meanwhile.
void inet_churn(worker& w)
{
    unsigned char* addr = w.buf + 4096;
    unsigned port = 7000 + w.r.below(4);
    loopback(addr, port);
    int one = 1;
    if (w.r.one_in(3)) {
        long u = inet_socket(SOCK_DGRAM);
        if (u < 0)
            return;
        note(w, "udp churn", u, port);
        sockcall(SYS_SETSOCKOPT, u, SOL_SOCKET, SO_REUSEADDR, (unsigned long)&one, 4);
        sockcall(SYS_BIND, u, (unsigned long)addr, 16);
        for (unsigned k = w.r.below(4); k; k--)
            sockcall(SYS_SENDTO, u, (unsigned long)(w.buf + 16384), w.r.below(1500), MSG_DONTWAIT,
                     (unsigned long)addr, 16);
        if (w.r.one_in(2))
            sockcall(SYS_RECVFROM, u, (unsigned long)(w.buf + 16384), 2048, MSG_DONTWAIT, 0, 0);
        if (w.r.one_in(4))
            keep_fd(w, int(u), FD_SOCK, AF_INET, SOCK_DGRAM);
        else
            close(int(u));
        return;
    }
    if (w.r.one_in(4)) {
        // A connect refused (nothing listens on 7004), a socket bound
        // meanwhile, and the same socket connecting again: each refusal
        // takes its port, the next connect binds it anew.
        long r = inet_socket(SOCK_STREAM);
        long b = inet_socket(SOCK_STREAM);
        note(w, "refused connects", r, b);
        loopback(addr, 7004);
        for (unsigned k = 0; k < 4; k++) {
            sockcall(SYS_CONNECT, r, (unsigned long)addr, 16);
            settle();
            if (k == 1) {
                loopback(w.buf + 4096 + 64, 7005 + w.r.below(4));
                sockcall(SYS_BIND, b, (unsigned long)(w.buf + 4096 + 64), 16);
            }
        }
        keep_fd(w, int(r), FD_SOCK, AF_INET, SOCK_STREAM);
        keep_fd(w, int(b), FD_SOCK, AF_INET, SOCK_STREAM);
        return;
    }
    long l = inet_socket(SOCK_STREAM);
    long c = inet_socket(SOCK_STREAM);
    note(w, "tcp churn", l, c, port);
    sockcall(SYS_SETSOCKOPT, l, SOL_SOCKET, SO_REUSEADDR, (unsigned long)&one, 4);
    if (l < 0 || c < 0 || sockcall(SYS_BIND, l, (unsigned long)addr, 16) < 0 ||
        sockcall(SYS_LISTEN, l, 1 + w.r.below(4)) < 0) {
        close(int(l));
        close(int(c));
        return;
    }
    sockcall(SYS_CONNECT, c, (unsigned long)addr, 16);
    settle();
    if (w.r.one_in(3)) {
        // Data the child never reads, and the client gone before the accept.
        sockcall(SYS_SENDTO, c, (unsigned long)(w.buf + 16384), w.r.below(3000), MSG_DONTWAIT, 0, 0);
        close(int(c));
        c = -1;
        if (w.r.one_in(2))
            settle();
    }
    long a = sockcall(SYS_ACCEPT, l, 0, 0);
    if (w.r.one_in(2))
        sockcall(SYS_SENDTO, w.r.one_in(2) ? c : a, (unsigned long)(w.buf + 16384), w.r.below(3000), MSG_DONTWAIT,
                 0, 0);
    // The client closing first goes through FIN-WAIT-2 into TIME-WAIT.
    long first = w.r.one_in(2) ? c : a, second = first == c ? a : c;
    close(int(first));
    if (w.r.one_in(2))
        settle();
    if (second >= 0 && w.r.one_in(4))
        keep_fd(w, int(second), FD_SOCK, AF_INET, SOCK_STREAM);
    else
        close(int(second));
    if (w.r.one_in(3))
        keep_fd(w, int(l), FD_SOCK, AF_INET, SOCK_STREAM);
    else
        close(int(l));
}

}  // namespace

void fuzz_sockets(worker& w)
{
    fd_slot* s = slot_of(w, FD_SOCK);
    if (!s || w.r.one_in(6)) {
        new_socket(w);
        return;
    }
    unsigned char* addr = w.buf + 4096;
    int* lenp = (int*)(w.buf + 4096 + 200);
    switch (w.r.below(16)) {
    case 0: {
        unsigned len = address(w, addr, s->family);
        note(w, "bind", s->fd, len);
        sockcall(SYS_BIND, s->fd, w.r.one_in(12) ? pointer(w) : (unsigned long)addr, len);
        break;
    }
    case 1: {
        unsigned len = address(w, addr, s->family);
        note(w, "connect", s->fd, len);
        sockcall(SYS_CONNECT, s->fd, w.r.one_in(12) ? pointer(w) : (unsigned long)addr, len);
        break;
    }
    case 2:
        note(w, "listen", s->fd);
        if (sockcall(SYS_LISTEN, s->fd, w.r.one_in(4) ? value(w) : w.r.below(5)) == 0)
            s->listening = true;
        break;
    case 3: {
        *lenp = int(w.r.one_in(4) ? value(w) : 128);
        note(w, "accept", s->fd);
        long fd = sockcall(SYS_ACCEPT, s->fd, w.r.one_in(4) ? pointer(w) : (unsigned long)addr,
                           w.r.one_in(6) ? pointer(w) : (unsigned long)lenp);
        if (fd >= 0)
            keep_fd(w, int(fd), FD_SOCK, s->family, s->type);
        break;
    }
    case 4: case 5: {
        *lenp = int(w.r.one_in(4) ? value(w) : 128);
        sockcall(w.r.one_in(2) ? SYS_GETSOCKNAME : SYS_GETPEERNAME, s->fd, pointer(w),
                 w.r.one_in(6) ? pointer(w) : (unsigned long)lenp);
        break;
    }
    case 6: {
        unsigned len = address(w, addr, s->family);
        unsigned long to = (unsigned long)addr;
        if (w.r.one_in(4)) {
            to = 0;  // no name: the length must not matter
            if (avoiding(*w.cfg, "netlink-null-name"))
                len = 0;
        }
        scribble(w, w.buf + 16384, 2048);
        unsigned long n = w.r.one_in(6) ? value(w) : w.r.below(2048);
        note(w, "sendto", s->fd, long(to), len);
        sockcall(SYS_SENDTO, s->fd, (unsigned long)(w.buf + 16384), n, MSG_DONTWAIT | (w.r.below(8) << 0), to, len);
        break;
    }
    case 7: {
        *lenp = int(w.r.one_in(4) ? value(w) : 128);
        unsigned flags = MSG_DONTWAIT | (w.r.one_in(3) ? unsigned(w.r.below(0x4000)) : 0);
        note(w, "recvfrom", s->fd, long(flags));
        sockcall(SYS_RECVFROM, s->fd, pointer(w), w.r.one_in(4) ? value(w) : w.r.below(4096), flags,
                 w.r.one_in(3) ? pointer(w) : (unsigned long)addr, w.r.one_in(5) ? pointer(w) : (unsigned long)lenp);
        break;
    }
    case 8: case 9: {
        message(w, *s, w.r.one_in(2));
        break;
    }
    case 10: {
        // Options by level; multicast memberships come with a group.
        static const int levels[] = {SOL_SOCKET, 0, 0, 6, 17, 255, 263, 270, 1};
        int level = w.r.one_in(10) ? int(value(w)) : levels[w.r.below(9)];
        int name = int(w.r.one_in(8) ? value(w) : w.r.below(40));
        unsigned char* val = w.buf + 4096 + 256;
        scribble(w, val, 64);
        if (level == 0 && (name == 35 || name == 36 || w.r.one_in(4))) {
            if (name != 35 && name != 36)
                name = 35 + int(w.r.below(2));  // add or drop a membership
            static const unsigned char groups[][4] = {{224, 0, 0, 1}, {224, 0, 0, 2}, {239, 1, 2, 3}};
            memcpy(val, groups[w.r.below(3)], 4);
            memset(val + 4, 0, 4);
            if (name == 35 && s->type == SOCK_STREAM && avoiding(*w.cfg, "mcast-accept"))
                name = 36;
        }
        int len = w.r.one_in(4) ? int(value(w)) : (int)(4 * w.r.below(5));
        note(w, "setsockopt", s->fd, level, name);
        sockcall(SYS_SETSOCKOPT, s->fd, unsigned(level), unsigned(name),
                 w.r.one_in(8) ? pointer(w) : (unsigned long)val, unsigned(len));
        break;
    }
    case 11: {
        *lenp = int(w.r.one_in(4) ? value(w) : 64);
        int level = w.r.one_in(2) ? SOL_SOCKET : int(w.r.one_in(2) ? w.r.below(8) : value(w));
        sockcall(SYS_GETSOCKOPT, s->fd, unsigned(level), w.r.below(40), pointer(w),
                 w.r.one_in(6) ? pointer(w) : (unsigned long)lenp);
        break;
    }
    case 12:
        sockcall(SYS_SHUTDOWN, s->fd, w.r.one_in(8) ? value(w) : w.r.below(3));
        break;
    case 13: case 14:
        inet_churn(w);
        break;
    default: {
        // The multiplexer itself: any call number and a block anywhere.
        long call = long(w.r.one_in(2) ? w.r.below(20) : value(w));
        if (call == SYS_ACCEPT || call == SYS_RECV || call == SYS_RECVFROM || call == SYS_RECVMSG)
            call = SYS_GETSOCKNAME;
        // A block of random words names no address with a length often.
        if ((call == SYS_SENDTO || call == SYS_SENDMSG) && avoiding(*w.cfg, "netlink-null-name"))
            call = SYS_GETSOCKNAME;
        note(w, "socketcall", call);
        __syscall(NR_sys_socketcall, call, long(pointer(w)));
        break;
    }
    }
}

}  // namespace fuzz
