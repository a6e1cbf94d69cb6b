// Mounting from user space: the errors of mount and umount, a busy
// unmount, remounting read-only, the /proc/mounts text, ustat and sysfs.
// A small ext2 volume from the image (/tests/mounts.d/vol.img) is copied
// onto a RAM disk and mounted from there. Runs as the superuser.
#include "kernel_log.h"
#include "vfs_common.h"
#include <uapi/fcntl.h>

using namespace vfs;

namespace {

constexpr unsigned long MAGIC = 0xC0ED0000ul;
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
                        MS_NOATIME = 0x400;
constexpr unsigned S_IFBLK_BITS = 0x6000;
constexpr int O_NONBLOCK = 0x800;
constexpr unsigned VOL_DEV = (1 << 8) | 2;  // the RAM disk the volume is copied to
const char* const VOL = "/dev/ram2";
const char* const A = "/mnt/mounts-a";
const char* const B = "/mnt/mounts-b";

struct statfs_record {
    long f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    long f_namelen, f_spare[6];
};
static_assert(sizeof(statfs_record) == 64);

struct ustat_record {
    int f_tfree;
    unsigned f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(ustat_record) == 20);

long mount_vol(const char* dir, unsigned long flags = 0)
{
    return sys(NR_sys_mount, VOL, dir, "ext2", MAGIC | flags, 0);
}

// Puts a fresh copy of the volume on the RAM disk.
bool load_volume()
{
    long in = sys(NR_sys_open, "/tests/mounts.d/vol.img", O_RDONLY);
    long out = sys(NR_sys_open, VOL, O_WRONLY);
    static char block[1024];
    long n = 0, total = 0;
    while (in >= 0 && out >= 0 && (n = sys(NR_sys_read, in, block, sizeof(block))) > 0 &&
           sys(NR_sys_write, out, block, n) == n)
        total += n;
    sys(NR_sys_close, in);
    sys(NR_sys_close, out);
    return n == 0 && total > 0;
}

// The text of a file, zero-terminated; its length or -1.
long read_text(const char* path, char* buf, long size)
{
    long fd = sys(NR_sys_open, path, O_RDONLY);
    if (fd < 0)
        return -1;
    long len = 0, n;
    while (len < size - 1 && (n = sys(NR_sys_read, fd, buf + len, size - 1 - len)) > 0)
        len += n;
    buf[len] = 0;
    sys(NR_sys_close, fd);
    return len;
}

// The /proc/mounts line whose mount point is dir, without its newline.
bool mounts_line(const char* dir, char* line, long size)
{
    static char text[4096];
    if (read_text("/proc/mounts", text, sizeof(text)) <= 0)
        return false;
    for (char* p = text; *p;) {
        char* end = strchr(p, '\n');
        long len = end ? end - p : long(strlen(p));
        char* sp = strchr(p, ' ');
        long dlen = long(strlen(dir));
        if (sp && sp < p + len && !strncmp(sp + 1, dir, size_t(dlen)) && sp[1 + dlen] == ' ') {
            long n = len < size - 1 ? len : size - 1;
            memcpy(line, p, size_t(n));
            line[n] = 0;
            return true;
        }
        p = end ? end + 1 : p + len;
    }
    return false;
}

// How many times the kernel's log holds text.
int times_logged(const char* text)
{
    static char log[KERNEL_LOG_SIZE + 1];
    int n = read_kernel_log(log, KERNEL_LOG_SIZE);
    if (n < 0)
        return 0;
    log[n] = 0;
    int times = 0;
    for (const char* at = log; (at = strstr(at, text)) != nullptr; at++)
        times++;
    return times;
}

// Runs body as user 500 in a child; the child's exit code.
int as_user(int (*body)())
{
    long pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_setuid, 500) != 0)
            _exit(100);
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return (status & 0x7f) ? -1 : (status >> 8) & 0xff;
}

}  // namespace

