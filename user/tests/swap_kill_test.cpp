// Killed processes die while memory is short and swap is failing or
// going. Run as the first program on a small machine with an empty ext2
// disk as hda, on which it makes its own swap files.
// - A swap file in use, which cannot be cut short (its slots would
//   become holes and the pages sent there be lost): a child's memory
//   comes back from it word for word. Children press on memory (some
//   sharing pages with a forked child, some writing files), and swap
//   files are added, refused and removed meanwhile; every child is
//   killed and must be gone within seconds, and the area must then come
//   off.
// - swapoff of an area that holds several megabytes of other processes'
//   pages, killed once it has begun: it must end at the kill and leave
//   the area on, not go on to the last slot.
// - A sound swap file switched off and on all the while under the same
//   pressure, the children killed in the same way.
// Ends with "N passed, N failed".
#include "syscall.h"
#include "proc_pids.h"
#include "test.h"
#include "vemox.h"

namespace {

constexpr unsigned long P = 4096;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr int SIGKILL = 9;
constexpr int WNOHANG = 1;
constexpr int O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
// The swap file: 4 MB of slots.
constexpr unsigned long SWAP_PAGES = 1024;
constexpr const char* SWAP_FILE = "/mnt/swapkill";
// A second file whose header is good but whose slots are a hole: swapon
// refuses it.
constexpr const char* HOLEY_FILE = "/mnt/swapholey";
// How long a killed child may take to be reaped.
constexpr unsigned long DIE_CENTIS = 15 * 100;

unsigned long centis() { return (unsigned long)__syscall(NR_sys_times, 0); }

void sleep_centis(long c)
{
    timespec ts = {c / 100, (c % 100) * 10000000};
    nanosleep(&ts, nullptr);
}

char* anon(unsigned long len)
{
    void* m = mmap(nullptr, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    return m == (void*)-1 ? nullptr : static_cast<char*>(m);
}

// A version-2 swap header for an area of `pages` slots, none bad; the
// bytes the kernel does not read are filled so that no block is a hole.
void write_header(int fd, unsigned long pages)
{
    static unsigned char page[P];
    memset(page, 0xee, sizeof(page));
    unsigned words[3] = {1, unsigned(pages), 0};
    memcpy(page + 1024, words, sizeof(words));
    memset(page + 1036, 0, 4086 - 1036);
    memcpy(page + 4086, "SWAPSPACE2", 10);
    write(fd, page, sizeof(page));
}

// A file of `pages` slots: header, then `data_pages` slots of data on disk.
bool make_swap_file(const char* path, unsigned long pages, unsigned long data_pages)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    write_header(fd, pages);
    static char fill[P];
    memset(fill, 0x5a, sizeof(fill));
    for (unsigned long k = 1; k < data_pages; k++)
        write(fd, fill, sizeof(fill));
    if (data_pages < pages)
        __syscall(NR_sys_ftruncate, fd, long(pages * P));
    fsync(fd);
    close(fd);
    return true;
}

long swapon(const char* path) { return __syscall(NR_sys_swapon, long(path), 0); }
long swapoff(const char* path) { return __syscall(NR_sys_swapoff, long(path)); }

// Touches `mb` megabytes again and again, writing and reading.
[[noreturn]] void presser(unsigned long mb)
{
    __syscall(NR_sys_munlockall);
    unsigned long len = mb << 20;
    char* m = anon(len);
    for (unsigned round = 0;; round++) {
        if (!m) {
            m = anon(len);
            continue;
        }
        for (unsigned long off = 0; off < len; off += P)
            m[off] = char(round + off / P);
        volatile unsigned sum = 0;
        for (unsigned long off = 0; off < len; off += P)
            sum = sum + (unsigned char)m[off];
    }
}

// Touches memory, then forks a child that shares it and both keep
// writing: copy on write under pressure, slots shared by two tables.
[[noreturn]] void sharer(unsigned long mb)
{
    __syscall(NR_sys_munlockall);
    unsigned long len = mb << 20;
    char* m = anon(len);
    if (m)
        for (unsigned long off = 0; off < len; off += P)
            m[off] = 1;
    fork();
    for (unsigned round = 0;; round++)
        if (m)
            for (unsigned long off = 0; off < len; off += P)
                m[off] = char(round);
}

// Writes and rewrites a file: buffers and the page cache want memory too.
[[noreturn]] void writer(int index)
{
    __syscall(NR_sys_munlockall);
    char name[32];
    snprintf(name, sizeof(name), "/mnt/w%d", index);
    static char block[8192];
    memset(block, index, sizeof(block));
    for (;;) {
        int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
        for (int k = 0; fd >= 0 && k < 256; k++)
            write(fd, block, sizeof(block));
        close(fd);
        char* m = anon(1 << 20);
        if (m) {
            for (unsigned long off = 0; off < (1ul << 20); off += P)
                m[off] = 1;
            munmap(m, 1 << 20);
        }
    }
}

// Adds and removes swap files, good and refused, for ever.
[[noreturn]] void swapper()
{
    __syscall(NR_sys_munlockall);
    for (;;) {
        swapon(HOLEY_FILE);
        swapon(SWAP_FILE);
        swapoff(SWAP_FILE);
        sleep_centis(5);
    }
}

// The kernel's line for a process: its state and where it sleeps (the
// wait channel is its 35th field).
void describe(pid_t pid)
{
    char path[32], text[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (read_file_text(path, text, sizeof(text)) > 0)
        printf("swap_kill: process %d after SIGKILL: %s\n", pid, text);
}

// A child that only holds a new process group together: the group the
// killed members join.
pid_t idle_group_leader()
{
    pid_t group = fork();
    if (group == 0) {
        setpgid(0, 0);
        for (;;)
            pause();
    }
    setpgid(group, group);
    return group;
}

// Members of the group still listed, each described when `tell`; -1 when
// /proc could not be read whole.
int members_left(pid_t group, bool tell)
{
    int n = 0;
    bool whole = for_each_listed_process([&](int pid, const char* stat) {
        if (pid > 1 && group_in_stat(stat) == group) {
            n++;
            if (tell)
                describe(pid);
        }
    });
    return whole ? n : -1;
}

// Kills the group and reaps its members (children, and grandchildren
// handed to this process): true when none is left within `allowed`.
bool kill_and_reap(pid_t group, unsigned long allowed)
{
    unsigned long start = centis();
    for (;;) {
        kill(-group, SIGKILL);
        while (waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        if (!members_left(group, false))
            return true;
        if (centis() - start > allowed)
            break;
        sleep_centis(10);
    }
    members_left(group, true);
    return false;
}

// Runs the roles (pressers of mb and about half of it, a sharer, two
// writers and, when asked, a swapper) for `seconds` in one process group;
// a role that died (of a lost page) is started again. Then the group is killed
// and must be gone within DIE_CENTIS. False when it was not.
bool press_and_kill(const char* what, int seconds, unsigned long mb, bool swapper_too)
{
    constexpr int ROLES = 6;
    pid_t pids[ROLES] = {};
    pid_t group = idle_group_leader();
    unsigned long until = centis() + 100ul * unsigned(seconds);
    while (centis() < until) {
        for (int k = 0; k < ROLES; k++) {
            if (pids[k] > 0 && waitpid(pids[k], nullptr, WNOHANG) == 0)
                continue;
            if (k == 5 && !swapper_too)
                continue;
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, group);
                switch (k) {
                case 0: presser(mb);
                case 1: presser(mb / 2 + 1);
                case 2: sharer(mb / 3 + 1);
                case 3: writer(0);
                case 4: writer(1);
                default: swapper();
                }
            }
            setpgid(pid, group);
            pids[k] = pid;
        }
        sleep_centis(20);
    }
    unsigned long start = centis();
    bool gone = kill_and_reap(group, DIE_CENTIS);
    unsigned long took = centis() - start;
    if (gone)
        printf("swap_kill: %s: every process gone %lu.%02lu s after SIGKILL\n", what, took / 100, took % 100);
    else
        printf("swap_kill: %s: processes left %lu s after SIGKILL\n", what, took / 100);
    return gone;
}

bool mount_disk()
{
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0xC0ED0000ul, nullptr);
    mkdir("/mnt", 0755);
    if (mount("/dev/hda", "/mnt", "ext2", 0xC0ED0000ul, nullptr) < 0 && errno != 16)
        return false;
    // Core files of children that die of a lost page go there too.
    chdir("/mnt");
    return true;
}

