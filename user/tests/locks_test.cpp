// File locks between processes: record locks seen from another process,
// refusals without waiting, a two-process deadlock, waiters woken by an
// unlock or an exit, close dropping the owner's locks, whole-file locks,
// and (on Vemox only) mandatory locking and /proc/locks.
//
// Built twice: as /tests/locks (every case) and, with
// LOCKS_STANDARD_ONLY, as a program of the cases whose answers are the
// standard ones, also run on the build machine under the user-mode
// emulator with a scratch directory as its argument.
#include "vfs_common.h"
#include <vemox/kernel.h>
#include <uapi/fcntl.h>
#include <uapi/time.h>

namespace {

using vfs::nap;
using vfs::sys;

constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr int O_NONBLOCK = 0x800;

const char* scratch = "/tmp/locks";

long setlk(long fd, int cmd, short type, long start, long len)
{
    flock l = {};
    l.l_type = type;
    l.l_whence = 0;
    l.l_start = start;
    l.l_len = len;
    return sys(NR_sys_fcntl, fd, cmd, &l);
}

// F_GETLK for a request: the record the kernel wrote back.
flock getlk(long fd, short type, long start, long len, long* result = nullptr)
{
    flock l = {};
    l.l_type = type;
    l.l_start = start;
    l.l_len = len;
    long r = sys(NR_sys_fcntl, fd, F_GETLK, &l);
    if (result)
        *result = r;
    return l;
}

long open_file(const char* name, int flags = vfs::O_RDWR)
{
    return sys(NR_sys_open, name, flags | vfs::O_CREAT, 0644);
}

// A child's verdict goes back through its exit status: 0 when every check
// in it held, else the line of the first that failed (mod 256, never 0).
#define CHILD_CHECK(cond)                               \
    do {                                                \
        if (!(cond))                                    \
            _exit((__LINE__ % 255) + 1);                \
    } while (0)

long child_status(long pid)
{
    int status = 0;
    if (sys(NR_sys_wait4, pid, &status, 0, 0) != pid)
        return -1;
    return (status >> 8) & 0xff;
}

// The parent waits for a byte from the child before going on.
void wait_byte(int fd)
{
    char c;
    sys(NR_sys_read, fd, &c, 1);
}

TEST(setup_scratch)
{
    if (sys(NR_sys_chdir, scratch) != 0)
        vfs::enter_scratch(scratch);
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    static char zeros[256];
    EXPECT_EQ(sys(NR_sys_write, fd, zeros, sizeof(zeros)), 256);
    sys(NR_sys_close, fd);
}

TEST(getlk_from_another_process_shows_the_split)
{
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 100), 0);
    EXPECT_EQ(setlk(fd, F_SETLK, RD, 40, 20), 0);
    long me = getpid();
    long pid = fork();
    if (pid == 0) {
        struct {
            short type;
            long start, len;
            short seen_type;
            long seen_start, seen_len;
        } cases[] = {
            {WR, 0, 0, WR, 0, 40},     // the first lock in the way
            {WR, 45, 1, RD, 40, 20},
            {RD, 45, 10, UN, 45, 10},  // reads share: nothing in the way
            {RD, 50, 0, WR, 60, 40},
            {WR, 100, 0, UN, 100, 0},
        };
        for (auto& c : cases) {
            long r = 0;
            flock l = getlk(fd, c.type, c.start, c.len, &r);
            CHILD_CHECK(r == 0);
            CHILD_CHECK(l.l_type == c.seen_type);
            if (c.seen_type != UN) {
                CHILD_CHECK(l.l_whence == 0);
                CHILD_CHECK(l.l_start == c.seen_start);
                CHILD_CHECK(l.l_len == c.seen_len);
                CHILD_CHECK(l.l_pid == me);
            }
        }
        // Refused at once, never waited for.
        CHILD_CHECK(setlk(fd, F_SETLK, WR, 50, 1) == -EAGAIN);
        CHILD_CHECK(setlk(fd, F_SETLK, RD, 10, 1) == -EAGAIN);
        CHILD_CHECK(setlk(fd, F_SETLK, RD, 45, 5) == 0);
        _exit(0);
    }
    REQUIRE(pid > 0);
    EXPECT_EQ(child_status(pid), 0);
    // The parent's own requests never conflict with its locks.
    flock l = getlk(fd, WR, 0, 0);
    EXPECT_EQ(l.l_type, UN);
    sys(NR_sys_close, fd);
}

