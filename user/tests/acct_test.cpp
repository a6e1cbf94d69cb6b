// Process accounting to a file on an ext2 disk. Run as the first program
// with the disk's device:
//     /tests/acct /dev/hdb
// It mounts the disk on /mnt, makes children end in several ways and reads
// their records back; accounting pauses on a nearly full disk and resumes;
// unmounting switches it off. The host reads /pacct of the disk afterwards
// with the accounting tools of the build machine.
//     /tests/acct nosys
// checks that a kernel without accounting and quotas refuses both calls.
#include <uapi/acct.h>
#include <uapi/quota.h>
#include <uapi/statfs.h>
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int SIGKILL = 9;
constexpr int NR_acct = 51, NR_quotactl = 131, NR_setuid = 23, NR_setgid = 46;

const char* disk;
const char* self;

long acct_call(const char* path) { return __syscall(NR_acct, long(path)); }

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// A child that ends with _exit(code) right after the fork.
void child_exit(int code)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(code);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A child that runs argv; the status it ended with.
int child_exec(char* const argv[], unsigned uid = 0, unsigned gid = 0)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (gid)
            __syscall(NR_setgid, gid);
        if (uid)
            __syscall(NR_setuid, uid);
        char* envp[] = {nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void create(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd >= 0);
    close(fd);
}

// The records of an accounting file; their number.
int read_records(const char* path, acct* recs, int max)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, recs, sizeof(acct) * unsigned(max));
    close(fd);
    EXPECT_EQ(n % long(sizeof(acct)), 0);
    return int(n / long(sizeof(acct)));
}

struct expected {
    const char* comm;
    int flags;
    unsigned exitcode;
    unsigned uid, gid;
};

void expect_records(const char* path, const expected* want, int count)
{
    acct recs[16];
    int n = read_records(path, recs, 16);
    EXPECT_EQ(n, count);
    for (int i = 0; i < n && i < count; i++) {
        const acct& r = recs[i];
        if (strcmp(r.ac_comm, want[i].comm) != 0)
            printf("record %d of %s: command \"%s\", expected \"%s\"\n", i, path, r.ac_comm, want[i].comm);
        EXPECT_STREQ(r.ac_comm, want[i].comm);
        EXPECT_EQ(r.ac_flag, want[i].flags);
        EXPECT_EQ(r.ac_exitcode, want[i].exitcode);
        EXPECT_EQ(r.ac_uid, want[i].uid);
        EXPECT_EQ(r.ac_gid, want[i].gid);
        EXPECT_EQ(r.ac_pad0, 0);
        EXPECT_EQ(r.ac_tty, 0);      // no controlling terminal here
        EXPECT_TRUE(r.ac_btime > 946684800u);
        EXPECT_TRUE(r.ac_mem > 0);
        EXPECT_EQ(r.ac_io, 0);
        EXPECT_EQ(r.ac_rw, 0);
        for (char c : r.ac_pad2)
            EXPECT_EQ(c, 0);
    }
}

TEST(mount_the_disk)
{
    mkdir("/mnt", 0755);
    EXPECT_EQ(mount(disk, "/mnt", "ext2", 0, nullptr), 0);
    mkdir("/proc", 0555);
    EXPECT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
}

