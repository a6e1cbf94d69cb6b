// TCP proven over the loopback device from user space: a connection made
// and accepted, a megabyte echoed both ways, the orderly close, a refused
// connect to a closed port and the lines of /proc/net/tcp, and the
// protocol's socket list after refused connects, a socket refused once
// that connects again, and listen refused on an accepted connection.
#include "inet_addr.h"
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int MEGABYTE = 1 << 20;

int listener(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(LOOPBACK, port);
    EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 5), 0);
    return fd;
}

int connected(u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(LOOPBACK, port);
    if (connect(fd, sa(&a), sizeof(a)) != 0) {
        printf("  connect to port %d failed: errno %d\n", port, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The byte at position i of the test stream: not periodic in any small
// power of two, so a lost or repeated segment shows.
u8 pattern(int i) { return u8((i * 7 + i / 251) & 0xFF); }

const char* proc_text(const char* path)
{
    static char buf[8192];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

// Lines of /proc/net/tcp whose state column is st.
int lines_in_state(const char* text, const char* st)
{
    int n = 0;
    for (const char* line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        // "  sl  local_address rem_address   st": the state is the 4th field.
        const char* p = line + 1;
        for (int field = 0; field < 3; field++) {
            while (*p == ' ')
                p++;
            while (*p && *p != ' ')
                p++;
        }
        while (*p == ' ')
            p++;
        if (p[0] == st[0] && p[1] == st[1] && p[2] == ' ')
            n++;
    }
    return n;
}

// "TCP: inuse N" (or UDP) of /proc/net/sockstat; -1 without it.
long in_use(const char* proto)
{
    const char* text = proc_text("/proc/net/sockstat");
    char key[16];
    snprintf(key, sizeof(key), "%s: inuse ", proto);
    const char* at = strstr(text, key);
    return at ? strtol(at + strlen(key), nullptr, 10) : -1;
}

long sock_objects()
{
    const char* text = proc_text("/proc/slabinfo");
    const char* at = strstr(text, "\nsock ");
    return at ? strtol(at + 6, nullptr, 10) : -1;
}

// A socket table of /proc/net read whole (a list that loops never ends:
// 64 KB is far more than the few socks of this test): the lines whose
// local port is port, or -1 when the reading does not end.
int listed_with_port(const char* path, u16 port)
{
    static char buf[65536];
    long len = proc_files::read_text(path, buf, sizeof(buf));
    if (len >= long(sizeof(buf)) - 1)
        return -1;
    char key[8];
    snprintf(key, sizeof(key), ":%04X ", unsigned(port));
    int n = 0;
    for (const char* line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        // "   0: 0100007F:1C91 ...": the local address is the second field.
        const char* p = strchr(line + 1, ':');
        if (p && !strncmp(p + 10, key, 6))
            n++;
    }
    return n;
}

// The timer column ("tr", before the colon of the sixth field) of the line
// of /proc/net/tcp whose local port is port; -1 without such a line.
int timer_of(u16 port)
{
    static char buf[65536];
    if (proc_files::read_text("/proc/net/tcp", buf, sizeof(buf)) < 0)
        return -1;
    char key[8];
    snprintf(key, sizeof(key), ":%04X ", unsigned(port));
    for (const char* line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        const char* p = strchr(line + 1, ':');
        if (!p || strncmp(p + 10, key, 6))
            continue;
        p = line + 1;
        for (int field = 0; field < 5; field++) {
            while (*p == ' ')
                p++;
            while (*p && *p != ' ')
                p++;
        }
        return int(strtol(p, nullptr, 16));
    }
    return -1;
}

// Waits (10 s at most) until TCP has no more than n socks in use.
void settle_to(long n)
{
    for (int wait = 0; wait < 100 && in_use("TCP") > n; wait++) {
        timespec tenth = {0, 100000000};
        nanosleep(&tenth, nullptr);
    }
}

int tcp_socket_on(int call, u16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(LOOPBACK, port);
    if (call == 2)
        EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    return fd;
}

}  // namespace

TEST(lo_is_up_with_its_address)
{
    bring_up_loopback();
}

TEST(a_megabyte_echoes_both_ways_and_the_close_is_orderly)
{
    int lfd = listener(7100);
    int server = fork();
    if (server == 0) {
        sockaddr_in peer;
        int len = sizeof(peer);
        int fd = accept(lfd, sa(&peer), &len);
        if (fd < 0 || len != 16 || peer.sin_addr != LOOPBACK)
            _exit(2);
        static char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0)
                _exit(3);
            if (n == 0)
                break;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(fd, buf + off, size_t(n - off));
                if (w <= 0)
                    _exit(4);
                off += w;
            }
        }
        shutdown(fd, 1);
        close(fd);
        _exit(0);
    }
    int fd = connected(7100);
    if (fd < 0) {
        EXPECT_TRUE(fd >= 0);
        kill(server, 9);
        waitpid(server, nullptr, 0);
        close(lfd);
        return;
    }

    // Both established ends and the listener show in /proc/net/tcp.
    const char* text = proc_text("/proc/net/tcp");
    EXPECT_TRUE(lines_in_state(text, "0A") >= 1);
    EXPECT_TRUE(lines_in_state(text, "01") >= 2);

    int writer = fork();
    if (writer == 0) {
        static u8 out[8192];
        for (int sent = 0; sent < MEGABYTE;) {
            int n = MEGABYTE - sent < int(sizeof(out)) ? MEGABYTE - sent : int(sizeof(out));
            for (int i = 0; i < n; i++)
                out[i] = pattern(sent + i);
            for (int off = 0; off < n;) {
                ssize_t w = write(fd, out + off, size_t(n - off));
                if (w <= 0)
                    _exit(5);
                off += int(w);
            }
            sent += n;
        }
        _exit(shutdown(fd, 1) == 0 ? 0 : 6);
    }
    static u8 in[8192];
    int got = 0;
    bool same = true;
    for (;;) {
        ssize_t n = read(fd, in, sizeof(in));
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            break;
        }
        for (ssize_t i = 0; i < n; i++)
            if (in[i] != pattern(got + int(i)))
                same = false;
        got += int(n);
    }
    EXPECT_EQ(got, MEGABYTE);
    EXPECT_TRUE(same);
    int status = -1;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(waitpid(server, &status, 0), server);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(lfd), 0);
    // This end sent the first FIN: its connection waits out TIME-WAIT.
    EXPECT_TRUE(lines_in_state(proc_text("/proc/net/tcp"), "06") >= 1);
}