#ifndef LOCKS_STANDARD_ONLY
// The 64-bit lock commands of the large-memory build: locks beyond 4 GB are
// reported whole through them, refused with -75 through the 32-bit record,
// and a range whose end would wrap is refused. Not a standard case: the
// user-mode emulator on a 64-bit machine holds any answer in the 32-bit
// record, and the machine's own kernel refuses the wrapping range with -75.
TEST(locks_beyond_4_gb)
{
    if (sys(195, "/no/such/file", 0) == -38)
        return;  // a build without large files
    long fd = sys(NR_sys_open, "data", vfs::O_RDWR | 0x8000);
    REQUIRE(fd >= 0);
    flock64 l{};
    l.l_type = WR;
    l.l_start = 0x140000000ll;  // 5 GB
    l.l_len = 10;
    EXPECT_EQ(sys(NR_sys_fcntl, fd, F_SETLK64, &l), 0);
    flock64 tail{};
    tail.l_type = RD;
    tail.l_start = 0x180000000ll;  // 6 GB, to the end of the file
    EXPECT_EQ(sys(NR_sys_fcntl, fd, F_SETLK64, &tail), 0);
    flock64 wraps{};
    wraps.l_type = RD;
    wraps.l_start = 0x7FFFFFFFFFFFFFFFll;
    wraps.l_len = 2;
    EXPECT_EQ(sys(NR_sys_fcntl, fd, F_SETLK64, &wraps), -22);
    long me = getpid();
    long pid = fork();
    if (pid == 0) {
        flock64 q{};
        q.l_type = RD;
        q.l_start = 0x100000000ll;  // from 4 GB on
        CHILD_CHECK(sys(NR_sys_fcntl, fd, F_GETLK64, &q) == 0);
        CHILD_CHECK(q.l_type == WR && q.l_start == 0x140000000ll && q.l_len == 10 && q.l_pid == me);
        flock64 t{};
        t.l_type = WR;
        t.l_start = 0x1C0000000ll;
        t.l_len = 1;
        CHILD_CHECK(sys(NR_sys_fcntl, fd, F_GETLK64, &t) == 0);
        CHILD_CHECK(t.l_type == RD && t.l_start == 0x180000000ll && t.l_len == 0);
        long r = 0;
        getlk(fd, WR, 0, 0, &r);
        CHILD_CHECK(r == -EOVERFLOW);  // the first lock in the way starts at 5 GB
        flock64 w{};
        w.l_type = WR;
        w.l_start = 0x140000005ll;
        w.l_len = 1;
        CHILD_CHECK(sys(NR_sys_fcntl, fd, F_SETLK64, &w) == -EAGAIN);
        w.l_start = 0x1C0000000ll;
        CHILD_CHECK(sys(NR_sys_fcntl, fd, F_SETLK64, &w) == -EAGAIN);  // inside the tail lock
        w.l_start = 0x14000000All;
        CHILD_CHECK(sys(NR_sys_fcntl, fd, F_SETLK64, &w) == 0);  // just past the 5 GB lock
        _exit(0);
    }
    REQUIRE(pid > 0);
    EXPECT_EQ(child_status(pid), 0);
    l.l_type = UN;
    l.l_start = 0;
    l.l_len = 0;
    EXPECT_EQ(sys(NR_sys_fcntl, fd, F_SETLK64, &l), 0);
    sys(NR_sys_close, fd);
}
#endif

