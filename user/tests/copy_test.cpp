// A file larger than memory copied between two ext2 disks: every block
// passes through the page and buffer caches, which must give memory back
// as they fill. Run as the first program with the two disks' devices:
//     /tests/copy /dev/hda /dev/hdb
// It mounts them on /mnt and /tmp, copies /big from the first to the
// second and unmounts both; the host compares the copies afterwards.
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000;
constexpr unsigned CHUNK = 64 * 1024;

const char* source_dev;
const char* target_dev;
char* buf_a;

long copy_file(const char* from, const char* to)
{
    int in = open(from, O_RDONLY);
    if (in < 0)
        return -1;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    long total = 0;
    for (;;) {
        ssize_t n = read(in, buf_a, CHUNK);
        if (n <= 0) {
            if (n < 0)
                total = -1;
            break;
        }
        if (write(out, buf_a, size_t(n)) != n) {
            total = -1;
            break;
        }
        total += n;
    }
    close(in);
    if (close(out) < 0)
        total = -1;
    return total;
}

TEST(mount_both_disks)
{
    EXPECT_EQ(mount(source_dev, "/mnt", "ext2", 0, nullptr), 0);
    EXPECT_EQ(mount(target_dev, "/tmp", "ext2", 0, nullptr), 0);
}

TEST(copy_larger_than_memory)
{
    struct stat st;
    EXPECT_EQ(stat("/mnt/big", &st), 0);
    EXPECT_TRUE(st.st_size >= 32l << 20);
    EXPECT_EQ(copy_file("/mnt/big", "/tmp/big"), long(st.st_size));
    sync();
}

TEST(unmount_both_disks)
{
    EXPECT_EQ(umount("/tmp"), 0);
    EXPECT_EQ(umount("/mnt"), 0);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 3) {
        printf("usage: copy SOURCE-DEVICE TARGET-DEVICE\n");
        return 2;
    }
    source_dev = argv[1];
    target_dev = argv[2];
    buf_a = static_cast<char*>(malloc(CHUNK));
    if (!buf_a) {
        printf("copy: out of memory\n");
        return 1;
    }
    return run_tests();
}
