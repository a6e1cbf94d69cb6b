// User address spaces seen from a program: demand-zero memory, the data
// end moving both ways, a hole unmapped in the middle of an area, stack
// growth and the fault just past it, copy-on-write after fork, fault
// counts, and kernel addresses refused by system calls.
#include "syscall.h"
#include "test.h"
#include "child_probe.h"
#include <uapi/signal.h>

namespace {

constexpr unsigned long PAGE = 4096;

// The fault counters of getrusage.
struct rusage_counts {
    long utime[2], stime[2];
    long maxrss, ixrss, idrss, isrss;
    long minflt, majflt;
    long rest[8];
};

rusage_counts usage()
{
    rusage_counts ru{};
    __syscall(NR_sys_getrusage, 0, long(&ru));
    return ru;
}

unsigned long cur_brk() { return (unsigned long)__syscall(NR_sys_brk, 0); }
unsigned long set_brk(unsigned long end) { return (unsigned long)__syscall(NR_sys_brk, long(end)); }

unsigned long page_up(unsigned long a) { return (a + PAGE - 1) & ~(PAGE - 1); }

// A fresh page-aligned piece of the data segment, pages long.
unsigned long grow_pages(unsigned long pages)
{
    unsigned long start = page_up(cur_brk());
    if (set_brk(start + pages * PAGE) != start + pages * PAGE)
        return 0;
    return start;
}

}  // namespace

TEST(demand_zero_reads_and_writes)
{
    unsigned long a = grow_pages(8);
    EXPECT_TRUE(a != 0);
    if (!a)
        return;
    volatile unsigned char* p = (volatile unsigned char*)a;
    for (unsigned long i = 0; i < 8 * PAGE; i += 512)
        EXPECT_EQ(p[i], 0);
    rusage_counts before = usage();
    for (unsigned long i = 0; i < 8; i++)
        p[i * PAGE + 100] = (unsigned char)(i + 1);
    rusage_counts after = usage();
    for (unsigned long i = 0; i < 8; i++) {
        EXPECT_EQ(p[i * PAGE + 100], i + 1);
        EXPECT_EQ(p[i * PAGE + 99], 0);
    }
    // Every first write to a page is a minor fault; anonymous memory never
    // needs a major one.
    EXPECT_TRUE(after.minflt - before.minflt >= 8);
    EXPECT_EQ(after.majflt, before.majflt);
}

TEST(brk_grows_and_shrinks)
{
    unsigned long start = cur_brk();
    EXPECT_EQ(set_brk(start + 3 * PAGE + 10), start + 3 * PAGE + 10);
    write_word(start + 3 * PAGE + 4);
    EXPECT_EQ(*(volatile int*)(start + 3 * PAGE + 4), 1);
    // Shrinking releases the pages past the new end.
    unsigned long end = page_up(start);
    EXPECT_EQ(set_brk(end), end);
    EXPECT_TRUE(killed_by(in_child(read_word, end + PAGE), SIGSEGV));
    // Grown again, the memory is zero.
    EXPECT_EQ(set_brk(end + 2 * PAGE), end + 2 * PAGE);
    EXPECT_EQ(*(volatile int*)(end + PAGE + 4), 0);
    // An end below the program's code is refused with the break unchanged.
    EXPECT_EQ(set_brk(0x1000), end + 2 * PAGE);
}

TEST(munmap_of_a_middle_piece_leaves_two_areas)
{
    unsigned long a = grow_pages(3);
    EXPECT_TRUE(a != 0);
    if (!a)
        return;
    for (unsigned long i = 0; i < 3; i++)
        *(volatile int*)(a + i * PAGE) = int(i + 10);
    EXPECT_EQ(munmap((void*)(a + PAGE), PAGE), 0);
    EXPECT_EQ(*(volatile int*)a, 10);
    EXPECT_EQ(*(volatile int*)(a + 2 * PAGE), 12);
    EXPECT_TRUE(killed_by(in_child(read_word, a + PAGE), SIGSEGV));
    EXPECT_TRUE(exited_ok(in_child(write_word, a + 2 * PAGE)));
    // Unmapping nothing succeeds; bad arguments do not.
    EXPECT_EQ(munmap((void*)(a + PAGE), PAGE), 0);
    EXPECT_ERRNO(munmap((void*)(a + 1), PAGE), EINVAL);
    EXPECT_ERRNO(munmap((void*)a, 0), EINVAL);
    EXPECT_ERRNO(munmap((void*)0xC0000000, PAGE), EINVAL);
}

