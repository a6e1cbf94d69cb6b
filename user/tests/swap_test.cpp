// Swapping as a program sees it, on a machine with far less memory than it
// touches. Runs as the first program with the data disk (ext2: a swap
// file, small swap files and bad headers) as hda and a disk whose first
// partition is a swap area as hdb. The host checks afterwards that every
// header slot is unchanged and that the disk checks clean.
#include "test.h"
#include "syscall.h"
#include <uapi/signal.h>
#include <vemox/ptrace.h>

namespace {

constexpr int O_RDONLY = 0;
constexpr int PROT_READ = 1, PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE_ANON = 0x22;
constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int EPERM_ = 1, ENOENT_ = 2, EBUSY_ = 16, EINVAL_ = 22;
constexpr unsigned long PAGE = 4096;
// Three times the 16 MB the machine has.
constexpr unsigned long AREA_PAGES = 3 * 4096;

int swapon(const char* path, int flags)
{
    long r = __syscall(NR_sys_swapon, long(path), flags);
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return int(r);
}

int swapoff(const char* path)
{
    long r = __syscall(NR_sys_swapoff, long(path));
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return int(r);
}

unsigned* area;

inline unsigned word_for(unsigned long page, unsigned seed, unsigned k) { return (page * 2654435761u) ^ seed ^ (k << 20); }

// Fills pages [first, end) with step, each with its own pattern.
void fill(unsigned long first, unsigned long end, unsigned long step, unsigned seed)
{
    for (unsigned long pg = first; pg < end; pg += step) {
        unsigned* w = area + pg * (PAGE / 4);
        for (unsigned k = 0; k < PAGE / 4; k += 16)
            w[k] = word_for(pg, seed, k);
    }
}

// Pages of [0, AREA_PAGES) whose pattern is not the expected one; seed_of
// gives each page's seed.
template <typename F>
long bad_pages(F seed_of)
{
    long bad = 0;
    for (unsigned long pg = 0; pg < AREA_PAGES; pg++) {
        unsigned* w = area + pg * (PAGE / 4);
        unsigned seed = seed_of(pg);
        for (unsigned k = 0; k < PAGE / 4; k += 16) {
            if (w[k] != word_for(pg, seed, k)) {
                if (!bad)
                    printf("  page %lu word %u: %08x, want %08x\n", pg, k, w[k], word_for(pg, seed, k));
                bad++;
                break;
            }
        }
    }
    return bad;
}

constexpr unsigned PARENT = 0x5a5a0000;
unsigned parent_seed(unsigned long) { return PARENT; }

int read_text(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int len = 0;
    ssize_t n;
    while (len < size - 1 && (n = read(fd, buf + len, size_t(size - 1 - len))) > 0)
        len += int(n);
    buf[len] = 0;
    close(fd);
    return len;
}

// The /proc/swaps line of path, or null.
const char* swaps_line(const char* text, const char* path)
{
    for (const char* p = text; *p;) {
        size_t n = strlen(path);
        if (!strncmp(p, path, n) && p[n] == ' ')
            return p;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return nullptr;
}

// Fields of a /proc/swaps line: type, size, used, priority.
bool parse_swaps_line(const char* line, char* type, long* size, long* used, long* prio)
{
    while (*line && *line != ' ')
        line++;
    while (*line == ' ')
        line++;
    int t = 0;
    while (*line && *line != '\t' && t < 15)
        type[t++] = *line++;
    type[t] = 0;
    char* end;
    long v[3];
    for (int i = 0; i < 3; i++) {
        while (*line == '\t')
            line++;
        v[i] = strtol(line, &end, 10);
        if (end == line)
            return false;
        line = end;
    }
    *size = v[0];
    *used = v[1];
    *prio = v[2];
    return true;
}

TEST(mount_data_disk)
{
    EXPECT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    EXPECT_EQ(mount("/dev/hda", "/mnt", "ext2", 0, nullptr), 0);
}

TEST(swapon_refusals)
{
    // Headers that do not describe a usable area inside the file.
    const char* bad[] = {"/mnt/bad/v1-empty", "/mnt/bad/v1-past-end", "/mnt/bad/v2-version2",
                         "/mnt/bad/v2-bad-count", "/mnt/bad/v2-huge-limit", "/mnt/bad/v2-bad-zero",
                         "/mnt/bad/v2-limit-0", "/mnt/bad/v2-limit-1", "/mnt/bad/v2-past-end",
                         "/mnt/bad/no-signature", "/mnt/holey"};
    for (const char* path : bad) {
        errno = 0;
        int r = swapon(path, 0);
        if (r != -1 || errno != EINVAL_)
            printf("  %s: %d errno %d\n", path, r, errno);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EINVAL_);
    }
    EXPECT_ERRNO(swapon("/mnt/bad", 0), EINVAL_);
    EXPECT_ERRNO(swapon("/dev/null", 0), EINVAL_);
    EXPECT_ERRNO(swapon("/mnt/none", 0), ENOENT_);
    EXPECT_ERRNO(swapoff("/mnt/swapfile"), EINVAL_);
}

TEST(swapon_both_areas)
{
    EXPECT_EQ(swapon("/dev/hdb1", SWAP_FLAG_PREFER | 5), 0);
    EXPECT_EQ(swapon("/mnt/swapfile", 0), 0);
    EXPECT_ERRNO(swapon("/dev/hdb1", 0), EBUSY_);
    EXPECT_ERRNO(swapon("/mnt/swapfile", 0), EBUSY_);
}

TEST(eight_areas_at_most)
{
    char path[] = "/mnt/small0";
    char* digit = path + sizeof path - 2;
    for (int k = 0; k < 6; k++) {
        *digit = char('0' + k);
        EXPECT_EQ(swapon(path, SWAP_FLAG_PREFER | 1), 0);
    }
    EXPECT_ERRNO(swapon("/mnt/v1-good", 0), EPERM_);
    for (int k = 0; k < 6; k++) {
        *digit = char('0' + k);
        EXPECT_EQ(swapoff(path), 0);
    }
    // A version-1 area: 15 good slots.
    EXPECT_EQ(swapon("/mnt/v1-good", SWAP_FLAG_PREFER | 1), 0);
    char text[1024];
    EXPECT_TRUE(read_text("/proc/swaps", text, sizeof text) > 0);
    const char* line = swaps_line(text, "/mnt/v1-good");
    EXPECT_TRUE(line != nullptr);
    char type[16];
    long size = 0, used = -1, prio = 0;
    if (line && parse_swaps_line(line, type, &size, &used, &prio)) {
        EXPECT_EQ(size, 60);
        EXPECT_EQ(prio, 1);
    }
    EXPECT_EQ(swapoff("/mnt/v1-good"), 0);
}

TEST(proc_swaps_shows_both)
{
    char text[1024];
    EXPECT_TRUE(read_text("/proc/swaps", text, sizeof text) > 0);
    printf("%s", text);
    const char* head = "Filename\t\t\tType\t\tSize\tUsed\tPriority\n";
    EXPECT_TRUE(!strncmp(text, head, strlen(head)));
    char type[16];
    long size = 0, used = -1, prio = 0;
    const char* part = swaps_line(text, "/dev/hdb1");
    EXPECT_TRUE(part != nullptr);
    if (part && parse_swaps_line(part, type, &size, &used, &prio)) {
        EXPECT_STREQ(type, "partition");
        // mkswap's last page is the area's size less one: the header and
        // that page are not offered.
        EXPECT_EQ(size, (16384 - 2) * 4);
        EXPECT_EQ(prio, 5);
    }
    const char* file = swaps_line(text, "/mnt/swapfile");
    EXPECT_TRUE(file != nullptr);
    if (file && parse_swaps_line(file, type, &size, &used, &prio)) {
        EXPECT_STREQ(type, "file");
        EXPECT_EQ(size, (6144 - 2) * 4);
        EXPECT_EQ(prio, -1);
    }
}

TEST(touch_three_times_memory)
{
    void* p = mmap(nullptr, AREA_PAGES * PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    EXPECT_TRUE(p != reinterpret_cast<void*>(-1));
    if (p == reinterpret_cast<void*>(-1))
        return;
    area = static_cast<unsigned*>(p);
    fill(0, AREA_PAGES, 1, PARENT);
    EXPECT_EQ(bad_pages(parent_seed), 0);
}

TEST(proc_swaps_shows_use)
{
    char text[1024];
    read_text("/proc/swaps", text, sizeof text);
    printf("%s", text);
    char type[16];
    long size = 0, used = 0, prio = 0;
    const char* part = swaps_line(text, "/dev/hdb1");
    // The higher priority area takes pages first.
    if (part && parse_swaps_line(part, type, &size, &used, &prio))
        EXPECT_TRUE(used > 16 * 1024);
    else
        EXPECT_TRUE(false);
}

// A stopped child that its parent traces shares the swapped-out pages: read
// through its mem file such a page gives nothing (the read stops at a page
// that is not there); mapped, it is faulted in and holds the pattern.
TEST(traced_child_swapped_pages_mapped)
{
    if (!area)
        return;
    pid_t kid = fork();
    if (kid == 0) {
        if (__syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(3);
        kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(kid, &status, WUNTRACED), kid);
    EXPECT_EQ(status & 0xff, 0x7f);
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/mem", kid);
    int fd = open(path, O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    long swapped = 0, wrong = 0;
    for (unsigned long pg = 0; pg < 64 && fd >= 0; pg++) {
        unsigned* w = area + pg * (PAGE / 4);
        unsigned word = 0;
        lseek(fd, long(w), 0);
        long n = read(fd, &word, 4);
        if (n == 0) {
            swapped++;
            void* m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, long(w));
            EXPECT_TRUE(m != reinterpret_cast<void*>(-1));
            if (m == reinterpret_cast<void*>(-1))
                break;
            unsigned* mw = static_cast<unsigned*>(m);
            for (unsigned k = 0; k < PAGE / 4; k += 16)
                wrong += mw[k] != word_for(pg, PARENT, k);
            munmap(m, PAGE);
            // Now there, so the read gives the same bytes.
            lseek(fd, long(w), 0);
            EXPECT_EQ(read(fd, &word, 4), 4);
        } else {
            EXPECT_EQ(n, 4);
        }
        wrong += word != word_for(pg, PARENT, 0);
    }
    printf("  %ld of 64 pages were swapped out in the child\n", swapped);
    EXPECT_TRUE(swapped > 0);
    EXPECT_EQ(wrong, 0);
    if (fd >= 0)
        close(fd);
    kill(kid, SIGKILL);
    waitpid(kid, &status, 0);
}

// Two children share every page with the parent and each other, write
// their own pattern into their own quarter and check everything; the
// parent's pages keep its pattern.
TEST(forked_children_share_and_write)
{
    if (!area)
        return;
    pid_t kids[2];
    for (int c = 0; c < 2; c++) {
        kids[c] = fork();
        if (kids[c] == 0) {
            unsigned mine = 0x1000000u * unsigned(c + 1);
            unsigned long first = AREA_PAGES / 4 * unsigned(c + 1);
            unsigned long end = first + AREA_PAGES / 8;
            if (bad_pages(parent_seed))
                _exit(1);
            fill(first, end, 1, mine);
            long bad = bad_pages([&](unsigned long pg) { return pg >= first && pg < end ? mine : PARENT; });
            _exit(bad ? 2 : 0);
        }
        EXPECT_TRUE(kids[c] > 0);
    }
    for (int c = 0; c < 2; c++) {
        int status = -1;
        EXPECT_EQ(waitpid(kids[c], &status, 0), kids[c]);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(bad_pages(parent_seed), 0);
}

TEST(swapoff_file_in_use)
{
    if (!area)
        return;
    EXPECT_EQ(swapoff("/mnt/swapfile"), 0);
    EXPECT_ERRNO(swapoff("/mnt/swapfile"), EINVAL_);
    EXPECT_EQ(bad_pages(parent_seed), 0);
    char text[1024];
    read_text("/proc/swaps", text, sizeof text);
    EXPECT_TRUE(swaps_line(text, "/mnt/swapfile") == nullptr);
}

TEST(swapoff_partition_after_freeing)
{
    if (area)
        EXPECT_EQ(munmap(area, AREA_PAGES * PAGE), 0);
    EXPECT_EQ(swapoff("/dev/hdb1"), 0);
    EXPECT_EQ(umount("/proc"), 0);
    EXPECT_EQ(umount("/mnt"), 0);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests();
}
