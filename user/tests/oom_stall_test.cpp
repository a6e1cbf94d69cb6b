// Memory exhausted for good, run as the first program on a small machine
// without swap. First two processes, one stopped by a signal and one under
// this one's trace, hold nearly all memory, and the first process asks for
// more: it may not die of its faults, so one of them must. Then
// shared-memory segments that nothing can swap hold much of memory,
// processes hold the rest (locked in memory, or stopped under ptrace where
// they never run), and others keep asking for more. The first process must
// keep running all the while: it wakes every tenth of a second and notes
// the longest time it was kept from running. Then every other process is
// killed, the stopped ones included, and must be gone within seconds, and
// the memory they held must come back.
// Ends with "N passed, N failed".
#include "free_memory.h"
#include "syscall.h"
#include "proc_pids.h"
#include "test.h"
#include "vemox.h"
#include <uapi/ipc.h>

namespace {

constexpr unsigned long P = 4096;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAP_NORESERVE = 0x4000;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr long PTRACE_TRACEME = 0;
constexpr int SIGKILL = 9, SIGSTOP = 19, WUNTRACED = 2;
constexpr int RUN_SECONDS = 15;

long ipc(unsigned call, long first, long second, long third, const void* ptr)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, long(ptr), 0);
}

unsigned long centis() { return (unsigned long)__syscall(NR_sys_times, 0); }

void touch(char* p, unsigned long len)
{
    for (unsigned long off = 0; off < len; off += P)
        p[off] = 1;
}

char* anon(unsigned long len)
{
    void* m = mmap(nullptr, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    return m == (void*)-1 ? nullptr : static_cast<char*>(m);
}

// Segments of 256 KB, kb in all.
int fill_segments(long kb, int* ids, int max)
{
    int n = 0;
    for (; n < max && kb > 0; n++, kb -= 256) {
        long id = ipc(SHMGET, IPC_PRIVATE, 256 * 1024, 0600 | IPC_CREAT, nullptr);
        if (id < 0)
            break;
        ids[n] = int(id);
    }
    return n;
}

// Attaches the segments and touches every page, then stops under its
// parent's trace: the pages are in use twice, by the segment and the
// mapping, and no scan takes them.
[[noreturn]] void attached_holder(const int* ids, int n)
{
    __syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0);
    for (int i = 0; i < n; i++) {
        unsigned long where = 0;
        if (ipc(SHMAT, ids[i], 0, long(&where), nullptr) == 0)
            touch(reinterpret_cast<char*>(where), 256 * 1024);
    }
    kill(getpid(), SIGSTOP);
    for (;;)
        pause();
}

// A process that holds memory it shares with three children, all of them
// stopped under its trace: it never runs again either.
[[noreturn]] void stopped_family(unsigned long len)
{
    __syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0);
    char* m = anon(len);
    if (m)
        touch(m, len);
    for (int i = 0; i < 3; i++)
        if (fork() == 0) {
            __syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0);
            kill(getpid(), SIGSTOP);
            for (;;)
                pause();
        }
    kill(getpid(), SIGSTOP);
    for (;;)
        pause();
}

// Locks what it touches, then asks for memory without end.
[[noreturn]] void locker(unsigned long len)
{
    __syscall(NR_sys_mlockall, MCL_CURRENT | MCL_FUTURE);
    char* m = anon(len);
    if (m)
        touch(m, len);
    for (;;) {
        char* more = anon(1 << 20);
        if (more) {
            touch(more, 1 << 20);
            munmap(more, 1 << 20);
        }
    }
}

// Asks for memory without end, and for processes.
[[noreturn]] void presser()
{
    for (;;) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        unsigned long len = 2ul << 20;
        char* m = anon(len);
        if (m) {
            touch(m, len);
            munmap(m, len);
        }
    }
}

int segs[256];
int nsegs;

// Processes of this program but the first, as /proc lists them (stopped and
// dying ones included); -1 when /proc could not be read whole.
int others_alive()
{
    int n = 0, self = getpid();
    bool whole = for_each_listed_process([&](int pid, const char* stat) {
        if (pid != self && strstr(stat, "(oom_stall)"))
            n++;
    });
    return whole ? n : -1;
}

}  // namespace