TEST(bad_requests)
{
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    long r = 0;
    getlk(fd, UN, 0, 0, &r);
    EXPECT_EQ(r, -EINVAL);
    EXPECT_EQ(setlk(fd, F_SETLK, 3, 0, 1), -EINVAL);
    EXPECT_EQ(setlk(fd, F_SETLK, RD, -1, 1), -EINVAL);
    EXPECT_EQ(setlk(fd, F_SETLK, RD, 0, -1), -EINVAL);
    EXPECT_EQ(setlk(99, F_SETLK, RD, 0, 1), -EBADF);
    long ro = sys(NR_sys_open, "data", vfs::O_RDONLY);
    EXPECT_EQ(setlk(ro, F_SETLK, WR, 0, 1), -EBADF);  // a write lock needs a writable file
    EXPECT_EQ(setlk(ro, F_SETLK, RD, 0, 1), 0);
    EXPECT_EQ(setlk(ro, F_SETLK, UN, 0, 0), 0);
    sys(NR_sys_close, ro);
    sys(NR_sys_close, fd);
}

TEST(two_process_deadlock)
{
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    int ready[2], result[2];
    REQUIRE(pipe(ready) == 0 && pipe(result) == 0);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 10), 0);
    long pid = fork();
    if (pid == 0) {
        CHILD_CHECK(setlk(fd, F_SETLK, WR, 10, 10) == 0);
        sys(NR_sys_write, ready[1], "r", 1);
        long r = setlk(fd, F_SETLKW, WR, 0, 10);
        sys(NR_sys_write, result[1], &r, sizeof(r));
        // Granted or refused: the parent gets its turn when this ends.
        _exit(0);
    }
    REQUIRE(pid > 0);
    wait_byte(ready[0]);
    nap(100);  // let the child block first (either order gives one -35)
    long mine = setlk(fd, F_SETLKW, WR, 10, 10);
    if (mine == -EDEADLK)
        setlk(fd, F_SETLK, UN, 0, 10);  // lets the child through
    long theirs = 1;
    sys(NR_sys_read, result[0], &theirs, sizeof(theirs));
    EXPECT_EQ(child_status(pid), 0);
    // Exactly one of the two requests closed the ring and was refused.
    EXPECT_TRUE((mine == -EDEADLK && theirs == 0) || (mine == 0 && theirs == -EDEADLK));
    EXPECT_EQ(mine, -EDEADLK);  // the child blocked first
    setlk(fd, F_SETLK, UN, 0, 0);
    for (int k = 0; k < 2; k++) {
        sys(NR_sys_close, ready[k]);
        sys(NR_sys_close, result[k]);
    }
    sys(NR_sys_close, fd);
}

TEST(waiters_wake_on_unlock_and_on_exit)
{
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    // Woken by the holder's unlock.
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 10), 0);
    long pid = fork();
    if (pid == 0) {
        sys(NR_sys_write, ready[1], "r", 1);
        CHILD_CHECK(setlk(fd, F_SETLKW, RD, 5, 1) == 0);
        // Now the parent's lock is gone.
        CHILD_CHECK(getlk(fd, WR, 0, 0).l_type == UN);
        _exit(0);
    }
    REQUIRE(pid > 0);
    wait_byte(ready[0]);
    nap(50);
    EXPECT_EQ(setlk(fd, F_SETLK, UN, 0, 10), 0);
    EXPECT_EQ(child_status(pid), 0);

    // Woken by the holder's exit.
    pid = fork();
    if (pid == 0) {
        CHILD_CHECK(setlk(fd, F_SETLK, WR, 0, 0) == 0);
        sys(NR_sys_write, ready[1], "r", 1);
        nap(50);
        _exit(0);
    }
    REQUIRE(pid > 0);
    wait_byte(ready[0]);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 1), -EAGAIN);
    EXPECT_EQ(setlk(fd, F_SETLKW, WR, 0, 1), 0);
    EXPECT_EQ(child_status(pid), 0);
    EXPECT_EQ(setlk(fd, F_SETLK, UN, 0, 0), 0);
    sys(NR_sys_close, ready[0]);
    sys(NR_sys_close, ready[1]);
    sys(NR_sys_close, fd);
}

