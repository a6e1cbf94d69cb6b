// The RAM disk and /proc as a program sees them: a never-written RAM-disk
// block reads as zeros, written blocks read back until the disk's buffers
// are dropped, and /proc mounts with its tree, lists the terminal drivers
// and disciplines, and hands out the kernel log. Runs as the superuser
// (from /etc/tests).
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr unsigned BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261, BLKSSZGET = 0x1268;
constexpr int EBUSY_ = 16;

bool all_zero(const unsigned char* p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

int read_block(int fd, long block, unsigned char* buf)
{
    if (lseek(fd, block * 1024, 0) != block * 1024)
        return -1;
    return int(read(fd, buf, 1024));
}

// The whole text of a /proc file (at most size - 1 bytes), in small reads.
int read_text(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int len = 0;
    for (;;) {
        int want = size - 1 - len < 100 ? size - 1 - len : 100;
        if (want <= 0)
            break;
        ssize_t n = read(fd, buf + len, size_t(want));
        if (n <= 0)
            break;
        len += int(n);
    }
    buf[len] = 0;
    close(fd);
    return len;
}

bool proc_mounted()
{
    static int state = -1;
    if (state < 0) {
        int r = mount("proc", "/proc", "proc", 0, nullptr);
        state = r == 0 || errno == EBUSY_;
    }
    return state;
}

unsigned char block[1024], back[1024];

}  // namespace

TEST(ramdisk_blocks)
{
    int fd = open("/dev/ram1", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    int sectors = 0, blocksize = 0;
    EXPECT_EQ(ioctl(fd, BLKGETSIZE, (unsigned long)&sectors), 0);
    EXPECT_EQ(sectors, 4096 * 2);
    EXPECT_EQ(ioctl(fd, BLKSSZGET, (unsigned long)&blocksize), 0);
    EXPECT_EQ(blocksize, 1024);

    memset(back, 0xAA, sizeof(back));
    EXPECT_EQ(read_block(fd, 100, back), 1024);
    EXPECT_TRUE(all_zero(back, 1024));

    for (int i = 0; i < 1024; i++)
        block[i] = (unsigned char)(i * 7 + 1);
    EXPECT_EQ(lseek(fd, 101 * 1024, 0), 101 * 1024);
    EXPECT_EQ(write(fd, block, 1024), 1024);
    EXPECT_EQ(read_block(fd, 101, back), 1024);
    EXPECT_EQ(memcmp(back, block, 1024), 0);

    // Dropping the buffers frees the contents: the block is zeros again.
    EXPECT_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
    EXPECT_EQ(read_block(fd, 101, back), 1024);
    EXPECT_TRUE(all_zero(back, 1024));

    // The last block is readable, the one past the end is not there.
    EXPECT_EQ(read_block(fd, 4095, back), 1024);
    EXPECT_EQ(read_block(fd, 4096, back), 0);
    close(fd);
}

TEST(proc_lists_terminals)
{
    EXPECT_TRUE(proc_mounted());
    static char text[4096];
    EXPECT_TRUE(read_text("/proc/tty/drivers", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, "serial               /dev/ttyS       4   64-95 serial\n") != nullptr);
    EXPECT_TRUE(strstr(text, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n") != nullptr);
    EXPECT_TRUE(read_text("/proc/tty/ldiscs", text, sizeof(text)) > 0);
    EXPECT_STREQ(text, "n_tty       0\n");
    EXPECT_TRUE(read_text("/proc/tty/driver/serial", text, sizeof(text)) > 0);
    EXPECT_EQ(strncmp(text, "serinfo:1.0 driver:", 19), 0);
    EXPECT_TRUE(strstr(text, "\n1: uart:16550A port:2F8 irq:3") != nullptr ||
                strstr(text, "\n1: uart:unknown port:2F8 irq:3\n") != nullptr);
    EXPECT_TRUE(read_text("/proc/partitions", text, sizeof(text)) > 0);
    EXPECT_EQ(strncmp(text, "major minor  #blocks  name", 26), 0);
}

TEST(proc_kmsg_reads_the_kernel_log)
{
    EXPECT_TRUE(proc_mounted());
    int fd = open("/proc/kmsg", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    // When nothing has read the log since start-up, it begins with the
    // banner. An earlier run of this suite read that: a mount of a block
    // device without a file system adds a message of its own, so that the
    // read never waits.
    // Other suites may have left unread messages before it: read on until
    // the log is empty, keeping the tail of each piece so that a message
    // split between two reads is still found.
    EXPECT_EQ(mount("/dev/ram1", "/mnt", "ext2", 1 /* read-only */, nullptr), -1);
    static char log[2048 + 64];
    size_t kept = 0;
    bool found = false, read_any = false;
    for (;;) {
        ssize_t n = read(fd, log + kept, sizeof(log) - 1 - kept);
        if (n <= 0)
            break;
        read_any = true;
        log[kept + n] = 0;
        if (strstr(log, "Vemox version") || strstr(log, "Can't find an ext2 filesystem")) {
            found = true;
            break;
        }
        size_t len = kept + size_t(n);
        kept = len < 63 ? len : 63;
        memmove(log, log + len - kept, kept);
        // Once the log is empty, a further read would wait.
        struct {
            int fd;
            short events, revents;
        } p = {fd, 1 /* readable */, 0};
        if (__syscall(NR_sys_poll, (long)&p, 1, 0) != 1)
            break;
    }
    EXPECT_TRUE(read_any);
    EXPECT_TRUE(found);
    close(fd);
}

int main(int, char**, char**)
{
    return run_tests();
}
