// Open files from user space: open, creat, close, read, write, lseek,
// readv/writev, pread/pwrite, getdents records, truncate, the attribute
// calls as root and as an ordinary user, and descriptors beyond the table
// sizes 32, 256 and 1024 with a raised limit; the status records of the
// stat calls (one "stat:" line per file of the image, which the guest test
// compares with what the image builder's checker says of the same inode),
// and the FIFO open rules.
#include "vfs_common.h"
#include <uapi/stat.h>
#include <uapi/statfs.h>

using namespace vfs;

namespace {

struct iovec {
    void* base;
    long len;
};

TEST(open_creat_close_read_write_lseek)
{
    long fd = sys(NR_sys_creat, "f1", 0644);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(sys(NR_sys_write, fd, "hello world", 11), 11);
    char none[4];
    EXPECT_EQ(sys(NR_sys_read, fd, none, 4), -9);  // creat opens for writing only
    EXPECT_EQ(sys(NR_sys_close, fd), 0);
    EXPECT_EQ(sys(NR_sys_close, fd), -9);

    fd = sys(NR_sys_open, "f1", O_RDONLY);
    char buf[16] = {};
    EXPECT_EQ(sys(NR_sys_read, fd, buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 5);
    EXPECT_EQ(sys(NR_sys_lseek, fd, -1, 2), 10);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 3), -22);
    EXPECT_EQ(sys(NR_sys_lseek, fd, -100, 1), -22);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 10);  // unchanged by the refused seek
    EXPECT_EQ(sys(NR_sys_write, fd, "x", 1), -9);
    sys(NR_sys_close, fd);

    EXPECT_EQ(sys(NR_sys_open, "f1", O_CREAT | O_EXCL | O_WRONLY, 0644), -17);
    EXPECT_EQ(sys(NR_sys_open, "missing", O_RDONLY), -2);
    EXPECT_EQ(sys(NR_sys_open, ".", O_WRONLY), -21);
    EXPECT_EQ(sys(NR_sys_open, "f1", O_RDONLY | O_DIRECTORY), -20);
}

TEST(vectors_stop_at_a_short_read)
{
    write_file("v1", "abcdef", 6);
    long fd = sys(NR_sys_open, "v1", O_RDONLY);
    char a[4], b[4], c[4] = {'-', '-', '-', '-'};
    iovec v[3] = {{a, 4}, {b, 4}, {c, 4}};
    EXPECT_EQ(sys(NR_sys_readv, fd, v, 3), 6);
    EXPECT_EQ(c[0], '-');
    EXPECT_EQ(sys(NR_sys_readv, fd, v, 0), 0);
    EXPECT_EQ(sys(NR_sys_readv, fd, v, 1025), -22);
    iovec neg[1] = {{a, -1}};
    EXPECT_EQ(sys(NR_sys_readv, fd, neg, 1), -22);
    sys(NR_sys_close, fd);

    fd = sys(NR_sys_open, "v2", O_CREAT | O_TRUNC | O_RDWR, 0644);
    iovec w[2] = {{(void*)"12", 2}, {(void*)"345", 3}};
    EXPECT_EQ(sys(NR_sys_writev, fd, w, 2), 5);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 5);
    sys(NR_sys_close, fd);
}

TEST(pread_pwrite_leave_the_position)
{
    write_file("p1", "0123456789", 10);
    long fd = sys(NR_sys_open, "p1", O_RDWR);
    sys(NR_sys_lseek, fd, 2, 0);
    char buf[4] = {};
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 3, 5, 0), 3);
    EXPECT_EQ(buf[0], '5');
    EXPECT_EQ(sys(NR_sys_pwrite, fd, "ab", 2, 0, 0), 2);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 2);
    EXPECT_EQ(sys(NR_sys_pread, fd, buf, 1, -1, -1), -22);
    sys(NR_sys_close, fd);
}

