// The character devices of majors 1 and 10 as a program sees them: null,
// zero, full, port, mem, the random devices and their ioctls, and the
// clock. Runs as the superuser (from /etc/tests); cases that need an
// ordinary user fork and change their user id.
#include "vfs_common.h"

namespace {

using vfs::sys;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 0x800;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2;

bool all_zero(const unsigned char* p, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Runs fn as user 500 in a child: its exit status (0 when all went well).
template <typename F>
int as_user(F fn)
{
    long pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_setuid, 500) != 0)
            _exit(100);
        _exit(fn());
    }
    int status = -1;
    waitpid(pid_t(pid), &status, 0);
    return status;
}

TEST(null_zero_full)
{
    long fd = sys(NR_sys_open, "/dev/null", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    char c[4];
    EXPECT_EQ(sys(NR_sys_write, fd, "abc", 3), 3);
    EXPECT_EQ(sys(NR_sys_read, fd, c, 4), 0);
    sys(NR_sys_close, fd);

    fd = sys(NR_sys_open, "/dev/full", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_write, fd, "abc", 3), -28);
    unsigned char z[16];
    for (auto& b : z)
        b = 0xAA;
    EXPECT_EQ(sys(NR_sys_read, fd, z, sizeof(z)), long(sizeof(z)));
    EXPECT_TRUE(all_zero(z, sizeof(z)));
    sys(NR_sys_close, fd);
}

TEST(zero_reads_and_mappings)
{
    long fd = sys(NR_sys_open, "/dev/zero", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    // A private writable mapping, dirtied first, then one 20000-byte read
    // from an unaligned start: whole pages swapped for zero pages, the
    // partial ones cleared.
    const long len = 8 * 4096;
    auto* p = static_cast<unsigned char*>(
        mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | 0x20, -1, 0));
    EXPECT_TRUE(p != reinterpret_cast<void*>(-1));
    for (long i = 0; i < len; i++)
        p[i] = 0x5A;
    EXPECT_EQ(sys(NR_sys_read, fd, p + 100, 20000), 20000);
    EXPECT_TRUE(all_zero(p + 100, 20000));
    EXPECT_EQ(p[99], 0x5A);
    EXPECT_EQ(p[20100], 0x5A);
    // Pages that became zero pages are private again on a write.
    p[4096] = 7;
    EXPECT_EQ(p[4096], 7);
    EXPECT_EQ(p[8192], 0);

    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    EXPECT_EQ(long(shared), -1);
    EXPECT_EQ(errno, 22);
    auto* priv = static_cast<unsigned char*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, int(fd), 0));
    EXPECT_TRUE(priv != reinterpret_cast<void*>(-1));
    if (priv != reinterpret_cast<void*>(-1)) {
        EXPECT_TRUE(all_zero(priv, 4096));
        priv[10] = 1;
        EXPECT_EQ(priv[10], 1);
    }
    sys(NR_sys_close, fd);
}

TEST(port_stops_at_the_last_port)
{
    long fd = sys(NR_sys_open, "/dev/port", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    long long pos = 0;
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0, 65535, &pos, 0), 0);
    unsigned char b[4];
    EXPECT_EQ(sys(NR_sys_read, fd, b, 4), 1);
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0, 0, &pos, 1), 0);
    EXPECT_EQ(long(pos), 65536);
    sys(NR_sys_close, fd);
}

TEST(mem_reads_stop_at_the_end_of_memory)
{
    long fd = sys(NR_sys_open, "/dev/mem", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    // The reset vector's far jump opcode at 0xFFFF0.
    long long pos = 0;
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0, 0xFFFF0, &pos, 0), 0);
    unsigned char b[16];
    EXPECT_EQ(sys(NR_sys_read, fd, b, 16), 16);
    EXPECT_EQ(b[0], 0xEA);
    // Far beyond memory: nothing.
    EXPECT_EQ(sys(NR_sys_llseek, fd, 1, 0, &pos, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, fd, b, 16), 0);
    sys(NR_sys_close, fd);
}