TEST(mount_errors)
{
    EXPECT_EQ(sys(NR_sys_mknod, "no-driver", S_IFBLK_BITS | 0600, 60 << 8), 0);
    EXPECT_EQ(sys(NR_sys_mknod, "big-major", S_IFBLK_BITS | 0600, 255 << 8), 0);
    write_file("plain", "x", 1);
    const struct {
        const char* dev;
        const char* dir;
        const char* type;
        long error;
    } cases[] = {
        {VOL, A, "no-such-type", -19},           // no such type
        {"/no/such/device", A, "ext2", -2},      // the device's walk
        {"plain", A, "ext2", -15},               // not a block device
        {"no-driver", A, "ext2", -15},           // no driver for the major
        {"big-major", A, "ext2", -6},            // major above 254
        {VOL, "/no/such/dir", "ext2", -2},       // the directory's walk
        {VOL, "plain", "ext2", -20},             // not a directory
        {"/dev/ram3", A, "ext2", -22},           // no volume there
    };
    for (const auto& c : cases) {
        long r = sys(NR_sys_mount, c.dev, c.dir, c.type, MAGIC, 0);
        if (r != c.error)
            printf("mount %s on %s as %s: %ld\n", c.dev, c.dir, c.type, r);
        EXPECT_EQ(r, c.error);
    }
    EXPECT_EQ(as_user([] { return int(-mount_vol(A)); }), 1);  // not the administrator
    // A device mounts once; a directory takes one mount.
    EXPECT_EQ(mount_vol(A), 0);
    EXPECT_EQ(mount_vol(B), -16);
    EXPECT_EQ(sys(NR_sys_mount, "proc", A, "proc", MAGIC, 0), -16);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
    sys(NR_sys_unlink, "no-driver");
    sys(NR_sys_unlink, "big-major");
    sys(NR_sys_unlink, "plain");
}

// The mount tool shows why the kernel refused a volume: the lines that its
// file system and device logged, not what others logged meanwhile. Here the
// volume's inode size is one ext2 does not take, and while the tool waits,
// the kernel logs a refusal of another device and one of another file
// system. The tool's standard error is a full pipe: it blocks writing its
// first line, after the refused call and before it reads the log again, so
// the other lines land between its two readings of the log.
TEST(mount_tool_shows_the_refused_volumes_own_lines)
{
    REQUIRE(load_volume());
    const unsigned short wide = 256;
    long fd = sys(NR_sys_open, VOL, O_RDWR);
    REQUIRE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 1024 + 88, 0), 1024 + 88);  // the super block's inode size
    EXPECT_EQ(sys(NR_sys_write, fd, &wide, 2), 2);
    sys(NR_sys_close, fd);
    const char* const reason = "EXT2-fs: unsupported inode size: 256";
    int before = times_logged(reason);
    int out[2];
    REQUIRE(pipe(out) == 0);
    static char fill[512];
    memset(fill, '.', sizeof(fill));
    EXPECT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    long filled = 0;
    for (long n; (n = write(out[1], fill, sizeof(fill))) > 0;)
        filled += n;
    EXPECT_EQ(fcntl(out[1], F_SETFL, 0), 0);
    long pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        const char* argv[] = {"/sbin/mount", VOL, A, nullptr};
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(out[1]);
    // The refusal is logged, and the tool is about to tell it.
    int i = 0;
    for (; i < 500 && times_logged(reason) == before; i++) {
        timespec t = {0, 10000000};
        nanosleep(&t, nullptr);
    }
    EXPECT_TRUE(i < 500);
    EXPECT_EQ(sys(NR_sys_mount, "/dev/ram3", B, "ext2", MAGIC, 0), -22);  // another device
    sys(NR_sys_mount, "/dev/ram3", B, "iso9660", MAGIC, 0);               // another file system
    // The filling first, then what the tool said.
    static char said[4096];
    long len = 0;
    for (long n; filled > 0 && (n = read(out[0], said, size_t(filled < 4096 ? filled : 4096))) > 0;)
        filled -= n;
    for (long n; len < long(sizeof(said)) - 1 && (n = read(out[0], said + len, sizeof(said) - 1 - len)) > 0;)
        len += n;
    said[len] = 0;
    close(out[0]);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 1 << 8);
    const char* const want = "mount: /dev/ram2 on /mnt/mounts-a (ext2): Invalid argument\n"
                             "mount: the kernel says: EXT2-fs: unsupported inode size: 256\n";
    bool as_wanted = strcmp(said, want) == 0;
    EXPECT_TRUE(as_wanted);
    if (!as_wanted)
        printf("mount said:\n%s", said);
    REQUIRE(load_volume());
}

