// Raw block-device access. Run as the first program on a machine whose
// second disk (hdb) has one partition from sector 64 to its end, every
// sector of the disk holding the words sector * 128 + i:
//     /tests/raw
// raw1 is bound to hdb1; aligned reads must see the pattern, a write at a
// sector offset goes straight to the disk (the host compares the image
// afterwards), and what is not aligned is refused.
#include <uapi/raw.h>
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr unsigned PART_START = 64;      // sectors
constexpr unsigned PART_SECTORS = 8128;
constexpr unsigned WRITE_SECTOR = 1000;  // in the partition
constexpr unsigned WRITE_BYTES = 65536 + 512;
constexpr int NR_setuid = 23;

char* buffer;   // 512-aligned, 80 KB

long bind(int fd, long minor, unsigned long long major, unsigned long long bminor, unsigned cmd = RAW_SETBIND)
{
    raw_config_request rq = {int(minor), major, bminor};
    return __syscall(NR_sys_ioctl, fd, long(cmd), long(&rq));
}

// Whether len bytes at buf hold the pattern from partition sector first on.
bool holds_pattern(const char* buf, unsigned first, unsigned len)
{
    const unsigned* w = reinterpret_cast<const unsigned*>(buf);
    for (unsigned i = 0; i < len / 4; i++) {
        unsigned want = (PART_START + first + i / 128) * 128 + i % 128;
        if (w[i] != want) {
            printf("word %u: %08x, expected %08x\n", i, w[i], want);
            return false;
        }
    }
    return true;
}

// The bytes the write case puts on the disk; the host knows them too.
char written_byte(unsigned j) { return char((j * 7 + 3) & 0xFF); }

TEST(device_nodes)
{
    EXPECT_EQ(mknod("/dev/rawctl", 020666, RAW_MAJOR << 8), 0);
    EXPECT_EQ(mknod("/dev/raw1", 020600, (RAW_MAJOR << 8) | 1), 0);
}

