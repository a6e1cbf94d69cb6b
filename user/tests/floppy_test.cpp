// Floppy drives that hold no disk, as a program sees them: the machine's
// first drive is empty and its second is absent (the start-up still allows
// it). Opening either for reading fails with "no such device" at once,
// reads of one opened without waiting fail at once too, and readers killed
// while they read die at once, as does one that waits for the controller
// behind a slow command. Runs as the superuser.
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_NONBLOCK = 04000;
constexpr int S_IFBLK = 0060000;
constexpr int ENXIO_ = 6, EIO_ = 5;
constexpr unsigned BLKRASET = 0x1262;
constexpr int SIGKILL_ = 9;

// The drives' nodes: the detecting minor of each, and a fixed 1.44 MB
// format of the absent one.
struct node {
    const char* path;
    unsigned dev;
};
const node nodes[] = {
    {"/tmp/fd0-auto", 0x0200},
    {"/tmp/fd1-auto", 0x0201},
    {"/tmp/fd1-h1440", 0x021d},
};

long now_ms()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return long(tv.tv_sec) * 1000 + long(tv.tv_usec / 1000);
}

void make_nodes()
{
    for (const node& n : nodes) {
        unlink(n.path);
        EXPECT_EQ(mknod(n.path, S_IFBLK | 0600, n.dev), 0);
    }
}

void sleep_ms(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

char buf[32768];

// The raw command ioctl's record.
struct raw_cmd {
    unsigned flags;
    void* user_data;
    char* kernel_buffer;
    raw_cmd* next;
    int byte_count, spare_length, buffer_size;
    unsigned char rate_code, command_count, command[16], reply_count, reply_bytes[16], pad0;
    int seek_track, result_code, reserved[2];
};
static_assert(sizeof(raw_cmd) == 80);
constexpr unsigned FDRAWCMD = 0x0258, FDGETDRVPRM = 0x80580211, FDSETDRVPRM = 0x40580290;
constexpr unsigned FD_RAW_NO_MOTOR = 0x4, FD_RAW_INTR = 0x8;
// In the drive parameter record.
constexpr int TIMEOUT_TICKS_AT = 32, DRIVE_FLAGS_AT = 60;
constexpr unsigned char FD_SILENT_DCL_CLEAR = 0x04;

// Opens without waiting for the disk and reads from the start, with a long
// read-ahead so that one read asks for many blocks.
int open_and_read(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    ioctl(fd, BLKRASET, 64);
    errno = 0;
    int r = int(read(fd, buf, sizeof(buf)));
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

}  // namespace

// Three opens of a node: each must fail with "no such device", all three
// within three seconds.
void opens_fail_at_once(const char* path)
{
    long t0 = now_ms();
    for (int k = 0; k < 3; k++) {
        errno = 0;
        int fd = open(path, O_RDONLY);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENXIO_);
        if (fd >= 0)
            close(fd);
    }
    long took = now_ms() - t0;
    printf("  %s: three opens in %ld ms\n", path, took);
    EXPECT_TRUE(took < 3000);
}

TEST(open_without_disk_fails_at_once)
{
    make_nodes();
    for (const node& n : nodes)
        opens_fail_at_once(n.path);
}

// The same with the drives' change lines cleared by seeks with the motor
// off.
TEST(open_without_disk_fails_at_once_after_blind_seeks)
{
    for (int d = 0; d < 2; d++) {
        int ctl = open(nodes[d].path, O_RDONLY | O_NONBLOCK);
        EXPECT_TRUE(ctl >= 0);
        if (ctl < 0)
            continue;
        unsigned char params[88], blind[88];
        EXPECT_EQ(ioctl(ctl, FDGETDRVPRM, (unsigned long)params), 0);
        memcpy(blind, params, sizeof(blind));
        blind[DRIVE_FLAGS_AT] |= FD_SILENT_DCL_CLEAR;
        EXPECT_EQ(ioctl(ctl, FDSETDRVPRM, (unsigned long)blind), 0);
        opens_fail_at_once(nodes[d].path);
        EXPECT_EQ(ioctl(ctl, FDSETDRVPRM, (unsigned long)params), 0);
        close(ctl);
    }
}

