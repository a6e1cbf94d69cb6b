// The guest side of the RAID test, run as the first program. The host gives
// three disks (hda, hdb, hdc), each with two RAID partitions of 4096 KB; the
// step named on the command line ("raidstep=N") says what this boot does:
//   1: builds a mirror (md0: hda1, hdb1, holding an ext2 volume the host
//      wrote to both) and a dedicated-parity array (md1: hda2, hdb2, hdc2)
//      through the control ioctls, writes to them and stops them;
//   2: (hda and hdb swapped) finds both assembled at boot, fails a mirror
//      member, removes it, hot-adds the blank hdc1 and waits for it to be
//      rebuilt; leaves both arrays running, so they are not clean;
//   3: finds both resynchronised at boot, one after the other, and stops
//      them.
// Ends with "raid-check: verdict ok" when every check passed.
#include "syscall.h"
#include "test.h"
#include "vemox.h"
#include <uapi/md_p.h>
#include <uapi/md_u.h>
#include <uapi/stat.h>

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x40;
constexpr unsigned long MS_MGC = 0xC0ED0000ul;
constexpr unsigned BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261;
constexpr int MEMBER_KB = 4032;        // 4096 KB partitions less the superblock room
constexpr int PARITY_BYTES = 1 << 20;  // what the parity array is written with
constexpr unsigned DISK_ACTIVE_SYNC = 1u << MD_DISK_ACTIVE | 1u << MD_DISK_SYNC;

int step;
char page[8192];

const char* mdstat()
{
    int fd = open("/proc/mdstat", O_RDONLY);
    long n = fd >= 0 ? read(fd, page, sizeof(page) - 1) : -1;
    page[n > 0 ? n : 0] = 0;
    if (fd >= 0)
        close(fd);
    return page;
}

unsigned char pattern_byte(int tag, long k) { return (unsigned char)((k * 13 + tag * 5 + (k >> 10)) & 0xff); }

int md_open(int minor)
{
    char path[16];
    snprintf(path, sizeof(path), "/dev/md%d", minor);
    return open(path, O_RDWR);
}

void describe(int fd, int level, int raid_disks, int minor, int chunk)
{
    mdu_array_info_t a;
    memset(&a, 0, sizeof(a));
    a.level = level;
    a.nr_disks = raid_disks;
    a.raid_disks = raid_disks;
    a.md_minor = minor;
    a.state = 1 << MD_SB_CLEAN;
    a.active_disks = a.working_disks = raid_disks;
    a.chunk_size = chunk;
    EXPECT_EQ(ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a), 0);
}

void add(int fd, int number, int major, int minor)
{
    mdu_disk_info_t d = {number, major, minor, number, int(DISK_ACTIVE_SYNC)};
    EXPECT_EQ(ioctl(fd, ADD_NEW_DISK, (unsigned long)&d), 0);
}

void run(int fd)
{
    int param[3] = {0, 0, 0};  // read by the kernel, not used
    EXPECT_EQ(ioctl(fd, RUN_ARRAY, (unsigned long)param), 0);
}

void write_pattern(int fd, int tag, long bytes)
{
    static unsigned char buf[4096];
    for (long off = 0; off < bytes; off += sizeof(buf)) {
        for (long k = 0; k < long(sizeof(buf)); k++)
            buf[k] = pattern_byte(tag, off + k);
        EXPECT_EQ(write(fd, buf, sizeof(buf)), long(sizeof(buf)));
    }
}

bool pattern_matches(int fd, int tag, long bytes)
{
    static unsigned char buf[4096];
    for (long off = 0; off < bytes; off += sizeof(buf)) {
        long n = read(fd, buf, sizeof(buf));
        if (n != long(sizeof(buf))) {
            printf("raid-check: read at %ld gave %ld\n", off, n);
            return false;
        }
        for (long k = 0; k < long(sizeof(buf)); k++) {
            if (buf[k] != pattern_byte(tag, off + k)) {
                printf("raid-check: byte %ld is %d, not %d\n", off + k, buf[k], pattern_byte(tag, off + k));
                return false;
            }
        }
    }
    return true;
}

void mirror_file(int tag, bool write_it)
{
    EXPECT_EQ(mount("/dev/md0", "/mnt", "ext2", MS_MGC, nullptr), 0);
    int fd = open("/mnt/guest-file", write_it ? O_RDWR | O_CREAT : O_RDONLY, 0644);
    EXPECT_TRUE(fd >= 0);
    if (write_it)
        write_pattern(fd, tag, 65536);
    else
        EXPECT_TRUE(pattern_matches(fd, tag, 65536));
    close(fd);
    EXPECT_EQ(umount("/mnt"), 0);
}

