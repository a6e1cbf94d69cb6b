// Disk quotas on an ext2 disk. Run as the first program with the disk,
// which carries quota.user and quota.group (grace periods of 3 seconds in
// record 0), quota.empty (0 bytes) and quota.odd (33 bytes):
//     /tests/quota /dev/hdb
// uid 500 gets limits of 20/30 blocks and 4/6 inodes; its writes are
// refused at the hard limits and once the grace time has run out, with the
// warnings on its terminal (the serial line, which the host reads). The
// host compares the usage in quota.user and quota.group after the final
// unmount with the disk's own.
#include <uapi/quota.h>
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_APPEND = 02000;
constexpr int NR_quotactl = 131, NR_setuid = 23, NR_setgid = 46;
constexpr unsigned USER = 500, GROUP = 600;
constexpr unsigned long TCSBRK = 0x5409;   // with 1: wait until the output has gone

const char* disk;

long quotactl(int cmd, int type, const char* special, long id, const void* addr)
{
    return __syscall(NR_quotactl, QCMD(cmd, type), long(special), id, long(addr));
}

dqblk get(unsigned id, int type = USRQUOTA)
{
    dqblk b = {};
    EXPECT_EQ(quotactl(Q_GETQUOTA, type, disk, id, &b), 0);
    return b;
}

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Runs fn in a child of uid 500, gid 600, whose controlling terminal is the
// serial line (where the warnings go); fn's result.
int as_user(int (*fn)())
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open("/dev/ttyS0", O_RDWR);
        __syscall(NR_setgid, GROUP);
        __syscall(NR_setuid, USER);
        int r = fn();
        // The port shuts down at the last close: let the warnings out first.
        ioctl(tty, TCSBRK, 1);
        close(tty);
        _exit(r);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return (status >> 8) & 0xFF;
}

// Writes kb kilobytes to path, each through an open of its own, so that
// every kilobyte is a fresh allocation (a file's preallocated blocks go
// back at its close); the number written, or when a write fails, 100 +
// kilobytes written when the error was EDQUOT (else 99).
int write_kb(const char* path, int kb, bool append = false)
{
    static char block[1024];
    memset(block, 'q', sizeof block);
    for (int i = 0; i < kb; i++) {
        int flags = O_WRONLY | O_CREAT | (append || i ? O_APPEND : O_TRUNC);
        int fd = open(path, flags, 0644);
        if (fd < 0)
            return errno == 122 ? 200 : 98;
        long r = __syscall(NR_sys_write, fd, long(block), sizeof block);
        close(fd);
        if (r != long(sizeof block))
            return r == -122 ? 100 + i : 99;
    }
    return kb;
}

TEST(mount_the_disk)
{
    mkdir("/mnt", 0755);
    EXPECT_EQ(mount(disk, "/mnt", "ext2", 0, nullptr), 0);
}

