// Descriptor control, pipes, time calls and interval timers, port
// permission, the local descriptor table, the old mmap and uname records,
// the execution domain and the reboot call's guards, from user space (run
// as root).
#include "test.h"
#include "vemox.h"
#include "syscall.h"
#include <uapi/fcntl.h>
#include <uapi/reboot.h>
#include <uapi/resource.h>
#include <uapi/signal.h>
#include <uapi/time.h>

namespace {

template <typename... A>
long sys(long n, A... args)
{
    return __syscall(n, long(args)...);
}

constexpr long O_NONBLOCK_FLAG = 0x800;

// Runs body in a child and gives its wait status.
int in_child(int (*body)())
{
    int pid = fork();
    if (pid == 0)
        _exit(body());
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST(dup_dup2_fcntl)
{
    int p[2];
    EXPECT_EQ(sys(NR_sys_pipe, p), 0);
    long d = sys(NR_sys_dup, p[0]);
    EXPECT_TRUE(d > p[1]);
    EXPECT_EQ(sys(NR_sys_dup2, p[0], p[0]), p[0]);  // onto itself: nothing closed
    EXPECT_EQ(sys(NR_sys_fcntl, p[0], F_GETFL, 0), 0);
    EXPECT_EQ(sys(NR_sys_dup2, p[1], d), d);         // onto an open descriptor
    EXPECT_EQ(sys(NR_sys_write, d, "a", 1), 1);      // d is now the write end
    EXPECT_EQ(sys(NR_sys_dup2, 999, d), -9);
    EXPECT_EQ(sys(NR_sys_write, d, "b", 1), 1);      // still open
    long hi = sys(NR_sys_fcntl, p[0], F_DUPFD, 20);
    EXPECT_EQ(hi, 20);
    EXPECT_EQ(sys(NR_sys_fcntl, p[0], F_DUPFD, 2000000), -22);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_GETFD, 0), 0);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_SETFD, 1), 0);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_GETFD, 0), 1);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_SETSIG, 0), -22);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_SETSIG, 64), 0);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_SETSIG, 65), -22);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, F_GETSIG, 0), 64);
    EXPECT_EQ(sys(NR_sys_fcntl, hi, 99, 0), -22);
    EXPECT_EQ(sys(NR_sys_fcntl, 999, F_GETFD, 0), -9);
    long fds[] = {p[0], p[1], d, hi};
    for (long fd : fds)
        sys(NR_sys_close, fd);
}

TEST(pipe_atomic_writes_fionread_nonblocking)
{
    int p[2];
    EXPECT_EQ(sys(NR_sys_pipe, p), 0);
    EXPECT_EQ(sys(NR_sys_fcntl, p[1], F_SETFL, O_NONBLOCK_FLAG), 0);
    EXPECT_EQ(sys(NR_sys_fcntl, p[0], F_SETFL, O_NONBLOCK_FLAG), 0);
    char buf[4097] = {};
    char one;
    EXPECT_EQ(sys(NR_sys_read, p[0], &one, 1), -11);
    EXPECT_EQ(sys(NR_sys_write, p[1], buf, 1), 1);
    EXPECT_EQ(sys(NR_sys_write, p[1], buf, 4096), -11);   // atomic: needs 4096 free
    EXPECT_EQ(sys(NR_sys_write, p[1], buf, 4097), 4095);  // not atomic: fills what is free
    int n = 0;
    EXPECT_EQ(sys(NR_sys_ioctl, p[0], FIONREAD, &n), 0);
    EXPECT_EQ(n, 4096);
    EXPECT_EQ(sys(NR_sys_ioctl, p[0], 0x5401, 0), -22);
    EXPECT_EQ(sys(NR_sys_lseek, p[0], 0, 0), -29);
    EXPECT_EQ(sys(NR_sys_read, p[0], buf, 4097), 4096);
    EXPECT_EQ(sys(NR_sys_read, p[0], reinterpret_cast<char*>(0xC0000000), 1), -11);  // empty first
    EXPECT_EQ(sys(NR_sys_write, p[1], "xyz", 3), 3);
    EXPECT_EQ(sys(NR_sys_read, p[0], reinterpret_cast<char*>(0xC0000000), 3), -14);
    EXPECT_EQ(sys(NR_sys_ioctl, p[0], FIONREAD, &n), 0);
    EXPECT_EQ(n, 3);  // a faulting read consumes nothing
    sys(NR_sys_close, p[0]);
    // No reader: SIGPIPE, which kills by default, and -32 when it is ignored.
    EXPECT_EQ(in_child([]() -> int {
                  int q[2];
                  sys(NR_sys_pipe, q);
                  sys(NR_sys_close, q[0]);
                  sys(NR_sys_write, q[1], "x", 1);
                  return 0;
              }) & 0x7f,
              SIGPIPE);
    signal_action ign = {};
    ign.sa_handler = SIG_IGN_VALUE;
    EXPECT_EQ(sys(NR_sys_rt_sigaction, SIGPIPE, &ign, 0, 8), 0);
    EXPECT_EQ(sys(NR_sys_write, p[1], "x", 1), -32);
    sys(NR_sys_close, p[1]);
    ign.sa_handler = SIG_DFL_VALUE;
    sys(NR_sys_rt_sigaction, SIGPIPE, &ign, 0, 8);
}

