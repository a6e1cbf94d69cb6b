// TCP proven over the loopback device from user space: a connection made
// and accepted, a megabyte echoed both ways, the orderly close, a refused
// connect to a closed port and the lines of /proc/net/tcp, and the
// protocol's socket list after refused connects, a socket refused once
// that connects again, listen refused on an accepted connection, and
// writes, sendfile and reads stopped part-way, which report the bytes
// they moved.
#include "inet_addr.h"
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/signal.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int MEGABYTE = 1 << 20;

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
    int lfd = loopback_listener(7100);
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
    int lfd = loopback_listener(PORT);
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
    int lfd = loopback_listener(PORT);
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

namespace {

// A connection over loopback: *w the connecting end, *r the accepted one.
bool connection(u16 port, int* w, int* r)
{
    int lfd = loopback_listener(port);
    *w = connected(port);
    *r = *w >= 0 ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    EXPECT_TRUE(*r >= 0);
    if (*r < 0 && *w >= 0)
        close(*w);
    return *r >= 0;
}

// Reads fd to the end of the stream: the byte count; *same tells whether
// every byte was the test stream's from its start.
int read_to_end(int fd, bool* same)
{
    static u8 in[8192];
    int got = 0;
    *same = true;
    for (;;) {
        ssize_t n = read(fd, in, sizeof(in));
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            return got;
        }
        for (ssize_t i = 0; i < n; i++)
            if (in[i] != pattern(got + int(i)))
                *same = false;
        got += int(n);
    }
}

void pause_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

void on_alarm(int) {}

// What stops a blocking write to a peer that does not read.
enum class stopper { signal, shutdown, reset };

// What the writer saw: the write's result and error, and the socket's
// pending error afterwards.
struct write_outcome {
    long n;
    int err;
    int so_error;
};

// Half a megabyte: far more than the send buffer and the peer's window.
constexpr int BIG = 512 * 1024;
u8 big[BIG];

}  // namespace

// A non-blocking writer fills the connection in 4096-byte writes: the
// write that fills it reports the bytes it queued and the next one says
// EAGAIN, and the reader receives exactly the bytes reported, in order.
// (The filling write once queued part of its chunk and said 0, so a
// writer that retried sent those bytes twice.)
TEST(a_nonblocking_writer_is_told_every_byte_it_queued)
{
    constexpr int F_SETFL = 4, O_NONBLOCK = 0x800;
    for (int round = 0; round < 3; round++) {
        int w, r;
        if (!connection(u16(7330 + round), &w, &r))
            return;
        EXPECT_EQ(fcntl(w, F_SETFL, O_NONBLOCK), 0);
        static u8 chunk[4096];
        int wrote = 0, writes = 0, err = 0;
        ssize_t n;
        for (;;) {
            for (int i = 0; i < int(sizeof(chunk)); i++)
                chunk[i] = pattern(wrote + i);
            errno = 0;
            n = write(w, chunk, sizeof(chunk));
            err = errno;
            if (n <= 0)
                break;
            wrote += int(n);
            writes++;
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, EAGAIN);
        EXPECT_EQ(shutdown(w, 1), 0);
        bool same;
        int got = read_to_end(r, &same);
        if (got != wrote || n != -1)
            printf("  round %d: %d writes reported %d bytes, the last said %ld; the reader got %d\n", round,
                   writes, wrote, long(n), got);
        EXPECT_EQ(got, wrote);
        EXPECT_TRUE(same);
        close(w);
        close(r);
    }
}

// A blocking write of half a megabyte to a peer that does not read queues
// what fits and waits; a signal (handled, without restart), a shutdown of
// the sending side from another process or a reset from the peer stops
// it. It returns the bytes it queued, and the reader receives exactly
// those; a reset is kept for the next call. (Such a write once returned 0
// while the peer received bytes.)
TEST(a_blocking_write_stopped_part_way_returns_what_it_queued)
{
    const struct {
        stopper how;
        const char* name;
    } cases[] = {{stopper::signal, "signal"}, {stopper::shutdown, "shutdown"}, {stopper::reset, "reset"}};
    for (int k = 0; k < 3; k++) {
        stopper how = cases[k].how;
        int w, r, pfd[2];
        if (!connection(u16(7334 + k), &w, &r))
            return;
        EXPECT_EQ(pipe(pfd), 0);
        int child = fork();
        if (child == 0) {
            close(r);
            close(pfd[0]);
            set_signal(SIGALRM, reinterpret_cast<unsigned long>(on_alarm));
            for (int i = 0; i < BIG; i++)
                big[i] = pattern(i);
            if (how == stopper::signal)
                alarm(1);
            write_outcome o = {};
            errno = 0;
            o.n = write(w, big, BIG);
            o.err = errno;
            int len = sizeof(o.so_error);
            getsockopt(w, SOL_SOCKET, SO_ERROR, &o.so_error, &len);
            _exit(write(pfd[1], &o, sizeof(o)) == sizeof(o) ? 0 : 1);
        }
        close(pfd[1]);
        if (how != stopper::shutdown)
            close(w);
        if (how != stopper::signal) {
            // The writer has long filled the window and sleeps.
            pause_ms(1000);
            if (how == stopper::shutdown)
                EXPECT_EQ(shutdown(w, 1), 0);
            else
                close(r);  // unread data: the close resets the connection
        }
        write_outcome o = {-2, 0, 0};
        EXPECT_EQ(read(pfd[0], &o, sizeof(o)), long(sizeof(o)));
        close(pfd[0]);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(o.n > 0 && o.n < BIG);
        if (how == stopper::reset) {
            EXPECT_EQ(o.so_error, ECONNRESET);
            if (o.n <= 0 || o.so_error != ECONNRESET)
                printf("  %s: the write returned %ld (errno %d), then the pending error was %d\n", cases[k].name,
                       o.n, o.err, o.so_error);
            continue;
        }
        if (how == stopper::shutdown)
            close(w);
        EXPECT_EQ(o.so_error, 0);
        bool same;
        int got = read_to_end(r, &same);
        if (got != o.n)
            printf("  %s: the write returned %ld (errno %d); the reader got %d\n", cases[k].name, o.n, o.err,
                   got);
        EXPECT_EQ(got, o.n);
        EXPECT_TRUE(same);
        close(r);
    }
}