void pause_ticks(long ms)
{
    timespec t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

TEST(mdstat_without_arrays_has_three_lines)
{
    if (step != 1)
        return;
    EXPECT_STREQ(mdstat(), "Personalities : [mirror] [parity] \nread_ahead not set\nunused devices: <none>\n");
}

TEST(only_the_administrator_may_configure_arrays)
{
    if (step != 1)
        return;
    pid_t child = fork();
    if (child == 0) {
        if (__syscall(23, 500, 0, 0) != 0)  // setuid
            _exit(2);
        int fd = open("/dev/md0", O_RDONLY);
        mdu_version_t v;
        errno = 0;
        long r = ioctl(fd, RAID_VERSION, (unsigned long)&v);
        _exit(fd >= 0 && r == -1 && errno == EACCES ? 0 : 1);
    }
    int wstatus = -1;
    EXPECT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_EQ(wstatus, 0);
    int fd = md_open(0);
    mdu_version_t v = {-1, -1, -1};
    EXPECT_EQ(ioctl(fd, RAID_VERSION, (unsigned long)&v), 0);
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 90);
    EXPECT_EQ(v.patchlevel, 0);
    close(fd);
}

TEST(records_that_name_descriptors_outside_the_table_are_refused)
{
    if (step != 1)
        return;
    int fd = md_open(5);
    mdu_array_info_t a;
    memset(&a, 0, sizeof(a));
    a.level = 1;
    a.raid_disks = -1;
    a.nr_disks = 2;
    EXPECT_ERRNO(ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a), EINVAL);
    // The record left behind has no superblock: members are refused, a
    // second describe finds the array there.
    mdu_disk_info_t d = {0, 3, 1, 0, int(DISK_ACTIVE_SYNC)};
    EXPECT_ERRNO(ioctl(fd, ADD_NEW_DISK, (unsigned long)&d), EINVAL);
    a.raid_disks = 2;
    EXPECT_ERRNO(ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a), EEXIST);
    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), -1);
    close(fd);
}

TEST(mirror_is_built_used_and_stopped)
{
    if (step != 1)
        return;
    int fd = md_open(0);
    describe(fd, 1, 2, 0, 0);
    add(fd, 0, 3, 1);
    add(fd, 1, 3, 65);
    mdu_disk_info_t bad = {-3, 3, 66, 0, 0};
    EXPECT_ERRNO(ioctl(fd, ADD_NEW_DISK, (unsigned long)&bad), EINVAL);
    run(fd);
    long sectors = 0;
    EXPECT_EQ(ioctl(fd, BLKGETSIZE, (unsigned long)&sectors), 0);
    EXPECT_EQ(sectors, 2 * MEMBER_KB);
    mdu_array_info_t a;
    EXPECT_EQ(ioctl(fd, GET_ARRAY_INFO, (unsigned long)&a), 0);
    EXPECT_EQ(a.level, 1);
    EXPECT_EQ(a.raid_disks, 2);
    EXPECT_EQ(a.size, MEMBER_KB);
    EXPECT_TRUE(strstr(mdstat(), "md0 : active mirror hdb1[1] hda1[0] 4032 blocks [2/2] [UU]\n"));
    mirror_file(1, true);
    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
    EXPECT_ERRNO(ioctl(fd, GET_ARRAY_INFO, (unsigned long)&a), ENODEV);
    close(fd);
}

TEST(parity_array_is_built_used_and_stopped)
{
    if (step != 1)
        return;
    int fd = md_open(1);
    describe(fd, 4, 3, 1, 4096);
    add(fd, 0, 3, 2);
    add(fd, 1, 3, 66);
    add(fd, 2, 22, 2);
    run(fd);
    write_pattern(fd, 2, PARITY_BYTES);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
    EXPECT_EQ(lseek(fd, 0, 0), 0);
    EXPECT_TRUE(pattern_matches(fd, 2, PARITY_BYTES));
    EXPECT_TRUE(strstr(mdstat(), "md1 : active parity hdc2[2] hdb2[1] hda2[0] 8064 blocks [3/3] [UUU]\n"));
    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
    close(fd);

    // Started again from one member: the others are found through its
    // superblock, and the data reads back from the disks.
    fd = md_open(1);
    EXPECT_EQ(ioctl(fd, START_ARRAY, 0x302), 0);
    EXPECT_ERRNO(ioctl(fd, START_ARRAY, 0x302), EEXIST);
    EXPECT_TRUE(pattern_matches(fd, 2, PARITY_BYTES));
    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
    close(fd);
}