TEST(getdents_records)
{
    sys(NR_sys_mkdir, "d", 0755);
    write_file("d/a", "", 0);
    write_file("d/bb", "", 0);
    long fd = sys(NR_sys_open, "d", O_RDONLY);
    char buf[512];
    EXPECT_EQ(sys(NR_sys_getdents, fd, buf, 8), -22);  // not even one record fits
    long n = sys(NR_sys_getdents, fd, buf, sizeof(buf));
    EXPECT_TRUE(n > 0);
    int seen = 0;
    unsigned long last_off = 0;
    for (long pos = 0; pos < n;) {
        unsigned short reclen = *reinterpret_cast<unsigned short*>(buf + pos + 8);
        const char* name = buf + pos + 10;
        last_off = *reinterpret_cast<unsigned long*>(buf + pos + 4);
        if (strcmp(name, "a") == 0) {
            EXPECT_EQ(reclen, 12);
            seen++;
        } else if (strcmp(name, "bb") == 0) {
            EXPECT_EQ(reclen, 16);
            seen++;
        }
        pos += reclen;
    }
    EXPECT_EQ(seen, 2);
    long where = sys(NR_sys_lseek, fd, 0, 1);
    EXPECT_EQ((long)last_off, where);
    EXPECT_EQ(sys(NR_sys_getdents, fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(sys(NR_sys_getdents, fd, (void*)0xC0000000ul, 512), -14);
    sys(NR_sys_close, fd);
}

TEST(truncate_rules)
{
    write_file("t1", "0123456789", 10);
    EXPECT_EQ(sys(NR_sys_truncate, "t1", 4), 0);
    long fd = sys(NR_sys_open, "t1", O_RDONLY);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 2), 4);
    EXPECT_EQ(sys(NR_sys_ftruncate, fd, 2), -13);  // not open for writing
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_sys_truncate, "t1", 0x80000000ul), -22);
    EXPECT_EQ(sys(NR_sys_truncate, ".", 0), -13);
}

