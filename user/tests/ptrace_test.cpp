// Process tracing from user space: a small debugger attaches to its
// children, reads and writes their memory and registers, steps them one
// instruction at a time, stops them at system calls and hands them back.
#include "test.h"
#include "syscall.h"
#include <vemox/ptrace.h>

namespace {

// User-area offsets of the registers the cases touch.
constexpr long U_EAX = 6 * 4, U_DS = 7 * 4, U_ORIG_EAX = 11 * 4, U_EIP = 12 * 4, U_CS = 13 * 4,
               U_EFLAGS = 14 * 4;
constexpr long U_DEBUGREG = 252;
constexpr int SIGKILL_ = 9, SIGTRAP_ = 5, SIGSTOP_ = 19;

long pt(long request, long pid, long addr = 0, long data = 0)
{
    return __syscall(NR_sys_ptrace, request, pid, addr, data);
}

long peek_user(pid_t pid, long offset)
{
    unsigned long word = 0xdeadbeef;
    long r = pt(PTRACE_PEEKUSR, pid, offset, (long)&word);
    return r ? r : (long)word;
}

bool stopped_with(int status, int sig) { return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig; }
bool exited_with(int status, int code) { return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == code; }

// Waits for pid and reports its status (-1 when the wait failed).
int wait_for(pid_t pid)
{
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// A child that asks to be traced and stops itself before running fn.
pid_t traced_child(void (*fn)())
{
    pid_t pid = fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        kill(getpid(), SIGSTOP_);
        fn();
        _exit(0);
    }
    return pid;
}

void sleep_long()
{
    for (int i = 0; i < 200; i++) {
        timespec t = {0, 10000000};
        nanosleep(&t, nullptr);
    }
    _exit(42);
}

void nothing() {}

// Kills a traced, stopped child and reaps it.
void finish(pid_t pid)
{
    pt(PTRACE_KILL, pid);
    wait_for(pid);
}

TEST(attach_rules)
{
    EXPECT_EQ(pt(PTRACE_ATTACH, 1), -1);
    EXPECT_EQ(pt(PTRACE_ATTACH, getpid()), -1);
    EXPECT_EQ(pt(PTRACE_ATTACH, 32767), -3);
    pid_t pid = fork();
    if (pid == 0)
        sleep_long();
    EXPECT_EQ(pt(PTRACE_ATTACH, pid), 0);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_ATTACH, pid), -1);
    finish(pid);

    // Another user may not attach to a process of ours.
    pid_t victim = fork();
    if (victim == 0)
        sleep_long();
    // Requests on a process the caller does not trace.
    EXPECT_EQ(pt(PTRACE_CONT, victim), -3);
    EXPECT_EQ(pt(PTRACE_PEEKUSR, victim, 0, 0), -3);
    pid_t other = fork();
    if (other == 0) {
        if (__syscall(NR_sys_setuid, 500) != 0)
            _exit(2);
        _exit(pt(PTRACE_ATTACH, victim) == -1 ? 0 : 1);
    }
    EXPECT_TRUE(exited_with(wait_for(other), 0));
    kill(victim, SIGKILL_);
    wait_for(victim);
}

TEST(trace_me_twice_is_refused)
{
    pid_t pid = fork();
    if (pid == 0) {
        long first = pt(PTRACE_TRACEME, 0);
        long second = pt(PTRACE_TRACEME, 0);
        _exit(first == 0 && second == -1 ? 0 : 1);
    }
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

TEST(user_area_offsets)
{
    pid_t pid = traced_child(nothing);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(peek_user(pid, 68), 0);
    EXPECT_EQ(peek_user(pid, 200), 0);
    EXPECT_EQ(peek_user(pid, 282), -5);
    EXPECT_EQ(peek_user(pid, 2), -5);
    EXPECT_EQ(peek_user(pid, -4), -5);
    EXPECT_EQ(peek_user(pid, U_CS), 0x23);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, 68, 1), -5);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, 282, 1), -5);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, 2, 1), -5);
    finish(pid);
}