// swapoff in a child, which may take long but not for ever: its result,
// or 1 when it did not end within a minute.
long swapoff_within_a_minute(const char* path)
{
    int fds[2];
    pipe(fds);
    pid_t pid = fork();
    if (pid == 0) {
        long r = swapoff(path);
        write(fds[1], &r, sizeof(r));
        _exit(0);
    }
    close(fds[1]);
    long r = 1;
    unsigned long start = centis();
    while (waitpid(pid, nullptr, WNOHANG) == 0 && centis() - start < 6000)
        sleep_centis(20);
    if (read(fds[0], &r, sizeof(r)) != sizeof(r)) {
        describe(pid);
        r = 1;
    }
    close(fds[0]);
    return r;
}

// The used kilobytes /proc/swaps shows for the area of `path`; -1 when
// it is not listed.
long swap_used_kb(const char* path)
{
    static char text[2048];
    if (read_file_text("/proc/swaps", text, sizeof(text)) <= 0)
        return -1;
    size_t n = strlen(path);
    for (char* line = text; line && *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (!strncmp(line, path, n) && line[n] == ' ') {
            // Name, type, size, used, priority.
            char* p = line + n;
            for (int field = 0; field < 3; field++) {
                while (*p == ' ' || *p == '\t')
                    p++;
                if (field == 2)
                    return atoi(p);
                while (*p && *p != ' ' && *p != '\t')
                    p++;
            }
        }
        line = end ? end + 1 : nullptr;
    }
    return -1;
}