TEST(attributes_as_root_and_as_a_user)
{
    write_file("a1", "x", 1);
    EXPECT_EQ(sys(NR_sys_access, "a1", 8), -22);
    EXPECT_EQ(sys(NR_sys_chmod, "a1", 06755), 0);
    EXPECT_EQ(sys(NR_sys_chown, "a1", 500, 500), 0);
    // chown clears set-user-id of a regular file.
    long pid = fork();
    if (pid == 0) {
        int bad = 0;
        bad += sys(NR_sys_setgid, 500) != 0;
        bad += sys(NR_sys_setuid, 500) != 0;
        bad += sys(NR_sys_chown, "a1", 600, -1) != -1;       // giving away
        bad += sys(NR_sys_chown, "a1", -1, 0) != -1;         // to a foreign group
        bad += sys(NR_sys_utime, "a1", 0) != 0;              // owner, no times
        long times[2] = {1, 2};
        bad += sys(NR_sys_utime, "f1", times) != -1;         // not the owner
        bad += sys(NR_sys_chmod, "f1", 0777) != -1;
        bad += sys(NR_sys_access, "f1", 2) != -13;
        _exit(bad);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(descriptors_beyond_the_builtin_table)
{
    struct {
        long cur, max;
    } lim = {2048, 2048};
    EXPECT_EQ(sys(NR_sys_setrlimit, 7, &lim), 0);
    static const int wanted[] = {32, 256, 1024, 1500};
    for (int target : wanted) {
        EXPECT_EQ(sys(NR_sys_dup2, 0, target), target);
        sys(NR_sys_close, target);
    }
    lim.cur = 64;
    sys(NR_sys_setrlimit, 7, &lim);
    EXPECT_EQ(sys(NR_sys_dup2, 0, 100), -24);  // at or above the limit: too many open files
}

// A child gets exactly its parent's descriptors and close-on-exec marks,
// whether they fit the built-in tables or need larger ones, and nothing
// past them.
TEST(fork_copies_descriptor_tables)
{
    struct {
        long cur, max;
    } lim = {2048, 2048};
    EXPECT_EQ(sys(NR_sys_setrlimit, 7, &lim), 0);
    static const struct {
        int fd;         // a descriptor the parent holds
        int cloexec;    // and its mark
        int empty;      // one it does not hold
    } cases[] = {
        {5, 1, 31},       // built-in tables only
        {31, 0, 30},      // the last built-in slot
        {40, 1, 33},      // a larger descriptor array
        {1100, 1, 1099},  // larger bitmaps as well
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys(NR_sys_dup2, 0, c.fd), c.fd);
        EXPECT_EQ(sys(NR_sys_fcntl, c.fd, 2 /* F_SETFD */, c.cloexec), 0);
        long pid = fork();
        if (pid == 0) {
            int bad = 0;
            bad += sys(NR_sys_fcntl, c.fd, 1 /* F_GETFD */, 0) != c.cloexec;
            bad += sys(NR_sys_fcntl, c.empty, 1 /* F_GETFD */, 0) != -9;
            bad += sys(NR_sys_fcntl, c.fd + 1, 1 /* F_GETFD */, 0) != -9;
            _exit(bad);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
        sys(NR_sys_close, c.fd);
    }
}


constexpr unsigned S_IFMT_BITS = 0xF000, S_IFIFO_BITS = 0x1000, S_IFLNK_BITS = 0xA000;
constexpr int O_NONBLOCK_FLAG = 0x800;

// The same inode through the new record, the old one and the descriptor.
void check_records_agree(const char* path, const struct stat& st)
{
    __old_kernel_stat old{};
    EXPECT_EQ(sys(NR_sys_stat, path, &old), 0);
    EXPECT_EQ(old.st_ino, st.st_ino & 0xffff);
    EXPECT_EQ(old.st_mode, st.st_mode);
    EXPECT_EQ(old.st_nlink, st.st_nlink);
    EXPECT_EQ(old.st_rdev, st.st_rdev);
    EXPECT_EQ(old.st_size, st.st_size);
    // A terminal's times move whenever this test writes its report line.
    if ((st.st_mode & S_IFMT_BITS) != 0x2000)
        EXPECT_EQ(old.st_mtime, st.st_mtime);
    struct stat l{};
    EXPECT_EQ(sys(NR_sys_newlstat, path, &l), 0);  // no links among them
    EXPECT_EQ(l.st_ino, st.st_ino);
    long fd = sys(NR_sys_open, path, O_RDONLY | O_NONBLOCK_FLAG | 0x100);  // never a controlling terminal
    EXPECT_TRUE(fd >= 0);
    if (fd >= 0) {
        struct stat f{};
        EXPECT_EQ(sys(NR_sys_newfstat, fd, &f), 0);
        EXPECT_EQ(f.st_ino, st.st_ino);
        EXPECT_EQ(f.st_dev, st.st_dev);
        EXPECT_EQ(f.st_blocks, st.st_blocks);
        __old_kernel_stat of{};
        EXPECT_EQ(sys(NR_sys_fstat, fd, &of), 0);
        EXPECT_EQ(of.st_size, st.st_size);
        sys(NR_sys_close, fd);
    }
}

TEST(stat_records_of_the_image_files)
{
    static const char* const paths[] = {"/sbin", "/sbin/init", "/etc/tests", "/dev/console", "/dev/ram0", "/tests"};
    for (const char* path : paths) {
        struct stat st{};
        EXPECT_EQ(sys(NR_sys_newstat, path, &st), 0);
        printf("stat: %s ino=%lu mode=%o nlink=%u uid=%u gid=%u rdev=%x size=%lu blksize=%lu blocks=%lu "
               "atime=%lu mtime=%lu ctime=%lu\n",
               path, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, st.st_size,
               st.st_blksize, st.st_blocks, st.st_atime, st.st_mtime, st.st_ctime);
        check_records_agree(path, st);
    }
    struct stat st{};
    EXPECT_EQ(sys(NR_sys_newstat, "/dev/console", &st), 0);
    EXPECT_EQ(st.st_rdev, 0x501);
    EXPECT_EQ(sys(NR_sys_newstat, "/no/such/file", &st), -2);
    EXPECT_EQ(sys(NR_sys_newstat, "/sbin/init", 0xC0000000ul), -14);
    EXPECT_EQ(sys(NR_sys_newfstat, 999, &st), -9);
}

// The large-file records of the large-memory build agree with the new
// record, the inode number also in the 64-bit field at its end. Other
// builds have no such calls.
TEST(large_file_stat_records)
{
    constexpr long NR_stat64 = 195, NR_lstat64 = 196, NR_fstat64 = 197;
    struct stat64 big{};
    long r = sys(NR_stat64, "/sbin/init", &big);
    if (r == -38) {
        EXPECT_EQ(sys(NR_lstat64, "/sbin/init", &big), -38);
        EXPECT_EQ(sys(NR_fstat64, 0, &big), -38);
        return;
    }
    EXPECT_EQ(r, 0);
    static const char* const paths[] = {"/sbin", "/sbin/init", "/dev/console", "/dev/ram0"};
    for (const char* path : paths) {
        struct stat st{};
        EXPECT_EQ(sys(NR_sys_newstat, path, &st), 0);
        unsigned char raw[96];
        for (unsigned char& b : raw)
            b = 0xA5;
        EXPECT_EQ(sys(NR_stat64, path, raw), 0);
        memcpy(&big, raw, sizeof raw);
        EXPECT_EQ(big.st_dev, st.st_dev);
        EXPECT_EQ(big.__st_ino, st.st_ino);
        EXPECT_EQ(big.st_ino, (unsigned long long)st.st_ino);
        EXPECT_EQ(big.st_mode, st.st_mode);
        EXPECT_EQ(big.st_nlink, st.st_nlink);
        EXPECT_EQ(big.st_uid, st.st_uid);
        EXPECT_EQ(big.st_gid, st.st_gid);
        EXPECT_EQ(big.st_rdev, st.st_rdev);
        EXPECT_TRUE(big.st_size == (long long)st.st_size);
        EXPECT_EQ(big.st_blksize, st.st_blksize);
        EXPECT_EQ(big.st_blocks, st.st_blocks);
        if ((st.st_mode & S_IFMT_BITS) != 0x2000)  // a terminal's moves as anyone writes to it
            EXPECT_EQ(big.st_mtime, st.st_mtime);
        EXPECT_EQ(big.st_ctime, st.st_ctime);
        // Every byte the record does not use is zero.
        static const int pads[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                   60, 61, 62, 63, 68, 69, 70, 71, 76, 77, 78, 79, 84, 85, 86, 87};
        for (int at : pads)
            EXPECT_EQ(raw[at], 0);
    }
    EXPECT_EQ(sys(NR_sys_symlink, "/sbin/init", "l64"), 0);
    struct stat64 link{}, through{};
    EXPECT_EQ(sys(NR_lstat64, "l64", &link), 0);
    EXPECT_EQ(sys(NR_stat64, "l64", &through), 0);
    EXPECT_EQ(link.st_mode & S_IFMT_BITS, S_IFLNK_BITS);
    EXPECT_TRUE(link.st_size == 10);
    sys(NR_sys_unlink, "l64");
    long fd = sys(NR_sys_open, "/sbin/init", O_RDONLY);
    struct stat64 byfd{}, bypath{};
    EXPECT_EQ(sys(NR_fstat64, fd, &byfd), 0);
    EXPECT_EQ(sys(NR_stat64, "/sbin/init", &bypath), 0);
    EXPECT_TRUE(byfd.st_ino == bypath.st_ino && byfd.st_ino != 0);
    EXPECT_TRUE(through.st_ino == bypath.st_ino);
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_fstat64, 999, &byfd), -9);
    EXPECT_EQ(sys(NR_stat64, "/no/such/file", &byfd), -2);
    EXPECT_EQ(sys(NR_stat64, "/sbin/init", 0xC0000000ul), -14);
}

