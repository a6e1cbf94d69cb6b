// Descriptor control, pipes, time calls, port permission, the old mmap
// record and the reboot call's guards, from user space (run as root).
#include "test.h"
#include "vemox.h"
#include "syscall.h"
#include <uapi/fcntl.h>
#include <uapi/reboot.h>
#include <uapi/time.h>

namespace {

template <typename... A>
long sys(long n, A... args)
{
    return __syscall(n, long(args)...);
}

constexpr long O_NONBLOCK_FLAG = 0x800;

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
    EXPECT_EQ(sys(NR_sys_write, p[1], "x", 1), -32);  // no reader (SIGPIPE too)
    sys(NR_sys_close, p[1]);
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
    EXPECT_EQ(sys(NR_sys_setitimer, ITIMER_VIRTUAL, &v, 0), 0);
    EXPECT_EQ(sys(NR_sys_getitimer, ITIMER_VIRTUAL, &out), 0);
    EXPECT_EQ(out.it_value.tv_usec, 20000);
    itimerval off{};
    sys(NR_sys_setitimer, ITIMER_VIRTUAL, &off, 0);
    EXPECT_EQ(sys(NR_sys_getitimer, 3, &out), -22);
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

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