// A directory removed while it is still a working directory has no name
// left: a mount on it (by ".") would be reached by no path, keep its
// parent's volume busy, and with no device behind it stay until reboot. It
// is refused as a walk to the removed name would be, and a refusal leaves
// nothing behind: the volume mounts elsewhere, and refused mounts of a
// file system with no device, more of them than there are such devices,
// hold none.
TEST(mount_on_a_removed_directory_is_refused)
{
    char cwd[128];
    EXPECT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    const char* gone = "/mnt/mounts-gone";
    EXPECT_EQ(sys(NR_sys_mkdir, gone, 0755), 0);
    EXPECT_EQ(sys(NR_sys_chdir, gone), 0);
    EXPECT_EQ(sys(NR_sys_rmdir, gone), 0);
    EXPECT_EQ(mount_vol("."), -2);
    int refused = 0;
    for (int i = 0; i < 300; i++)
        refused += sys(NR_sys_mount, "proc", ".", "proc", MAGIC, 0) == -2;
    EXPECT_EQ(refused, 300);
    EXPECT_EQ(sys(NR_sys_chdir, cwd), 0);
    char line[256];
    EXPECT_TRUE(!mounts_line(".", line, sizeof(line)));
    EXPECT_EQ(mount_vol(A), 0);
    EXPECT_EQ(sys(NR_sys_mount, "proc", B, "proc", MAGIC, 0), 0);
    EXPECT_EQ(sys(NR_sys_umount, B, 0), 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

// A second mount of a mounted device finds the volume already read and is
// refused: the volume stays mounted where it was, untouched, and only there.
// Refusals of a file system with no device on a directory already taken,
// more of them than there are such devices, hold none.
TEST(a_refused_mount_leaves_the_mounted_volume_alone)
{
    EXPECT_EQ(mount_vol(A), 0);
    const char* kept = "/mnt/mounts-a/kept-by-a";
    write_file(kept, "volume", 6);
    EXPECT_EQ(mount_vol(B), -16);
    char line[256];
    EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
    EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 rw 0 0");
    EXPECT_TRUE(!mounts_line(B, line, sizeof(line)));
    char back[16];
    EXPECT_EQ(read_text(kept, back, sizeof(back)), 6);
    EXPECT_STREQ(back, "volume");
    int refused = 0;
    for (int i = 0; i < 300; i++)
        refused += sys(NR_sys_mount, "proc", A, "proc", MAGIC, 0) == -16;
    EXPECT_EQ(refused, 300);
    EXPECT_EQ(sys(NR_sys_mount, "proc", B, "proc", MAGIC, 0), 0);
    EXPECT_EQ(sys(NR_sys_umount, B, 0), 0);
    // Once unmounted, the volume mounts elsewhere with what it had.
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
    EXPECT_EQ(mount_vol(B), 0);
    EXPECT_EQ(read_text("/mnt/mounts-b/kept-by-a", back, sizeof(back)), 6);
    EXPECT_STREQ(back, "volume");
    EXPECT_EQ(sys(NR_sys_unlink, "/mnt/mounts-b/kept-by-a"), 0);
    EXPECT_EQ(sys(NR_sys_umount, B, 0), 0);
}

TEST(umount_errors_and_a_busy_file_system)
{
    EXPECT_EQ(mount_vol(A), 0);
    EXPECT_EQ(as_user([] { return int(-sys(NR_sys_umount, A, 0)); }), 1);
    EXPECT_EQ(sys(NR_sys_umount, "/mnt", 0), -22);  // not the root of a mount
    EXPECT_EQ(sys(NR_sys_umount, "/no/such/dir", 0), -2);

    // An open file keeps it busy, and so does a working directory in it.
    const char* name = "/mnt/mounts-a/open";
    long fd = sys(NR_sys_open, name, O_CREAT | O_RDWR, 0644);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), -16);
    sys(NR_sys_close, fd);
    char cwd[128];
    EXPECT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    EXPECT_EQ(sys(NR_sys_chdir, A), 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), -16);
    EXPECT_EQ(sys(NR_sys_chdir, cwd), 0);
    // By the device's name, once nothing holds it.
    EXPECT_EQ(sys(NR_sys_umount, VOL, 0), 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), -22);  // nothing mounted there now
    // What was written is there at the next mount.
    EXPECT_EQ(mount_vol(A, MS_RDONLY), 0);
    struct stat st{};
    EXPECT_EQ(sys(NR_sys_newstat, name, &st), 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

// A device with a mounted file system is not taken as swap: setting it up
// would change the block size under the file system and lose what it has
// not written yet.
TEST(swapon_refuses_a_mounted_device)
{
    EXPECT_EQ(mount_vol(A), 0);
    const char* name = "/mnt/mounts-a/kept";
    long fd = sys(NR_sys_open, name, O_CREAT | O_RDWR, 0644);
    static char data[3000];
    for (unsigned k = 0; k < sizeof(data); k++)
        data[k] = char('a' + k % 23);
    EXPECT_EQ(sys(NR_sys_write, fd, data, sizeof(data)), long(sizeof(data)));
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_sys_swapon, VOL, 0), -16);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
    EXPECT_EQ(mount_vol(A, MS_RDONLY), 0);
    static char back[4000];
    EXPECT_EQ(read_text(name, back, sizeof(back)), long(sizeof(data)));
    EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