TEST(closing_any_descriptor_drops_the_owners_locks)
{
    long fd = open_file("data");
    long other = sys(NR_sys_open, "data", vfs::O_RDONLY);
    REQUIRE(fd >= 0 && other >= 0);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 10), 0);
    EXPECT_EQ(setlk(fd, F_SETLK, RD, 20, 10), 0);
    long pid = fork();
    if (pid == 0) {
        CHILD_CHECK(getlk(fd, WR, 0, 0).l_type == WR);
        _exit(0);
    }
    EXPECT_EQ(child_status(pid), 0);
    // Through another descriptor of the same file.
    EXPECT_EQ(sys(NR_sys_close, other), 0);
    pid = fork();
    if (pid == 0) {
        CHILD_CHECK(getlk(fd, WR, 0, 0).l_type == UN);
        _exit(0);
    }
    EXPECT_EQ(child_status(pid), 0);
    sys(NR_sys_close, fd);
}

TEST(whole_file_locks)
{
    long a = open_file("data");
    long b = sys(NR_sys_open, "data", vfs::O_RDONLY);
    REQUIRE(a >= 0 && b >= 0);
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_SH), 0);
    EXPECT_EQ(sys(NR_sys_flock, b, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(sys(NR_sys_flock, b, LOCK_EX | LOCK_NB), -EAGAIN);
    // Through the same open file a request converts the lock.
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(sys(NR_sys_flock, b, LOCK_SH | LOCK_NB), -EAGAIN);
    // A child shares the open file, and so the lock.
    long pid = fork();
    if (pid == 0) {
        CHILD_CHECK(sys(NR_sys_flock, a, LOCK_EX | LOCK_NB) == 0);
        _exit(0);
    }
    EXPECT_EQ(child_status(pid), 0);
    // A waiter wakes when the holder unlocks.
    pid = fork();
    if (pid == 0) {
        CHILD_CHECK(sys(NR_sys_flock, b, LOCK_SH) == 0);
        _exit(0);
    }
    nap(50);
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_UN), 0);
    EXPECT_EQ(child_status(pid), 0);
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_SH | LOCK_EX), -EINVAL);
    EXPECT_EQ(sys(NR_sys_flock, 99, LOCK_SH), -EBADF);
    // Record locks and whole-file locks do not see each other.
    EXPECT_EQ(sys(NR_sys_flock, b, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_EX | LOCK_NB), -EAGAIN);
    EXPECT_EQ(setlk(a, F_SETLK, WR, 0, 0), 0);
    EXPECT_EQ(setlk(a, F_SETLK, UN, 0, 0), 0);
    sys(NR_sys_close, a);
    // The last close of the open file drops its lock.
    sys(NR_sys_close, b);
    a = open_file("data");
    EXPECT_EQ(sys(NR_sys_flock, a, LOCK_EX | LOCK_NB), 0);
    sys(NR_sys_close, a);
}

#ifndef LOCKS_STANDARD_ONLY

constexpr unsigned long MS_MGC = 0xC0ED0000ul, MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40;

int read_text(const char* path, char* buf, int size)
{
    long fd = sys(NR_sys_open, path, vfs::O_RDONLY);
    if (fd < 0)
        return int(fd);
    int n = 0;
    long r;
    while (n < size - 1 && (r = sys(NR_sys_read, fd, buf + n, size - 1 - n)) > 0)
        n += int(r);
    buf[n] = 0;
    sys(NR_sys_close, fd);
    return n;
}

