// Swap on a RAM disk, run as the first program on a small machine whose
// RAM disks are larger than its memory.
// - A swap area of the whole of RAM disk 1 cannot be held in memory:
//   swapon refuses it, and the memory it took comes back (a child can
//   touch nearly all that was free before).
// - A 4 MB area at the start of the same disk: three times, a child fills
//   more memory than is free with a pattern, so that part of it must go
//   out to the RAM disk, and reads every word back: each must be the one
//   written. The third child first asks for the disk's contents to be
//   dropped (BLKFLSBUF), which is refused while the area is in use. The
//   disk still holds the header written through its device file
//   afterwards, and may then be emptied.
// Ends with "N passed, N failed".
#include "syscall.h"
#include "test.h"
#include "vemox.h"

namespace {

constexpr unsigned long P = 4096;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr const char* DISK = "/dev/ram1";
// Slots of the area on DISK, the header's included: 4 MB.
constexpr unsigned SLOTS = 1024;
constexpr unsigned long BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261;
// How much more than is free a child touches.
constexpr unsigned long OVER_KB = 3072;

long swapon(const char* path) { return __syscall(NR_sys_swapon, long(path), 0); }
long swapoff(const char* path) { return __syscall(NR_sys_swapoff, long(path)); }

// Free memory and swap in use, in kilobytes, from the system-information
// record.
struct memory_now {
    long free_kb, swap_used_kb;
};
memory_now memory()
{
    unsigned long rec[16] = {};
    __syscall(NR_sys_sysinfo, long(rec));
    return {long(rec[5] >> 10), long((rec[8] - rec[9]) >> 10)};
}

void make_header(unsigned char* page, unsigned slots)
{
    memset(page, 0, P);
    unsigned words[3] = {1, slots, 0};  // version, last slot + 1, no bad slots
    memcpy(page + 1024, words, sizeof(words));
    memcpy(page + 4086, "SWAPSPACE2", 10);
}

// Writes a header for `slots` slots to the disk: its size in kilobytes, or
// -1.
long write_header(const char* disk, unsigned char* page, unsigned slots)
{
    int fd = open(disk, O_RDWR);
    if (fd < 0)
        return -1;
    long sectors = 0;
    long r = ioctl(fd, BLKGETSIZE, (unsigned long)&sectors);
    if (!slots)
        slots = unsigned(sectors / 8);
    make_header(page, slots);
    if (r < 0 || write(fd, page, P) != long(P))
        sectors = -2;
    close(fd);
    return sectors / 2;
}

// A child that touches kb of memory: its exit status.
int touch_status(unsigned long kb)
{
    pid_t pid = fork();
    if (pid == 0) {
        void* m = mmap(nullptr, kb << 10, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
        if (m == (void*)-1)
            _exit(2);
        for (unsigned long off = 0; off < (kb << 10); off += P)
            static_cast<char*>(m)[off] = 1;
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

inline unsigned word_for(unsigned long i, unsigned seed) { return unsigned(i * 2654435761ul) ^ seed; }

// BLKFLSBUF on the disk: its result (0 or the negative error).
long flush_disk()
{
    int fd = open(DISK, O_RDONLY);
    long r = __syscall(NR_sys_ioctl, fd, long(BLKFLSBUF), 0);
    close(fd);
    return r;
}

// A child that fills kb of memory with a pattern of `seed` and reads it
// back; with flush it tries BLKFLSBUF on the disk in between, while part
// of its memory is out there. Exits 0
// when every word is the one written, 1 when some differ, 2 without the
// memory, 3 when none of it went out to swap, 4 when the flush was not
// refused as busy.
pid_t checker(unsigned long kb, unsigned seed, bool flush)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    unsigned long words = (kb << 10) / sizeof(unsigned);
    void* m = mmap(nullptr, kb << 10, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if (m == (void*)-1)
        _exit(2);
    auto* w = static_cast<unsigned*>(m);
    for (unsigned long i = 0; i < words; i++)
        w[i] = word_for(i, seed);
    long swapped = memory().swap_used_kb;
    long flushed = 0;
    if (flush) {
        flushed = flush_disk();
        printf("ram_swap: BLKFLSBUF on %s with %ld KB in swap: %ld\n", DISK, swapped, flushed);
    }
    unsigned long bad = 0, zero = 0;
    for (unsigned long i = 0; i < words; i++) {
        if (w[i] != word_for(i, seed)) {
            bad++;
            zero += !w[i];
        }
    }
    printf("ram_swap: %lu of %lu words differ (%lu of them zero), %ld KB in swap while held\n", bad, words,
           zero, swapped);
    _exit(bad ? 1 : swapped <= 0 ? 3 : flush && flushed != -EBUSY ? 4 : 0);
}

}  // namespace

TEST(a_ram_disk_area_larger_than_memory_is_refused)
{
    static unsigned char header[P];
    long disk_kb = write_header(DISK, header, 0);
    EXPECT_TRUE(disk_kb > 0);
    long kb = memory().free_kb;
    if (disk_kb <= kb) {
        test_skip("the RAM disk is not larger than free memory");
        return;
    }
    EXPECT_EQ(swapon(DISK), -ENOMEM);
    EXPECT_EQ(memory().swap_used_kb, 0);
    int status = touch_status(static_cast<unsigned long>(kb) - 2048);
    printf("ram_swap: %ld KB free before the refusal, a child touching all but 2 MB of it: status 0x%x\n", kb,
           status);
    EXPECT_EQ(status, 0);
    // The next case starts from an empty disk.
    EXPECT_EQ(flush_disk(), 0);
}

TEST(pages_swapped_to_a_ram_disk_come_back)
{
    static unsigned char header[P];
    EXPECT_TRUE(write_header(DISK, header, SLOTS) > 0);
    EXPECT_EQ(swapon(DISK), 0);
    for (unsigned round = 0; round < 3; round++) {
        long kb = memory().free_kb;
        pid_t pid = checker(static_cast<unsigned long>(kb) + OVER_KB, 0x5a5a1234u + round, round == 2);
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        printf("ram_swap: round %u: %ld KB free before, child status 0x%x\n", round, kb, status);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(swapoff(DISK), 0);
    EXPECT_EQ(memory().swap_used_kb, 0);
    // Swapping never wrote slot 0: the header is there as written.
    static unsigned char back[P];
    int fd = open(DISK, O_RDONLY);
    EXPECT_EQ(read(fd, back, P), long(P));
    close(fd);
    EXPECT_EQ(memcmp(back, header, P), 0);
    // The area gone, the disk may be emptied again.
    EXPECT_EQ(flush_disk(), 0);
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