TEST(register_writes_are_checked)
{
    pid_t pid = traced_child(nothing);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    struct {
        long offset;
        unsigned long value;
        long result;
    } cases[] = {
        {U_CS, 0x10, -5},       {U_CS, 0, -5},          {U_DS, 0, 0},          {U_DS, 0x10, -5},
        {U_DS, 0x2b, 0},        {U_ORIG_EAX, 300, -5},  {U_ORIG_EAX, 20, 0},   {9 * 4, 0x18, -5},
        {9 * 4, 0, 0},          {15 * 4 + 4, 0x10, -5},
    };
    for (auto& c : cases) {
        long r = pt(PTRACE_POKEUSR, pid, c.offset, c.value);
        if (r != c.result)
            printf("poke user %ld with %#lx: %ld\n", c.offset, c.value, r);
        EXPECT_EQ(r, c.result);
    }
    EXPECT_EQ(peek_user(pid, U_DS), 0x2b);
    EXPECT_EQ(peek_user(pid, U_CS), 0x23);
    // EFLAGS take only the bits a program controls; interrupts stay on.
    unsigned long before = peek_user(pid, U_EFLAGS);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_EFLAGS, 0xffffffff), 0);
    EXPECT_EQ((unsigned long)peek_user(pid, U_EFLAGS), (before & ~0x44dd5ul) | 0x44dd5);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_EFLAGS, 0), 0);
    EXPECT_EQ((unsigned long)peek_user(pid, U_EFLAGS), before & ~0x44dd5ul);
    EXPECT_TRUE(peek_user(pid, U_EFLAGS) & 0x200);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_DS, 0x2b), 0);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_EFLAGS, before), 0);
    // The register block: a write of what was read changes nothing.
    unsigned long regs[17], again[17];
    EXPECT_EQ(pt(PTRACE_GETREGS, pid, 0, (long)regs), 0);
    EXPECT_EQ(pt(PTRACE_SETREGS, pid, 0, (long)regs), 0);
    EXPECT_EQ(pt(PTRACE_GETREGS, pid, 0, (long)again), 0);
    EXPECT_EQ(memcmp(regs, again, sizeof regs), 0);
    EXPECT_EQ(pt(PTRACE_GETREGS, pid, 0, 0xc0000000), -5);
    EXPECT_EQ(pt(PTRACE_SETREGS, pid, 0, 0xbfffffe0), -5);
    EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 65), -5);
    EXPECT_EQ(pt(PTRACE_SINGLESTEP, pid, 0, 65), -5);
    EXPECT_EQ(pt(PTRACE_DETACH, pid, 0, 65), -5);
    EXPECT_EQ(pt(99, pid), -5);
    EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

volatile int touched;

void touch_memory()
{
    touched = 1;
    _exit(0);
}

TEST(selectors_the_processor_refuses_end_the_child_not_the_kernel)
{
    // Privilege level 3 passes the checks, but no such descriptor exists:
    // the way back to user mode fails and the child gets SIGSEGV.
    const long offsets[] = {U_CS, 16 * 4 /* SS */};
    for (long offset : offsets) {
        pid_t pid = traced_child(touch_memory);
        EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
        EXPECT_EQ(pt(PTRACE_POKEUSR, pid, offset, 0xfff3), 0);
        EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
        int status = wait_for(pid);
        EXPECT_TRUE(stopped_with(status, 11));
        if (stopped_with(status, 11)) {
            EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 11), 0);
            status = wait_for(pid);
        }
        EXPECT_EQ(status & 0x7f, 11);
        if ((status & 0xff) == 0x7f) {
            kill(pid, SIGKILL_);
            wait_for(pid);
        }
    }
    // A refused DS is replaced by the null selector on the way out; a
    // processor that then refuses the child's memory access sends SIGSEGV.
    pid_t pid = traced_child(touch_memory);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_DS, 0xfff3), 0);
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    int status = wait_for(pid);
    if (stopped_with(status, 11)) {
        EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 11), 0);
        status = wait_for(pid);
        EXPECT_EQ(status & 0x7f, 11);
    } else {
        EXPECT_TRUE(exited_with(status, 0));
    }
}

