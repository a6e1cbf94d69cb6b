// select and poll from user space: readiness of pipes, FIFOs, the serial
// console, /proc/kmsg and a regular file; hang-ups and errors reported
// unasked; a descriptor closed while the call sleeps; bad descriptors and
// counts; a wait ended by a caught signal and the time select writes back.
// Runs as the superuser (from /etc/tests). With VEMOX_EXACT_TIME in the
// environment (a run whose guest clock counts instructions) the time left
// must be exact.
#include "vfs_common.h"
#include <uapi/signal.h>
#include <uapi/termios.h>
#include <uapi/time.h>

namespace {

using vfs::nap;
using vfs::sys;

constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLNVAL = 0x20,
                POLLRDNORM = 0x40, POLLWRNORM = 0x100;
constexpr short ALL = -1;  // every event bit asked for
constexpr int CLONE_FILES = 0x400;
constexpr int ITIMER_REAL_WHICH = 0;

struct pollrec {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollrec) == 8);

struct fdset {
    unsigned long bits[32];
    void set(int fd) { bits[fd / 32] |= 1ul << (fd % 32); }
    bool has(int fd) const { return (bits[fd / 32] >> (fd % 32)) & 1; }
};

// One record polled with a time-out of 0: its returned events, or the
// call's error.
long poll_one(int fd, short events, int timeout = 0)
{
    pollrec p = {fd, events, 0x7777};
    long r = sys(NR_sys_poll, &p, 1, timeout);
    return r < 0 ? r : p.revents;
}

volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

void catch_alarm()
{
    signal_action a = {};
    a.sa_handler = (unsigned long)on_alarm;
    sys(NR_sys_rt_sigaction, SIGALRM, &a, 0, 8);
}

void arm_timer(long usec)
{
    itimerval it = {};
    it.it_value.tv_sec = usec / 1000000;
    it.it_value.tv_usec = usec % 1000000;
    sys(NR_sys_setitimer, ITIMER_REAL_WHICH, &it, 0);
}

void reap(long pid)
{
    int status = 0;
    sys(NR_sys_wait4, pid, &status, 0, 0);
}

TEST(pipe_readiness_masks)
{
    int p[2];
    REQUIRE(pipe(p) == 0);
    // Empty: writable, not readable (both ends report the pipe's state).
    EXPECT_EQ(poll_one(p[0], ALL), POLLOUT | POLLWRNORM);
    EXPECT_EQ(poll_one(p[0], POLLIN), 0);
    EXPECT_EQ(poll_one(p[1], POLLOUT), POLLOUT);
    // Holding data: readable, and no longer writable.
    EXPECT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(poll_one(p[0], ALL), POLLIN | POLLRDNORM);
    EXPECT_EQ(poll_one(p[1], POLLOUT | POLLWRNORM), 0);
    // Hang-up and error come unasked.
    EXPECT_EQ(close(p[1]), 0);
    EXPECT_EQ(poll_one(p[0], 0), POLLHUP);
    EXPECT_EQ(poll_one(p[0], POLLIN), POLLIN | POLLHUP);
    EXPECT_EQ(close(p[0]), 0);
    REQUIRE(pipe(p) == 0);
    EXPECT_EQ(close(p[0]), 0);
    EXPECT_EQ(poll_one(p[1], 0), POLLERR);
    EXPECT_EQ(close(p[1]), 0);
}

TEST(poll_records_and_counts)
{
    int p[2];
    REQUIRE(pipe(p) == 0);
    write(p[1], "ab", 2);
    // A negative descriptor is skipped and not counted; a closed one gives
    // POLLNVAL and counts.
    pollrec recs[4] = {{-1, ALL, 0x7777}, {p[0], POLLIN, 0}, {p[1], POLLOUT, 0}, {60, POLLIN, 0}};
    EXPECT_EQ(sys(NR_sys_poll, recs, 4, 0), 2);
    EXPECT_EQ(recs[0].revents, 0);
    EXPECT_EQ(recs[1].revents, POLLIN);
    EXPECT_EQ(recs[2].revents, 0);
    EXPECT_EQ(recs[3].revents, POLLNVAL);
    // More records than descriptor slots; records the kernel cannot read.
    EXPECT_EQ(sys(NR_sys_poll, recs, 100000, 0), -EINVAL);
    EXPECT_EQ(sys(NR_sys_poll, (void*)16, 1, 0), -EFAULT);
    // Nothing ready: a short wait ends with 0.
    char buf[4];
    read(p[0], buf, 2);
    EXPECT_EQ(poll_one(p[0], POLLIN, 30), 0);
    close(p[0]);
    close(p[1]);
}

