// Memory left behind by failed look-ups, run as the first program on a
// small machine without swap: a child touches fresh memory until memory
// pressure ends it, before and after a run of look-ups of names that do
// not exist (too long to be kept inside their cache entries). The entries
// and their names are freed under that pressure, and the pages that held
// them must come back too, so that the second child gets about as far as
// the first. Ends with "N passed, N failed".
#include "child_probe.h"
#include "test.h"
#include "vemox.h"
#include <uapi/stat.h>

namespace {

constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20, MAP_NORESERVE = 0x4000;
constexpr unsigned long P = 4096;
constexpr unsigned long CHUNK = 1ul << 20;      // mapped at a time
constexpr unsigned long REPORT = 64 * 1024;     // touched between reports
constexpr int LOOKUPS = 120000;

// Touches fresh memory a chunk at a time, one byte down the pipe per
// REPORT bytes, until the kernel ends it (or no more can be mapped). The
// chunks reserve nothing: what is measured is the memory that touching
// finds, not the estimate that mapping goes by.
[[noreturn]] void toucher(int report)
{
    for (;;) {
        void* m = mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == (void*)-1)
            _exit(0);
        char* c = static_cast<char*>(m);
        for (unsigned long off = 0; off < CHUNK; off += P) {
            c[off] = 1;
            if ((off + P) % REPORT == 0)
                write(report, "t", 1);
        }
    }
}

// The kilobytes a child could touch.
long touchable_kb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        toucher(fds[1]);
    }
    close(fds[1]);
    long reports = 0;
    char buf[256];
    for (;;) {
        long n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        reports += n;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return reports * long(REPORT / 1024);
}

void fail_lookups(int count)
{
    struct stat st;
    char name[32];
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof(name), "/no-such-name-%06d", i);
        if (stat(name, &st) == 0)
            printf("lookups: %s exists\n", name);
    }
}

// Where the memory went, for a failure.
void show_slabs()
{
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0xC0ED0000ul, nullptr);
    static char text[8192];
    int fd = open("/proc/slabinfo", 0);
    long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : 0;
    text[n > 0 ? n : 0] = 0;
    printf("%s", text);
    close(fd);
}

}  // namespace

TEST(failed_lookups_leave_memory_to_touch)
{
    long before = touchable_kb();
    fail_lookups(LOOKUPS);
    long after = touchable_kb();
    printf("lookups: %ld KB touchable before %d failed look-ups, %ld KB after\n", before, LOOKUPS, after);
    EXPECT_TRUE(before > 4096);
    EXPECT_TRUE(after * 10 >= before * 9);
    if (after * 10 < before * 9)
        show_slabs();
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