TEST(raw_devices_need_the_privilege)
{
    int status = as_user([] {
        int bad = 0;
        bad += sys(NR_sys_open, "/dev/mem", O_RDONLY) != -1 && 1;
        bad += sys(NR_sys_open, "/dev/kmem", O_RDONLY) != -1 && 1;
        bad += sys(NR_sys_open, "/dev/port", O_RDONLY) != -1 && 1;
        return bad;
    });
    // The nodes are 0640 root: an ordinary user is refused by the mode or
    // by the driver, never let in.
    EXPECT_EQ(status, 0);
}

constexpr unsigned RNDGETENTCNT = 0x80045200, RNDADDTOENTCNT = 0x40045201,
                   RNDGETPOOL = 0x80085202, RNDZAPENTCNT = 0x5204;

TEST(random_counts_and_blocks)
{
    long fd = sys(NR_sys_open, "/dev/random", O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(fd >= 0);
    int count = -1;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDZAPENTCNT, 0), 0);
    int bits = 80;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDADDTOENTCNT, &bits), 0);
    unsigned char buf[100];
    EXPECT_EQ(sys(NR_sys_read, fd, buf, 100), 10);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDGETENTCNT, &count), 0);
    EXPECT_TRUE(count < 8);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDZAPENTCNT, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, fd, buf, 100), -11);
    // Asking for 200 pool words copies the 128 there are and says so.
    static int pool_req[2 + 200];
    for (int& w : pool_req)
        w = 0x5A5A5A5A;
    pool_req[1] = 200;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDGETPOOL, pool_req), 0);
    EXPECT_EQ(pool_req[1], 128);
    EXPECT_EQ(pool_req[2 + 128], 0x5A5A5A5A);
    pool_req[1] = -1;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDGETPOOL, pool_req), -22);
    sys(NR_sys_close, fd);

    long u = sys(NR_sys_open, "/dev/urandom", O_RDONLY);
    static unsigned char big[5000];
    EXPECT_EQ(sys(NR_sys_read, u, big, sizeof(big)), long(sizeof(big)));
    EXPECT_TRUE(!all_zero(big, sizeof(big)));
    // A user may read the count but not change it.
    int status = as_user([u] {
        int c = 0, n = 100;
        int bad = sys(NR_sys_ioctl, u, RNDGETENTCNT, &c) != 0;
        bad += sys(NR_sys_ioctl, u, RNDADDTOENTCNT, &n) != -1;
        bad += sys(NR_sys_ioctl, u, RNDZAPENTCNT, 0) != -1;
        return bad;
    });
    EXPECT_EQ(status, 0);
    sys(NR_sys_close, u);
}

constexpr unsigned RTC_RD_TIME = 0x80247009;

TEST(clock_device)
{
    long fd = sys(NR_sys_open, "/dev/rtc", O_RDONLY);
    // The installation build has no clock device: its minor is not there.
    if (fd == -19) {
        printf("clock_device: skipped (no clock device in this kernel)\n");
        return;
    }
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_open, "/dev/rtc", O_RDONLY), -16);
    char small[3];
    EXPECT_EQ(sys(NR_sys_read, fd, small, 3), -22);
    int tm[9];
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RTC_RD_TIME, tm), 0);
    EXPECT_TRUE(tm[5] >= 100 && tm[4] >= 0 && tm[4] <= 11 && tm[3] >= 1 && tm[3] <= 31);
    sys(NR_sys_close, fd);
    // The clock is listed among the miscellaneous devices.
    mount("proc", "/proc", "proc", 0, nullptr);  // or it is there already
    long misc = sys(NR_sys_open, "/proc/misc", O_RDONLY);
    EXPECT_TRUE(misc >= 0);
    char text[256] = {};
    EXPECT_TRUE(sys(NR_sys_read, misc, text, sizeof(text) - 1) > 0);
    EXPECT_TRUE(strstr(text, "135 rtc\n") != nullptr);
    sys(NR_sys_close, misc);
    fd = sys(NR_sys_open, "/dev/rtc", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    sys(NR_sys_close, fd);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests();
}
