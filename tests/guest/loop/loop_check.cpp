// The guest side of the loop device test, run as the first program. The
// host gives an ext2 disk as hda holding three backing files (plain.img and
// xor.img, two ext2 volumes, the second XOR-coded; sparse.img, a file with
// holes) and a raw disk as hdb with an ext2 volume 1536 bytes in. The
// program binds loop devices to them, mounts and writes the volumes,
// checks the ioctls' answers, and unmounts everything so that the host can
// judge the images. Ends with "N passed, N failed".
#include "syscall.h"
#include "test.h"
#include "vemox.h"
#include <uapi/stat.h>

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x40;
constexpr unsigned long MS_MGC = 0xC0ED0000ul;
constexpr unsigned SET_FD = 0x4C00, CLR_FD = 0x4C01, SET_STATUS = 0x4C02, GET_STATUS = 0x4C03,
                   CHANGE_FD = 0x4C04, GETSIZE = 0x1260;
constexpr int INNER_KB = 2048;         // the size of plain.img and xor.img
constexpr int SPARSE_BYTES = 65536;
constexpr int HDB_OFFSET = 1536;

struct loop_status {
    int number;
    unsigned short device, pad1;
    unsigned inode;
    unsigned short rdevice, pad2;
    int offset;
    int type;
    int key_size;
    int flags;
    char name[64];
    unsigned char key[32];
    unsigned init[2];
    char reserved[4];
};
static_assert(sizeof(loop_status) == 140);

const char XOR_KEY[] = "Vemox42";  // 7 bytes: indices wrap inside every 512

unsigned char pattern_byte(int tag, long k) { return (unsigned char)((k * 31 + tag * 7 + (k >> 9)) & 0xff); }

char loopname[16];
const char* loop_path(int n)
{
    snprintf(loopname, sizeof(loopname), "/dev/loop%d", n);
    return loopname;
}

long sys(long nr, long a = 0, long b = 0, long c = 0) { return __syscall(nr, a, b, c); }

int set_status(int lfd, int type, int key_size, int offset, const char* key = "")
{
    loop_status s;
    memset(&s, 0, sizeof(s));
    s.type = type;
    s.key_size = key_size;
    s.offset = offset;
    strcpy(s.name, "guest");
    if (key_size > 0 && key_size <= 32)
        memcpy(s.key, key, size_t(key_size));
    return ioctl(lfd, SET_STATUS, (unsigned long)&s);
}

// Writes a file of the given pattern on a mounted volume and reads a file
// the host put there.
void use_volume(const char* dir, int tag)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/hello", dir);
    int fd = open(path, O_RDONLY);
    char buf[64] = {};
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 19);
    EXPECT_STREQ(buf, "hello from the host");
    close(fd);

    snprintf(path, sizeof(path), "%s/guest-file", dir);
    fd = open(path, O_RDWR | O_CREAT, 0644);
    EXPECT_TRUE(fd >= 0);
    static unsigned char data[20000];
    for (long k = 0; k < long(sizeof(data)); k++)
        data[k] = pattern_byte(tag, k);
    EXPECT_EQ(write(fd, data, sizeof(data)), long(sizeof(data)));
    close(fd);
    snprintf(path, sizeof(path), "%s/guest-dir", dir);
    EXPECT_EQ(mkdir(path, 0755), 0);
}

// Binds loop device n to path, mounts it at /inner, works on the volume,
// unmounts it and unbinds the device.
void volume_through_loop(int n, const char* path, int type, int key_size, int offset, int tag,
                         long expect_sectors)
{
    int fd = open(path, O_RDWR);
    int lfd = open(loop_path(n), O_RDWR);
    EXPECT_TRUE(fd >= 0 && lfd >= 0);
    EXPECT_EQ(ioctl(lfd, SET_FD, fd), 0);
    close(fd);  // the device keeps its own hold on the file
    EXPECT_EQ(set_status(lfd, type, key_size, offset, XOR_KEY), 0);
    long sectors = -1;
    EXPECT_EQ(ioctl(lfd, GETSIZE, (unsigned long)&sectors), 0);
    EXPECT_EQ(sectors, expect_sectors);
    EXPECT_EQ(mount(loop_path(n), "/inner", "ext2", MS_MGC, nullptr), 0);
    use_volume("/inner", tag);
    EXPECT_EQ(umount("/inner"), 0);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
}