TEST(regular_file_always_ready)
{
    vfs::enter_scratch("/tmp/poll");
    vfs::write_file("plain", "abc", 3);
    long fd = sys(NR_sys_open, "plain", vfs::O_RDWR);
    REQUIRE(fd >= 0);
    EXPECT_EQ(poll_one(fd, POLLIN | POLLOUT | POLLPRI), POLLIN | POLLOUT);
    EXPECT_EQ(poll_one(fd, ALL), POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
    fdset in = {}, out = {}, ex = {};
    in.set(fd);
    out.set(fd);
    ex.set(fd);
    timeval zero = {0, 0};
    EXPECT_EQ(sys(NR_sys_select, fd + 1, &in, &out, &ex, &zero), 2);
    EXPECT_TRUE(in.has(fd) && out.has(fd) && !ex.has(fd));
    close(fd);
}

TEST(fifo_readiness_and_wakeup)
{
    vfs::enter_scratch("/tmp/poll");
    sys(NR_sys_unlink, "fifo");
    REQUIRE(sys(NR_sys_mknod, "fifo", S_IFIFO | 0600, 0) == 0);
    long r = sys(NR_sys_open, "fifo", vfs::O_RDONLY | 0x800);
    REQUIRE(r >= 0);
    // No writer yet: nothing to read.
    EXPECT_EQ(poll_one(r, POLLIN), 0);
    long w = sys(NR_sys_open, "fifo", vfs::O_WRONLY);
    REQUIRE(w >= 0);
    EXPECT_EQ(poll_one(r, POLLIN), 0);
    EXPECT_EQ(poll_one(w, POLLOUT), POLLOUT);
    // A writer in another process wakes a reader waiting without limit.
    long pid = fork();
    if (pid == 0) {
        nap(50);
        write(w, "hi", 2);
        _exit(0);
    }
    EXPECT_EQ(poll_one(r, POLLIN, -1), POLLIN);
    fdset in = {};
    in.set(r);
    EXPECT_EQ(sys(NR_sys_select, r + 1, &in, 0, 0, 0), 1);
    EXPECT_TRUE(in.has(r));
    reap(pid);
    close(r);
    close(w);
    sys(NR_sys_unlink, "fifo");
}

TEST(serial_console_readiness)
{
    constexpr int CONSOLE = 0;
    // Writable; readable once a line is in (canonical mode).
    EXPECT_EQ(poll_one(CONSOLE, POLLOUT), POLLOUT);
    EXPECT_EQ(poll_one(CONSOLE, POLLIN), 0);
    const char* line = "p\n";
    for (const char* s = line; *s; s++)
        ioctl(CONSOLE, TIOCSTI, (unsigned long)s);
    EXPECT_EQ(poll_one(CONSOLE, POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
    char buf[8];
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 2);
    EXPECT_EQ(poll_one(CONSOLE, POLLIN), 0);
}

// Readable while the log holds unread bytes; a new kernel message wakes a
// reader waiting in poll.
TEST(kmsg_readable_while_the_log_holds_bytes)
{
    sys(NR_sys_mount, "proc", "/proc", "proc", 0xC0ED0000ul, 0);  // when init did not
    long fd = sys(NR_sys_open, "/proc/kmsg", vfs::O_RDONLY);
    REQUIRE(fd >= 0);
    static char buf[4096];
    int reads = 0;
    while (poll_one(fd, POLLIN) == POLLIN && reads < 64) {
        EXPECT_TRUE(read(fd, buf, sizeof(buf)) > 0);
        reads++;
    }
    EXPECT_EQ(poll_one(fd, ALL), 0);
    long pid = fork();
    if (pid == 0) {
        nap(50);
        // A descriptor number beyond the table's bitmap makes the kernel
        // log a line.
        sys(NR_sys_fcntl, 0, 0 /* F_DUPFD */, 5000);
        _exit(0);
    }
    EXPECT_EQ(poll_one(fd, ALL, 5000), POLLIN | POLLRDNORM);
    EXPECT_TRUE(read(fd, buf, sizeof(buf)) > 0);
    reap(pid);
    close(fd);
}

TEST(select_bad_descriptor_and_zero_sets)
{
    fdset in = {};
    in.set(40);  // above every open descriptor
    timeval zero = {0, 0};
    EXPECT_EQ(sys(NR_sys_select, 64, &in, 0, 0, &zero), -EBADF);
    // Bits at and above n are not looked at.
    EXPECT_EQ(sys(NR_sys_select, 40, &in, 0, 0, &zero), 0);
    EXPECT_EQ(sys(NR_sys_select, 0, 0, 0, 0, &zero), 0);
    EXPECT_EQ(sys(NR_sys_select, -1, 0, 0, 0, &zero), -EINVAL);
    timeval negative = {0, -1};
    EXPECT_EQ(sys(NR_sys_select, 0, 0, 0, 0, &negative), -EINVAL);
    EXPECT_EQ(sys(NR_sys_select, 1, (void*)16, 0, 0, &zero), -EFAULT);
}

// Nothing ready within the time: every set comes back empty, so that no
// descriptor the caller asked about looks ready.
TEST(select_that_times_out_clears_the_sets)
{
    int p[2];
    REQUIRE(pipe(p) == 0);
    timeval waits[] = {{0, 0}, {0, 20000}};
    for (timeval& t : waits) {
        fdset in = {}, ex = {};
        in.set(p[0]);
        ex.set(p[0]);
        ex.set(p[1]);
        timeval tv = t;
        EXPECT_EQ(sys(NR_sys_select, p[1] + 1, &in, 0, &ex, &tv), 0);
        EXPECT_TRUE(!in.has(p[0]));
        EXPECT_TRUE(!ex.has(p[0]) && !ex.has(p[1]));
    }
    close(p[0]);
    close(p[1]);
}

TEST(select_without_limit_ends_on_a_caught_signal)
{
    catch_alarm();
    alarms = 0;
    arm_timer(50000);
    EXPECT_EQ(sys(NR_sys_select, 0, 0, 0, 0, 0), -EINTR);
    EXPECT_EQ(alarms, 1);
    // poll the same way.
    arm_timer(50000);
    EXPECT_EQ(sys(NR_sys_poll, 0, 0, -1), -EINTR);
    EXPECT_EQ(alarms, 2);
}

TEST(select_writes_the_time_left_back)
{
    catch_alarm();
    int p[2];
    REQUIRE(pipe(p) == 0);
    fdset in = {};
    in.set(p[0]);
    timeval tv = {1, 0};
    arm_timer(350000);
    EXPECT_EQ(sys(NR_sys_select, p[0] + 1, &in, 0, 0, &tv), -EINTR);
    EXPECT_EQ(tv.tv_sec, 0);
    if (getenv("VEMOX_EXACT_TIME")) {
        EXPECT_EQ(tv.tv_usec, 650000);
    } else {
        // The host clock drives the ticks: allow one either way.
        EXPECT_TRUE(tv.tv_usec >= 640000 && tv.tv_usec <= 660000);
        printf("  time left: %ld us\n", tv.tv_usec);
    }
    // Ready at once: the whole time stays.
    write(p[1], "x", 1);
    tv = {2, 500000};
    EXPECT_EQ(sys(NR_sys_select, p[0] + 1, &in, 0, 0, &tv), 1);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    close(p[0]);
    close(p[1]);
}

// A second task sharing the descriptor table closes one polled descriptor
// and then makes another readable: the sleeper wakes and sees POLLNVAL.
TEST(descriptor_closed_while_waiting)
{
    int a[2], b[2];
    REQUIRE(pipe(a) == 0 && pipe(b) == 0);
    long pid = sys(NR_sys_clone, CLONE_FILES | SIGCHLD, 0);
    if (pid == 0) {
        nap(50);
        close(a[0]);
        write(b[1], "x", 1);
        _exit(0);
    }
    REQUIRE(pid > 0);
    pollrec recs[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
    EXPECT_EQ(sys(NR_sys_poll, recs, 2, 5000), 2);
    EXPECT_EQ(recs[0].revents, POLLNVAL);
    EXPECT_EQ(recs[1].revents, POLLIN);
    reap(pid);
    close(a[1]);
    close(b[0]);
    close(b[1]);
}

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