// A write whose buffer ends in an unmapped page queues the bytes before
// the fault and returns their count; the reader receives exactly those.
// (It returned 0.)
TEST(a_write_that_faults_part_way_returns_the_bytes_before_the_fault)
{
    constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
    constexpr int PAGE = 4096;
    int w, r;
    if (!connection(7338, &w, &r))
        return;
    auto* p = static_cast<u8*>(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_TRUE(p != reinterpret_cast<u8*>(-1));
    EXPECT_EQ(munmap(p + PAGE, PAGE), 0);
    for (int i = 0; i < PAGE; i++)
        p[i] = pattern(i);
    errno = 0;
    long n = write(w, p, 2 * PAGE);
    int err = errno;
    EXPECT_TRUE(n > 0 && n <= PAGE);
    EXPECT_EQ(shutdown(w, 1), 0);
    bool same;
    int got = read_to_end(r, &same);
    if (got != n)
        printf("  the write returned %ld (errno %d); the reader got %d\n", n, err, got);
    EXPECT_EQ(got, n);
    EXPECT_TRUE(same);
    munmap(p, PAGE);
    close(w);
    close(r);
}

// sendfile from a file to a non-blocking socket that fills returns the
// bytes it sent and moves the file position past exactly those; the
// reader receives them, the file's first bytes. (It said EAGAIN while the
// peer received them and the position had moved.)
TEST(sendfile_to_a_socket_that_fills_returns_what_it_sent)
{
    constexpr int F_SETFL = 4, O_NONBLOCK = 0x800, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200;
    constexpr int SIZE = 160 * 1024;  // more than the socket takes
    constexpr const char* PATH = "/tmp/tcp-sendfile.data";
    int fd = open(PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd >= 0);
    static u8 out[8192];
    for (int off = 0; off < SIZE; off += int(sizeof(out))) {
        for (int i = 0; i < int(sizeof(out)); i++)
            out[i] = pattern(off + i);
        EXPECT_EQ(write(fd, out, sizeof(out)), long(sizeof(out)));
    }
    EXPECT_EQ(lseek(fd, 0, 0), 0);
    int w, r;
    if (connection(7339, &w, &r)) {
        EXPECT_EQ(fcntl(w, F_SETFL, O_NONBLOCK), 0);
        long n = __syscall(NR_sys_sendfile, w, fd, 0, SIZE);
        EXPECT_TRUE(n > 0 && n < SIZE);
        EXPECT_EQ(lseek(fd, 0, 1), n);
        EXPECT_EQ(shutdown(w, 1), 0);
        bool same;
        int got = read_to_end(r, &same);
        if (got != n)
            printf("  sendfile returned %ld; the reader got %d\n", n, got);
        EXPECT_EQ(got, n);
        EXPECT_TRUE(same);
        close(w);
        close(r);
    }
    close(fd);
    unlink(PATH);
}

// A read for a whole length (MSG_WAITALL) that got part of it when the
// peer reset the connection returns that part; the reset is not lost but
// is what the next read reports. (It was cleared, so the next read saw an
// orderly end of stream.)
TEST(a_reset_during_a_full_read_comes_after_its_bytes)
{
    int w, r, pfd[2];
    if (!connection(7337, &w, &r))
        return;
    EXPECT_EQ(pipe(pfd), 0);
    // A byte the peer never reads: its close then resets the connection.
    EXPECT_EQ(write(w, "x", 1), 1);
    int child = fork();
    if (child == 0) {
        close(r);
        close(pfd[0]);
        static u8 in[1000];
        long res[5];
        errno = 0;
        res[0] = recv(w, in, sizeof(in), MSG_WAITALL);
        res[1] = errno;
        bool same = true;
        for (long i = 0; i < res[0]; i++)
            if (in[i] != pattern(int(i)))
                same = false;
        errno = 0;
        res[2] = recv(w, in, sizeof(in), 0);
        res[3] = errno;
        res[4] = same;
        _exit(write(pfd[1], res, sizeof(res)) == sizeof(res) ? 0 : 1);
    }
    close(pfd[1]);
    close(w);
    u8 out[100];
    for (int i = 0; i < int(sizeof(out)); i++)
        out[i] = pattern(i);
    EXPECT_EQ(write(r, out, sizeof(out)), long(sizeof(out)));
    pause_ms(500);
    close(r);
    long res[5] = {-2, 0, -2, 0, 0};
    EXPECT_EQ(read(pfd[0], res, sizeof(res)), long(sizeof(res)));
    close(pfd[0]);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    if (res[0] != 100 || res[2] != -1 || res[3] != ECONNRESET)
        printf("  the full read returned %ld (errno %ld), the next %ld (errno %ld)\n", res[0], res[1], res[2],
               res[3]);
    EXPECT_EQ(res[0], 100);
    EXPECT_TRUE(res[4]);
    EXPECT_EQ(res[2], -1);
    EXPECT_EQ(res[3], ECONNRESET);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("tcp: /proc is not mounted\n");
    alarm(60);
    return run_tests() ? 1 : 0;
}