TEST(calls_left_out_of_this_build_answer_enosys)
{
    EXPECT_EQ(sys(51, 0), -ENOSYS);
    EXPECT_EQ(sys(51, (long)"/acct"), -ENOSYS);
    EXPECT_EQ(sys(131, 0x800002, (long)"/dev/hda", 0), -ENOSYS);
    EXPECT_EQ(sys(169, 0, 0, 0), -ENOSYS);
    EXPECT_EQ(sys(169, 0xffff, 0, 0), -ENOSYS);
    EXPECT_EQ(sys(169, 0x10000, 0, 0), -ENOSYS);  // no lock-daemon hook
    EXPECT_EQ(sys(169, -1, 0, 0), -ENOSYS);
}

// Before any status is set a bound device is what its status reports: a
// plain copy from offset 0.
TEST(fresh_binding_reads_as_a_plain_copy)
{
    int fd = open("/mnt/plain.img", O_RDWR);
    int lfd = open(loop_path(0), O_RDWR);
    EXPECT_TRUE(fd >= 0 && lfd >= 0);
    loop_status s;
    EXPECT_ERRNO(ioctl(lfd, GET_STATUS, (unsigned long)&s), ENXIO);
    EXPECT_ERRNO(ioctl(lfd, CLR_FD, 0), ENXIO);
    EXPECT_EQ(ioctl(lfd, SET_FD, fd), 0);
    EXPECT_ERRNO(ioctl(lfd, SET_FD, fd), EBUSY);
    char buf[1024];
    EXPECT_EQ(lseek(lfd, 1024, 0), 1024);
    EXPECT_EQ(read(lfd, buf, sizeof(buf)), 1024);
    EXPECT_EQ((unsigned char)buf[56] | (unsigned char)buf[57] << 8, 0xEF53);  // the ext2 magic

    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.number, 0);
    EXPECT_EQ(s.inode, st.st_ino);
    EXPECT_EQ(s.device, 0x300);
    EXPECT_EQ(s.rdevice, 0x300);
    EXPECT_EQ(s.flags, 1);  // mapped through the file, writable

    EXPECT_EQ(set_status(lfd, 0, 0, 0), 0);
    EXPECT_EQ(lseek(lfd, 1024, 0), 1024);
    EXPECT_EQ(read(lfd, buf, sizeof(buf)), 1024);
    EXPECT_EQ((unsigned char)buf[56] | (unsigned char)buf[57] << 8, 0xEF53);  // the ext2 magic

    // Busy while another opener holds it; the caller's own open is allowed.
    int other = open(loop_path(0), O_RDONLY);
    EXPECT_ERRNO(ioctl(lfd, CLR_FD, 0), EBUSY);
    close(other);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    EXPECT_ERRNO(ioctl(lfd, GET_STATUS, (unsigned long)&s), ENXIO);
    EXPECT_ERRNO(ioctl(lfd, GETSIZE, (unsigned long)&s), ENXIO);
    close(lfd);
    close(fd);
}

TEST(bad_status_records_are_refused)
{
    int fd = open("/mnt/plain.img", O_RDWR);
    int lfd = open(loop_path(1), O_RDWR);
    EXPECT_EQ(ioctl(lfd, SET_FD, fd), 0);
    struct {
        int type, key_size, offset;
    } bad[] = {
        {0, 33, 0}, {0, -1, 0}, {-1, 0, 0}, {20, 0, 0}, {7, 0, 0}, {0, 0, -512}, {1, 0, 0}, {1, -4, 0},
    };
    for (auto& b : bad) {
        errno = 0;
        EXPECT_EQ(set_status(lfd, b.type, b.key_size, b.offset, XOR_KEY), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    loop_status s;
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.offset, 0);
    // Type 1 with a key, read back by the privileged caller.
    EXPECT_EQ(set_status(lfd, 1, 7, 0, XOR_KEY), 0);
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.key_size, 7);
    EXPECT_EQ(memcmp(s.key, XOR_KEY, 7), 0);
    EXPECT_STREQ(s.name, "guest");
    // Another user sees neither key nor key size and may not replace them.
    pid_t child = fork();
    if (child == 0) {
        int bad = 0;
        if (sys(23, 1000) != 0)  // setuid
            _exit(1);
        loop_status u;
        memset(&u, 0xff, sizeof(u));
        if (ioctl(lfd, GET_STATUS, (unsigned long)&u) != 0 || u.key_size != 0 || u.type != 1)
            bad |= 2;
        for (unsigned char k : u.key)
            if (k)
                bad |= 4;
        if (set_status(lfd, 0, 0, 0) != -1 || errno != EPERM)
            bad |= 8;
        _exit(bad);
    }
    int wstatus = -1;
    EXPECT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_EQ(wstatus, 0);
    EXPECT_EQ(ioctl(lfd, 0x4C77, 0) == -1 && errno == EINVAL, true);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
    close(fd);
}

