// Two mounts on one directory at once: an ext2 volume from the second IDE
// disk, whose super block is read from the disk (the mount sleeps there),
// and proc, which starts while the first waits. Only one of them may take
// the directory; every mount that reported success is listed, reachable
// through the directory and comes off again. Runs as the superuser.
#include "syscall.h"
#include "test.h"

namespace {

constexpr unsigned long MAGIC = 0xC0ED0000ul, MS_RDONLY = 1;
constexpr unsigned BLKFLSBUF = 0x1261;
const char* const POINT = "/tmp/race";
const char* const DISK = "/dev/hdb";

char text[8192];

// Lines of /proc/mounts naming the point.
int listed()
{
    if (read_file_text("/proc/mounts", text, sizeof(text)) <= 0)
        return -1;
    int n = 0;
    for (const char* p = text; (p = strstr(p, " /tmp/race ")); p++)
        n++;
    return n;
}

pid_t mount_in_child(const char* dev, const char* type, unsigned long flags)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(mount(dev, POINT, type, MAGIC | flags, nullptr) == 0 ? 0 : 1);
    return pid;
}

}  // namespace

TEST(one_of_two_racing_mounts_takes_the_directory)
{
    mount("proc", "/proc", "proc", MAGIC, nullptr);
    mkdir(POINT, 0755);
    int disk = open(DISK, 0);
    if (disk < 0) {
        printf("  no %s: skipped\n", DISK);
        return;
    }
    int both = 0;
    for (int round = 0; round < 30; round++) {
        // The volume's blocks leave the cache, so that its mount waits for
        // the disk.
        ioctl(disk, BLKFLSBUF, 0);
        pid_t kids[2] = {mount_in_child(DISK, "ext2", MS_RDONLY), mount_in_child("proc", "proc", 0)};
        int mounted = 0;
        for (pid_t kid : kids) {
            int status = 1;
            waitpid(kid, &status, 0);
            if (status == 0)
                mounted++;
        }
        if (mounted == 2)
            both++;
        EXPECT_EQ(listed(), mounted);
        int off = 0;
        while (umount(POINT) == 0)
            off++;
        EXPECT_EQ(off, mounted);
        EXPECT_EQ(listed(), 0);
        if (listed())
            break;
    }
    printf("  both mounts reported success in %d of 30 rounds\n", both);
    close(disk);
}

int main(int, char**, char**)
{
    return run_tests();
}