TEST(binding_rules)
{
    int ctl = open("/dev/rawctl", O_RDWR);
    EXPECT_TRUE(ctl >= 0);
    EXPECT_ERRNO(open("/dev/raw1", O_RDONLY), 19);   // unbound
    raw_config_request rq = {1, 99, 99};
    EXPECT_EQ(__syscall(NR_sys_ioctl, ctl, long(RAW_GETBIND), long(&rq)), 0);
    EXPECT_EQ(long(rq.block_major), 0);
    EXPECT_EQ(long(rq.block_minor), 0);
    struct {
        long minor;
        unsigned long long major, bminor;
        long result;
    } cases[] = {
        {0, 3, 65, -22}, {256, 3, 65, -22}, {-1, 3, 65, -22},
        {1, 0, 65, -22}, {1, 256, 65, -22}, {1, 3, 256, -22},
        {1, 0x100000003ull, 65, -22},   // the high half counts too
    };
    for (auto& c : cases)
        EXPECT_EQ(bind(ctl, c.minor, c.major, c.bminor), c.result);
    EXPECT_EQ(__syscall(NR_sys_ioctl, ctl, 0xAC02, long(&rq)), -22);
    EXPECT_EQ(__syscall(NR_sys_ioctl, ctl, long(RAW_GETBIND), 0), -14);
    // Binding needs the administrator's right.
    pid_t pid = fork();
    if (pid == 0) {
        __syscall(NR_setuid, 500);
        _exit(bind(ctl, 1, 3, 65) == -1 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bind(ctl, 1, 3, 65), 0);
    rq = {1, 0, 0};
    EXPECT_EQ(__syscall(NR_sys_ioctl, ctl, long(RAW_GETBIND), long(&rq)), 0);
    EXPECT_EQ(long(rq.block_major), 3);
    EXPECT_EQ(long(rq.block_minor), 65);
    close(ctl);
}

TEST(aligned_reads_see_the_disk)
{
    int fd = open("/dev/raw1", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(read(fd, buffer, 4096), 4096);
    EXPECT_TRUE(holds_pattern(buffer, 0, 4096));
    // 129 sectors: one transfer of 128, one of 1.
    EXPECT_EQ(lseek(fd, 10 * 512, 0), 10 * 512);
    EXPECT_EQ(read(fd, buffer, 65536 + 512), 65536 + 512);
    EXPECT_TRUE(holds_pattern(buffer, 10, 65536 + 512));
    EXPECT_EQ(lseek(fd, 0, 1), (10 + 129) * 512);
    // While it is open its binding stays.
    int ctl = open("/dev/rawctl", O_RDWR);
    EXPECT_EQ(bind(ctl, 1, 3, 64), -16);
    close(ctl);
    close(fd);
}

TEST(unaligned_requests_refused)
{
    int fd = open("/dev/raw1", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(__syscall(NR_sys_read, fd, long(buffer), 1000), -22);     // size
    EXPECT_EQ(lseek(fd, 100, 0), 100);
    EXPECT_EQ(__syscall(NR_sys_read, fd, long(buffer), 512), -22);      // position
    EXPECT_EQ(lseek(fd, 0, 0), 0);
    EXPECT_EQ(__syscall(NR_sys_read, fd, long(buffer + 100), 512), -22); // memory
    EXPECT_EQ(__syscall(NR_sys_write, fd, long(buffer), 513), -22);
    EXPECT_EQ(lseek(fd, 0, 1), 0);
    // Memory that cannot receive data.
    EXPECT_EQ(__syscall(NR_sys_read, fd, 0, 512), -14);
    close(fd);
}

TEST(write_goes_to_the_disk)
{
    int fd = open("/dev/raw1", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    for (unsigned j = 0; j < WRITE_BYTES; j++)
        buffer[j] = written_byte(j);
    EXPECT_EQ(lseek(fd, WRITE_SECTOR * 512, 0), long(WRITE_SECTOR * 512));
    EXPECT_EQ(write(fd, buffer, WRITE_BYTES), long(WRITE_BYTES));
    memset(buffer, 0, WRITE_BYTES);
    EXPECT_EQ(lseek(fd, WRITE_SECTOR * 512, 0), long(WRITE_SECTOR * 512));
    EXPECT_EQ(read(fd, buffer, WRITE_BYTES), long(WRITE_BYTES));
    bool same = true;
    for (unsigned j = 0; j < WRITE_BYTES && same; j++)
        same = buffer[j] == written_byte(j);
    EXPECT_TRUE(same);
    // The sectors around it are untouched.
    EXPECT_EQ(lseek(fd, (WRITE_SECTOR - 1) * 512, 0), long((WRITE_SECTOR - 1) * 512));
    EXPECT_EQ(read(fd, buffer, 512), 512);
    EXPECT_TRUE(holds_pattern(buffer, WRITE_SECTOR - 1, 512));
    EXPECT_EQ(lseek(fd, WRITE_SECTOR * 512 + WRITE_BYTES, 0), long(WRITE_SECTOR * 512 + WRITE_BYTES));
    EXPECT_EQ(read(fd, buffer, 512), 512);
    EXPECT_TRUE(holds_pattern(buffer, WRITE_SECTOR + WRITE_BYTES / 512, 512));
    close(fd);
}

TEST(end_of_the_partition)
{
    int fd = open("/dev/raw1", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    long end = long(PART_SECTORS) * 512;
    EXPECT_EQ(lseek(fd, end - 1024, 0), end - 1024);
    EXPECT_EQ(read(fd, buffer, 4096), 1024);     // cut at the end
    EXPECT_TRUE(holds_pattern(buffer, PART_SECTORS - 2, 1024));
    EXPECT_EQ(lseek(fd, end, 0), end);
    EXPECT_EQ(__syscall(NR_sys_read, fd, long(buffer), 512), -6);
    EXPECT_EQ(__syscall(NR_sys_read, fd, long(buffer), 0), 0);
    close(fd);
    // Closed: the binding may change again.
    int ctl = open("/dev/rawctl", O_RDWR);
    EXPECT_EQ(bind(ctl, 1, 3, 65), 0);
    close(ctl);
}

}  // namespace

int main(int, char**, char**)
{
    char* raw = static_cast<char*>(malloc(WRITE_BYTES + 8192));
    if (!raw) {
        printf("raw: out of memory\n");
        return 1;
    }
    buffer = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(raw) + 4095) & ~4095ul);
    (void)O_RDONLY;
    return run_tests();
}