TEST(a_connect_to_a_closed_port_is_refused)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = at(LOOPBACK, 7101);
    EXPECT_ERRNO(connect(fd, sa(&a), sizeof(a)), ECONNREFUSED);
    close(fd);
}

// A refused connect takes the socket off TCP's list with its port; the
// next connect's automatic bind puts it back once, not a second time
// (which cut off the socks behind it and left a freed sock listed after
// the close). Done as an ordinary user.
TEST(refused_connects_leave_the_socket_list_whole)
{
    constexpr u16 CLOSED = 7312, BOUND = 7313, UDP_PORT = 7314, NEXT = 7315;
    int child = fork();
    if (child == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(100);
        // The earlier cases' socks go first (closed socks are destroyed
        // by their timers within a few seconds).
        settle_to(0);
        long tcp0 = in_use("TCP"), udp0 = in_use("UDP"), socks0 = sock_objects();
        sockaddr_in closed = at(LOOPBACK, CLOSED);
        int a = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_ERRNO(connect(a, sa(&closed), sizeof(closed)), ECONNREFUSED);
        int b = tcp_socket_on(2, BOUND);
        EXPECT_EQ(in_use("TCP"), tcp0 + 1);
        EXPECT_EQ(listed_with_port("/proc/net/tcp", BOUND), 1);
        EXPECT_ERRNO(connect(a, sa(&closed), sizeof(closed)), ECONNREFUSED);
        EXPECT_EQ(in_use("TCP"), tcp0 + 1);
        EXPECT_EQ(listed_with_port("/proc/net/tcp", BOUND), 1);

        close(a);
        close(b);
        settle_to(tcp0);
        EXPECT_EQ(in_use("TCP"), tcp0);
        EXPECT_EQ(listed_with_port("/proc/net/tcp", BOUND), 0);
        EXPECT_EQ(sock_objects(), socks0);

        // The next socks made take the records just freed.
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in ua = at(LOOPBACK, UDP_PORT);
        EXPECT_EQ(bind(u, sa(&ua), sizeof(ua)), 0);
        int t = tcp_socket_on(2, NEXT);
        EXPECT_EQ(listed_with_port("/proc/net/tcp", NEXT), 1);
        EXPECT_EQ(listed_with_port("/proc/net/udp", UDP_PORT), 1);
        EXPECT_EQ(in_use("TCP"), tcp0 + 1);
        EXPECT_EQ(in_use("UDP"), udp0 + 1);
        close(t);
        close(u);
        settle_to(tcp0);
        EXPECT_EQ(in_use("TCP"), tcp0);
        EXPECT_EQ(in_use("UDP"), udp0);
        _exit(current_case_failures() ? 1 : 0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
}

// A socket whose connect was refused connects again. The refused attempt's
// SYN must not stay queued before the new connection's data: no
// acknowledgement of the new sequence would clear it, and the retransmit
// timer would resend it for ever, after the close too, when nothing can
// answer it. So once its byte is acknowledged each connection's timer
// stops. Eight sockets: a stale SYN lands before or after the new sequence
// by chance, and only before does it stay.
TEST(a_socket_refused_once_connects_again_cleanly)
{
    constexpr u16 CLOSED = 7317, PORT = 7318;
    int lfd = listener(PORT);
    for (int k = 0; k < 8; k++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in closed = at(LOOPBACK, CLOSED), open = at(LOOPBACK, PORT);
        EXPECT_ERRNO(connect(fd, sa(&closed), sizeof(closed)), ECONNREFUSED);
        EXPECT_EQ(connect(fd, sa(&open), sizeof(open)), 0);
        int afd = accept(lfd, nullptr, nullptr);
        EXPECT_TRUE(afd >= 0);
        char c = 'x';
        EXPECT_EQ(write(fd, &c, 1), 1);
        EXPECT_EQ(read(afd, &c, 1), 1);
        sockaddr_in me = {};
        int len = sizeof(me);
        EXPECT_EQ(getsockname(fd, sa(&me), &len), 0);
        u16 port = u16((me.sin_port >> 8) | (me.sin_port << 8));
        int timer = -1;
        for (int wait = 0; wait < 20 && timer != 0; wait++) {
            timer = timer_of(port);
            if (timer != 0) {
                timespec tenth = {0, 100000000};
                nanosleep(&tenth, nullptr);
            }
        }
        if (timer != 0)
            printf("  connection %d (port %d): timer %d with everything acknowledged\n", k, port, timer);
        EXPECT_EQ(timer, 0);
        close(afd);
        close(fd);
    }
    close(lfd);
}

// A socket taken by a non-blocking accept stays unconnected at the socket
// level while its sock is established: listen must refuse it. Had listen
// taken it, the sock would sit in the listening and the connection tables
// at once, and its close would take it out of the first only, leaving a
// freed sock where arriving segments are looked up.
TEST(listen_refuses_an_accepted_connection)
{
    constexpr u16 PORT = 7316;
    constexpr int F_SETFL = 4, O_NONBLOCK = 0x800;
    int lfd = listener(PORT);
    int cfd = connected(PORT);
    EXPECT_TRUE(cfd >= 0);
    EXPECT_EQ(fcntl(lfd, F_SETFL, O_NONBLOCK), 0);
    // The handshake's last segment may still be on its way to the listener.
    int afd = -1;
    for (int wait = 0; wait < 50 && afd < 0; wait++) {
        afd = accept(lfd, nullptr, nullptr);
        if (afd < 0) {
            timespec tenth = {0, 100000000};
            nanosleep(&tenth, nullptr);
        }
    }
    EXPECT_TRUE(afd >= 0);
    EXPECT_ERRNO(listen(afd, 5), EINVAL);
    // The connection still carries data both ways.
    char c = 'x';
    EXPECT_EQ(write(cfd, &c, 1), 1);
    EXPECT_EQ(read(afd, &c, 1), 1);
    EXPECT_EQ(write(afd, &c, 1), 1);
    EXPECT_EQ(read(cfd, &c, 1), 1);
    close(afd);
    close(cfd);
    close(lfd);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("tcp: /proc is not mounted\n");
    alarm(60);
    return run_tests() ? 1 : 0;
}
