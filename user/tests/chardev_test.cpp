// The character devices of majors 1 and 10 as a program sees them: null,
// zero, full, port, mem, the random devices and their ioctls, and the
// clock. Runs as the superuser (from /etc/tests); cases that need an
// ordinary user fork and change their user id.
#include "vfs_common.h"
#include <uapi/elf.h>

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

// The size a core file gives the load segment at addr (-1: none).
long dumped_size(long fd, unsigned long addr)
{
    elf32_hdr eh;
    if (sys(NR_sys_pread, fd, &eh, sizeof(eh), 0) != long(sizeof(eh)))
        return -1;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        elf32_phdr ph;
        sys(NR_sys_pread, fd, &ph, sizeof(ph), eh.e_phoff + i * sizeof(ph));
        if (ph.p_type == PT_LOAD && ph.p_vaddr == addr)
            return long(ph.p_filesz);
    }
    return -1;
}

TEST(device_mappings_stay_out_of_core_files)
{
    // Writable shared mappings are dumped, except those of device memory:
    // a synchronous view of memory and anything above the end of it.
    constexpr int O_SYNC = 0x1000, MAP_FIXED = 0x10;
    constexpr unsigned long plain = 0x50000000, synced = 0x50002000, beyond = 0x50004000;
    sys(NR_sys_unlink, "core");
    long pid = fork();
    if (pid == 0) {
        long rl[2] = {1 << 22, 1 << 22};
        sys(NR_sys_setrlimit, 4, rl);
        long fd = sys(NR_sys_open, "/dev/mem", O_RDWR);
        long sfd = sys(NR_sys_open, "/dev/mem", O_RDWR | O_SYNC);
        int prot = PROT_READ | PROT_WRITE;
        if (long(mmap(reinterpret_cast<void*>(plain), 4096, prot, MAP_SHARED | MAP_FIXED, int(fd), 0)) == -1 ||
            long(mmap(reinterpret_cast<void*>(synced), 4096, prot, MAP_SHARED | MAP_FIXED, int(sfd),
                      0xF0000)) == -1 ||
            long(mmap(reinterpret_cast<void*>(beyond), 4096, prot, MAP_SHARED | MAP_FIXED, int(fd),
                      long(0xFFFF0000))) == -1)
            _exit(3);
        static volatile unsigned long bad_address = 16;
        *reinterpret_cast<volatile int*>(bad_address) = 1;
        _exit(0);
    }
    int status = 0;
    waitpid(pid_t(pid), &status, 0);
    EXPECT_EQ(status & 0xff, 0x80 | 11);
    long core = sys(NR_sys_open, "core", O_RDONLY);
    EXPECT_TRUE(core >= 0);
    if (core < 0)
        return;
    EXPECT_EQ(dumped_size(core, plain), 4096);
    EXPECT_EQ(dumped_size(core, synced), 0);
    EXPECT_EQ(dumped_size(core, beyond), 0);
    sys(NR_sys_close, core);
    sys(NR_sys_unlink, "core");
}

// The end of directly mapped memory, as /dev/mem shows it: the first page
// it reads nothing at.
unsigned long direct_map_end(long mem)
{
    unsigned long lo = 0, hi = 0x100000;  // in pages; lo readable, hi not
    while (hi - lo > 1) {
        unsigned long mid = (lo + hi) / 2;
        unsigned char b;
        long long pos = 0;
        sys(NR_sys_llseek, mem, long(mid >> 20), long(mid << 12), &pos, 0);
        (sys(NR_sys_read, mem, &b, 1) == 1 ? lo : hi) = mid;
    }
    return hi << 12;
}

// Runs the module loader on the test module built for this kernel: 0 when
// one of the images' builds linked.
int load_test_module()
{
    static const char* const images[] = {"kernel-smp", "kernel-enterprise", "kernel-boot"};
    for (const char* image : images) {
        char path[96];
        snprintf(path, sizeof(path), "/lib/modules/%s/testmod.o", image);
        long pid = fork();
        if (pid == 0) {
            char loader[] = "/sbin/modload";
            char* argv[] = {loader, path, nullptr};
            long null = sys(NR_sys_open, "/dev/null", O_WRONLY);
            sys(NR_sys_dup2, null, 2);
            sys(NR_sys_execve, loader, argv, environ);
            _exit(127);
        }
        int status = -1;
        waitpid(pid_t(pid), &status, 0);
        if (status == 0)
            return 0;
    }
    return -1;
}

