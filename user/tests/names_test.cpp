// Names from user space: lookup through "..", the link-depth and name-length
// limits, mknod, mkdir, rmdir, unlink, symlink, link and rename with their
// errors, run as root and as an ordinary user in a sticky directory.
#include "vfs_common.h"

using namespace vfs;

namespace {

TEST(dot_dot_and_the_root)
{
    char buf[64];
    EXPECT_EQ(sys(NR_sys_mkdir, "n1", 0755), 0);
    EXPECT_EQ(sys(NR_sys_chdir, "n1/../n1/."), 0);
    long len = sys(NR_sys_getcwd, buf, sizeof(buf));
    EXPECT_EQ(len, 14);
    EXPECT_STREQ(buf, "/vfs-names/n1");
    EXPECT_EQ(sys(NR_sys_getcwd, buf, 13), -34);
    sys(NR_sys_chdir, "..");
    EXPECT_EQ(sys(NR_sys_open, "/..", O_RDONLY) >= 0, 1);
    EXPECT_EQ(sys(NR_sys_mkdir, "n1/", 0755), -17);
    EXPECT_EQ(sys(NR_sys_mkdir, "n2/", 0755), 0);  // a trailing slash on a new directory
    write_file("plain", "x", 1);
    EXPECT_EQ(sys(NR_sys_open, "plain/", O_RDONLY), -20);
}

TEST(symbolic_links_nest_five_deep)
{
    write_file("target", "x", 1);
    sys(NR_sys_symlink, "target", "l1");
    sys(NR_sys_symlink, "l1", "l2");
    sys(NR_sys_symlink, "l2", "l3");
    sys(NR_sys_symlink, "l3", "l4");
    sys(NR_sys_symlink, "l4", "l5");
    sys(NR_sys_symlink, "l5", "l6");
    long fd = sys(NR_sys_open, "l5", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    sys(NR_sys_close, fd);
    EXPECT_EQ(sys(NR_sys_open, "l6", O_RDONLY), -40);
    EXPECT_EQ(sys(NR_sys_open, "l1", O_CREAT | O_EXCL | O_WRONLY, 0644), -17);
    EXPECT_EQ(sys(NR_sys_open, "l1", O_RDONLY | O_NOFOLLOW), -40);
}

TEST(path_length_limit)
{
    static char path[4200];
    // "./" repeated, then "target": a long path to an existing file.
    int n = 0;
    while (n < 4095 - 6 - 1) {
        path[n] = (n % 2) ? '/' : '.';
        n++;
    }
    if (path[n - 1] != '/')
        path[n++] = '/';
    while (n < 4095 - 6)
        path[n++] = '/';
    memcpy(path + n, "target", 7);
    EXPECT_EQ((long)strlen(path), 4095);
    long fd = sys(NR_sys_open, path, O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    sys(NR_sys_close, fd);
    memmove(path + 1, path, 4096);
    path[0] = '.';
    path[1] = '/';
    EXPECT_EQ((long)strlen(path), 4096);
    EXPECT_EQ(sys(NR_sys_open, path, O_RDONLY), -36);
    EXPECT_EQ(sys(NR_sys_open, "", O_RDONLY), -2);
}

TEST(name_operations_and_their_errors)
{
    EXPECT_EQ(sys(NR_sys_mknod, "fifo", 0x1000 | 0644, 0), 0);
    EXPECT_EQ(sys(NR_sys_mknod, "bad", 0x7000 | 0644, 0), -22);
    EXPECT_EQ(sys(NR_sys_mknod, "dir", 0x4000 | 0755, 0), -1);
    EXPECT_EQ(sys(NR_sys_mkdir, "m", 01777), 0);
    EXPECT_EQ(sys(NR_sys_rmdir, "plain"), -20);
    EXPECT_EQ(sys(NR_sys_unlink, "m"), -21);
    EXPECT_EQ(sys(NR_sys_rmdir, "missing"), -2);
    EXPECT_EQ(sys(NR_sys_link, "target", "hard"), 0);
    EXPECT_EQ(sys(NR_sys_link, "target", "hard"), -17);
    EXPECT_EQ(sys(NR_sys_mkdir, "m/sub", 0755), 0);
    EXPECT_EQ(sys(NR_sys_rename, "m", "m/sub/inside"), -22);
    EXPECT_EQ(sys(NR_sys_rename, "hard", "renamed"), 0);
    EXPECT_EQ(sys(NR_sys_unlink, "renamed"), 0);
    EXPECT_EQ(sys(NR_sys_rmdir, "m/sub"), 0);
    EXPECT_EQ(sys(NR_sys_rmdir, "/"), -16);
}

TEST(sticky_directory_as_an_ordinary_user)
{
    sys(NR_sys_mkdir, "sticky", 01777);
    sys(NR_sys_chmod, "sticky", 01777);
    write_file("sticky/roots", "x", 1);
    long pid = fork();
    if (pid == 0) {
        int bad = 0;
        bad += sys(NR_sys_setuid, 500) != 0;
        bad += sys(NR_sys_unlink, "sticky/roots") != -1;
        long fd = sys(NR_sys_open, "sticky/mine", O_CREAT | O_WRONLY, 0644);
        bad += fd < 0;
        sys(NR_sys_close, fd);
        bad += sys(NR_sys_unlink, "sticky/mine") != 0;
        bad += sys(NR_sys_mknod, "sticky/chr", 0x2000 | 0644, 0x0101) != -1;
        _exit(bad);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int, char**, char**)
{
    vfs::enter_scratch("/vfs-names");
    return run_tests() ? 1 : 0;
}
