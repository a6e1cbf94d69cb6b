// How TCP connections and attempts end, over the loopback device: a
// connect after a refusal whose error was taken starts a new attempt and
// never reports a connection it does not hold; a receive buffer smaller
// than one segment opens its window again once read, so the peer's data
// and its end of stream arrive; a corked close sends what the cork held
// and its FIN; a close that lingers longer than the timers count waits for
// the close to end; and closed connections leave nothing listed but
// TIME-WAIT.
#include "inet_addr.h"
#include "loopback.h"
#include "proc_files.h"
#include "tcp_table.h"
#include "test.h"
#include <uapi/fcntl.h>
#include <uapi/in.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int O_NONBLOCK = 0x800;
constexpr int SOL_TCP_LEVEL = 6, TCP_CORK_OPT = 3;
constexpr int SYSLOG_READ_ALL = 3;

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

// The text of /proc/net/tcp; nullptr when it cannot be read.
const char* tcp_text()
{
    static char buf[65536];
    return proc_files::read_text("/proc/net/tcp", buf, sizeof(buf)) < 0 ? nullptr : buf;
}

void copy_line(char* shown, size_t size, const char* line, size_t len)
{
    if (len >= size)
        len = size - 1;
    memcpy(shown, line, len);
    shown[len] = 0;
}

// The lines of /proc/net/tcp with port p or q at either end whose state is
// not TIME-WAIT; the first is copied to shown.
int listed_but_time_wait(u16 p, u16 q, char* shown, size_t size)
{
    shown[0] = 0;
    const char* text = tcp_text();
    if (!text)
        return -1;
    int n = 0;
    tcp_table::for_each(text, [&](const tcp_table::entry& e, const char* line, size_t len) {
        bool ours = e.local_port == p || e.local_port == q || e.remote_port == p || e.remote_port == q;
        if (ours && e.state != tcp_table::TIME_WAIT && !n++)
            copy_line(shown, size, line, len);
    });
    return n;
}