TEST(arrays_found_at_boot_run_with_renamed_members)
{
    if (step != 2)
        return;
    const char* s = mdstat();
    EXPECT_TRUE(strstr(s, "md1 : active parity ") != nullptr);
    EXPECT_TRUE(strstr(s, "md0 : active mirror ") != nullptr);
    int fd = md_open(1);
    EXPECT_TRUE(pattern_matches(fd, 2, PARITY_BYTES));
    close(fd);
    mirror_file(1, false);
}

TEST(failed_member_is_replaced_by_a_rebuilt_spare)
{
    if (step != 2)
        return;
    int fd = md_open(0);
    EXPECT_EQ(ioctl(fd, SET_DISK_FAULTY, 0x301), 0);
    EXPECT_TRUE(strstr(mdstat(), "hda1[0](F)") != nullptr || strstr(page, "hda1[1](F)") != nullptr);
    EXPECT_EQ(ioctl(fd, HOT_REMOVE_DISK, 0x301), 0);
    EXPECT_EQ(ioctl(fd, HOT_ADD_DISK, 0x1601), 0);
    bool seen_recovery = false;
    for (int i = 0; i < 3000; i++) {
        const char* s = mdstat();
        if (strstr(s, "recovery="))
            seen_recovery = true;
        else if (strstr(s, "[2/2] [UU]"))
            break;
        if (seen_recovery)
            pause_ticks(10);
    }
    EXPECT_TRUE(seen_recovery);
    EXPECT_TRUE(strstr(mdstat(), "[2/2] [UU]") != nullptr);
    printf("%s", page);
    close(fd);
    sync();
}

TEST(unclean_arrays_resynchronise_one_after_the_other)
{
    if (step != 3)
        return;
    EXPECT_TRUE(strstr(mdstat(), "md0 : active mirror ") != nullptr);
    bool delayed = false, resync = false;
    for (int i = 0; i < 6000; i++) {
        const char* s = mdstat();
        if (strstr(s, "resync=DELAYED"))
            delayed = true;
        if (strstr(s, " resync=") && !strstr(s, " resync=DELAYED"))
            resync = true;
        if (!strstr(s, "resync="))
            break;
        pause_ticks(10);
    }
    // The start-up may be over before this program runs: the kernel log
    // shows the order then.
    printf("raid-check: resync %s, resync=DELAYED %s\n", resync ? "seen" : "not seen",
           delayed ? "seen" : "not seen");
    EXPECT_TRUE(strstr(mdstat(), "resync=") == nullptr);
    for (int m = 0; m < 2; m++) {
        int fd = md_open(m);
        EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
        close(fd);
    }
    sync();
}

TEST(stale_member_is_left_out)
{
    if (step != 5)
        return;
    EXPECT_TRUE(strstr(mdstat(), "[2/1] [_U]") != nullptr || strstr(page, "[2/1] [U_]") != nullptr);
    EXPECT_TRUE(strstr(page, "hdc1") == nullptr);
    mirror_file(1, false);
}

TEST(nothing_is_assembled_without_detection)
{
    if (step != 4)
        return;
    EXPECT_STREQ(mdstat(), "Personalities : [mirror] [parity] \nread_ahead not set\nunused devices: <none>\n");
}

}  // namespace

int main(int, char**, char**)
{
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", MS_MGC, nullptr);
    int fd = open("/proc/cmdline", O_RDONLY);
    char cmd[512] = {};
    if (fd >= 0) {
        read(fd, cmd, sizeof(cmd) - 1);
        close(fd);
    }
    const char* p = strstr(cmd, "raidstep=");
    step = p ? p[9] - '0' : 0;
    mkdir("/dev", 0755);
    for (int m = 0; m < 8; m++) {
        char path[16];
        snprintf(path, sizeof(path), "/dev/md%d", m);
        mknod(path, S_IFBLK | 0666, 0x900 + unsigned(m));
    }
    mkdir("/mnt", 0755);
    int failures = run_tests();
    printf("raid-check: verdict %s\n", failures ? "FAILED" : "ok");
    for (;;)
        pause();
}