TEST(remount_read_only)
{
    EXPECT_EQ(mount_vol(A), 0);
    const char* name = "/mnt/mounts-a/f";
    long fd = sys(NR_sys_open, name, O_CREAT | O_WRONLY, 0644);
    EXPECT_TRUE(fd >= 0);
    // Not while a file is open for writing.
    EXPECT_EQ(sys(NR_sys_mount, VOL, A, "", MAGIC | MS_REMOUNT | MS_RDONLY, 0), -16);
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_sys_mount, VOL, A, "", MAGIC | MS_REMOUNT | MS_RDONLY, 0), 0);
    EXPECT_EQ(sys(NR_sys_open, name, O_WRONLY), -30);
    const char* dir = "/mnt/mounts-a/g";
    EXPECT_EQ(sys(NR_sys_mkdir, dir, 0755), -30);
    char line[256];
    EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
    EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 ro 0 0");
    // Only the root of a mount can be remounted.
    EXPECT_EQ(sys(NR_sys_mount, VOL, "/mnt", "", MAGIC | MS_REMOUNT, 0), -22);
    // And back to writing.
    EXPECT_EQ(sys(NR_sys_mount, VOL, A, "", MAGIC | MS_REMOUNT, 0), 0);
    EXPECT_EQ(sys(NR_sys_mkdir, dir, 0755), 0);
    EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
    EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 rw 0 0");
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

