// How TCP connections and attempts end, over the loopback device: a
// connect after a refusal whose error was taken starts a new attempt and
// never reports a connection it does not hold; a receive buffer smaller
// than one segment opens its window again once read, so the peer's data
// and its end of stream arrive; and closed connections leave nothing
// listed but TIME-WAIT.
#include "inet_addr.h"
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int F_SETFL = 4, O_NONBLOCK = 0x800;

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

u16 host_port(u16 net) { return u16((net >> 8) | (net << 8)); }

u16 local_port(int fd)
{
    sockaddr_in me = {};
    int len = sizeof(me);
    EXPECT_EQ(getsockname(fd, sa(&me), &len), 0);
    return host_port(me.sin_port);
}

int connect_to(int fd, u16 port)
{
    sockaddr_in a = at(LOOPBACK, port);
    errno = 0;
    return connect(fd, sa(&a), sizeof(a)) == 0 ? 0 : errno;
}

int so_error(int fd)
{
    int v = -1, len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &len), 0);
    return v;
}

// 0 when the socket has a peer, else the error getpeername gives.
int peer_error(int fd)
{
    sockaddr_in p = {};
    int len = sizeof(p);
    errno = 0;
    return getpeername(fd, sa(&p), &len) == 0 ? 0 : errno;
}

// A non-blocking connect's outcome: 0 once connected, or the attempt's
// error (waits up to 3 s for it).
int outcome(int fd, int first)
{
    if (first != EINPROGRESS)
        return first;
    for (int wait = 0; wait < 60; wait++) {
        int e = so_error(fd);
        if (e)
            return e;
        if (peer_error(fd) == 0)
            return 0;
        sleep_ms(50);
    }
    return EINPROGRESS;
}

// The lines of /proc/net/tcp with port p at either end whose state is not
// TIME-WAIT ("06"); the first is copied to shown.
int listed_but_time_wait(u16 p, u16 q, char* shown, size_t size)
{
    static char buf[65536];
    shown[0] = 0;
    if (proc_files::read_text("/proc/net/tcp", buf, sizeof(buf)) < 0)
        return -1;
    char a[8], b[8];
    snprintf(a, sizeof(a), ":%04X ", unsigned(p));
    snprintf(b, sizeof(b), ":%04X ", unsigned(q));
    int n = 0;
    for (char* line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        // "   0: 0100007F:1C91 0100007F:0401 01 ...": local, remote, state.
        const char* local = strchr(line + 1, ':');
        if (!local)
            continue;
        const char* ends[2] = {local + 10, local + 24};
        bool ours = false;
        for (const char* e : ends)
            if (!strncmp(e, a, 6) || !strncmp(e, b, 6))
                ours = true;
        if (!ours || !strncmp(local + 30, "06 ", 3))
            continue;
        if (!n++) {
            char* end = strchr(line + 1, '\n');
            size_t len = end ? size_t(end - line - 1) : strlen(line + 1);
            if (len >= size)
                len = size - 1;
            memcpy(shown, line + 1, len);
            shown[len] = 0;
        }
    }
    return n;
}

// Waits (guest time, 15 s at most) until no sock of the connection between
// ports p and q is listed but in TIME-WAIT, which ends by its own timer.
void expect_closed(u16 p, u16 q)
{
    char shown[160];
    int left = -1;
    for (int wait = 0; wait < 150 && left != 0; wait++) {
        left = listed_but_time_wait(p, q, shown, sizeof(shown));
        if (left)
            sleep_ms(100);
    }
    if (left)
        printf("  still listed 15 s after the close: %s\n", shown);
    EXPECT_EQ(left, 0);
}

u8 pattern(int i) { return u8((i * 7 + i / 251) & 0xFF); }

// Reads from the non-blocking fd until want bytes came or ms passed,
// checking each byte against the pattern from *at on: the count, or -1
// when the stream ended before any byte came.
int read_for(int fd, int* at, int want, long ms)
{
    static u8 in[4096];
    int got = 0;
    for (long t = 0; t < ms && got < want; t += 20) {
        ssize_t n = read(fd, in, sizeof(in));
        if (n == 0)
            return got ? got : -1;
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++)
                EXPECT_EQ(in[i], pattern(*at + int(i)));
            *at += int(n);
            got += int(n);
            continue;
        }
        EXPECT_EQ(errno, EAGAIN);
        sleep_ms(20);
    }
    return got;
}

void write_pattern(int fd, int from, int len)
{
    static u8 out[4096];
    for (int i = 0; i < len; i++)
        out[i] = pattern(from + i);
    EXPECT_EQ(write(fd, out, size_t(len)), len);
}

}  // namespace

TEST(lo_is_up_with_its_address)
{
    bring_up_loopback();
}