volatile int watched;

void write_watched()
{
    watched = 1;
    _exit(watched == 1 ? 0 : 1);
}

// Instructions of known lengths, then exit(6).
extern "C" void step_code();
asm(".text\n"
    "step_code:\n"
    "  nop\n"                 // 1 byte
    "  movl $5, %eax\n"       // 5 bytes
    "  incl %eax\n"           // 1 byte
    "  movl %eax, %ebx\n"     // 2 bytes
    "  movl $1, %eax\n"       // 5 bytes
    "  int $0x80\n");

// Sets a stopped traced child going at step_code one instruction at a
// time, then lets it run to its exit.
void step_through_step_code(pid_t pid)
{
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_EIP, (long)&step_code), 0);
    long expected[] = {1, 6, 7, 9, 14};
    for (long at : expected) {
        EXPECT_EQ(pt(PTRACE_SINGLESTEP, pid), 0);
        int status = wait_for(pid);
        EXPECT_TRUE(stopped_with(status, SIGTRAP_));
        if (!stopped_with(status, SIGTRAP_))
            return;
        EXPECT_EQ(peek_user(pid, U_EIP) - (long)&step_code, at);
    }
    EXPECT_EQ(peek_user(pid, U_EAX), 1);
    EXPECT_EQ(peek_user(pid, 0), 6);  // EBX
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    EXPECT_TRUE(exited_with(wait_for(pid), 6));
}

TEST(debug_registers_and_a_watchpoint)
{
    pid_t pid = traced_child(write_watched);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    long dr0 = U_DEBUGREG, dr4 = U_DEBUGREG + 16, dr5 = U_DEBUGREG + 20, dr7 = U_DEBUGREG + 28;
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr4, 0), -5);
    // The refusal released the big kernel lock: requests still work.
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr5, 0), -5);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr0, 0xc0000000), -5);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr0, 0xbffffffd), -5);
    // I/O breakpoints, undefined lengths, long execution breakpoints.
    const unsigned long bad_fields[] = {2, 4, 6, 8, 9, 10, 11, 12, 14};
    for (unsigned long field : bad_fields)
        for (int slot = 0; slot < 4; slot++)
            EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr7, 1 | (field << (16 + 4 * slot))), -5);
    EXPECT_EQ(peek_user(pid, dr7), 0);
    // Bits 10-15 are dropped.
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr7, 0xfc00), 0);
    EXPECT_EQ(peek_user(pid, dr7), 0);
    // A write watchpoint of four bytes on the variable.
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr0, (long)&watched), 0);
    EXPECT_EQ(peek_user(pid, dr0), (long)&watched);
    EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr7, 0xd0001), 0);
    EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
    int status = wait_for(pid);
    EXPECT_TRUE(stopped_with(status, SIGTRAP_));
    if (stopped_with(status, SIGTRAP_)) {
        // The trap comes after the write, inside the writing function.
        long eip = peek_user(pid, U_EIP) - (long)&write_watched;
        EXPECT_TRUE(eip > 0 && eip < 64);
        unsigned long value = 0;
        EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)&watched, (long)&value), 0);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(pt(PTRACE_POKEUSR, pid, dr7, 0), 0);
        // The processor keeps the hit in its status register; single
        // steps after it, on whichever processor, still stop one
        // instruction apart.
        step_through_step_code(pid);
    } else {
        EXPECT_TRUE(exited_with(status, 0));
    }
}

// Two pages and a fixed area with nothing after it.
alignas(4096) unsigned char pages[8192];
constexpr unsigned long LONE_AREA = 0x50000000;