// The large-file size changes: a negative length is refused before the
// path is looked at; the new size is seen through the large-file record.
TEST(large_file_truncate)
{
    constexpr long NR_truncate64 = 193, NR_ftruncate64 = 194, NR_stat64 = 195;
    if (sys(NR_truncate64, "/no/such/file", 0, 0) == -38) {
        EXPECT_EQ(sys(NR_ftruncate64, 0, 0, 0), -38);
        return;
    }
    EXPECT_EQ(sys(NR_truncate64, "/no/such/file", -1, -1), -22);
    EXPECT_EQ(sys(NR_truncate64, "/no/such/file", 0, 0x80000000ul), -22);
    EXPECT_EQ(sys(NR_truncate64, "/no/such/file", 5, 0), -2);
    write_file("t64", "abcdefghij", 10);
    struct stat64 st{};
    EXPECT_EQ(sys(NR_truncate64, "t64", 4, 0), 0);
    EXPECT_EQ(sys(NR_stat64, "t64", &st), 0);
    EXPECT_TRUE(st.st_size == 4);
    EXPECT_EQ(sys(NR_truncate64, "/sbin", 0, 0), -13);
    long fd = sys(NR_sys_open, "t64", O_RDWR);
    EXPECT_EQ(sys(NR_ftruncate64, fd, 3000, 0), 0);
    EXPECT_EQ(sys(NR_stat64, "t64", &st), 0);
    EXPECT_TRUE(st.st_size == 3000);
    EXPECT_EQ(sys(NR_ftruncate64, fd, -5, -1), -22);
    // 5 GB: done, or refused whole where the file layer is not yet 64-bit;
    // never cut to the low 32 bits (1 GB).
    long r = sys(NR_ftruncate64, fd, 0x40000000ul, 1);
    EXPECT_EQ(sys(NR_stat64, "t64", &st), 0);
    if (r == 0)
        EXPECT_TRUE(st.st_size == 0x140000000ll);
    else
        EXPECT_TRUE(r == -27 && st.st_size == 3000);
    sys(NR_sys_close, fd);
    long ro = sys(NR_sys_open, "t64", O_RDONLY);
    EXPECT_EQ(sys(NR_ftruncate64, ro, 0, 0), -13);
    sys(NR_sys_close, ro);
    EXPECT_EQ(sys(NR_ftruncate64, 999, 0, 0), -9);
    sys(NR_sys_unlink, "t64");
}