// Touches memory 64 KB at a time until less than leave_kb is free, then
// stops, under its parent's trace when traced.
[[noreturn]] void fill_and_stop(long leave_kb, bool traced)
{
    if (traced)
        __syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0);
    while (free_kb() >= leave_kb) {
        char* m = anon(64 * 1024);
        if (!m)
            break;
        touch(m, 64 * 1024);
    }
    kill(getpid(), SIGSTOP);
    for (;;)
        pause();
}

// The first process may not die of a fault that finds no memory; when
// stopped processes hold it all, one of them must die for it.
TEST(first_process_gets_memory_that_stopped_processes_hold)
{
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0xC0ED0000ul, nullptr);
    long half = free_kb() / 2;
    pid_t holders[2];
    int status = 0;
    for (int i = 0; i < 2; i++) {
        holders[i] = fork();
        if (holders[i] == 0)
            fill_and_stop(i ? 1024 : half, i == 1);
        EXPECT_EQ(waitpid(holders[i], &status, WUNTRACED), holders[i]);
        EXPECT_EQ(status & 0xff, 0x7f);  // stopped
    }
    printf("oom_stall: %ld KB free with two processes stopped\n", free_kb());
    // Mapped without a reservation: the estimate of what may be had would
    // refuse it, and the point is the faults.
    unsigned long len = 4ul << 20;
    void* got = mmap(nullptr, len, PROT_RW, MAP_PRIVATE_ANON | MAP_NORESERVE, -1, 0);
    char* m = got == (void*)-1 ? nullptr : static_cast<char*>(got);
    EXPECT_TRUE(m != nullptr);
    if (m) {
        touch(m, len);
        munmap(m, len);
    }
    // The kernel killed a holder for it; the other goes now.
    int killed = 0;
    for (int i = 0; i < 2; i++) {
        if (waitpid(holders[i], &status, 1) == holders[i]) {
            killed += (status & 0x7f) == SIGKILL;
            continue;
        }
        kill(holders[i], SIGKILL);
        EXPECT_EQ(waitpid(holders[i], &status, 0), holders[i]);
    }
    EXPECT_EQ(killed, 1);
}

TEST(first_process_runs_while_memory_is_exhausted)
{
    long before = free_kb();
    nsegs = fill_segments(before * 4 / 10, segs, 256);
    printf("oom_stall: %ld KB free, %d segments of 256 KB\n", before, nsegs);
    pid_t kids[8];
    int nkids = 0;
    if ((kids[nkids++] = fork()) == 0)
        attached_holder(segs, nsegs);
    if ((kids[nkids++] = fork()) == 0)
        stopped_family(unsigned(before * 3 / 10) << 10);
    if ((kids[nkids++] = fork()) == 0)
        locker(unsigned(before / 10) << 10);
    for (int i = 0; i < 3; i++)
        if ((kids[nkids++] = fork()) == 0)
            presser();

    unsigned long start = centis(), last = start, longest = 0;
    while (last - start < 100ul * RUN_SECONDS) {
        timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
        unsigned long now = centis();
        if (now - last > longest)
            longest = now - last;
        last = now;
        // What the kernel killed is started again.
        for (pid_t pid; (pid = waitpid(-1, nullptr, 1)) > 0;)
            for (int i = 2; i < nkids; i++)
                if (kids[i] == pid && (kids[i] = fork()) == 0) {
                    if (i == 2)
                        locker(unsigned(before / 10) << 10);
                    presser();
                }
    }
    printf("oom_stall: kept from running for at most %lu.%02lu s\n", longest / 100, longest % 100);
    EXPECT_TRUE(longest < 1000);

    // Every other process goes, the stopped ones included.
    kill(-1, SIGKILL);
    unsigned long deadline = centis() + 2000;
    int alive;
    do {
        while (waitpid(-1, nullptr, 1) > 0)
            ;
        alive = others_alive();
        timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
    } while (alive && centis() < deadline);
    EXPECT_EQ(alive, 0);
    for (int i = 0; i < nsegs; i++)
        ipc(SHMCTL, segs[i], IPC_RMID, 0, nullptr);
    long after = free_kb();
    printf("oom_stall: %ld KB free after\n", after);
    EXPECT_TRUE(after > before - before / 8);
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