void fill_pages()
{
    for (int i = 0; i < 8192; i++)
        pages[i] = (unsigned char)(i * 7 + 3);
    mmap((void*)LONE_AREA, 4096, 3, 0x32, -1, 0);  // private, anonymous, fixed
    ((volatile unsigned long*)LONE_AREA)[1023] = 0x11223344;
    kill(getpid(), SIGSTOP_);
}

TEST(peek_data_across_pages_and_at_the_end_of_an_area)
{
    pid_t pid = traced_child(fill_pages);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    // The child's bytes, not ours (we never filled the array).
    const unsigned long offsets[] = {4092, 4093, 4094, 4095, 4096, 0};
    for (unsigned long off : offsets) {
        unsigned long word = 0, want = 0;
        for (int i = 3; i >= 0; i--)
            want = (want << 8) | (unsigned char)((off + i) * 7 + 3);
        EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)pages + off, (long)&word), 0);
        EXPECT_EQ(word, want);
    }
    unsigned long word = 0;
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, LONE_AREA + 4092, (long)&word), 0);
    EXPECT_EQ(word, 0x11223344);
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, LONE_AREA + 4093, (long)&word), -5);
    EXPECT_EQ(pt(PTRACE_POKEDATA, pid, LONE_AREA + 4095, 1), -5);
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, 0x60000000, (long)&word), -5);
    // A straddling write lands in both pages.
    EXPECT_EQ(pt(PTRACE_POKEDATA, pid, (long)pages + 4094, 0xa1b2c3d4), 0);
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)pages + 4092, (long)&word), 0);
    EXPECT_EQ(word >> 16, 0xc3d4);
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)pages + 4096, (long)&word), 0);
    EXPECT_EQ(word & 0xffff, 0xa1b2);
    finish(pid);
}

volatile unsigned long shared_word = 0x5555;

void report_shared_word() { _exit(shared_word == 0x7777 ? 0 : 1); }

TEST(poke_data_breaks_copy_on_write)
{
    pid_t pid = traced_child(report_shared_word);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_POKEDATA, pid, (long)&shared_word, 0x7777), 0);
    unsigned long word = 0;
    EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)&shared_word, (long)&word), 0);
    EXPECT_EQ(word, 0x7777);
    // Our own copy of the page is untouched.
    EXPECT_EQ(shared_word, 0x5555);
    // Text is written too, privately.
    unsigned long text = 0;
    long at = (long)&report_shared_word;
    EXPECT_EQ(pt(PTRACE_PEEKTEXT, pid, at, (long)&text), 0);
    EXPECT_EQ(text, *(volatile unsigned long*)at);
    unsigned long mine = *(volatile unsigned long*)(at + 64);
    EXPECT_EQ(pt(PTRACE_POKETEXT, pid, at + 64, ~mine), 0);
    EXPECT_EQ(pt(PTRACE_PEEKTEXT, pid, at + 64, (long)&text), 0);
    EXPECT_EQ(text, ~mine);
    EXPECT_EQ(*(volatile unsigned long*)(at + 64), mine);
    EXPECT_EQ(pt(PTRACE_POKETEXT, pid, at + 64, mine), 0);
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

TEST(single_step_stops_after_each_instruction)
{
    pid_t pid = traced_child(nothing);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    step_through_step_code(pid);
}

void two_calls()
{
    __syscall(NR_sys_getppid);
    long r = __syscall(NR_sys_getppid);
    _exit(r == getpid() ? 0 : 1);
}

