// Memory above 896 MB as programs see it. Runs as the first program on a
// large-memory machine with a swap disk (hda, made by mkswap) and a scratch
// disk (hdb) for raw transfers:
//     /tests/bigmem BIGTOTAL_KB
// The kernel hands anonymous pages out of big memory first, so every case
// here runs on big pages: patterns over all but 64 MB of memory through
// fork, copy on write and swap; a traced child's pages read through its
// mem file and PEEKDATA/POKEDATA; a file written and read through the page
// cache; raw transfers from and into big pages, which the kernel bounces
// through low pages (the host then compares the scratch disk with the
// pattern); a sparse file past 4 GB left on the ext2 disk (hdc) for the
// host to check.
#include <uapi/raw.h>
#include <uapi/signal.h>
#include <uapi/stat.h>
#include <vemox/ptrace.h>
#include "syscall.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT_TRUNC_RW = 0102 | 01000;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr unsigned long PAGE = 4096;
constexpr unsigned long MB = 1 << 20;
constexpr unsigned long RAW_BYTES = 256 * 1024;  // the host knows this size
constexpr unsigned long MAX_AREA = 1800 * MB;

unsigned long expected_bigtotal_kb;

// A field of /proc/meminfo in kB, or -1.
long meminfo(const char* field)
{
    static char text[2048];
    if (read_file_text("/proc/meminfo", text, sizeof text) < 0)
        return -1;
    size_t len = strlen(field);
    for (char* line = text; *line;) {
        if (!strncmp(line, field, len)) {
            char* p = line + len;
            while (*p == ' ')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

inline unsigned word_for(unsigned long page, unsigned seed, unsigned k) { return (page * 2654435761u) ^ seed ^ (k << 20); }

// Patterns every 16th word of pages [0, pages) with step; checks them.
void fill(unsigned* area, unsigned long pages, unsigned long step, unsigned seed)
{
    for (unsigned long pg = 0; pg < pages; pg += step)
        for (unsigned k = 0; k < PAGE / 4; k += 16)
            area[pg * (PAGE / 4) + k] = word_for(pg, seed, k);
}

// Pages whose pattern is not the one seed_of(page) gives.
template <typename F>
long bad_pages(const unsigned* area, unsigned long pages, F seed_of)
{
    long bad = 0;
    for (unsigned long pg = 0; pg < pages; pg++)
        for (unsigned k = 0; k < PAGE / 4; k += 16)
            if (area[pg * (PAGE / 4) + k] != word_for(pg, seed_of(pg), k)) {
                if (!bad)
                    printf("  page %lu word %u: %08x\n", pg, k, area[pg * (PAGE / 4) + k]);
                bad++;
                break;
            }
    return bad;
}

unsigned* map_anon(unsigned long bytes)
{
    void* p = mmap(nullptr, bytes, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned*>(p);
}

TEST(big_memory_is_reported)
{
    EXPECT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    long total = meminfo("BigTotal:"), free = meminfo("BigFree:");
    printf("  BigTotal %ld kB, BigFree %ld kB\n", total, free);
    EXPECT_EQ(total, long(expected_bigtotal_kb));
    EXPECT_TRUE(free > 0 && free <= total);
    EXPECT_EQ(__syscall(NR_sys_swapon, long("/dev/hda"), 0), 0);
}

// All of memory but 64 MB (at most what one address space maps), patterned; a child checks it, writes every
// 64th page (copy on write, within the 64 MB left) and checks its own
// view; the parent's pattern survives. A second child then writes every
// 4th page, which only fits through swap.
TEST(all_but_64_mb_through_fork_and_copy_on_write)
{
    long memfree = meminfo("MemFree:");
    EXPECT_TRUE(memfree > 128 * 1024);
    if (memfree <= 128 * 1024)
        return;
    unsigned long bytes = (unsigned long)(memfree - 64 * 1024) * 1024;
    // One address space maps a little under 2 GB.
    if (bytes > MAX_AREA)
        bytes = MAX_AREA;
    unsigned long pages = bytes / PAGE;
    printf("  touching %lu MB\n", bytes / MB);
    unsigned* area = map_anon(bytes);
    EXPECT_TRUE(area != nullptr);
    if (!area)
        return;
    long bigfree = meminfo("BigFree:");
    fill(area, pages, 1, 1);
    long bigfree_after = meminfo("BigFree:");
    printf("  BigFree %ld kB before, %ld kB after\n", bigfree, bigfree_after);
    // Big memory went first.
    EXPECT_TRUE(bigfree_after < bigfree / 8 || bigfree - bigfree_after >= long(bytes / 1024) - 64 * 1024);

    pid_t kid = fork();
    if (kid == 0) {
        long bad = bad_pages(area, pages, [](unsigned long) { return 1u; });
        fill(area, pages, 64, 2);
        bad += bad_pages(area, pages, [](unsigned long pg) { return pg % 64 ? 1u : 2u; });
        _exit(bad ? 1 : 0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bad_pages(area, pages, [](unsigned long) { return 1u; }), 0);

    // Again, but the child writes every 4th page: far more than the 64 MB
    // left, while every page it has not written yet is still shared with
    // the parent. Reclaim has to swap shared pages out to make room.
    long swap_before = meminfo("SwapFree:");
    kid = fork();
    if (kid == 0) {
        fill(area, pages, 4, 3);
        long bad = bad_pages(area, pages, [](unsigned long pg) { return pg % 4 ? 1u : 3u; });
        _exit(bad ? 1 : 0);
    }
    status = -1;
    EXPECT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_EQ(status, 0);
    printf("  swap used by the heavy copy on write: %ld kB\n", swap_before - meminfo("SwapFree:"));
    EXPECT_EQ(bad_pages(area, pages, [](unsigned long) { return 1u; }), 0);
    EXPECT_EQ(munmap(area, bytes), 0);
}

// 256 MB more than memory holds, patterned by two processes at once (one
// address space holds less than memory): big pages leave through low
// copies and come back, and pages written again after swap-in may move
// back into big memory.
TEST(more_than_memory_through_swap)
{
    long memfree = meminfo("MemFree:");
    unsigned long bytes = (unsigned long)(memfree + 256 * 1024) / 2 * 1024;
    unsigned long pages = bytes / PAGE;
    printf("  two processes touching %lu MB each\n", bytes / MB);
    pid_t kid = fork();
    unsigned seed = kid == 0 ? 10 : 20;
    long bad = 1;
    unsigned* area = map_anon(bytes);
    if (area) {
        fill(area, pages, 1, seed);
        bad = bad_pages(area, pages, [=](unsigned long) { return seed; });
        fill(area, pages, 8, seed + 1);
        bad += bad_pages(area, pages, [=](unsigned long pg) { return pg % 8 ? seed : seed + 1; });
    }
    if (kid == 0)
        _exit(bad ? 1 : 0);
    long swapped = meminfo("SwapTotal:") - meminfo("SwapFree:");
    printf("  swap used: %ld kB\n", swapped);
    EXPECT_TRUE(swapped > 0);
    EXPECT_TRUE(area != nullptr);
    EXPECT_EQ(bad, 0);
    int status = -1;
    EXPECT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_EQ(status, 0);
    if (area)
        EXPECT_EQ(munmap(area, bytes), 0);
}

// A stopped, traced child: its big pages read through /proc/<pid>/mem
// across page boundaries, PEEKDATA on them, and a POKEDATA the child sees.
TEST(traced_child_big_pages)
{
    constexpr unsigned long PAGES = 64;
    unsigned* area = map_anon(PAGES * PAGE);
    EXPECT_TRUE(area != nullptr);
    if (!area)
        return;
    pid_t kid = fork();
    if (kid == 0) {
        // Its own pages, written after the fork.
        fill(area, PAGES, 1, 4);
        if (__syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(3);
        kill(getpid(), SIGSTOP);
        _exit(area[5 * (PAGE / 4) + 1] == 0xfeedf00du ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(kid, &status, WUNTRACED), kid);
    EXPECT_EQ(status & 0xff, 0x7f);
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/mem", kid);
    int fd = open(path, O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    // Three pages from the middle of page 10 on.
    static unsigned got[3 * PAGE / 4];
    unsigned long from = reinterpret_cast<unsigned long>(area) + 10 * PAGE + 2048;
    EXPECT_EQ(lseek(fd, long(from), 0), long(from));
    EXPECT_EQ(read(fd, got, sizeof got), long(sizeof got));
    long wrong = 0;
    for (unsigned i = 0; i < 3 * PAGE / 4; i++) {
        unsigned long a = from + i * 4;
        unsigned long pg = (a - reinterpret_cast<unsigned long>(area)) / PAGE;
        unsigned k = unsigned((a % PAGE) / 4);
        if (k % 16 == 0)
            wrong += got[i] != word_for(pg, 4, k);
    }
    EXPECT_EQ(wrong, 0);
    close(fd);

    unsigned long word = 0;
    EXPECT_EQ(__syscall(NR_sys_ptrace, PTRACE_PEEKDATA, kid, long(area + 7 * (PAGE / 4) + 16), long(&word)), 0);
    EXPECT_EQ(word, (unsigned long)word_for(7, 4, 16));
    // The parent's own page at the same address keeps its own contents.
    EXPECT_EQ(area[7 * (PAGE / 4) + 16], 0u);
    EXPECT_EQ(__syscall(NR_sys_ptrace, PTRACE_POKEDATA, kid, long(area + 5 * (PAGE / 4) + 1), 0xfeedf00d), 0);
    EXPECT_EQ(__syscall(NR_sys_ptrace, PTRACE_CONT, kid, 0, 0), 0);
    EXPECT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_EQ(status, 0);
    munmap(area, PAGES * PAGE);
}

// A file written from big pages and read back into others through the
// page cache.
TEST(file_through_the_page_cache)
{
    constexpr unsigned long BYTES = 2 * MB;
    unsigned* src = map_anon(BYTES);
    unsigned* dst = map_anon(BYTES);
    EXPECT_TRUE(src && dst);
    if (!src || !dst)
        return;
    fill(src, BYTES / PAGE, 1, 5);
    EXPECT_EQ(mount("/dev/hdc", "/mnt", "ext2", 0, nullptr), 0);
    int fd = open("/mnt/bigmem-file", O_CREAT_TRUNC_RW, 0600);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(write(fd, src, BYTES), long(BYTES));
    EXPECT_EQ(lseek(fd, 0, 0), 0);
    EXPECT_EQ(read(fd, dst, BYTES), long(BYTES));
    EXPECT_EQ(bad_pages(dst, BYTES / PAGE, [](unsigned long) { return 5u; }), 0);
    EXPECT_EQ(memcmp(src, dst, BYTES), 0);
    close(fd);
    EXPECT_EQ(unlink("/mnt/bigmem-file"), 0);
    EXPECT_EQ(umount("/mnt"), 0);
    munmap(src, BYTES);
    munmap(dst, BYTES);
}

// A sparse file beyond 4 GB, written from a big page and left on hdc (its
// volume made without the large-file mark) for the host, which checks the
// volume and reads the size and both pieces back.
TEST(sparse_file_beyond_4_gb_left_for_the_host)
{
    constexpr long NR_pread = 180, NR_pwrite = 181, NR_fstat64 = 197;
    constexpr int O_LARGEFILE_FLAG = 0x8000;
    constexpr unsigned long long NEAR_3_GB = 0xC0000000ull - 10, PAST_4_GB = 0x100000000ull + 3 * 1024 + 100;
    static const char near[] = "across-the-3-GB-line", past[] = "four-GB-and-3-blocks";
    char* buf = reinterpret_cast<char*>(map_anon(PAGE));
    EXPECT_TRUE(buf != nullptr);
    if (!buf)
        return;
    EXPECT_EQ(mount("/dev/hdc", "/mnt", "ext2", 0, nullptr), 0);
    int fd = open("/mnt/large", O_CREAT_TRUNC_RW | O_LARGEFILE_FLAG, 0644);
    EXPECT_TRUE(fd >= 0);
    memcpy(buf, near, 20);
    EXPECT_EQ(__syscall(NR_pwrite, fd, long(buf), 20, long(NEAR_3_GB), long(NEAR_3_GB >> 32)), 20);
    memcpy(buf, past, 20);
    EXPECT_EQ(__syscall(NR_pwrite, fd, long(buf), 20, long(PAST_4_GB), long(PAST_4_GB >> 32)), 20);
    struct stat64 st{};
    EXPECT_EQ(__syscall(NR_fstat64, fd, long(&st)), 0);
    EXPECT_TRUE(st.st_size == (long long)(PAST_4_GB + 20));
    memset(buf, 0, PAGE);
    EXPECT_EQ(__syscall(NR_pread, fd, long(buf), 40, long(NEAR_3_GB - 10), long((NEAR_3_GB - 10) >> 32)), 40);
    EXPECT_TRUE(buf[0] == 0 && buf[9] == 0 && !memcmp(buf + 10, near, 20) && buf[30] == 0);
    EXPECT_EQ(__syscall(NR_pread, fd, long(buf), 40, long(PAST_4_GB), long(PAST_4_GB >> 32)), 20);
    EXPECT_EQ(memcmp(buf, past, 20), 0);
    close(fd);
    EXPECT_EQ(umount("/mnt"), 0);
    munmap(buf, PAGE);
}

// Raw transfers between big pages and the scratch disk go through low
// bounce pages; the data arrive on the disk and back in big pages.
TEST(raw_transfers_bounce_big_pages)
{
    EXPECT_EQ(mknod("/dev/rawctl", 020666, RAW_MAJOR << 8), 0);
    EXPECT_EQ(mknod("/dev/raw1", 020600, (RAW_MAJOR << 8) | 1), 0);
    int ctl = open("/dev/rawctl", O_RDWR);
    EXPECT_TRUE(ctl >= 0);
    raw_config_request rq = {1, 3, 64};  // hdb
    EXPECT_EQ(__syscall(NR_sys_ioctl, ctl, long(RAW_SETBIND), long(&rq)), 0);
    long bigfree = meminfo("BigFree:");
    unsigned* src = map_anon(RAW_BYTES);
    unsigned* dst = map_anon(RAW_BYTES);
    EXPECT_TRUE(src && dst);
    if (!src || !dst)
        return;
    fill(src, RAW_BYTES / PAGE, 1, 6);
    fill(dst, RAW_BYTES / PAGE, 1, 7);
    EXPECT_TRUE(meminfo("BigFree:") <= bigfree - long(2 * RAW_BYTES / 1024));
    int fd = open("/dev/raw1", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    EXPECT_EQ(write(fd, src, RAW_BYTES), long(RAW_BYTES));
    EXPECT_EQ(lseek(fd, 0, 0), 0);
    EXPECT_EQ(read(fd, dst, RAW_BYTES), long(RAW_BYTES));
    EXPECT_EQ(bad_pages(dst, RAW_BYTES / PAGE, [](unsigned long) { return 6u; }), 0);
    close(fd);
    close(ctl);
    munmap(src, RAW_BYTES);
    munmap(dst, RAW_BYTES);
}

TEST(swap_given_back)
{
    EXPECT_EQ(__syscall(NR_sys_swapoff, long("/dev/hda")), 0);
    long total = meminfo("BigTotal:"), free = meminfo("BigFree:");
    printf("  at the end: BigFree %ld kB of %ld kB\n", free, total);
    EXPECT_TRUE(free > total / 2);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    for (const char* p = argc > 1 ? argv[1] : ""; *p >= '0' && *p <= '9'; p++)
        expected_bigtotal_kb = expected_bigtotal_kb * 10 + unsigned(*p - '0');
    return run_tests();
}