// A regular file opened without the large-file flag cannot be positioned
// past 0x7FFFFFFD in the large-memory build: the seek gives -75 and the
// position stays (llseek has already stored the new one for the caller).
// With the flag, and in the other builds, the seeks succeed.
TEST(seeks_near_the_small_file_limit)
{
    constexpr int O_LARGEFILE_FLAG = 0x8000;
    bool large_build = sys(195, "/no/such/file", 0) != -38;
    write_file("s64", "abc", 3);
    long fd = sys(NR_sys_open, "s64", O_RDONLY);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0x7FFFFFFD, 0), 0x7FFFFFFD);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 1, 0), 1);
    long r = sys(NR_sys_lseek, fd, 0x7FFFFFFE, 0);
    EXPECT_EQ(r, large_build ? -75 : 0x7FFFFFFE);
    if (large_build)
        EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 1);
    long long pos = 0;
    sys(NR_sys_lseek, fd, 2, 0);
    r = sys(NR_sys_llseek, fd, 0, 0x80000000ul, &pos, 0);
    EXPECT_TRUE(pos == 0x80000000ll);
    EXPECT_EQ(r, large_build ? -75 : 0);
    if (large_build)
        EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 2);
    sys(NR_sys_close, fd);

    fd = sys(NR_sys_open, "s64", O_RDONLY | O_LARGEFILE_FLAG);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0x7FFFFFFE, 0), 0x7FFFFFFE);
    pos = 0;
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0, 0x7FFFFFFF, &pos, 0), 0);
    EXPECT_TRUE(pos == 0x7FFFFFFFll);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 1), 0x7FFFFFFF);
    sys(NR_sys_close, fd);
    // Not a regular file: no such limit.
    fd = sys(NR_sys_open, "/dev/null", O_RDONLY);
    if (fd >= 0) {
        EXPECT_TRUE(sys(NR_sys_lseek, fd, 0x7FFFFFFF, 0) != -75);
        sys(NR_sys_close, fd);
    }
    sys(NR_sys_unlink, "s64");
}