// The sock listed from local port p to remote port q, its line copied to
// shown; false when none is.
bool listed_sock(u16 p, u16 q, tcp_table::entry* out, char* shown, size_t size)
{
    bool found = false;
    shown[0] = 0;
    const char* text = tcp_text();
    if (!text)
        return false;
    tcp_table::for_each(text, [&](const tcp_table::entry& e, const char* line, size_t len) {
        if (e.local_port == p && e.remote_port == q && !found) {
            found = true;
            *out = e;
            copy_line(shown, size, line, len);
        }
    });
    return found;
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

// Writes len bytes of the pattern from position from on, 4 KB a call.
void write_pattern(int fd, int from, int len)
{
    static u8 out[4096];
    for (int done = 0; done < len;) {
        int n = len - done < int(sizeof(out)) ? len - done : int(sizeof(out));
        for (int i = 0; i < n; i++)
            out[i] = pattern(from + done + i);
        int wrote = int(write(fd, out, size_t(n)));
        EXPECT_EQ(wrote, n);
        if (wrote != n)
            return;
        done += n;
    }
}

long now_ms()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// How often the kernel log holds text.
int in_kernel_log(const char* text)
{
    static char log[65537];
    int n = syslog(SYSLOG_READ_ALL, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    int count = 0;
    for (const char* at = strstr(log, text); at; at = strstr(at + 1, text))
        count++;
    return count;
}

// A listener on port and a socket connected to it (with receive buffer
// rcvbuf when not 0), not yet accepted: the connected socket.
int connected_to_listener(u16 port, int rcvbuf, int* lfd)
{
    *lfd = loopback_listener(port);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf)
        EXPECT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
    EXPECT_EQ(connect_to(c, port), 0);
    return c;
}

// The connection waiting on lfd, accepted (within 2 s: on two processors
// the listener may queue it after the connect has returned); lfd is closed.
int accepted(int lfd)
{
    EXPECT_EQ(fcntl(lfd, F_SETFL, O_NONBLOCK), 0);
    int a = -1;
    for (int wait = 0; wait < 100 && a < 0; wait++) {
        a = accept(lfd, nullptr, nullptr);
        if (a < 0)
            sleep_ms(20);
    }
    close(lfd);
    EXPECT_TRUE(a >= 0);
    return a;
}

// A connection over the loopback device to port: the connecting end c
// (with receive buffer rcvbuf when not 0) and the accepted end a; false,
// with both closed, when it cannot be made.
bool connection(u16 port, int rcvbuf, int* c, int* a)
{
    int lfd;
    *c = connected_to_listener(port, rcvbuf, &lfd);
    *a = accepted(lfd);
    if (*a >= 0)
        return true;
    close(*c);
    return false;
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
        int a, b;
        if (!connection(PORT, 3000, &a, &b))
            continue;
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

// A corked writer whose last bytes are held back, short of a full
// segment, closes: its FIN rides on those bytes, which then go at once,
// with nothing more from the peer to prompt them. Done with the peer's end
// of stream come first (the writer goes to LAST-ACK) and with the peer idle
// (FIN-WAIT-1). The peer, doing nothing, gets every byte and then reads
// them and the end of stream; the writer's sock is never listed closing
// with bytes unacknowledged and no timer to send them again, and ends by
// its own timers.
TEST(a_corked_close_sends_the_held_bytes_and_its_fin)
{
    const int TOTAL = 3 * 4096 + 1317;  // three full loopback segments and a part
    for (int peer_done = 1; peer_done >= 0; peer_done--) {
        printf("  the peer %s\n", peer_done ? "shut down writing first" : "idle");
        const u16 PORT = u16(7450 + peer_done);
        int w, a;
        if (!connection(PORT, 0, &w, &a))
            continue;
        u16 pw = local_port(w);
        EXPECT_EQ(fcntl(a, F_SETFL, O_NONBLOCK), 0);
        if (peer_done) {
            EXPECT_EQ(shutdown(a, 1), 0);
            char c;
            EXPECT_EQ(read(w, &c, 1), 0);
        }
        int one = 1;
        EXPECT_EQ(setsockopt(w, SOL_TCP_LEVEL, TCP_CORK_OPT, &one, sizeof(one)), 0);
        write_pattern(w, 0, TOTAL);
        int at = 0;
        int first = read_for(a, &at, TOTAL, 500);
        // What this case is about: the cork held the last part back.
        EXPECT_TRUE(first > 0 && first < TOTAL);
        close(w);

        int waiting = -1;
        char shown[160] = "";
        bool stalled = false;
        for (int wait = 0; wait < 30 && waiting != TOTAL - first; wait++) {
            sleep_ms(100);
            EXPECT_EQ(ioctl(a, FIONREAD, reinterpret_cast<unsigned long>(&waiting)), 0);
            tcp_table::entry e;
            if (listed_sock(pw, PORT, &e, shown, sizeof(shown)) && tcp_table::closing_without_timer(e) && !stalled) {
                stalled = true;
                printf("  closing with no timer: %s\n", shown);
            }
        }
        EXPECT_EQ(waiting, TOTAL - first);
        EXPECT_TRUE(!stalled);
        EXPECT_EQ(read_for(a, &at, TOTAL - first, 2000), TOTAL - first);
        EXPECT_EQ(read_for(a, &at, 1, 2000), -1);
        close(a);
        expect_closed(pw, PORT);
    }
}

// A close that lingers longer than the timers can count waits the longest
// they allow: here until the close ends, once the peer reads and so opens
// its window to the bytes and the FIN held back. With seconds whose ticks
// pass the largest time-out, and with a negative count, taken for one of
// those. The close neither returns at once nor complains of its time-out.
TEST(a_close_lingering_past_the_timers_reach_waits_for_the_close)
{
    static const int lingers[] = {0x7FFFFFFF, 21474837, -1};
    constexpr long READER_DELAY_MS = 500;
    for (int k = 0; k < 3; k++) {
        printf("  lingering %d s\n", lingers[k]);
        const u16 PORT = u16(7460 + k);
        int lfd;
        int r = connected_to_listener(PORT, 3000, &lfd);
        u16 pr = local_port(r);
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        // The reader, forked before the writer's end is accepted, so that
        // the writer's close is its last: told the count when the close
        // begins, it waits, then reads everything and the end of stream.
        int child = fork();
        if (child == 0) {
            close(lfd);
            close(go[1]);
            int total = 0;
            bool ok = read(go[0], &total, sizeof(total)) == sizeof(total);
            sleep_ms(READER_DELAY_MS);
            int at = 0;
            ok = ok && fcntl(r, F_SETFL, O_NONBLOCK) == 0 && read_for(r, &at, total, 5000) == total &&
                 read_for(r, &at, 1, 3000) == -1;
            _exit(ok ? 0 : 1);
        }
        close(go[0]);
        int w = accepted(lfd);
        // More than the reader's window: it reads nothing yet, so the rest
        // and the FIN wait in the writer's queue.
        const int total = 7000;
        write_pattern(w, 0, total);
        linger l = {1, lingers[k]};
        EXPECT_EQ(setsockopt(w, SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
        int complaints = in_kernel_log("wrong timeout value");
        EXPECT_EQ(write(go[1], &total, sizeof(total)), int(sizeof(total)));
        long start = now_ms();
        EXPECT_EQ(close(w), 0);
        long took = now_ms() - start;
        printf("  %d bytes, the close took %ld ms\n", total, took);
        EXPECT_TRUE(took >= READER_DELAY_MS - 100);
        // It ended with the FIN acknowledged, every byte with it.
        tcp_table::entry e;
        char shown[160];
        EXPECT_TRUE(listed_sock(PORT, pr, &e, shown, sizeof(shown)));
        EXPECT_EQ(e.state, tcp_table::FIN_WAIT2);
        EXPECT_EQ(e.tx_queue, 0ul);
        EXPECT_EQ(in_kernel_log("wrong timeout value"), complaints);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        close(go[1]);
        close(r);
        expect_closed(PORT, pr);
    }
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("tcp_ends: /proc is not mounted\n");
    alarm(90);
    return run_tests() ? 1 : 0;
}