TEST(kmem_reads_on_past_the_direct_map)
{
    // A module's image lies in the vmalloc space, some megabytes above the
    // direct map: one read from the last direct page through the start of
    // the module's record.
    if (load_test_module() != 0) {
        printf("kmem_reads_on_past_the_direct_map: skipped (no test module for this kernel)\n");
        return;
    }
    unsigned long info[4] = {};
    unsigned long n = 0;
    EXPECT_EQ(sys(NR_sys_query_module, "testmod", 5, info, sizeof(info), &n), 0);
    long mem = sys(NR_sys_open, "/dev/mem", O_RDONLY);
    long kmem = sys(NR_sys_open, "/dev/kmem", O_RDONLY);
    REQUIRE(mem >= 0 && kmem >= 0);
    unsigned long high = 0xC0000000ul + direct_map_end(mem);
    // A /dev/mem read that runs past the end is shortened to it.
    unsigned char tail[16];
    long long pos = 0;
    EXPECT_EQ(sys(NR_sys_llseek, mem, 0, long(high - 0xC0000000ul - 2), &pos, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, mem, tail, sizeof(tail)), 2);
    unsigned long from = high - 4096, count = info[0] + 16 - from;
    REQUIRE(info[0] > high && count < (64ul << 20));
    // Mapped for this case only: a buffer this large in the program's data
    // would crowd everything else out of its core files.
    auto* buf = static_cast<unsigned char*>(
        mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_PRIVATE | 0x20, -1, 0));
    REQUIRE(buf != reinterpret_cast<void*>(-1));
    for (unsigned long k = 0; k < count; k++)
        buf[k] = 0xA5;
    EXPECT_EQ(sys(NR_sys_llseek, kmem, 0, long(from), &pos, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, kmem, buf, count), long(count));
    EXPECT_EQ(sys(NR_sys_llseek, kmem, 0, 0, &pos, 1), 0);
    EXPECT_EQ((unsigned long)pos, from + count);
    // The direct part is the memory's last page; the module's record
    // follows, with its size and length; the gap between reads as zeros.
    static unsigned char last[4096];
    EXPECT_EQ(sys(NR_sys_llseek, mem, 0, long(from - 0xC0000000ul), &pos, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, mem, last, sizeof(last)), long(sizeof(last)));
    EXPECT_EQ(memcmp(buf, last, sizeof(last)), 0);
    auto* record = reinterpret_cast<unsigned long*>(buf + (info[0] - from));
    EXPECT_EQ(record[0], 72ul);
    EXPECT_EQ(record[3], info[1]);
    EXPECT_TRUE(all_zero(buf + 4096, 4096));
    munmap(buf, count);
    sys(NR_sys_close, mem);
    sys(NR_sys_close, kmem);
    EXPECT_EQ(sys(NR_sys_delete_module, "testmod"), 0);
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

constexpr short POLLIN = 0x1, POLLOUT = 0x4, POLLRDNORM = 0x40, POLLWRNORM = 0x100;

// The events poll reports for fd at once (or the call's error).
long poll_one(long fd, int timeout = 0)
{
    struct {
        int fd;
        short events, revents;
    } p = {int(fd), -1, 0};
    long r = sys(NR_sys_poll, &p, 1, timeout);
    return r < 0 ? r : p.revents;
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
    // Readable from 8 bits on; below that, writable instead.
    bits = 7;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDADDTOENTCNT, &bits), 0);
    EXPECT_EQ(poll_one(fd), POLLOUT | POLLWRNORM);
    bits = 1;
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDADDTOENTCNT, &bits), 0);
    EXPECT_EQ(poll_one(fd), POLLIN | POLLRDNORM);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RNDZAPENTCNT, 0), 0);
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

constexpr unsigned RTC_RD_TIME = 0x80247009, RTC_PIE_ON = 0x7005, RTC_PIE_OFF = 0x7006,
                   RTC_IRQP_SET = 0x4004700c;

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
    // Readable once an interrupt came: nothing before the periodic one is on.
    EXPECT_EQ(poll_one(fd), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RTC_IRQP_SET, 64), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RTC_PIE_ON, 0), 0);
    EXPECT_EQ(poll_one(fd, 1000), POLLIN | POLLRDNORM);
    unsigned data = 0;
    EXPECT_EQ(sys(NR_sys_read, fd, &data, 4), 4);
    EXPECT_EQ(data & 0x40, 0x40u);
    EXPECT_TRUE(data >> 8 >= 1);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, RTC_PIE_OFF, 0), 0);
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

// Booted in text mode: the frame buffer device exists but no frame buffer
// registered, so /proc/fb is empty and /dev/fb0 cannot be opened.
TEST(no_frame_buffer_in_text_mode)
{
    mount("proc", "/proc", "proc", 0, nullptr);  // or it is there already
    long proc = sys(NR_sys_open, "/proc/fb", O_RDONLY);
    EXPECT_TRUE(proc >= 0);
    char text[64] = {};
    EXPECT_EQ(sys(NR_sys_read, proc, text, sizeof(text) - 1), 0);
    sys(NR_sys_close, proc);
    long devices = sys(NR_sys_open, "/proc/devices", O_RDONLY);
    EXPECT_TRUE(devices >= 0);
    char list[1024] = {};
    EXPECT_TRUE(sys(NR_sys_read, devices, list, sizeof(list) - 1) > 0);
    EXPECT_TRUE(strstr(list, " 29 fb\n") != nullptr);
    sys(NR_sys_close, devices);
    EXPECT_EQ(sys(NR_sys_open, "/dev/fb0", O_RDWR), -19);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests();
}