// Files beyond 2 and 4 GB in the large-memory build: sparse writes far out,
// their 64-bit size, reads through the page cache there, and the limits of a
// program that did not ask for large files (reads cut below 0x7FFFFFFF,
// positioned calls past it refused with -75, writes there with -27).
TEST(files_beyond_4_gb)
{
    constexpr long NR_pread = 180, NR_pwrite = 181, NR_ftruncate64 = 194, NR_stat64 = 195, NR_fstat64 = 197;
    constexpr int O_LARGEFILE_FLAG = 0x8000;
    if (sys(NR_stat64, "/no/such/file", 0) == -38)
        return;
    const long long five_gb = 0x140000000ll;
    long fd = sys(NR_sys_open, "huge", O_CREAT | O_TRUNC | O_RDWR | O_LARGEFILE_FLAG, 0644);
    EXPECT_TRUE(fd >= 0);
    long long pos = 0;
    EXPECT_EQ(sys(NR_sys_llseek, fd, 1, 0x40000000ul, &pos, 0), 0);
    EXPECT_TRUE(pos == five_gb);
    EXPECT_EQ(sys(NR_sys_write, fd, "Z5", 2), 2);
    EXPECT_EQ(sys(NR_pwrite, fd, "T3", 2, 0xC0000000ul, 0), 2);
    struct stat64 st{};
    EXPECT_EQ(sys(NR_fstat64, fd, &st), 0);
    EXPECT_TRUE(st.st_size == five_gb + 2);
    char buf[8] = {};
    EXPECT_EQ(sys(NR_pread, fd, buf, 8, 0x40000000ul, 1), 2);
    EXPECT_STREQ(buf, "Z5");
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0, 0xC0000000ul, &pos, 0), 0);
    EXPECT_EQ(sys(NR_sys_read, fd, buf, 2), 2);
    EXPECT_STREQ(buf, "T3");
    memset(buf, 1, sizeof buf);
    EXPECT_EQ(sys(NR_pread, fd, buf, 4, 0, 1), 4);  // a hole at 4 GB reads as zeros
    EXPECT_TRUE(buf[0] == 0 && buf[3] == 0);

    // A mapping 4 GB into the file, its offset given in pages.
    EXPECT_EQ(sys(NR_pwrite, fd, "M4", 2, 0, 1), 2);
    long addr = __syscall6(192, 0, 4096, 1, 1, fd, 0x100000);
    EXPECT_TRUE(addr > 0 || addr < -4096);
    if (addr > 0 || addr < -4096) {
        const char* m = reinterpret_cast<const char*>(addr);
        EXPECT_TRUE(m[0] == 'M' && m[1] == '4' && m[2] == 0);
        char maps[4096] = {};
        long mfd = sys(NR_sys_open, "/proc/self/maps", O_RDONLY);
        long got = 0, n;
        while ((n = sys(NR_sys_read, mfd, maps + got, sizeof(maps) - 1 - got)) > 0)
            got += n;
        sys(NR_sys_close, mfd);
        const char want[] = " 0000000100000000 ";
        bool found = false;
        for (long k = 0; k + 18 <= got && !found; k++)
            found = memcmp(maps + k, want, 18) == 0;
        EXPECT_TRUE(found);
        EXPECT_EQ(sys(NR_sys_munmap, addr, 4096), 0);
    }

    // Without the flag: the same file opens, but the reader is held below
    // 0x7FFFFFFF; at or past the end of file it sees end of file.
    long small = sys(NR_sys_open, "huge", O_RDWR);
    EXPECT_TRUE(small >= 0);
    EXPECT_EQ(sys(NR_sys_lseek, small, 0x7FFFFFF0, 0), 0x7FFFFFF0);
    char many[100];
    EXPECT_EQ(sys(NR_sys_read, small, many, 100), 15);
    EXPECT_EQ(sys(NR_pread, small, many, 10, 0x7FFFFFFE, 0), -75);
    EXPECT_EQ(sys(NR_pread, small, many, 10, 0x40000002ul, 1), 0);  // the end of file
    // Its position is now 0x7FFFFFFF: positioned writes are refused anywhere.
    EXPECT_EQ(sys(NR_pwrite, small, "ab", 2, 0, 0), -75);
    EXPECT_EQ(sys(NR_sys_lseek, small, 0, 0), 0);
    EXPECT_EQ(sys(NR_pwrite, small, "ab", 2, 0x7FFFFFFE, 0), -27);
    EXPECT_EQ(sys(NR_pwrite, small, "abc", 3, 0x7FFFFFFD, 0), 2);
    EXPECT_EQ(sys(NR_sys_lseek, small, -1, 2), -75);
    sys(NR_sys_close, small);

    // Cut back to just past 3 GB: the bytes at 4 and 5 GB are gone, those
    // at 3 GB stay, and growing again brings zeros, not the old bytes.
    EXPECT_EQ(sys(NR_ftruncate64, fd, 0xC0000002ul, 0), 0);
    EXPECT_EQ(sys(NR_stat64, "huge", &st), 0);
    EXPECT_TRUE(st.st_size == 0xC0000002ll);
    EXPECT_EQ(sys(NR_pread, fd, buf, 2, 0x40000000ul, 1), 0);
    EXPECT_EQ(sys(NR_ftruncate64, fd, 0, 2), 0);
    memset(buf, 1, sizeof buf);
    EXPECT_EQ(sys(NR_pread, fd, buf, 2, 0, 1), 2);
    EXPECT_TRUE(buf[0] == 0 && buf[1] == 0);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(sys(NR_pread, fd, buf, 2, 0xC0000000ul, 0), 2);
    EXPECT_STREQ(buf, "T3");

    // The volume's own limit, from its block size: the last byte can be
    // sought, one past it cannot; a write there is cut or refused.
    kstatfs fs{};
    EXPECT_EQ(sys(NR_sys_fstatfs, fd, &fs), 0);
    long long n = fs.f_bsize / 4, max = (12 + n + n * n + n * n * n) * fs.f_bsize - 1;
    EXPECT_EQ(sys(NR_sys_llseek, fd, (unsigned long)(max >> 32), (unsigned long)max, &pos, 0), 0);
    EXPECT_TRUE(pos == max);
    long long after = max + 1;
    EXPECT_EQ(sys(NR_sys_llseek, fd, (unsigned long)(after >> 32), (unsigned long)after, &pos, 0), -22);
    EXPECT_EQ(sys(NR_pwrite, fd, "x", 1, (unsigned long)max, (unsigned long)(max >> 32)), -27);
    long long before = max - 1;
    EXPECT_EQ(sys(NR_pwrite, fd, "yz", 2, (unsigned long)before, (unsigned long)(before >> 32)), 1);
    EXPECT_EQ(sys(NR_fstat64, fd, &st), 0);
    EXPECT_TRUE(st.st_size == max);
    EXPECT_EQ(sys(NR_sys_llseek, fd, 0xFFFFFFFFul, 0xFFFFFFFFul, &pos, 0), -22);
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_sys_unlink, "huge"), 0);

    // Pipes have no position.
    int fds[2];
    EXPECT_EQ(sys(NR_sys_pipe, fds), 0);
    EXPECT_EQ(sys(NR_sys_lseek, fds[0], 0, 0), -29);
    EXPECT_EQ(sys(NR_sys_llseek, fds[1], 0, 0, &pos, 0), -29);
    sys(NR_sys_close, fds[0]);
    sys(NR_sys_close, fds[1]);
}