TEST(system_call_stops_come_in_pairs)
{
    pid_t pid = traced_child(two_calls);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    // The first getppid: a stop on entry and one on exit.
    struct stop {
        long orig_eax, eax;
    } seen[6];
    int n = 0;
    for (; n < 6; n++) {
        EXPECT_EQ(pt(PTRACE_SYSCALL, pid), 0);
        int status = wait_for(pid);
        if (!stopped_with(status, SIGTRAP_))
            break;
        seen[n] = {peek_user(pid, U_ORIG_EAX), peek_user(pid, U_EAX)};
        // The second getppid becomes getpid at its entry stop.
        if (n == 2)
            EXPECT_EQ(pt(PTRACE_POKEUSR, pid, U_ORIG_EAX, NR_sys_getpid), 0);
    }
    EXPECT_EQ(n, 6);
    if (n < 6)
        return;
    EXPECT_EQ(seen[0].orig_eax, NR_sys_getppid);
    EXPECT_EQ(seen[0].eax, -38);
    EXPECT_EQ(seen[1].orig_eax, NR_sys_getppid);
    EXPECT_EQ(seen[1].eax, getpid());
    EXPECT_EQ(seen[2].orig_eax, NR_sys_getppid);
    EXPECT_EQ(seen[3].orig_eax, NR_sys_getpid);
    EXPECT_EQ(seen[3].eax, pid);
    // getpid (the runtime's), then exit's entry.
    EXPECT_EQ(seen[4].orig_eax, NR_sys_getpid);
    EXPECT_EQ(seen[5].orig_eax, NR_sys_getpid);
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

TEST(continue_passes_the_signal_and_kill_ends_the_child)
{
    pid_t pid = traced_child(sleep_long);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    // A signal the tracer passes on is delivered: the default action of
    // SIGTERM ends the child.
    EXPECT_EQ(pt(PTRACE_CONT, pid, 0, 15), 0);
    int status = wait_for(pid);
    EXPECT_EQ(status & 0x7f, 15);

    pid = traced_child(sleep_long);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_KILL, pid), 0);
    EXPECT_EQ(wait_for(pid) & 0x7f, SIGKILL_);
}

// The grandchild of the detach cases: lives until the tracer closes the
// write end of its release pipe (the read then sees the end, after any
// number of stops), then exits with 42.
[[noreturn]] void wait_for_release(int release)
{
    char c;
    while (read(release, &c, 1) < 0 && errno == EINTR) {
    }
    _exit(42);
}

// The middle process of the detach cases: starts the grandchild, tells the
// tracer its pid, waits until the tracer says it is done with it, and then
// waits for it itself.
[[noreturn]] void middle_process(int to_tracer, int from_tracer, const int release[2])
{
    pid_t g = fork();
    if (g == 0) {
        close(release[1]);
        wait_for_release(release[0]);
    }
    close(release[0]);
    close(release[1]);
    write(to_tracer, &g, sizeof g);
    char go;
    read(from_tracer, &go, 1);
    int status = -1;
    pid_t r = waitpid(g, &status, 0);
    _exit(r == g && exited_with(status, 42) ? 0 : 1);
}

// Starts a middle process; its child's pid goes to *grandchild, the end of
// the pipe that lets the grandchild exit to *release.
pid_t start_middle(pid_t* grandchild, int* go, int* release)
{
    int up[2], down[2], rel[2];
    if (pipe(up) || pipe(down) || pipe(rel))
        return -1;
    pid_t middle = fork();
    if (middle == 0)
        middle_process(up[1], down[0], rel);
    close(up[1]);
    close(down[0]);
    close(rel[0]);
    *grandchild = 0;
    read(up[0], grandchild, sizeof *grandchild);
    close(up[0]);
    *go = down[1];
    *release = rel[1];
    return middle;
}