// The line of /proc/locks that starts with the prefix, or null.
const char* find_line(const char* text, const char* prefix)
{
    size_t n = strlen(prefix);
    for (const char* p = text; *p;) {
        if (strncmp(p, prefix, n) == 0)
            return p;
        const char* nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return nullptr;
}

TEST(proc_locks_lines)
{
    sys(NR_sys_mount, "proc", "/proc", "proc", MS_MGC, 0);  // when init did not
    long fd = open_file("data");
    REQUIRE(fd >= 0);
    struct stat st;
    REQUIRE(fstat(int(fd), &st) == 0);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 100), 0);
    EXPECT_EQ(sys(NR_sys_flock, fd, LOCK_SH), 0);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    long pid = fork();
    if (pid == 0) {
        sys(NR_sys_write, ready[1], "r", 1);
        setlk(fd, F_SETLKW, RD, 50, 0);
        _exit(0);
    }
    wait_byte(ready[0]);
    nap(50);
    static char text[4096];
    EXPECT_TRUE(read_text("/proc/locks", text, sizeof(text)) > 0);
    char dev[16];
    snprintf(dev, sizeof(dev), "%02x:%02x", unsigned(st.st_dev >> 8), unsigned(st.st_dev & 0xff));
    // Newest first: the flock, then the record lock with its waiter. A lock
    // to the end of the file ends at the largest position, shown by its
    // low word: -1 where positions are 64-bit.
    const char* eof = sys(195, "/no/such/file", 0) == -38 ? "2147483647" : "-1";
    char want[128];
    snprintf(want, sizeof(want), "1: FLOCK  ADVISORY  READ  0 %s:%lu 0 %s ", dev, (unsigned long)st.st_ino, eof);
    EXPECT_TRUE(find_line(text, want) != nullptr);
    snprintf(want, sizeof(want), "2: POSIX  ADVISORY  WRITE %d %s:%lu 0 99 ", getpid(), dev,
             (unsigned long)st.st_ino);
    const char* line = find_line(text, want);
    EXPECT_TRUE(line != nullptr);
    snprintf(want, sizeof(want), "2: -> POSIX  ADVISORY  READ  %ld %s:%lu 50 %s ", pid, dev,
             (unsigned long)st.st_ino, eof);
    EXPECT_TRUE(find_line(text, want) != nullptr);
    // The superuser sees the records' addresses, others zeros of the same
    // width.
    int p2[2];
    REQUIRE(pipe(p2) == 0);
    long viewer = fork();
    if (viewer == 0) {
        sys(NR_sys_setuid, 500);
        static char other[4096];
        int n = read_text("/proc/locks", other, sizeof(other));
        sys(NR_sys_write, p2[1], other, n);
        _exit(0);
    }
    static char other[4096];
    long n = sys(NR_sys_read, p2[0], other, sizeof(other) - 1);
    other[n > 0 ? n : 0] = 0;
    child_status(viewer);
    const char* mine_line = find_line(text, "2: POSIX");
    const char* their_line = find_line(other, "2: POSIX");
    EXPECT_TRUE(mine_line && their_line);
    if (mine_line && their_line) {
        const char* zeros = "00000000 00000000 00000000 00000000 00000000\n";
        const char* nl = strchr(their_line, '\n');
        EXPECT_TRUE(nl && nl - their_line > 45 && strncmp(nl - 44, zeros, 45) == 0);
        nl = strchr(mine_line, '\n');
        EXPECT_TRUE(nl && strncmp(nl - 44, zeros, 8) != 0);
    }
    setlk(fd, F_SETLK, UN, 0, 0);
    EXPECT_EQ(child_status(pid), 0);
    sys(NR_sys_close, p2[0]);
    sys(NR_sys_close, p2[1]);
    sys(NR_sys_close, ready[0]);
    sys(NR_sys_close, ready[1]);
    sys(NR_sys_close, fd);
    // Everything this suite took is gone.
    EXPECT_EQ(read_text("/proc/locks", text, sizeof(text)), 0);
}