TEST(lstat_sees_the_link_stat_its_target)
{
    EXPECT_EQ(sys(NR_sys_symlink, "/sbin/init", "l1"), 0);
    struct stat target{}, link{}, through{};
    EXPECT_EQ(sys(NR_sys_newstat, "/sbin/init", &target), 0);
    EXPECT_EQ(sys(NR_sys_newlstat, "l1", &link), 0);
    EXPECT_EQ(sys(NR_sys_newstat, "l1", &through), 0);
    EXPECT_EQ(link.st_mode & S_IFMT_BITS, S_IFLNK_BITS);
    EXPECT_EQ(link.st_size, 10);  // the target's name
    EXPECT_TRUE(link.st_ino != target.st_ino);
    EXPECT_EQ(through.st_ino, target.st_ino);
    char buf[32] = {};
    EXPECT_EQ(sys(NR_sys_readlink, "l1", buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "/sbin/init");
    EXPECT_EQ(sys(NR_sys_readlink, "l1", buf, 0), -22);
    EXPECT_EQ(sys(NR_sys_readlink, "/sbin/init", buf, sizeof(buf)), -22);
    sys(NR_sys_unlink, "l1");
}

TEST(fifo_open_rules)
{
    EXPECT_EQ(sys(NR_sys_mknod, "q1", S_IFIFO_BITS | 0666, 0), 0);
    struct stat st{};
    EXPECT_EQ(sys(NR_sys_newstat, "q1", &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT_BITS, S_IFIFO_BITS);

    // Both ways alone never waits.
    long rw = sys(NR_sys_open, "q1", O_RDWR);
    EXPECT_TRUE(rw >= 0);
    EXPECT_EQ(sys(NR_sys_write, rw, "ab", 2), 2);
    char buf[8] = {};
    EXPECT_EQ(sys(NR_sys_read, rw, buf, sizeof(buf)), 2);
    sys(NR_sys_close, rw);

    // Writing without a reader and without waiting is refused; reading
    // without a writer is allowed and finds the end of the data.
    EXPECT_EQ(sys(NR_sys_open, "q1", O_WRONLY | O_NONBLOCK_FLAG), -6);
    long rd = sys(NR_sys_open, "q1", O_RDONLY | O_NONBLOCK_FLAG);
    EXPECT_TRUE(rd >= 0);
    EXPECT_EQ(sys(NR_sys_read, rd, buf, sizeof(buf)), 0);
    long wr = sys(NR_sys_open, "q1", O_WRONLY | O_NONBLOCK_FLAG);  // now there is a reader
    EXPECT_TRUE(wr >= 0);
    EXPECT_EQ(sys(NR_sys_write, wr, "xyz", 3), 3);
    EXPECT_EQ(sys(NR_sys_read, rd, buf, sizeof(buf)), 3);
    EXPECT_EQ(sys(NR_sys_lseek, rd, 0, 0), -29);
    sys(NR_sys_close, wr);
    sys(NR_sys_close, rd);

    // Blocking opens wait for each other, whichever comes first.
    long pid = fork();
    if (pid == 0) {
        long w = sys(NR_sys_open, "q1", O_WRONLY);
        _exit(w >= 0 && sys(NR_sys_write, w, "hi", 2) == 2 ? 0 : 1);
    }
    rd = sys(NR_sys_open, "q1", O_RDONLY);
    EXPECT_TRUE(rd >= 0);
    long n = 0, got;
    while (n < 2 && (got = sys(NR_sys_read, rd, buf + n, 2 - n)) > 0)
        n += got;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(memcmp(buf, "hi", 2), 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sys(NR_sys_read, rd, buf, 1), 0);  // the writer is gone
    sys(NR_sys_close, rd);
    sys(NR_sys_unlink, "q1");
}

// Only a regular file has a size to change: a size stored for a FIFO or a
// device node is a corrupt inode on disk, so not even their owner may set
// one; a directory keeps its own error.
TEST(truncate_changes_only_regular_files)
{
    constexpr unsigned S_IFCHR_BITS = 0x2000;
    EXPECT_EQ(sys(NR_sys_mknod, "tq", S_IFIFO_BITS | 0666, 0), 0);
    EXPECT_EQ(sys(NR_sys_mknod, "tc", S_IFCHR_BITS | 0666, (1 << 8) | 3), 0);
    EXPECT_EQ(sys(NR_sys_chown, "tq", 500, 500), 0);
    EXPECT_EQ(sys(NR_sys_chown, "tc", 500, 500), 0);
    long pid = fork();
    if (pid == 0) {
        int bad = 0;
        bad += sys(NR_sys_setuid, 500) != 0;
        bad += sys(NR_sys_truncate, "tq", 100) != -22;
        bad += sys(NR_sys_truncate, "tc", 100) != -22;
        long fd = sys(NR_sys_open, "tq", O_RDWR);
        bad += fd < 0;
        bad += sys(NR_sys_ftruncate, fd, 100) != -22;
        sys(NR_sys_close, fd);
        bad += sys(NR_sys_truncate, ".", 0) != -13;
        _exit(bad);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    static const char* const names[] = {"tq", "tc"};
    for (const char* name : names) {
        struct stat st{};
        EXPECT_EQ(sys(NR_sys_newstat, name, &st), 0);
        EXPECT_EQ(st.st_size, 0);
        sys(NR_sys_unlink, name);
    }
}

}  // namespace

int main(int, char**, char**)
{
    vfs::enter_scratch("/vfs-files");
    return run_tests() ? 1 : 0;
}