namespace {
// Moves the stack pointer far below the stack's current bottom and
// writes at offset bytes below it, then puts the stack pointer back.
template <int Offset>
void push_far_below(unsigned long)
{
    asm volatile("movl %%esp, %%ecx\n\t"
                 "subl $0x40000, %%esp\n\t"
                 "movl $1, %c0(%%esp)\n\t"
                 "movl %%ecx, %%esp"
                 :
                 : "i"(-Offset)
                 : "ecx", "memory");
}

int depth_sum(int n)
{
    volatile char frame[1024];
    frame[0] = char(n);
    frame[1023] = char(n);
    return n ? frame[0] + depth_sum(n - 1) : 0;
}
void deep_recursion(unsigned long) { depth_sum(300); }
}  // namespace

TEST(stack_grows_and_faults_just_past_the_rule)
{
    // 300 KB of frames: the stack grows page by page.
    EXPECT_TRUE(exited_ok(in_child(deep_recursion, 0)));
    // A push may touch 32 bytes below the stack pointer, not 33.
    EXPECT_TRUE(exited_ok(in_child(push_far_below<32>, 0)));
    EXPECT_TRUE(killed_by(in_child(push_far_below<33>, 0), SIGSEGV));
}

namespace {
volatile int shared_word = 1;
}

TEST(copy_on_write_after_fork_from_both_sides)
{
    unsigned long a = grow_pages(1);
    EXPECT_TRUE(a != 0);
    if (!a)
        return;
    volatile int* heap = (volatile int*)a;

    // The child's writes stay in the child.
    shared_word = 1;
    *heap = 5;
    pid_t pid = fork();
    if (pid == 0) {
        shared_word = 2;
        *heap = 6;
        _exit(shared_word == 2 && *heap == 6 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shared_word, 1);
    EXPECT_EQ(*heap, 5);

    // The parent's writes after the fork stay in the parent: the child
    // watches its copy long enough for the parent to have run.
    pid = fork();
    if (pid == 0) {
        for (long i = 0; i < 20000000; i++)
            if (shared_word != 1 || *heap != 5)
                _exit(1);
        _exit(0);
    }
    shared_word = 3;
    *heap = 7;
    status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shared_word, 3);
    EXPECT_EQ(*heap, 7);
}

TEST(kernel_addresses_are_refused_with_efault)
{
    EXPECT_ERRNO(write(1, (const void*)0xC0000000, 8), EFAULT);
    EXPECT_ERRNO(write(1, (const void*)0xFFFFF000, 8), EFAULT);
    int fd = open("/etc/tests", 0);
    EXPECT_TRUE(fd >= 0);
    EXPECT_ERRNO(read(fd, (void*)0xC0100000, 8), EFAULT);
    // An unmapped user address is refused the same way.
    unsigned long a = grow_pages(1);
    if (a) {
        EXPECT_EQ(munmap((void*)a, PAGE), 0);
        EXPECT_ERRNO(read(fd, (void*)a, 8), EFAULT);
        EXPECT_ERRNO(write(1, (const void*)a, 8), EFAULT);
    }
    close(fd);
}

namespace {
void exit_42(int) { _exit(42); }

// Executes iret with the stack pointer four bytes below the end of the
// mapped page at top - PAGE: the return address is read, the code segment
// word beyond it faults. The handler's frame fits below the stack pointer.
void iret_off_the_end(unsigned long top)
{
    signal_action a = {};
    a.sa_handler = (unsigned long)exit_42;
    __syscall(NR_sys_rt_sigaction, SIGSEGV, (long)&a, 0, 8);
    asm volatile("movl %0, %%esp\n\t"
                 "iret"
                 :
                 : "r"(top - 4)
                 : "memory");
}
}  // namespace

// The processor may report the return-frame reads of a user-mode iret as
// supervisor accesses: the fault is still the program's (SIGSEGV, its
// handler runs), never a kernel oops.
TEST(iret_with_unmapped_return_frame_is_the_programs_fault)
{
    unsigned long a = grow_pages(2);
    EXPECT_TRUE(a != 0);
    if (!a)
        return;
    write_word(a);
    EXPECT_EQ(munmap((void*)(a + PAGE), PAGE), 0);
    int status = in_child(iret_off_the_end, a + PAGE);
    EXPECT_EQ(status, 42 << 8);
}

int main(int, char**, char**)
{
    return run_tests() ? 1 : 0;
}