TEST(ext2_volume_in_a_file)
{
    volume_through_loop(0, "/mnt/plain.img", 0, 0, 0, 1, INNER_KB * 2);
}

// Bound and mounted with no status set, as a caller that wants the plain
// copy may do: the volume the test above wrote reads back.
TEST(ext2_volume_in_a_file_mounted_without_a_status)
{
    int fd = open("/mnt/plain.img", O_RDWR);
    int lfd = open(loop_path(6), O_RDWR);
    EXPECT_TRUE(fd >= 0 && lfd >= 0);
    EXPECT_EQ(ioctl(lfd, SET_FD, fd), 0);
    close(fd);
    close(lfd);  // the mount opens the device itself
    EXPECT_EQ(mount(loop_path(6), "/inner", "ext2", MS_MGC, nullptr), 0);
    char buf[64] = {};
    fd = open("/inner/hello", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 19);
    EXPECT_STREQ(buf, "hello from the host");
    close(fd);
    struct stat st;
    EXPECT_EQ(stat("/inner/guest-file", &st), 0);
    EXPECT_EQ(st.st_size, 20000);
    EXPECT_EQ(umount("/inner"), 0);
    lfd = open(loop_path(6), O_RDWR);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
}

TEST(xor_coded_ext2_volume_in_a_file)
{
    volume_through_loop(1, "/mnt/xor.img", 1, 7, 0, 2, INNER_KB * 2);
}

TEST(ext2_volume_on_another_device_at_an_unaligned_offset)
{
    struct stat st;
    EXPECT_EQ(stat("/dev/hdb", &st), 0);
    int hdb = open("/dev/hdb", O_RDONLY);
    long hdb_sectors = 0;
    EXPECT_EQ(ioctl(hdb, GETSIZE, (unsigned long)&hdb_sectors), 0);
    // Block 0 of a device is a block like any other (the host marked it).
    static char direct[4096], via_loop[4096];
    EXPECT_EQ(read(hdb, direct, sizeof(direct)), 4096);
    EXPECT_EQ(memcmp(direct, "hdb block zero", 14), 0);
    close(hdb);
    hdb = open("/dev/hdb", O_RDWR);
    int lfd = open(loop_path(5), O_RDWR);
    EXPECT_EQ(ioctl(lfd, SET_FD, hdb), 0);
    EXPECT_EQ(set_status(lfd, 0, 0, 0), 0);
    EXPECT_EQ(read(lfd, via_loop, sizeof(via_loop)), 4096);
    EXPECT_EQ(memcmp(direct, via_loop, sizeof(direct)), 0);
    loop_status s;
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.rdevice, 0x340);
    EXPECT_EQ(s.device, st.st_dev);
    EXPECT_EQ(s.inode, st.st_ino);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
    close(hdb);
    volume_through_loop(2, "/dev/hdb", 0, 0, HDB_OFFSET, 3, (hdb_sectors / 2 - HDB_OFFSET / 1024) * 2);
}