// Readings taken by one process as it moves between processors: each
// processor interpolates from its own time-stamp counter, and a tick can
// be late, yet a later reading is never earlier.
int clock_reader()
{
    timeval a, b;
    sys(NR_sys_gettimeofday, &a, 0);
    for (int i = 0; i < 4000; i++) {
        if (i % 50 == 0)
            sys(NR_sys_sched_yield);
        sys(NR_sys_gettimeofday, &b, 0);
        if (b.tv_sec < a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_usec < a.tv_usec))
            return 1;
        a = b;
    }
    return 0;
}

TEST(time_never_goes_back_across_processors)
{
    int pids[6];
    for (int& pid : pids) {
        pid = fork();
        if (pid == 0)
            _exit(clock_reader());
    }
    for (int pid : pids) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
}

TEST(time_never_goes_back)
{
    timeval a, b;
    EXPECT_EQ(sys(NR_sys_gettimeofday, &a, 0), 0);
    long t = sys(NR_sys_time, 0);
    EXPECT_TRUE(t >= a.tv_sec);
    for (int i = 0; i < 1000; i++) {
        sys(NR_sys_gettimeofday, &b, 0);
        EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_usec >= a.tv_usec));
        a = b;
    }
    EXPECT_EQ(sys(NR_sys_gettimeofday, 0xC0000000, 0), -14);
    itimerval v{{0, 0}, {0, 10000}}, out;
    // A loaded host can charge the two ticks before the timer is off again:
    // its signal must not end the test.
    set_signal(SIGVTALRM, SIG_IGN_VALUE);
    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_VIRTUAL, &v, 0), 0);
    EXPECT_EQ(sys(NR_sys_getitimer, ITIMER_VIRTUAL, &out), 0);
    // One tick asked for is two counted (the current tick is partly gone);
    // a tick that lands in user mode between the two calls takes one back.
    EXPECT_TRUE(out.it_value.tv_sec == 0 &&
                (out.it_value.tv_usec == 20000 || out.it_value.tv_usec == 10000));
    itimerval off{};
    sys(NR_sys_setitimer, ITIMER_VIRTUAL, &off, 0);
    set_signal(SIGVTALRM, SIG_DFL_VALUE);
    EXPECT_EQ(sys(NR_sys_getitimer, 3, &out), -22);
}

// A process that only computes for a second is charged about that second:
// each tick is counted once, whichever timer drives the accounting.
TEST(a_busy_second_is_charged_once)
{
    tms before, after;
    long start = sys(NR_sys_times, &before);
    long now = start;
    while (now - start < 100)
        now = sys(NR_sys_times, &after);
    long charged = (after.tms_utime + after.tms_stime) - (before.tms_utime + before.tms_stime);
    long elapsed = now - start;
    // A loaded host may hold this processor's timer back, never forward.
    EXPECT_TRUE(charged > 0);
    EXPECT_TRUE(charged * 2 <= elapsed * 3);  // never charged twice
}

TEST(ioperm_then_port_read_and_old_mmap)
{
    EXPECT_EQ(sys(NR_sys_ioperm, 1020, 5, 1), -22);
    EXPECT_EQ(sys(NR_sys_ioperm, 0x80, 1, 1), 0);
    unsigned char v;
    asm volatile("inb $0x80,%0" : "=a"(v));
    (void)v;
    unsigned long block[6] = {0, 4096, 3, 0x22, static_cast<unsigned long>(-1), 0};  // private anonymous
    long addr = sys(NR_old_mmap, block);
    EXPECT_TRUE(addr > 0 && (addr & 4095) == 0);
    if (addr > 0) {
        *reinterpret_cast<volatile int*>(addr) = 7;
        EXPECT_EQ(*reinterpret_cast<volatile int*>(addr), 7);
    }
    block[3] = 0x02;  // file mapping of a closed descriptor
    block[4] = 999;
    EXPECT_EQ(sys(NR_old_mmap, block), -9);
}