// Touches `kb` of memory with its own bytes and sleeps.
[[noreturn]] void holder(unsigned long kb)
{
    __syscall(NR_sys_munlockall);
    char* m = anon(kb << 10);
    for (unsigned long off = 0; m && off < (kb << 10); off += P)
        m[off] = 1;
    for (;;)
        pause();
}

// A child that fills `mb` megabytes, one number a word, then reads them
// all back: more than memory holds, so that much of it goes out to swap
// and comes back. Exits 0 when every word read is the one written, 3
// when none of it went out to the swap file.
pid_t checker(unsigned long mb)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    __syscall(NR_sys_munlockall);
    unsigned long words = (mb << 20) / sizeof(unsigned long);
    auto* m = reinterpret_cast<unsigned long*>(anon(mb << 20));
    if (!m)
        _exit(2);
    for (unsigned long k = 0; k < words; k++)
        m[k] = k * 2654435761ul;
    if (swap_used_kb(SWAP_FILE) <= 0)
        _exit(3);
    for (unsigned long k = 0; k < words; k++)
        if (m[k] != k * 2654435761ul)
            _exit(1);
    _exit(0);
}

}  // namespace

// A swap file in use cannot be cut short: its slots would become holes,
// and the pages written there, or on their way, would be lost. Killed
// children under pressure die as before, and a child whose memory went
// out to the file finds every word it wrote.
TEST(an_active_swap_file_cannot_be_cut_short)
{
    if (!mount_disk()) {
        test_skip("no disk to make the swap file on");
        return;
    }
    EXPECT_EQ(__syscall(NR_sys_mlockall, MCL_CURRENT | MCL_FUTURE), 0);
    if (!make_swap_file(SWAP_FILE, SWAP_PAGES, SWAP_PAGES) || !make_swap_file(HOLEY_FILE, 64, 1)) {
        test_skip("the disk takes no files");
        return;
    }
    EXPECT_EQ(swapon(HOLEY_FILE), -22);
    EXPECT_EQ(swapon(SWAP_FILE), 0);
    EXPECT_EQ(__syscall(NR_sys_truncate, long(SWAP_FILE), long(P)), -ETXTBSY);
    int fd = open(SWAP_FILE, O_RDWR);
    EXPECT_EQ(__syscall(NR_sys_ftruncate, fd, 0), -ETXTBSY);
    close(fd);
    EXPECT_EQ(__syscall(NR_sys_open, long(SWAP_FILE), O_WRONLY | O_TRUNC), -ETXTBSY);
    struct stat st;
    EXPECT_EQ(stat(SWAP_FILE, &st), 0);
    EXPECT_EQ(long(st.st_size), long(SWAP_PAGES * P));

    pid_t check = checker(12);
    int status = -1;
    EXPECT_EQ(waitpid(check, &status, 0), check);
    EXPECT_EQ(status, 0);
    bool gone = press_and_kill("refused cut", 6, 10, true);
    EXPECT_TRUE(gone);
    if (!gone)
        return;
    // The swapper child may have left it off already.
    swapoff_within_a_minute(SWAP_FILE);
    EXPECT_EQ(swap_used_kb(SWAP_FILE), -1);
    // Off, it is an ordinary file again.
    EXPECT_EQ(__syscall(NR_sys_truncate, long(SWAP_FILE), long(P)), 0);
    unlink(SWAP_FILE);
    unlink(HOLEY_FILE);
    __syscall(NR_sys_munlockall);
}