TEST(reads_without_disk_fail_at_once)
{
    for (const node& n : nodes) {
        long t0 = now_ms();
        for (int k = 0; k < 4; k++) {
            int r = open_and_read(n.path);
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(errno == ENXIO_ || errno == EIO_);
        }
        long took = now_ms() - t0;
        printf("  %s: four reads in %ld ms\n", n.path, took);
        EXPECT_TRUE(took < 3000);
    }
}

// Readers of both drives at once queue behind each other; killed, each
// dies without waiting for the others' requests.
TEST(killed_readers_die_at_once)
{
    constexpr int N = 4;
    pid_t kids[N];
    for (int i = 0; i < N; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            const char* path = nodes[i % 3].path;
            for (;;)
                open_and_read(path);
        }
        EXPECT_TRUE(kids[i] > 0);
    }
    sleep_ms(1500);
    long t0 = now_ms();
    for (int i = 0; i < N; i++)
        if (kids[i] > 0)
            kill(kids[i], SIGKILL_);
    for (int i = 0; i < N; i++) {
        if (kids[i] <= 0)
            continue;
        int status = 0;
        EXPECT_EQ(waitpid(kids[i], &status, 0), kids[i]);
        EXPECT_EQ(status & 0x7f, SIGKILL_);
    }
    long took = now_ms() - t0;
    printf("  %d readers dead %ld ms after the kill\n", N, took);
    EXPECT_TRUE(took < 2000);
}

// A command the controller takes without ever interrupting, run as one that
// waits for its interrupt, holds the controller until the drive's
// operation time-out. A process that meanwhile opens the drive waits for
// the controller, and must still die at once when killed.
TEST(killed_opener_behind_a_slow_command_dies_at_once)
{
    int ctl = open(nodes[1].path, O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(ctl >= 0);
    if (ctl < 0)
        return;
    unsigned char params[88], slow[88];
    EXPECT_EQ(ioctl(ctl, FDGETDRVPRM, (unsigned long)params), 0);
    memcpy(slow, params, sizeof(slow));
    unsigned ticks = 3000;  // 30 s
    memcpy(slow + TIMEOUT_TICKS_AT, &ticks, 4);
    EXPECT_EQ(ioctl(ctl, FDSETDRVPRM, (unsigned long)slow), 0);

    pid_t holder = fork();
    if (holder == 0) {
        raw_cmd c;
        memset(&c, 0, sizeof(c));
        c.flags = FD_RAW_INTR | FD_RAW_NO_MOTOR;
        c.command_count = 3;
        c.command[0] = 0x03;  // specify
        c.command[1] = 0xdf;
        c.command[2] = 0x02;
        ioctl(ctl, FDRAWCMD, (unsigned long)&c);
        _exit(0);
    }
    EXPECT_TRUE(holder > 0);
    sleep_ms(500);
    pid_t opener = fork();
    if (opener == 0) {
        open(nodes[1].path, O_RDONLY);
        _exit(0);
    }
    EXPECT_TRUE(opener > 0);
    sleep_ms(1000);
    long t0 = now_ms();
    if (opener > 0) {
        kill(opener, SIGKILL_);
        int status = 0;
        EXPECT_EQ(waitpid(opener, &status, 0), opener);
        EXPECT_EQ(status & 0x7f, SIGKILL_);
    }
    long took = now_ms() - t0;
    printf("  the opener dead %ld ms after the kill\n", took);
    EXPECT_TRUE(took < 2000);
    if (holder > 0) {
        kill(holder, SIGKILL_);
        int status = 0;
        EXPECT_EQ(waitpid(holder, &status, 0), holder);
    }
    EXPECT_EQ(ioctl(ctl, FDSETDRVPRM, (unsigned long)params), 0);
    close(ctl);
}

int main(int, char**, char**)
{
    int failed = run_tests();
    for (const node& n : nodes)
        unlink(n.path);
    return failed;
}