TEST(quotactl_refusals)
{
    dqblk b;
    EXPECT_EQ(quotactl(Q_GETQUOTA, USRQUOTA, disk, USER, &b), -3);      // not on
    EXPECT_EQ(quotactl(Q_SETQLIM, USRQUOTA, disk, USER, &b), -3);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.empty"), -22);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.odd"), -22);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/none"), -2);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, "/dev/null", 0, "/mnt/quota.user"), -15);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, "/dev/none", 0, "/mnt/quota.user"), -2);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, "/dev/hdd", 0, "/mnt/quota.user"), -19);  // not mounted
    EXPECT_EQ(quotactl(Q_QUOTAON, 2, disk, 0, "/mnt/quota.user"), -22);
    EXPECT_EQ(quotactl(Q_GETQUOTA, USRQUOTA, disk, 65536, &b), -22);
    EXPECT_EQ(quotactl(0x0900, USRQUOTA, disk, 0, &b), -22);
    EXPECT_EQ(as_user([] { return int(-quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.user")); }), 1);
}

TEST(quota_on)
{
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.user"), 0);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.user"), -16);
    EXPECT_EQ(quotactl(Q_QUOTAON, GRPQUOTA, disk, 0, "/mnt/quota.group"), 0);
    // The grace periods of record 0.
    dqblk g = get(0);
    EXPECT_EQ(g.dqb_btime, 3);
    EXPECT_EQ(g.dqb_itime, 3);
}

TEST(limits_set_and_read)
{
    EXPECT_EQ(mkdir("/mnt/u500", 0777), 0);
    EXPECT_EQ(chown("/mnt/u500", USER, GROUP), 0);
    dqblk lim = {30, 20, 0, 6, 4, 0, 0, 0};
    EXPECT_EQ(quotactl(Q_SETQLIM, USRQUOTA, disk, USER, &lim), 0);
    dqblk b = get(USER);
    EXPECT_EQ(b.dqb_bhardlimit, 30);
    EXPECT_EQ(b.dqb_bsoftlimit, 20);
    EXPECT_EQ(b.dqb_ihardlimit, 6);
    EXPECT_EQ(b.dqb_isoftlimit, 4);
    EXPECT_EQ(b.dqb_curblocks, 1);    // the directory moved to uid 500
    EXPECT_EQ(b.dqb_curinodes, 1);
    EXPECT_EQ(get(GROUP, GRPQUOTA).dqb_curinodes, 1);
    // One's own record needs no privilege; another's does.
    EXPECT_EQ(as_user([] {
        dqblk own = {};
        int r = int(-quotactl(Q_GETQUOTA, USRQUOTA, disk, USER, &own));
        return r + 10 * int(own.dqb_bsoftlimit != 20);
    }), 0);
    EXPECT_EQ(as_user([] {
        dqblk own = {};
        return int(-quotactl(Q_GETQUOTA, GRPQUOTA, disk, GROUP, &own));
    }), 0);
    EXPECT_EQ(as_user([] {
        dqblk other = {};
        return int(-quotactl(Q_GETQUOTA, USRQUOTA, disk, 501, &other));
    }), 1);
    EXPECT_EQ(as_user([] {
        dqblk l = {1, 1, 0, 1, 1, 0, 0, 0};
        return int(-quotactl(Q_SETQLIM, USRQUOTA, disk, USER, &l));
    }), 1);
}

void set_limits(unsigned bsoft, unsigned bhard, unsigned isoft, unsigned ihard)
{
    dqblk lim = {bhard, bsoft, 0, ihard, isoft, 0, 0, 0};
    EXPECT_EQ(quotactl(Q_SETQLIM, USRQUOTA, disk, USER, &lim), 0);
}

// Brings uid 500 from 13 blocks to 21, past the soft limit of 20: a file
// to 19 (its preallocated blocks charged and given back at its close),
// then directories, whose blocks are never preallocated, to 20 and 21, so
// that the crossing is an allocation that warns.
void cross_soft_limit()
{
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/b", 6); }), 6);
    dqblk b = get(USER);
    EXPECT_EQ(b.dqb_curblocks, 19);
    EXPECT_EQ(b.dqb_btime, 0);
    EXPECT_EQ(as_user([] { return -mkdir("/mnt/u500/s1", 0755) - 2 * mkdir("/mnt/u500/s2", 0755); }), 0);
    b = get(USER);
    EXPECT_EQ(b.dqb_curblocks, 21);
    EXPECT_TRUE(b.dqb_btime != 0);
}

void back_to_13_blocks()
{
    EXPECT_EQ(rmdir("/mnt/u500/s2"), 0);
    EXPECT_EQ(rmdir("/mnt/u500/s1"), 0);
    EXPECT_EQ(unlink("/mnt/u500/b"), 0);
    dqblk b = get(USER);
    EXPECT_EQ(b.dqb_curblocks, 13);
    EXPECT_EQ(b.dqb_curinodes, 2);
    EXPECT_EQ(b.dqb_btime, 0);
}

// Past the soft limit a warning and the grace time; at the hard limit a
// refusal, warned once. (No inode limits meanwhile.)
TEST(block_limits)
{
    set_limits(20, 30, 0, 0);
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/a", 12); }), 12);   // 13 blocks
    cross_soft_limit();
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/c", 12); }), 109);  // 30: hard
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/c", 1, true); }), 100);
    EXPECT_EQ(get(USER).dqb_curblocks, 30);
    // Releases clear the grace time once below the soft limit.
    EXPECT_EQ(unlink("/mnt/u500/c"), 0);
    EXPECT_TRUE(get(USER).dqb_btime != 0);
    back_to_13_blocks();
}

TEST(grace_time_runs_out)
{
    cross_soft_limit();
    sleep_ms(3500);
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/d", 1); }), 100);   // too long
    EXPECT_EQ(unlink("/mnt/u500/d"), 0);
    back_to_13_blocks();
    set_limits(20, 30, 4, 6);
}

TEST(inode_limits)
{
    EXPECT_EQ(as_user([] {
        const char* names[] = {"/mnt/u500/e1", "/mnt/u500/e2", "/mnt/u500/e3", "/mnt/u500/e4", "/mnt/u500/e5"};
        for (int i = 0; i < 5; i++) {
            int fd = open(names[i], O_WRONLY | O_CREAT, 0644);
            if (fd < 0)
                return errno == 122 ? 10 + i : 99;
            close(fd);
        }
        return 0;
    }), 14);   // inodes 3, 4, 5 (soft), 6; the seventh refused
    dqblk b = get(USER);
    EXPECT_EQ(b.dqb_curinodes, 6);
    EXPECT_TRUE(b.dqb_itime != 0);
    const char* names[] = {"/mnt/u500/e1", "/mnt/u500/e2", "/mnt/u500/e3", "/mnt/u500/e4"};
    for (const char* n : names)
        EXPECT_EQ(unlink(n), 0);
    b = get(USER);
    EXPECT_EQ(b.dqb_curinodes, 2);
    EXPECT_EQ(b.dqb_itime, 0);
}

// The super-user passes the limits of the files it writes and of the
// owners it gives files to, unless squashed; then a new owner over its
// limits is refused and nothing changes.
TEST(root_exempt_unless_squashed)
{
    EXPECT_EQ(write_kb("/mnt/u500/a", 20, true), 20);    // 13 + 21 blocks
    EXPECT_EQ(get(USER).dqb_curblocks, 34);
    int one = 1, zero = 0;
    EXPECT_EQ(quotactl(Q_RSQUASH, USRQUOTA, disk, 0, &one), 0);
    EXPECT_EQ(write_kb("/mnt/u500/a", 1, true), 100);
    EXPECT_EQ(write_kb("/mnt/u500/a", 12), 12);          // truncated: 13 again
    EXPECT_EQ(get(USER).dqb_curblocks, 13);
    EXPECT_EQ(write_kb("/mnt/big", 20), 20);   // 21 blocks with its indirect block
    dqblk root_before = get(0);
    EXPECT_ERRNO(chown("/mnt/big", USER, 0), 122);
    struct stat st;
    EXPECT_EQ(stat("/mnt/big", &st), 0);
    EXPECT_EQ(st.st_uid, 0);
    EXPECT_EQ(get(USER).dqb_curblocks, 13);
    EXPECT_EQ(get(USER).dqb_curinodes, 2);
    EXPECT_EQ(get(0).dqb_curblocks, root_before.dqb_curblocks);
    // The group's change alone has no limits to pass.
    EXPECT_EQ(chown("/mnt/big", 0, GROUP), 0);
    EXPECT_EQ(get(GROUP, GRPQUOTA).dqb_curinodes, 3);
    EXPECT_EQ(quotactl(Q_RSQUASH, USRQUOTA, disk, 0, &zero), 0);
    // Not squashed: the same change passes.
    EXPECT_EQ(chown("/mnt/big", USER, GROUP), 0);
    EXPECT_EQ(get(USER).dqb_curblocks, 34);
    EXPECT_EQ(get(0).dqb_curblocks, root_before.dqb_curblocks - 21);
    EXPECT_EQ(unlink("/mnt/big"), 0);
    EXPECT_EQ(get(USER).dqb_curblocks, 13);
    EXPECT_EQ(get(GROUP, GRPQUOTA).dqb_curinodes, 2);
}

TEST(statistics_and_sync)
{
    dqstats before, after;
    EXPECT_EQ(quotactl(Q_GETSTATS, 0, nullptr, 0, &before), 0);
    EXPECT_TRUE(before.lookups > 0);
    EXPECT_TRUE(before.allocated_dquots >= 3);
    EXPECT_TRUE(before.reads >= 3);
    EXPECT_EQ(quotactl(Q_SYNC, USRQUOTA, nullptr, 0, nullptr), 0);
    EXPECT_EQ(quotactl(Q_SYNC, GRPQUOTA, disk, 0, nullptr), 0);
    EXPECT_EQ(quotactl(Q_GETSTATS, 0, nullptr, 0, &after), 0);
    EXPECT_EQ(after.syncs, before.syncs + 2);
    EXPECT_TRUE(after.writes > before.writes);
    EXPECT_EQ(quotactl(Q_GETSTATS, 0, nullptr, 0, reinterpret_cast<void*>(0xC0000000)), -14);
}

TEST(quota_off_and_on)
{
    EXPECT_EQ(quotactl(Q_QUOTAOFF, USRQUOTA, disk, 0, nullptr), 0);
    EXPECT_EQ(quotactl(Q_QUOTAOFF, USRQUOTA, disk, 0, nullptr), 0);
    dqblk b;
    EXPECT_EQ(quotactl(Q_GETQUOTA, USRQUOTA, disk, USER, &b), -3);
    // No limits while off (the file goes again before quotas come back).
    EXPECT_EQ(as_user([] { return write_kb("/mnt/u500/f", 25); }), 25);
    EXPECT_EQ(unlink("/mnt/u500/f"), 0);
    EXPECT_EQ(quotactl(Q_QUOTAON, USRQUOTA, disk, 0, "/mnt/quota.user"), 0);
    b = get(USER);
    EXPECT_EQ(b.dqb_bsoftlimit, 20);
    EXPECT_EQ(b.dqb_curblocks, 13);
    EXPECT_EQ(b.dqb_curinodes, 2);
}

TEST(unmount)
{
    EXPECT_EQ(umount("/mnt"), 0);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 2) {
        printf("usage: quota DEVICE\n");
        return 2;
    }
    disk = argv[1];
    (void)O_RDONLY;
    return run_tests();
}