// swapoff brings an area's pages back one slot at a time, reading each
// and walking every process for it, while memory grows short: a kill
// ends it, and the area stays on with what it still holds.
TEST(killed_swapoff_ends)
{
    constexpr const char* OFF_FILE = "/mnt/swapoff-me";
    if (!mount_disk()) {
        test_skip("no disk to make the swap file on");
        return;
    }
    EXPECT_EQ(__syscall(NR_sys_mlockall, MCL_CURRENT | MCL_FUTURE), 0);
    if (!make_swap_file(OFF_FILE, 2 * SWAP_PAGES, 2 * SWAP_PAGES)) {
        test_skip("the disk takes no files");
        return;
    }
    EXPECT_EQ(swapon(OFF_FILE), 0);
    pid_t group = idle_group_leader();
    for (int k = 0; k < 8; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, group);
            holder(1024);
        }
        setpgid(pid, group);
    }
    // A passing presser pushes the holders' pages out to the area.
    pid_t pid = fork();
    if (pid == 0) {
        __syscall(NR_sys_munlockall);
        for (int mb = 0; mb < 24; mb++) {
            char* m = anon(1 << 20);
            for (unsigned long off = 0; m && off < (1ul << 20); off += P)
                m[off] = 1;
        }
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    long used = swap_used_kb(OFF_FILE);
    printf("swap_kill: %ld KB in swap before swapoff\n", used);
    if (used < 2048) {
        kill_and_reap(group, DIE_CENTIS);
        swapoff(OFF_FILE);
        unlink(OFF_FILE);
        test_skip("too little went to swap to see swapoff at work");
        return;
    }
    pid = fork();
    if (pid == 0)
        _exit(int(-swapoff(OFF_FILE)));
    // Killed once it has brought something back.
    for (unsigned long start = centis(); centis() - start < 1000;) {
        long now = swap_used_kb(OFF_FILE);
        if (now < used)
            break;
        sleep_centis(1);
    }
    long at_kill = swap_used_kb(OFF_FILE);
    kill(pid, SIGKILL);
    unsigned long start = centis();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && centis() - start < DIE_CENTIS)
        sleep_centis(5);
    unsigned long took = centis() - start;
    long after = swap_used_kb(OFF_FILE);
    printf("swap_kill: swapoff killed with %ld KB left in swap, gone %lu.%02lu s later with %ld KB left; status %#x\n",
           at_kill, took / 100, took % 100, after, status);
    EXPECT_TRUE(took < DIE_CENTIS);
    // It ended at the kill, not at the last slot.
    EXPECT_EQ(status, SIGKILL);
    EXPECT_TRUE(after > 0);
    EXPECT_TRUE(kill_and_reap(group, DIE_CENTIS));
    EXPECT_EQ(swapoff_within_a_minute(OFF_FILE), 0);
    EXPECT_EQ(swap_used_kb(OFF_FILE), -1);
    unlink(OFF_FILE);
    __syscall(NR_sys_munlockall);
}

// The same with a sound swap file, switched off and on again all the
// while: reads of slots that swapoff is taking back meet their area going.
TEST(killed_processes_die_while_swap_areas_come_and_go)
{
    if (!mount_disk()) {
        test_skip("no disk to make the swap file on");
        return;
    }
    EXPECT_EQ(__syscall(NR_sys_mlockall, MCL_CURRENT | MCL_FUTURE), 0);
    if (!make_swap_file(SWAP_FILE, SWAP_PAGES, SWAP_PAGES)) {
        test_skip("the disk takes no files");
        return;
    }
    EXPECT_EQ(swapon(SWAP_FILE), 0);
    for (int round = 0; round < 3; round++) {
        char what[32];
        snprintf(what, sizeof(what), "coming and going, round %d", round);
        bool gone = press_and_kill(what, 8, 14, true);
        EXPECT_TRUE(gone);
        if (!gone)
            return;
        swapon(SWAP_FILE);
    }
    EXPECT_EQ(swapoff_within_a_minute(SWAP_FILE), 0);
    for (int k = 0; k < 2; k++) {
        char name[32];
        snprintf(name, sizeof(name), "/mnt/w%d", k);
        unlink(name);
    }
    unlink(SWAP_FILE);
    unlink(HOLEY_FILE);
    chdir("/");
    EXPECT_EQ(umount("/mnt"), 0);
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
