// Open files from user space: open, creat, close, read, write, lseek,
// readv/writev, pread/pwrite, getdents records, truncate, the attribute
// calls as root and as an ordinary user, and descriptors beyond the table
// sizes 32, 256 and 1024 with a raised limit.
#include "vfs_common.h"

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
    EXPECT_EQ(sys(NR_sys_dup2, 0, 100), -9);
}

}  // namespace

int main(int, char**, char**)
{
    vfs::enter_scratch("/vfs-files");
    return run_tests() ? 1 : 0;
}