TEST(reboot_guards)
{
    EXPECT_EQ(sys(NR_sys_reboot, 1, 2, REBOOT_CMD_RESTART, 0), -22);
    EXPECT_EQ(sys(NR_sys_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, 0x7777, 0), -22);
}



int set_handler(int sig, void (*handler)(int))
{
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    return (int)sys(NR_sys_rt_sigaction, sig, &a, 0, 8);
}

volatile int timer_signals[3];

void timer_handler(int sig)
{
    int k = sig == SIGALRM ? 0 : sig == SIGVTALRM ? 1 : 2;
    timer_signals[k] = timer_signals[k] + 1;
}

TEST(settimeofday_and_stime_need_root)
{
    timeval now;
    EXPECT_EQ(sys(NR_sys_gettimeofday, &now, 0), 0);
    EXPECT_EQ(sys(NR_sys_settimeofday, &now, 0), 0);  // root may
    int status = in_child([]() -> int {
        if (sys(NR_sys_setuid, 1000) != 0)
            return 10;
        timeval t;
        sys(NR_sys_gettimeofday, &t, 0);
        int bad = 0;
        bad += sys(NR_sys_settimeofday, &t, 0) != -1;
        time_zone tz = {0, 0};
        bad += sys(NR_sys_settimeofday, 0, &tz) != -1;
        long secs = t.tv_sec;
        bad += sys(NR_sys_stime, &secs) != -1;
        timex tx = {};
        bad += sys(NR_sys_adjtimex, &tx) < 0;  // reading is free
        tx.modes = 1;
        bad += sys(NR_sys_adjtimex, &tx) != -1;
        return bad;
    });
    EXPECT_EQ(status, 0);
}

// Spins in user mode until the signal has come or a few seconds of wall
// time have passed.
void spin_until(volatile int* flag)
{
    long start = sys(NR_sys_time, 0);
    for (unsigned long i = 0; !*flag; i++)
        if ((i & 0xfffff) == 0 && sys(NR_sys_time, 0) > start + 5)
            break;
}

TEST(interval_timers_of_all_three_kinds_signal)
{
    EXPECT_EQ(set_handler(SIGALRM, timer_handler), 0);
    EXPECT_EQ(set_handler(SIGVTALRM, timer_handler), 0);
    EXPECT_EQ(set_handler(SIGPROF, timer_handler), 0);

    itimerval v{{0, 0}, {0, 20000}}, out;
    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_REAL, &v, 0), 0);
    EXPECT_EQ(sys(NR_sys_pause), -4);  // a handler ran
    EXPECT_EQ(timer_signals[0], 1);
    EXPECT_EQ(sys(NR_sys_getitimer, ITIMER_REAL, &out), 0);
    EXPECT_EQ(out.it_value.tv_sec, 0);  // fired, no interval: nothing left
    EXPECT_EQ(out.it_value.tv_usec, 0);

    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_VIRTUAL, &v, 0), 0);
    spin_until(&timer_signals[1]);
    EXPECT_EQ(timer_signals[1], 1);

    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_PROF, &v, 0), 0);
    spin_until(&timer_signals[2]);
    EXPECT_EQ(timer_signals[2], 1);

    // With an interval the real timer keeps firing until it is disarmed.
    itimerval every{{0, 10000}, {0, 10000}}, off{};
    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_REAL, &every, 0), 0);
    while (timer_signals[0] < 3)
        sys(NR_sys_pause);
    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_REAL, &off, &out), 0);
    EXPECT_EQ(out.it_interval.tv_usec, 10000);
    set_handler(SIGALRM, nullptr);
    set_handler(SIGVTALRM, nullptr);
    set_handler(SIGPROF, nullptr);
}

TEST(port_permission_rules)
{
    EXPECT_EQ(sys(NR_sys_ioperm, 1020, 4, 1), 0);
    EXPECT_EQ(sys(NR_sys_ioperm, 0, 0, 1), -22);
    EXPECT_EQ(sys(NR_sys_iopl, 4), -22);
    // A port never allowed traps: the task dies of a segmentation fault.
    int status = in_child([]() -> int {
        unsigned char v;
        asm volatile("inb $0x70,%0" : "=a"(v));
        return v == 0xff ? 2 : 3;
    });
    EXPECT_EQ(status & 0x7f, SIGSEGV);
    // Revoking needs no capability.
    status = in_child([]() -> int {
        if (sys(NR_sys_setuid, 1000) != 0)
            return 10;
        int bad = 0;
        bad += sys(NR_sys_ioperm, 0x3f8, 8, 0) != 0;
        bad += sys(NR_sys_ioperm, 0x3f8, 8, 1) != -1;
        bad += sys(NR_sys_iopl, 3) != -1;
        return bad;
    });
    EXPECT_EQ(status, 0);
}