TEST(proc_mounts_text)
{
    char line[256];
    EXPECT_TRUE(mounts_line("/", line, sizeof(line)));
    EXPECT_EQ(strncmp(line, "/dev/root / ext2 ", 17), 0);
    EXPECT_EQ(mount_vol(A, MS_RDONLY | MS_NOEXEC | MS_NOATIME | MS_NOSUID), 0);
    EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
    EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 ro,noexec,nosuid,noatime 0 0");
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
    EXPECT_TRUE(!mounts_line(A, line, sizeof(line)));
    // Without the magic in the upper half the flags are dropped.
    EXPECT_EQ(sys(NR_sys_mount, VOL, A, "ext2", MS_RDONLY | MS_NOEXEC, 0), 0);
    EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
    EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 rw 0 0");
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

// The table writes a space, tab, newline and backslash in a name as an
// octal escape, so that the line still splits into its words, and
// read_mounts gives the names back as they are: the one that unmounts it
// at shutdown takes the right directory. A mount point named relative to
// the working directory is listed by its full path.
TEST(proc_mounts_escapes_names_and_lists_full_paths)
{
    const char* dir = "/mnt/mounts a\tb\nc\\d";
    const char* dev = "/mnt/mounts ram";
    EXPECT_EQ(sys(NR_sys_mkdir, dir, 0755), 0);
    EXPECT_EQ(sys(NR_sys_mknod, dev, S_IFBLK_BITS | 0600, VOL_DEV), 0);
    EXPECT_EQ(sys(NR_sys_mount, dev, dir, "ext2", MAGIC, 0), 0);
    char line[256];
    EXPECT_TRUE(mounts_line("/mnt/mounts\\040a\\011b\\012c\\134d", line, sizeof(line)));
    EXPECT_STREQ(line, "/mnt/mounts\\040ram /mnt/mounts\\040a\\011b\\012c\\134d ext2 rw 0 0");
    static char text[4096];
    mount_entry mounts[64];
    int count = read_mounts(text, sizeof(text), mounts, 64);
    EXPECT_TRUE(count >= 2);
    int found = -1;
    for (int i = 0; i < count; i++)
        if (!strcmp(mounts[i].dir, dir))
            found = i;
    EXPECT_TRUE(found >= 0);
    if (found >= 0) {
        EXPECT_STREQ(mounts[found].device, dev);
        EXPECT_STREQ(mounts[found].type, "ext2");
        EXPECT_EQ(sys(NR_sys_umount, mounts[found].dir, 0), 0);
    }
    EXPECT_TRUE(!mounts_line("/mnt/mounts\\040a\\011b\\012c\\134d", line, sizeof(line)));
    EXPECT_EQ(sys(NR_sys_rmdir, dir), 0);
    EXPECT_EQ(sys(NR_sys_unlink, dev), 0);

    char cwd[128];
    EXPECT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    static const struct {
        const char* from;
        const char* name;
    } relative[] = {{"/mnt", "mounts-a"}, {B, "../mounts-a"}, {"/", "mnt/./mounts-b/../mounts-a"}};
    for (const auto& r : relative) {
        EXPECT_EQ(sys(NR_sys_chdir, r.from), 0);
        EXPECT_EQ(mount_vol(r.name), 0);
        EXPECT_TRUE(mounts_line(A, line, sizeof(line)));
        EXPECT_STREQ(line, "/dev/ram2 /mnt/mounts-a ext2 rw 0 0");
        EXPECT_EQ(sys(NR_sys_chdir, "/"), 0);
        EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
    }
    EXPECT_EQ(sys(NR_sys_chdir, cwd), 0);
}

TEST(ustat_reports_the_free_counts)
{
    ustat_record u;
    memset(&u, 0x55, sizeof(u));
    EXPECT_EQ(sys(NR_sys_ustat, VOL_DEV, &u), -22);  // not mounted
    EXPECT_EQ(mount_vol(A), 0);
    statfs_record s{};
    EXPECT_EQ(sys(NR_sys_statfs, A, &s), 0);
    EXPECT_EQ(sys(NR_sys_ustat, VOL_DEV, &u), 0);
    EXPECT_EQ(u.f_tfree, s.f_bfree);
    EXPECT_EQ(long(u.f_tinode), s.f_ffree);
    static const char zeros[12] = {};
    EXPECT_EQ(memcmp(u.f_fname, zeros, 12), 0);
    EXPECT_EQ(sys(NR_sys_ustat, VOL_DEV, (void*)0xC0000000ul), -14);
    EXPECT_EQ(sys(NR_sys_umount, A, 0), 0);
}

TEST(sysfs_names_the_types)
{
    long count = sys(NR_sys_sysfs, 3);
    EXPECT_TRUE(count >= 2);
    long ext2 = sys(NR_sys_sysfs, 1, "ext2");
    EXPECT_TRUE(ext2 >= 0 && ext2 < count);
    long proc = sys(NR_sys_sysfs, 1, "proc");
    EXPECT_TRUE(proc >= 0 && proc < count && proc != ext2);
    char name[32];
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(sys(NR_sys_sysfs, 2, ext2, name), 0);
    EXPECT_STREQ(name, "ext2");
    EXPECT_EQ(sys(NR_sys_sysfs, 2, count, name), -22);
    EXPECT_EQ(sys(NR_sys_sysfs, 2, ext2, (void*)0xC0000000ul), -14);
    EXPECT_EQ(sys(NR_sys_sysfs, 1, "no-such-type"), -22);
    EXPECT_EQ(sys(NR_sys_sysfs, 4), -22);
    EXPECT_EQ(sys(NR_sys_sysfs, 0), -22);
}

int main(int, char**, char**)
{
    enter_scratch("/vfs-mounts");
    sys(NR_sys_mkdir, A, 0755);
    sys(NR_sys_mkdir, B, 0755);
    sys(NR_sys_mknod, VOL, S_IFBLK_BITS | 0600, VOL_DEV);
    sys(NR_sys_mknod, "/dev/ram3", S_IFBLK_BITS | 0600, (1 << 8) | 3);
    // /proc/mounts needs /proc; another suite may have mounted it already.
    long r = sys(NR_sys_mount, "proc", "/proc", "proc", 0, 0);
    if (r != 0 && r != -16)
        printf("mounting /proc: %ld\n", r);
    if (!load_volume()) {
        printf("cannot copy the volume onto %s\n", VOL);
        return 1;
    }
    return run_tests() ? 1 : 0;
}