TEST(detach_returns_the_child_to_its_parent)
{
    pid_t grandchild;
    int go, release;
    pid_t middle = start_middle(&grandchild, &go, &release);
    EXPECT_TRUE(middle > 0 && grandchild > 0);
    EXPECT_EQ(pt(PTRACE_ATTACH, grandchild), 0);
    EXPECT_TRUE(stopped_with(wait_for(grandchild), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_DETACH, grandchild, 0, 0), 0);
    EXPECT_EQ(waitpid(grandchild, nullptr, 1), -1);  // WNOHANG: no longer ours
    EXPECT_EQ(errno, ECHILD);
    close(release);
    write(go, "x", 1);
    close(go);
    EXPECT_TRUE(exited_with(wait_for(middle), 0));

    // Traced to its end: the tracer sees the exit, then the parent does.
    middle = start_middle(&grandchild, &go, &release);
    EXPECT_EQ(pt(PTRACE_ATTACH, grandchild), 0);
    EXPECT_TRUE(stopped_with(wait_for(grandchild), SIGSTOP_));
    EXPECT_EQ(pt(PTRACE_CONT, grandchild, 0, 0), 0);
    close(release);
    EXPECT_TRUE(exited_with(wait_for(grandchild), 42));
    write(go, "x", 1);
    close(go);
    EXPECT_TRUE(exited_with(wait_for(middle), 0));
}

// A zombie is not taken from its parent: attaching to it is refused, and
// its parent still reaps it with its status. (Taken, it was the tracer's to
// reap; and when its parent was already reaping it on another processor,
// the freed task went back into the task list.)
TEST(attach_refuses_a_zombie)
{
    pid_t grandchild;
    int go, release;
    pid_t middle = start_middle(&grandchild, &go, &release);
    EXPECT_TRUE(middle > 0 && grandchild > 0);
    close(release);
    // The grandchild exits now; its parent waits for the word to reap it.
    char path[32], stat[128];
    snprintf(path, sizeof(path), "/proc/%d/stat", grandchild);
    bool zombie = false;
    for (int tries = 0; tries < 50 && !zombie; tries++) {
        int fd = open(path, 0);
        ssize_t n = fd >= 0 ? read(fd, stat, sizeof(stat) - 1) : -1;
        if (fd >= 0)
            close(fd);
        stat[n > 0 ? n : 0] = 0;
        zombie = strstr(stat, ") Z ") != nullptr;
        if (!zombie) {
            timespec t = {0, 20000000};
            nanosleep(&t, nullptr);
        }
    }
    EXPECT_TRUE(zombie);
    EXPECT_EQ(pt(PTRACE_ATTACH, grandchild), -3);
    write(go, "x", 1);
    close(go);
    EXPECT_TRUE(exited_with(wait_for(middle), 0));
    waitpid(grandchild, nullptr, 1);  // taken by the old kernel: reap it here
}

void load_fpu_and_report()
{
    double d = 0;
    asm volatile("fstpl %0" : "=m"(d));
    _exit(d == 3.0 ? 0 : 1);
}

TEST(floating_point_registers)
{
    pid_t pid = traced_child(load_fpu_and_report);
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    unsigned long image[27] = {};
    EXPECT_EQ(pt(PTRACE_GETFPREGS, pid, 0, (long)image), 0);
    EXPECT_EQ(image[0], 0xffff037f);
    EXPECT_EQ(image[1], 0xffff0000);
    EXPECT_EQ(image[2], 0xffffffff);
    EXPECT_EQ(pt(PTRACE_GETFPREGS, pid, 0, 0xbfffffff), -5);
    EXPECT_EQ(pt(PTRACE_SETFPREGS, pid, 0, 0xbfffffff), -5);
    // ST(0) = 3.0, the only register in use.
    unsigned long set[27] = {0xffff037f, 0xffff0000, 0xfffffffc};
    unsigned char* st0 = (unsigned char*)&set[7];
    st0[7] = 0xc0;
    st0[9] = 0x40;
    EXPECT_EQ(pt(PTRACE_SETFPREGS, pid, 0, (long)set), 0);
    EXPECT_EQ(pt(PTRACE_GETFPREGS, pid, 0, (long)image), 0);
    EXPECT_EQ(image[0] & 0xffff, 0x037f);
    EXPECT_EQ(memcmp(&image[7], &set[7], 10), 0);
    EXPECT_EQ(pt(PTRACE_CONT, pid), 0);
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests() ? 1 : 0;
}