struct ldt_request {
    unsigned entry_number, base_addr, limit, flags;
};
constexpr unsigned LDT_SEG_32BIT = 1;
volatile unsigned ldt_word = 0x5a5a1234;
volatile unsigned other_word = 0x0badf00d;

// Reads the first word of the segment that LDT entry n describes.
unsigned read_through_ldt(unsigned n)
{
    unsigned sel = (n << 3) | 4 | 3, v;
    asm volatile("movw %w1,%%fs\n\t"
                 "movl %%fs:0,%0\n\t"
                 "movw %w2,%%fs"
                 : "=r"(v)
                 : "r"(sel), "r"(0)
                 : "memory");
    return v;
}

TEST(modify_ldt_then_load_a_selector)
{
    char table[16];
    EXPECT_EQ(sys(NR_sys_modify_ldt, 0, table, sizeof(table)), 0);  // none yet
    ldt_request r = {1, (unsigned)&ldt_word, 3, LDT_SEG_32BIT};
    EXPECT_EQ(sys(NR_sys_modify_ldt, 1, &r, 12), -22);
    ldt_request far = r;
    far.entry_number = 8192;
    EXPECT_EQ(sys(NR_sys_modify_ldt, 1, &far, 16), -22);
    EXPECT_EQ(sys(NR_sys_modify_ldt, 3, &r, 16), -38);
    EXPECT_EQ(sys(NR_sys_modify_ldt, 0x11, &r, 16), 0);
    EXPECT_EQ(read_through_ldt(1), 0x5a5a1234u);
    static char copy[65536];
    EXPECT_EQ(sys(NR_sys_modify_ldt, 0, copy, 100000), 65536);
    EXPECT_EQ(sys(NR_sys_modify_ldt, 0, 0, 16), -22);

    // The child gets its own copy of the table: what it changes stays its own.
    int status = in_child([]() -> int {
        if (read_through_ldt(1) != 0x5a5a1234u)
            return 1;
        ldt_request c = {1, (unsigned)&other_word, 3, LDT_SEG_32BIT};
        if (sys(NR_sys_modify_ldt, 1, &c, 16) != 0)
            return 2;
        return read_through_ldt(1) == 0x0badf00du ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_through_ldt(1), 0x5a5a1234u);

    // A cleared entry: loading it traps.
    ldt_request clear = {1, 0, 0, 0x28};
    EXPECT_EQ(sys(NR_sys_modify_ldt, 0x11, &clear, 16), 0);
    status = in_child([]() -> int { return (int)read_through_ldt(1); });
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

TEST(old_uname_records)
{
    new_utsname u;
    EXPECT_EQ(sys(NR_sys_newuname, &u), 0);
    old_utsname o;
    memset(&o, 0x55, sizeof(o));
    EXPECT_EQ(sys(NR_sys_uname, &o), 0);
    EXPECT_EQ(memcmp(&o, &u, sizeof(o)), 0);
    EXPECT_STREQ(o.sysname, "Vemox");
    oldold_utsname oo;
    memset(&oo, 0x55, sizeof(oo));
    EXPECT_EQ(sys(NR_sys_olduname, &oo), 0);
    const char* full[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    const char* cut[5] = {oo.sysname, oo.nodename, oo.release, oo.version, oo.machine};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(memcmp(cut[i], full[i], 8), 0);
        EXPECT_EQ(cut[i][8], 0);
    }
    EXPECT_EQ(sys(NR_sys_uname, 0), -14);
    EXPECT_EQ(sys(NR_sys_olduname, 0), -14);
    EXPECT_EQ(sys(NR_sys_olduname, 0xC0000000ul), -14);
}

TEST(personality_and_the_call_gate)
{
    EXPECT_EQ(sys(NR_sys_personality, 0xffffffffl), 0);
    EXPECT_EQ(sys(NR_sys_personality, 0x100), 0);
    EXPECT_EQ(sys(NR_sys_personality, 0xffffffffl), 0x100);
    EXPECT_EQ(sys(NR_sys_personality, 0), 0x100);
    // The built-in domain refuses the far-call gate of foreign programs.
    int status = in_child([]() -> int {
        asm volatile("lcall $7,$0" ::: "memory");
        return 1;
    });
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
