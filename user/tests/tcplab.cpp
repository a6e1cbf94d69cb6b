// The guest half of the network lab (tests/guest/netlab.py), started as the
// first program: "tcplab IMAGE MODE". It loads the image's LANCE card
// module, gives eth0 its address, then plays its part while the host
// judges the wire's capture:
//   wire: a listener on port 5003 left unaccepted until two half-open
//         requests show in /proc/net/tcp (printed); a connect to a silent
//         address in a child (its error printed); a connect to the peer's
//         port 5001, everything read echoed back until the peer closes.
//         Then UDP with the peer: echoes both ways and a closed port.
//   user: a listener on port 5000 behind the emulator's user network whose
//         first connection is echoed until the peer closes.
//   resets, close, relay, flood, cookies, timewait, small, keepalive, urgent,
//   pmtu, unreach: the guest halves of tests/guest/tcp_checks.py (each described
//         where it is defined below).
// Each step prints one "tcplab:" line; "tcplab: done" ends the run.
#include "inet_addr.h"
#include "eth0.h"
#include "modload.h"
#include "proc_files.h"
#include <uapi/in.h>
#include <uapi/signal.h>

namespace {

bool write_setting(const char* path, const char* value)
{
    bool ok = proc_files::write_text(path, value);
    if (!ok)
        printf("tcplab: cannot set %s\n", path);
    return ok;
}

bool bring_up(const char* image, u32 addr)
{
    char module[96];
    snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", image);
    if (!proc_files::proc_mounted() || modload(module) != 0) {
        printf("tcplab: cannot load %s\n", module);
        return false;
    }
    if (!eth0_set_up(true) || !eth0_set_inet(IOC_IF_SET_ADDR, addr) || !eth0_set_inet(IOC_IF_SET_NETMASK, ip(255, 255, 255, 0)))
        return false;
    // Every option a SYN can carry, whatever the defaults say.
    return write_setting("/proc/sys/net/ipv4/tcp_timestamps", "1\n") &&
           write_setting("/proc/sys/net/ipv4/tcp_sack", "1\n") &&
           write_setting("/proc/sys/net/ipv4/tcp_window_scaling", "1\n");
}

int listener(u32 addr, u16 port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(addr, port);
    if (bind(fd, sa(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        printf("tcplab: cannot listen on port %d: errno %d\n", port, errno);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, writing every byte back; the bytes echoed.
long echo(int fd)
{
    static char buf[65536];
    long total = 0;
    for (;;) {
        long n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0)
                printf("tcplab: read: errno %d\n", errno);
            break;
        }
        for (long off = 0; off < n;) {
            long w = write(fd, buf + off, size_t(n - off));
            if (w <= 0) {
                printf("tcplab: write: errno %d\n", errno);
                return total;
            }
            off += w;
        }
        total += n;
    }
    shutdown(fd, 1);
    return total;
}

// The number of /proc/net/tcp lines whose state column is st (hex text).
int lines_in_state(const char* text, const char* st)
{
    int n = 0;
    for (const char* p = strchr(text, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
        // "  sl: local rem st": the state is the fourth column.
        const char* q = p + 1;
        for (int col = 0; col < 3 && q; col++) {
            while (*q == ' ')
                q++;
            q = strchr(q, ' ');
        }
        if (q) {
            while (*q == ' ')
                q++;
            n += strncmp(q, st, 2) == 0;
        }
    }
    return n;
}

void print_proc_tcp(const char* text)
{
    for (const char* p = text; *p;) {
        const char* e = strchr(p, '\n');
        int len = e ? int(e - p) : int(strlen(p));
        printf("tcplab: /proc/net/tcp %.*s\n", len, p);
        p += len + (e ? 1 : 0);
    }
}

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

u8 pattern(int i) { return u8(i * 13 + i / 7); }

// UDP with the peer: a datagram echoed by the peer's port 5002, one from
// the peer echoed back to it, then a send to a closed port of the peer
// (whose ICMP answer gives -111 and an error-queue record).
void udp_run(u32 me, u32 peer)
{
    static u8 out[1400], in[2048];
    for (int i = 0; i < int(sizeof(out)); i++)
        out[i] = pattern(i);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(me, 5004), to = at(peer, 5002), from = {};
    if (bind(fd, sa(&a), sizeof(a)) != 0) {
        printf("tcplab: udp bind: errno %d\n", errno);
        return;
    }
    sendto(fd, out, sizeof(out), 0, sa(&to), sizeof(to));
    int len = sizeof(from);
    long n = recvfrom(fd, in, sizeof(in), 0, sa(&from), &len);
    printf("tcplab: udp echo %s\n", n == long(sizeof(out)) && memcmp(in, out, sizeof(out)) == 0 ? "same" : "differs");
    len = sizeof(from);
    n = recvfrom(fd, in, sizeof(in), 0, sa(&from), &len);
    if (n > 0)
        sendto(fd, in, size_t(n), 0, sa(&from), len);
    printf("tcplab: udp echoed %ld bytes\n", n);
    close(fd);

    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on));
    sockaddr_in closed = at(peer, 5999);
    connect(fd, sa(&closed), sizeof(closed));
    send(fd, out, 100, 0);
    sleep_ms(500);
    long r = recv(fd, in, sizeof(in), MSG_NOWAIT);
    int err = r < 0 ? errno : 0;
    static char control[256];
    msghdr m = {};
    iovec v = {in, long(sizeof(in))};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    long q = recvmsg(fd, &m, MSG_ERRQUEUE);
    auto* c = reinterpret_cast<cmsghdr*>(control);
    sock_extended_err ee = {};
    if (q >= 0 && m.msg_controllen >= CMSG_LEN(sizeof(ee)) && c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR)
        memcpy(&ee, reinterpret_cast<char*>(c) + sizeof(cmsghdr), sizeof(ee));
    printf("tcplab: udp unreachable %d queue %ld errno %u origin %u type %u code %u\n", -err, q, ee.ee_errno,
           ee.ee_origin, ee.ee_type, ee.ee_code);
    close(fd);
}

void wire_run()
{
    const u32 me = ip(10, 77, 0, 2), peer = ip(10, 77, 0, 1), silent = ip(10, 77, 0, 99);
    // The SYN is sent again while no more than this many time-outs have
    // passed: four SYNs, 3, 6 and 12 seconds apart, the error with the
    // last (the default would take minutes).
    write_setting("/proc/sys/net/ipv4/tcp_syn_retries", "2\n");
    int pending = listener(me, 5003, 4);
    printf("tcplab: ready\n");
    static char text[16384];
    int half_open = 0;
    for (int i = 0; i < 300 && half_open < 2; i++) {
        proc_files::read_text("/proc/net/tcp", text, sizeof(text));
        half_open = lines_in_state(text, "03");
        if (half_open < 2)
            sleep_ms(100);
    }
    print_proc_tcp(text);
    printf("tcplab: /proc/net/tcp done\n");

    pid_t child = fork();
    if (child == 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = at(silent, 9);
        int r = connect(fd, sa(&a), sizeof(a));
        printf("tcplab: silent connect %d\n", r == 0 ? 0 : -errno);
        _exit(0);
    }

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(peer, 5001);
    if (connect(fd, sa(&a), sizeof(a)) != 0) {
        printf("tcplab: connect to the peer: errno %d\n", errno);
    } else {
        long n = echo(fd);
        printf("tcplab: echoed %ld bytes\n", n);
    }
    close(fd);
    udp_run(me, peer);
    int status;
    waitpid(child, &status, 0);
    close(pending);
}

// The values line of /proc/net/snmp's Tcp block, printed after tag.
void print_tcp_counters(const char* tag)
{
    static char text[4096];
    proc_files::read_text("/proc/net/snmp", text, sizeof(text));
    const char* names = strstr(text, "Tcp:");
    const char* values = names ? strstr(names + 4, "Tcp:") : nullptr;
    const char* e = values ? strchr(values, '\n') : nullptr;
    int len = values ? (e ? int(e - values) : int(strlen(values))) : 0;
    printf("tcplab: snmp %s %.*s\n", tag, len, values ? values : "");
}

// Resets: the host sends crafted segments to a closed port and judges the
// replies on the wire; the guest shows the Tcp counters before and after.
void resets_run()
{
    print_tcp_counters("before");
    printf("tcplab: ready\n");
    sleep_ms(6000);
    print_tcp_counters("after");
}

// The next connection of lfd (its peer in *peer when given), or -1.
int accept_one(int lfd, sockaddr_in* peer = nullptr)
{
    sockaddr_in from = {};
    int len = sizeof(from);
    int fd = accept(lfd, sa(&from), &len);
    if (peer)
        *peer = from;
    if (fd < 0)
        printf("tcplab: accept: errno %d\n", errno);
    return fd;
}

// The guest closes first: its first connection on port 5005 is closed at
// once and /proc/net/tcp printed when the peer's FIN has put it in
// TIME-WAIT. Its connection on port 5006 is closed with the peer's bytes
// unread.
void close_run()
{
    const u32 me = ip(10, 77, 0, 2);
    int first = listener(me, 5005, 1), second = listener(me, 5006, 1);
    printf("tcplab: ready\n");
    int fd = accept_one(first);
    close(fd);
    static char text[16384];
    for (int i = 0; i < 200 && lines_in_state(text, "06") == 0; i++) {
        sleep_ms(100);
        proc_files::read_text("/proc/net/tcp", text, sizeof(text));
    }
    print_proc_tcp(text);
    printf("tcplab: /proc/net/tcp done\n");
    fd = accept_one(second);
    // Wait until the peer's bytes are here, then close without reading.
    static char byte;
    for (int i = 0; i < 100 && recv(fd, &byte, 1, MSG_PEEK | MSG_NOWAIT) <= 0; i++)
        sleep_ms(50);
    close(fd);
    printf("tcplab: closed unread\n");
    close(first);
    close(second);
}

// "tcplab: accepted a.b.c.d:port" for a connection's peer.
void print_accepted(const sockaddr_in& from)
{
    u32 a = from.sin_addr;
    printf("tcplab: accepted %u.%u.%u.%u:%u\n", a & 0xFF, a >> 8 & 0xFF, a >> 16 & 0xFF, a >> 24,
           unsigned(from.sin_port >> 8 | (from.sin_port & 0xFF) << 8));
}

// A SYN flood on port 5008 with cookies on and a queue of eight requests:
// every connection that completes is accepted; a first line "cookie" gets
// written to, the others are echoed until their peer closes.
void flood_run()
{
    write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
    write_setting("/proc/sys/net/ipv4/tcp_max_syn_backlog", "8\n");
    int lfd = listener(ip(10, 77, 0, 2), 5008, 8);
    printf("tcplab: ready\n");
    for (int n = 0; n < 2; n++) {
        sockaddr_in from = {};
        int fd = accept_one(lfd, &from);
        if (fd < 0)
            break;
        print_accepted(from);
        if (n == 0) {
            write(fd, "cookie\n", 7);
            static char buf[512];
            long got = read(fd, buf, sizeof(buf));
            printf("tcplab: cookie connection read %ld\n", got);
        } else {
            printf("tcplab: echoed %ld bytes\n", echo(fd));
        }
        close(fd);
    }
    close(lfd);
}

// Through the lossy relay: a connect to the peer's port 5001, everything
// read echoed back until the peer closes.
void relay_run()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(ip(10, 77, 0, 1), 5001);
    printf("tcplab: ready\n");
    if (connect(fd, sa(&a), sizeof(a)) != 0)
        printf("tcplab: connect to the peer: errno %d\n", errno);
    else
        printf("tcplab: echoed %ld bytes\n", echo(fd));
    close(fd);
}

// Serves every connection of lfd with serve(fd, peer) and closes it,
// until accept fails; then closes lfd.
template <typename Serve>
void each_connection(int lfd, Serve serve)
{
    for (;;) {
        sockaddr_in from = {};
        int fd = accept_one(lfd, &from);
        if (fd < 0)
            break;
        serve(fd, from);
        close(fd);
    }
    close(lfd);
}

// Cookies on port 5012 with a queue of eight requests: every connection
// that completes is accepted; the peer's are echoed until it closes, the
// crafted ones closed at once.
void cookies_run()
{
    write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
    write_setting("/proc/sys/net/ipv4/tcp_max_syn_backlog", "8\n");
    int lfd = listener(ip(10, 77, 0, 2), 5012, 8);
    printf("tcplab: ready\n");
    each_connection(lfd, [](int fd, const sockaddr_in& from) {
        print_accepted(from);
        if (from.sin_addr == ip(10, 77, 0, 1))
            printf("tcplab: echoed %ld bytes\n", echo(fd));
    });
}

// TIME-WAIT on port 5010: each connection's first byte ('0' or '1') is
// written to tcp_rfc1337, then the guest closes first.
void timewait_run()
{
    int lfd = listener(ip(10, 77, 0, 2), 5010, 4);
    printf("tcplab: ready\n");
    each_connection(lfd, [](int fd, const sockaddr_in& from) {
        char c = 0;
        long n = read(fd, &c, 1);
        if (n == 1 && (c == '0' || c == '1')) {
            char v[3] = {c, '\n', 0};
            write_setting("/proc/sys/net/ipv4/tcp_rfc1337", v);
        }
        printf("tcplab: rfc1337 %c port %u\n", n == 1 ? c : '?',
               unsigned(from.sin_port >> 8 | (from.sin_port & 0xFF) << 8));
    });
}

constexpr int SOL_TCP_LEVEL = 6, TCP_NODELAY_OPT = 1, TCP_CORK_OPT = 3;

void set_tcp_option(int fd, int name, int value)
{
    if (setsockopt(fd, SOL_TCP_LEVEL, name, &value, sizeof(value)) != 0)
        printf("tcplab: setsockopt %d %d: errno %d\n", name, value, errno);
}

// Waits for the host's one-byte go-ahead; false when the connection ended.
bool go_ahead(int fd)
{
    char c;
    return read(fd, &c, 1) == 1;
}

int connect_to(u32 addr, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(addr, port);
    if (connect(fd, sa(&a), sizeof(a)) != 0) {
        printf("tcplab: connect to port %u: errno %d\n", port, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Small writes to a crafted peer on port 7000 that acknowledges only when
// the host says: three 1-byte writes in the default mode, with no
// hold-back (option 1), and corked (option 3) for a while, each series
// after the host's go-ahead.
void small_run()
{
    printf("tcplab: ready\n");
    int fd = connect_to(ip(10, 77, 0, 60), 7000);
    if (fd < 0 || !go_ahead(fd))
        return;
    write(fd, "a", 1), write(fd, "b", 1), write(fd, "c", 1);
    if (!go_ahead(fd))
        return;
    set_tcp_option(fd, TCP_NODELAY_OPT, 1);
    write(fd, "d", 1), write(fd, "e", 1), write(fd, "f", 1);
    if (!go_ahead(fd))
        return;
    set_tcp_option(fd, TCP_NODELAY_OPT, 0);
    set_tcp_option(fd, TCP_CORK_OPT, 1);
    write(fd, "g", 1), write(fd, "h", 1), write(fd, "i", 1);
    printf("tcplab: corked\n");
    sleep_ms(1500);
    printf("tcplab: uncork\n");
    set_tcp_option(fd, TCP_CORK_OPT, 0);
    go_ahead(fd);
    close(fd);
}

// Keepalive after 10 s of quiet on a connection to the peer's port 5001:
// a greeting, then reading until the peer closes.
void keepalive_run()
{
    write_setting("/proc/sys/net/ipv4/tcp_keepalive_time", "10\n");
    printf("tcplab: ready\n");
    int fd = connect_to(ip(10, 77, 0, 1), 5001);
    if (fd < 0)
        return;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
        printf("tcplab: keepalive: errno %d\n", errno);
    write(fd, "hello\n", 6);
    static char buf[64];
    long n = read(fd, buf, sizeof(buf));
    printf("tcplab: keepalive read %ld\n", n);
    close(fd);
}

// The urgent byte of the peer's next out-of-band send under tcp_stdurg
// std, and the normal bytes that came with it.
void urgent_receive(int fd, int std)
{
    write_setting("/proc/sys/net/ipv4/tcp_stdurg", std ? "1\n" : "0\n");
    write(fd, "n", 1);
    char oob = 0;
    long r = -1;
    for (int i = 0; i < 200; i++) {
        r = recv(fd, &oob, 1, MSG_OOB);
        if (r >= 0 || (errno != EAGAIN && errno != EINVAL))
            break;
        sleep_ms(50);
    }
    sleep_ms(300);
    static char normal[64];
    long n = recv(fd, normal, sizeof(normal) - 1, MSG_NOWAIT);
    normal[n > 0 ? n : 0] = 0;
    printf("tcplab: urgent stdurg %d oob %ld '%c' normal '%s'\n", std, r, r == 1 ? oob : '?', normal);
}

void on_alarm(int) {}

// One read with MSG_WAITALL of up to 1000 bytes after the go-ahead byte
// `ask`: its result and whether the bytes are the peer's pattern.
void waitall_read(int fd, char ask, const char* what)
{
    static char buf[1000];
    write(fd, &ask, 1);
    long n = recv(fd, buf, sizeof(buf), MSG_WAITALL);
    int err = n < 0 ? errno : 0;
    bool same = true;
    for (long i = 0; i < n; i++)
        same = same && buf[i] == char('a' + i % 26);
    printf("tcplab: waitall %s %ld errno %d %s\n", what, n, err, same ? "same" : "differs");
}

// MSG_WAITALL against the peer's small pieces: a whole 1000 bytes in one
// read; a signal (no restart) ends the wait with what came; so does the
// peer's close, after which a read gives 0.
void waitall_receive(int fd)
{
    waitall_read(fd, 'w', "whole");
    set_signal(SIGALRM, (unsigned long)on_alarm);
    alarm(3);
    waitall_read(fd, 's', "signal");
    waitall_read(fd, 'c', "close");
    static char rest[16];
    printf("tcplab: waitall after close %ld\n", recv(fd, rest, sizeof(rest), MSG_WAITALL));
}

// Urgent data with the peer's port 5001: "abc", then "xyz" out of band;
// then the peer's urgent bytes under both tcp_stdurg settings; then
// reading with MSG_WAITALL.
void urgent_run()
{
    printf("tcplab: ready\n");
    int fd = connect_to(ip(10, 77, 0, 1), 5001);
    if (fd < 0)
        return;
    write(fd, "abc", 3);
    sleep_ms(200);
    if (send(fd, "xyz", 3, MSG_OOB) != 3)
        printf("tcplab: send out of band: errno %d\n", errno);
    urgent_receive(fd, 0);
    urgent_receive(fd, 1);
    write_setting("/proc/sys/net/ipv4/tcp_stdurg", "0\n");
    waitall_receive(fd);
    close(fd);
}

// 24000 bytes to a crafted peer on port 7001 that answers with
// fragmentation-needed errors; then reading until it closes.
void pmtu_run()
{
    printf("tcplab: ready\n");
    int fd = connect_to(ip(10, 77, 0, 60), 7001);
    if (fd < 0)
        return;
    static char data[24000];
    for (int i = 0; i < int(sizeof(data)); i++)
        data[i] = char(pattern(i));
    long total = 0;
    while (total < long(sizeof(data))) {
        long w = write(fd, data + total, sizeof(data) - size_t(total));
        if (w <= 0) {
            printf("tcplab: write: errno %d\n", errno);
            break;
        }
        total += w;
    }
    printf("tcplab: pmtu wrote %ld\n", total);
    go_ahead(fd);
    close(fd);
}

// A port unreachable keeps the connection to the crafted port 7002: "ping",
// the host's go-ahead, "more", then the error once the silent peer has
// worn out its retransmissions (tcp_retries2 3).
void unreach_run()
{
    write_setting("/proc/sys/net/ipv4/tcp_retries2", "3\n");
    printf("tcplab: ready\n");
    int fd = connect_to(ip(10, 77, 0, 60), 7002);
    if (fd < 0)
        return;
    write(fd, "ping", 4);
    if (!go_ahead(fd))
        return;
    write(fd, "more", 4);
    char c;
    long n = read(fd, &c, 1);
    printf("tcplab: unreach read %ld errno %d\n", n, n < 0 ? errno : 0);
    close(fd);
}

void user_run()
{
    int lfd = listener(0, 5000, 1);
    printf("tcplab: listening\n");
    int fd = accept_one(lfd);
    if (fd < 0)
        return;
    long n = echo(fd);
    printf("tcplab: echoed %ld bytes\n", n);
    close(fd);
    close(lfd);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    static const char* const modes[] = {"wire",     "user",  "resets",    "close",   "relay",
                                        "flood",    "cookies", "timewait", "small", "keepalive",
                                        "urgent",   "pmtu",    "unreach"};
    int mode = -1;
    for (int i = 0; argc == 3 && i < int(sizeof(modes) / sizeof(modes[0])); i++)
        if (strcmp(argv[2], modes[i]) == 0)
            mode = i;
    if (mode < 0) {
        printf("tcplab: usage: tcplab IMAGE wire|user|resets|close|relay|flood|cookies|timewait|small|keepalive|urgent|"
               "pmtu|unreach\n");
    } else if (bring_up(argv[1], mode == 1 ? ip(10, 0, 2, 15) : ip(10, 77, 0, 2))) {
        switch (mode) {
        case 0: wire_run(); break;
        case 1: user_run(); break;
        case 2: resets_run(); break;
        case 3: close_run(); break;
        case 4: relay_run(); break;
        case 5: flood_run(); break;
        case 6: cookies_run(); break;
        case 7: timewait_run(); break;
        case 8: small_run(); break;
        case 9: keepalive_run(); break;
        case 10: urgent_run(); break;
        case 11: pmtu_run(); break;
        case 12: unreach_run(); break;
        }
    }
    printf("tcplab: done\n");
    // The first program stays: the host stops the emulator.
    for (;;)
        sleep_ms(60000);
}