TEST(acct_refusals)
{
    EXPECT_EQ(acct_call(nullptr), 0);               // nothing in use: nothing to do
    EXPECT_EQ(acct_call("/mnt"), -13);              // not a regular file
    EXPECT_EQ(acct_call("/mnt/none"), -2);
    EXPECT_EQ(acct_call("/proc/no/such"), -2);
    create("/mnt/other");
    pid_t pid = fork();
    if (pid == 0) {
        __syscall(NR_setuid, 500);
        _exit(acct_call("/mnt/other") == -1 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

// Each way of ending leaves its record: a fork without exec, a program that
// ends normally, one killed by a signal after using the super-user's
// rights, one of another user; the caller's own record comes last, when
// accounting is switched off.
TEST(records_of_exits)
{
    create("/mnt/pacct");
    EXPECT_EQ(acct_call("/mnt/pacct"), 0);
    child_exit(7);
    char echo[] = "/bin/echo", hi[] = "accounted";
    char* echo_argv[] = {echo, hi, nullptr};
    EXPECT_EQ(child_exec(echo_argv), 0);
    char mode[] = "suicide";
    char* self_argv[] = {const_cast<char*>(self), mode, nullptr};
    EXPECT_EQ(child_exec(self_argv), SIGKILL);
    EXPECT_EQ(child_exec(echo_argv, 500, 600), 0);
    // Switching to another file leaves a last record, the caller's, in the
    // old one; switching off leaves none.
    create("/mnt/pacct.next");
    EXPECT_EQ(acct_call("/mnt/pacct.next"), 0);
    EXPECT_EQ(acct_call(nullptr), 0);
    acct none[1];
    EXPECT_EQ(read_records("/mnt/pacct.next", none, 1), 0);
    unlink("/mnt/pacct.next");
    static const expected want[] = {
        {"acct", ACCT_AFORK, 7 << 8, 0, 0},
        {"echo", 0, 0, 0, 0},
        {"acct", ACCT_ASU | ACCT_AXSIG, SIGKILL, 0, 0},
        {"echo", ACCT_ASU, 0, 500, 600},   // its set-user-id call used the right
        {"acct", ACCT_ASU, 0, 0, 0},       // the caller mounted the disk
    };
    expect_records("/mnt/pacct", want, 5);
}

long free_blocks(long* total)
{
    kstatfs st;
    EXPECT_EQ(statfs("/mnt", &st), 0);
    *total = st.f_blocks;
    return st.f_bavail;
}

void write_sysctl(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(write(fd, text, strlen(text)), long(strlen(text)));
    close(fd);
}

// Fills the disk with one file, a kilobyte at a time; its size.
long fill_disk(const char* path)
{
    static char block[1024];
    memset(block, 0x5a, sizeof block);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd >= 0);
    long size = 0;
    while (write(fd, block, sizeof block) == long(sizeof block))
        size += sizeof block;
    close(fd);
    return size;
}

// Accounting pauses at the next check once at most 2 % of the blocks are
// free, stays paused between 2 and 4 %, and resumes at 4 %; the check
// interval is one second here.
TEST(pause_and_resume_on_free_space)
{
    write_sysctl("/proc/sys/kernel/acct", "4 2 1\n");
    create("/mnt/pacct2");
    EXPECT_EQ(acct_call("/mnt/pacct2"), 0);
    child_exit(1);                 // written: no check has run yet
    long size = fill_disk("/mnt/fill");
    EXPECT_TRUE(size > 0);
    long total;
    long avail = free_blocks(&total);
    EXPECT_TRUE(avail <= total * 2 / 100);
    sleep_ms(1500);
    child_exit(2);                 // the check runs: paused, not written
    child_exit(3);
    // Between the thresholds (3 % free): still paused.
    int fd = open("/mnt/fill", O_WRONLY);
    EXPECT_EQ(__syscall(NR_sys_ftruncate, fd, size - (total * 3 / 100 - avail) * 1024), 0);
    close(fd);
    avail = free_blocks(&total);
    if (!(avail > total * 2 / 100 && avail < total * 4 / 100))
        printf("%ld of %ld blocks free\n", avail, total);
    EXPECT_TRUE(avail > total * 2 / 100 && avail < total * 4 / 100);
    sleep_ms(1500);
    child_exit(4);                 // checked, still paused
    EXPECT_EQ(unlink("/mnt/fill"), 0);
    sleep_ms(1500);
    child_exit(5);                 // resumed, written
    EXPECT_EQ(acct_call(nullptr), 0);
    write_sysctl("/proc/sys/kernel/acct", "4 2 30\n");
    static const expected want[] = {
        {"acct", ACCT_AFORK, 1 << 8, 0, 0},
        {"acct", ACCT_AFORK, 5 << 8, 0, 0},
    };
    expect_records("/mnt/pacct2", want, 2);
}

TEST(unmount_switches_accounting_off)
{
    create("/mnt/pacct3");
    EXPECT_EQ(acct_call("/mnt/pacct3"), 0);
    child_exit(8);
    EXPECT_EQ(umount("/mnt"), 0);   // the file in use does not keep it busy
    child_exit(9);                  // nowhere to go
    EXPECT_EQ(acct_call(nullptr), 0);
    EXPECT_EQ(mount(disk, "/mnt", "ext2", 0, nullptr), 0);
    static const expected want[] = {
        {"acct", ACCT_AFORK, 8 << 8, 0, 0},
    };
    expect_records("/mnt/pacct3", want, 1);
    unlink("/mnt/other");
    EXPECT_EQ(umount("/mnt"), 0);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 2 && strcmp(argv[1], "suicide") == 0) {
        // Uses the super-user's right to set ids, then dies of a signal.
        __syscall(NR_setuid, 0);
        kill(getpid(), SIGKILL);
        return 1;
    }
    if (argc == 2 && strcmp(argv[1], "nosys") == 0) {
        // This kernel has neither accounting nor quotas.
        int failed = 0;
        long a = acct_call(nullptr);
        long q = __syscall(NR_quotactl, QCMD(Q_SYNC, USRQUOTA), 0, 0, 0);
        if (a != -38 || q != -38) {
            printf("acct gives %ld, quotactl %ld: expected -38\n", a, q);
            failed = 1;
        }
        printf("%d passed, %d failed\n", 1 - failed, failed);
        return failed;
    }
    if (argc < 2) {
        printf("usage: acct DEVICE\n");
        return 2;
    }
    disk = argv[1];
    self = "/tests/acct";
    (void)O_RDWR;
    return run_tests();
}