// A refused non-blocking connect whose error SO_ERROR took leaves the
// socket unconnected: the next connect, blocking or not, is a new attempt,
// refused again while nothing listens, and a real connection once
// something does. It never says 0 on a socket without a peer. As an
// ordinary user.
TEST(a_connect_after_a_refusal_whose_error_was_taken_is_a_new_attempt)
{
    int child = fork();
    if (child == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(100);
        for (int blocking = 1; blocking >= 0; blocking--) {
            printf("  the connect after the refusal %s\n", blocking ? "blocking" : "non-blocking");
            // A port of each pass's own: the first pass's connection waits
            // out TIME-WAIT on its port.
            const u16 PORT = u16(7320 + blocking);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
            EXPECT_EQ(outcome(fd, connect_to(fd, PORT)), ECONNREFUSED);
            EXPECT_EQ(so_error(fd), 0);
            if (blocking)
                EXPECT_EQ(fcntl(fd, F_SETFL, 0), 0);

            // Nothing listens yet: refused again.
            int again = connect_to(fd, PORT);
            EXPECT_EQ(blocking ? again : outcome(fd, again), ECONNREFUSED);
            EXPECT_EQ(peer_error(fd), ENOTCONN);

            // Now something listens: the same socket connects for real,
            // and a byte goes across.
            int lfd = loopback_listener(PORT);
            again = connect_to(fd, PORT);
            EXPECT_EQ(blocking ? again : outcome(fd, again), 0);
            EXPECT_EQ(peer_error(fd), 0);
            EXPECT_EQ(fcntl(lfd, F_SETFL, O_NONBLOCK), 0);
            int afd = -1;
            for (int wait = 0; wait < 50 && afd < 0; wait++) {
                afd = accept(lfd, nullptr, nullptr);
                if (afd < 0)
                    sleep_ms(20);
            }
            EXPECT_TRUE(afd >= 0);
            char c = 'r';
            EXPECT_EQ(write(fd, &c, 1), 1);
            c = 0;
            EXPECT_EQ(fcntl(afd, F_SETFL, 0), 0);
            EXPECT_EQ(read(afd, &c, 1), 1);
            EXPECT_EQ(c, 'r');
            close(afd);
            close(fd);
            close(lfd);
        }
        _exit(current_case_failures() ? 1 : 0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
}

// A receive buffer smaller than one loopback segment (SO_RCVBUF 3000, a
// window of 3000 bytes against segments of about 3872): the peer fills
// the window, which closes; once the reader has read it all the window
// opens again, so the peer's next bytes arrive, then its end of stream,
// and after both closes nothing of the connection stays listed but
// TIME-WAIT. Done with the reader reading at once and with the reader
// reading only after the peer has shut down its side.
TEST(a_window_smaller_than_a_segment_opens_again_once_read)
{
    for (int late_reader = 0; late_reader <= 1; late_reader++) {
        printf("  the reader reads %s\n", late_reader ? "after the peer's shutdown" : "as the bytes come");
        const u16 PORT = u16(7440 + late_reader);
        int lfd = loopback_listener(PORT);
        int a = socket(AF_INET, SOCK_STREAM, 0);
        int rb = 3000;
        EXPECT_EQ(setsockopt(a, SOL_SOCKET, SO_RCVBUF, &rb, sizeof(rb)), 0);
        EXPECT_EQ(connect_to(a, PORT), 0);
        EXPECT_EQ(fcntl(lfd, F_SETFL, O_NONBLOCK), 0);
        int b = accept(lfd, nullptr, nullptr);
        close(lfd);
        if (b < 0) {
            EXPECT_TRUE(b >= 0);
            close(a);
            continue;
        }
        u16 pa = local_port(a);
        EXPECT_EQ(fcntl(a, F_SETFL, O_NONBLOCK), 0);
        EXPECT_EQ(fcntl(b, F_SETFL, O_NONBLOCK), 0);

        int at = 0;
        write_pattern(b, 0, 3000);
        if (!late_reader) {
            EXPECT_EQ(read_for(a, &at, 3000, 2000), 3000);
            write_pattern(b, 3000, 100);
            EXPECT_EQ(read_for(a, &at, 100, 3000), 100);
            EXPECT_EQ(shutdown(b, 1), 0);
            EXPECT_EQ(read_for(a, &at, 1, 3000), -1);
        } else {
            sleep_ms(300);
            write_pattern(b, 3000, 100);
            EXPECT_EQ(shutdown(b, 1), 0);
            sleep_ms(300);
            EXPECT_EQ(read_for(a, &at, 3100, 4000), 3100);
            EXPECT_EQ(read_for(a, &at, 1, 3000), -1);
        }
        EXPECT_EQ(at, 3100);
        close(a);
        close(b);
        expect_closed(pa, PORT);
    }
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("tcp_ends: /proc is not mounted\n");
    alarm(90);
    return run_tests() ? 1 : 0;
}