TEST(mandatory_locking)
{
    // On a mount with mandatory locking, a set-group-id file without group
    // execute.
    EXPECT_EQ(sys(NR_sys_mount, "/dev/root", "/", "", MS_MGC | MS_REMOUNT | MS_MANDLOCK, 0), 0);
    sys(NR_sys_unlink, "mand");
    long fd = open_file("mand");
    REQUIRE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_write, fd, "0123456789abcdefghij", 20), 20);
    EXPECT_EQ(sys(NR_sys_chmod, "mand", 02644), 0);
    // Mapped shared, it cannot be locked.
    void* map = mmap(nullptr, 4096, 3, 1 /* MAP_SHARED */, int(fd), 0);
    REQUIRE(map != (void*)-1);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 10), -EAGAIN);
    munmap(map, 4096);
    EXPECT_EQ(setlk(fd, F_SETLK, WR, 0, 10), 0);

    int ready[2];
    REQUIRE(pipe(ready) == 0);
    long pid = fork();
    if (pid == 0) {
        long nb = sys(NR_sys_open, "mand", vfs::O_RDWR | O_NONBLOCK);
        CHILD_CHECK(nb >= 0);
        char buf[8];
        CHILD_CHECK(sys(NR_sys_read, nb, buf, 4) == -EAGAIN);
        CHILD_CHECK(sys(NR_sys_write, nb, "xx", 2) == -EAGAIN);
        CHILD_CHECK(sys(NR_sys_lseek, nb, 12, 0) == 12);
        CHILD_CHECK(sys(NR_sys_read, nb, buf, 4) == 4);  // outside the lock
        CHILD_CHECK(sys(NR_sys_ftruncate, nb, 5) == -EAGAIN);
        CHILD_CHECK(sys(NR_sys_open, "mand", vfs::O_RDWR | vfs::O_TRUNC) == -EAGAIN);
        CHILD_CHECK(mmap(nullptr, 4096, 3, 1, int(nb), 0) == (void*)-1 && errno == EAGAIN);
        CHILD_CHECK(mmap(nullptr, 4096, 1, 2 /* MAP_PRIVATE */, int(nb), 0) != (void*)-1);
        // A blocking read waits for the unlock.
        long fd2 = sys(NR_sys_open, "mand", vfs::O_RDWR);
        sys(NR_sys_write, ready[1], "r", 1);
        CHILD_CHECK(sys(NR_sys_read, fd2, buf, 4) == 4);
        CHILD_CHECK(memcmp(buf, "0123", 4) == 0);
        _exit(0);
    }
    REQUIRE(pid > 0);
    wait_byte(ready[0]);
    nap(50);
    // The holder itself reads and writes freely.
    char buf[4];
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 4, 0, 0), 4);
    EXPECT_EQ(setlk(fd, F_SETLK, UN, 0, 0), 0);
    EXPECT_EQ(child_status(pid), 0);

    // sendfile checks its input for reading and its output for writing:
    // under another owner's read lock the file can be a source, not a
    // destination.
    EXPECT_EQ(setlk(fd, F_SETLK, RD, 0, 10), 0);
    vfs::write_file("plain", "wxyz", 4);
    pid = fork();
    if (pid == 0) {
        long nb = sys(NR_sys_open, "mand", vfs::O_RDWR | O_NONBLOCK);
        long plain = sys(NR_sys_open, "plain", vfs::O_RDWR);
        CHILD_CHECK(nb >= 0 && plain >= 0);
        CHILD_CHECK(sys(NR_sys_sendfile, nb, plain, 0, 4) == -EAGAIN);
        CHILD_CHECK(sys(NR_sys_sendfile, plain, nb, 0, 4) == 4);
        _exit(0);
    }
    EXPECT_EQ(child_status(pid), 0);
    EXPECT_EQ(setlk(fd, F_SETLK, UN, 0, 0), 0);
    sys(NR_sys_unlink, "plain");

    sys(NR_sys_close, ready[0]);
    sys(NR_sys_close, ready[1]);
    sys(NR_sys_close, fd);
    sys(NR_sys_unlink, "mand");
    EXPECT_EQ(sys(NR_sys_mount, "/dev/root", "/", "", MS_MGC | MS_REMOUNT, 0), 0);
}

#endif

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1)
        scratch = argv[1];
    return run_tests() ? 1 : 0;
}