TEST(sparse_backing_file_reads_zeros_and_grows_on_writes)
{
    struct stat before, after;
    EXPECT_EQ(stat("/mnt/sparse.img", &before), 0);
    int fd = open("/mnt/sparse.img", O_RDWR);
    int lfd = open(loop_path(3), O_RDWR);
    EXPECT_EQ(ioctl(lfd, SET_FD, fd), 0);
    EXPECT_EQ(set_status(lfd, 0, 0, 0), 0);
    static unsigned char buf[SPARSE_BYTES];
    EXPECT_EQ(read(lfd, buf, sizeof(buf)), SPARSE_BYTES);
    long wrong = 0;
    for (long k = 0; k < SPARSE_BYTES; k++) {
        bool data = k >= 8192 && k < 8192 + 1024;
        if (buf[k] != (data ? pattern_byte(4, k - 8192) : 0))
            wrong++;
    }
    EXPECT_EQ(wrong, 0);
    // A whole block into one hole, a piece of a block into another.
    unsigned char piece[1024];
    for (int k = 0; k < 1024; k++)
        piece[k] = pattern_byte(5, k);
    EXPECT_EQ(lseek(lfd, 32768, 0), 32768);
    EXPECT_EQ(write(lfd, piece, 1024), 1024);
    EXPECT_EQ(lseek(lfd, 50000, 0), 50000);
    EXPECT_EQ(write(lfd, piece, 100), 100);
    // Unbinding writes what the device still holds before it lets go.
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
    close(fd);
    sync();
    EXPECT_EQ(stat("/mnt/sparse.img", &after), 0);
    EXPECT_TRUE(after.st_blocks > before.st_blocks);
    EXPECT_EQ(after.st_size, SPARSE_BYTES);
}

TEST(backing_object_swapped_only_for_a_read_only_device_of_the_same_size)
{
    int plain = open("/mnt/plain.img", O_RDONLY);
    int xored = open("/mnt/xor.img", O_RDONLY);
    int sparse = open("/mnt/sparse.img", O_RDONLY);
    int lfd = open(loop_path(4), O_RDWR);
    EXPECT_EQ(ioctl(lfd, CHANGE_FD, plain), -1);
    EXPECT_EQ(errno, EINVAL);

    // Bound for writing: no swap.
    int rw = open("/mnt/plain.img", O_RDWR);
    EXPECT_EQ(ioctl(lfd, SET_FD, rw), 0);
    EXPECT_ERRNO(ioctl(lfd, CHANGE_FD, xored), EINVAL);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(rw);
    close(lfd);

    lfd = open(loop_path(4), O_RDONLY);
    EXPECT_EQ(ioctl(lfd, SET_FD, plain), 0);
    EXPECT_EQ(set_status(lfd, 0, 0, 0), 0);
    loop_status s;
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.flags, 3);
    EXPECT_ERRNO(ioctl(lfd, CHANGE_FD, sparse), EINVAL);
    EXPECT_EQ(ioctl(lfd, CHANGE_FD, xored), 0);
    EXPECT_EQ(ioctl(lfd, GET_STATUS, (unsigned long)&s), 0);
    EXPECT_EQ(s.flags, 3);
    struct stat st;
    EXPECT_EQ(fstat(xored, &st), 0);
    EXPECT_EQ(s.inode, st.st_ino);
    // The device now shows the coded bytes of the new file as they are.
    static char via_loop[4096], direct[4096];
    EXPECT_EQ(lseek(lfd, 8192, 0), 8192);
    EXPECT_EQ(read(lfd, via_loop, sizeof(via_loop)), 4096);
    EXPECT_EQ(lseek(xored, 8192, 0), 8192);
    EXPECT_EQ(read(xored, direct, sizeof(direct)), 4096);
    EXPECT_EQ(memcmp(via_loop, direct, sizeof(direct)), 0);
    int w = open(loop_path(4), O_RDWR);
    EXPECT_TRUE(w >= 0);
    EXPECT_ERRNO(write(w, direct, 1024), EPERM);
    close(w);
    EXPECT_EQ(ioctl(lfd, CLR_FD, 0), 0);
    close(lfd);
    close(plain);
    close(xored);
    close(sparse);
}

// Last: the host judges the disk only after it is unmounted.
TEST(disk_unmounts_cleanly)
{
    EXPECT_EQ(umount("/mnt"), 0);
    sync();
}

}  // namespace

int main(int, char**, char**)
{
    mkdir("/dev", 0755);
    mknod("/dev/hda", S_IFBLK | 0600, 0x300);
    mknod("/dev/hdb", S_IFBLK | 0600, 0x340);
    for (int n = 0; n < 8; n++)
        mknod(loop_path(n), S_IFBLK | 0600, 0x700 + unsigned(n));
    mkdir("/mnt", 0755);
    mkdir("/inner", 0755);
    if (mount("/dev/hda", "/mnt", "ext2", MS_MGC, nullptr) != 0)
        printf("loop-check: mount of hda failed\n");
    run_tests();
    for (;;)
        pause();
}
