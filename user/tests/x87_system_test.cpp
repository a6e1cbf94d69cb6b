// The emulated coprocessor in the running system, on a kernel booted with
// "no387" (and, for comparison, on one with the coprocessor): a fixed
// workload gives the bytes the build machine's coprocessor gave; the state
// survives signal handlers and fork; a SIGFPE handler that clears the
// flags resumes at the instruction; a tracer reads the state, and steps a
// traced child one coprocessor instruction at a time; a core dump holds
// the state; every processor emulates.
#include "test.h"
#include "syscall.h"
#include "frame_stub.h"
#include "vfs_common.h"
#include <uapi/elf.h>
#include <uapi/signal.h>
#include <vemox/ptrace.h>
#include "../../tests/host/fpu-emu/x87_workload.h"

namespace {

using vfs::sys;

constexpr int SIGTRAP_ = 5, SIGSTOP_ = 19, SIGSEGV_ = 11;
constexpr long U_EIP = 12 * 4;

// What the build machine's coprocessor made of the workload.
const uint8_t expected_workload[] = {
    0x31, 0x7b, 0x09, 0xfa, 0x98, 0x27, 0x20, 0xd2, 0xff, 0x3f, 0x2e, 0x41,
    0x1f, 0xf3, 0x04, 0x44, 0xfa, 0x3f, 0xcd, 0x3b, 0x7f, 0x66, 0x9e, 0xa0,
    0xf6, 0x3f, 0xaa, 0x4c, 0x58, 0xe8, 0x7a, 0xb6, 0xfb, 0x3f, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x6a, 0xf8, 0x40, 0x92, 0x0a, 0x86, 0x3f, 0x02, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0xb7, 0xed, 0x40, 0x85, 0xed, 0x81, 0x00, 0x00, 0x78, 0x56,
    0x34, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xf0, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xbf,
    0x20, 0x72, 0x20, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xbf, 0x00, 0x00, 0xc0, 0x44,
    0x00, 0x00, 0x80, 0x7f, 0x24, 0x01, 0x00, 0x80, 0xf0, 0x05, 0x4b, 0x74,
    0xe8, 0xae, 0xde, 0x3f, 0x50, 0x7d, 0x5b, 0x06, 0x28, 0x15, 0xec, 0x3f,
    0x4a, 0x47, 0xf3, 0x5b, 0x4f, 0x7b, 0xe1, 0x3f, 0xe1, 0x9e, 0x26, 0xa3,
    0x8f, 0x97, 0xd4, 0x3f, 0x47, 0x19, 0xfc, 0xdf, 0x23, 0x96, 0xcd, 0x3f,
    0x95, 0x3a, 0x1b, 0x47, 0x7b, 0xee, 0x23, 0x40, 0x08, 0x9d, 0xcb, 0x28,
    0xb7, 0x99, 0xd1, 0x3f, 0xb8, 0x4d, 0x8c, 0xb7, 0x25, 0x34, 0xe0, 0xbf,
    0xdf, 0x5f, 0x66, 0xbf, 0x1d, 0x98, 0xeb, 0x3f, 0x7f, 0x03, 0xff, 0xff,
    0x24, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
};
static_assert(sizeof(expected_workload) == sizeof(x87_workload_out));

bool coprocessor_emulated()
{
    unsigned long msw;
    asm volatile("smsw %0" : "=r"(msw));
    return msw & 4;
}

long pt(long request, long pid, long addr = 0, long data = 0)
{
    return __syscall(NR_sys_ptrace, request, pid, addr, data);
}

int wait_for(pid_t pid)
{
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

bool stopped_with(int status, int sig) { return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig; }
bool exited_with(int status, int code) { return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == code; }

int set_action(int sig, void (*handler)(int))
{
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    return (int)__syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}

TEST(workload_gives_the_coprocessor_s_bytes)
{
    x87_workload_out o;
    x87_workload(&o);
    const uint8_t* got = reinterpret_cast<const uint8_t*>(&o);
    int first = -1;
    for (unsigned i = 0; i < sizeof o && first < 0; i++)
        if (got[i] != expected_workload[i])
            first = int(i);
    printf("x87 workload (%s): %s", coprocessor_emulated() ? "emulated" : "coprocessor",
           first < 0 ? "same bytes\n" : "differs at byte ");
    if (first >= 0)
        printf("%d: %02x, expected %02x\n", first, got[first], expected_workload[first]);
    EXPECT_EQ(first, -1);
}

// SIGFPE: the handler clears the exception flags in its frame.
volatile int fpe_count;
volatile unsigned long fpe_eip, fpe_trapno;
extern "C" [[gnu::used]] void on_fpe(signal_frame* f)
{
    fpe_count = fpe_count + 1;
    fpe_eip = f->sc.eip;
    fpe_trapno = f->sc.trapno;
    auto* fp = reinterpret_cast<fp_save_area*>(f->sc.fpstate);
    if (fp)
        fp->sw &= ~0x80FFul;
}
FRAME_STUB(on_fpe_stub, on_fpe)

TEST(sigfpe_handler_resumes_at_the_instruction)
{
    EXPECT_EQ(set_action(8, on_fpe_stub), 0);
    static const uint16_t cw_zero_unmasked = 0x037B, cw = 0x037F;
    double stored = -1.0;
    unsigned long where = 0;
    fpe_count = 0;
    // 1 / 0 with the zero divide unmasked: nothing is stored, and the next
    // waiting instruction (the fstpl) takes the exception.
    asm volatile("fninit; fldcw %2; fld1; fldz; fdivrp\n\t"
                 "movl $1f, %1\n"
                 "1:\tfstpl %0\n\t"
                 "fstp %%st(0); fldcw %3"
                 : "=m"(stored), "=r"(where) : "m"(cw_zero_unmasked), "m"(cw));
    EXPECT_EQ(fpe_count, 1);
    EXPECT_EQ(fpe_eip, where);
    EXPECT_EQ(fpe_trapno, 16);
    // The instruction ran once the flags were clear: 1 / 0 left st(0) = 0.
    EXPECT_TRUE(stored == 0.0);
}

volatile int usr_count;
void on_usr(int)
{
    usr_count = usr_count + 1;
    // The handler's own coprocessor work.
    asm volatile("fninit; fldpi; fldpi; fmulp; fld1; fsqrt; fldz; fldz; fldz; fldz; fldz; fldz");
}

// Three values on the stack and a changed control word.
void load_three()
{
    static const uint16_t cw = 0x0E7F;
    asm volatile("fninit; fldcw %0; fld1; fldpi; fldl2e" : : "m"(cw));
}

bool three_are_there()
{
    long double a, b, c;
    uint16_t cw;
    asm volatile("fnstcw %3; fstpt %0; fstpt %1; fstpt %2" : "=m"(a), "=m"(b), "=m"(c), "=m"(cw));
    long double one, pi, l2e;
    static const uint16_t up = 0x0E7F;
    asm volatile("fldcw %3; fld1; fstpt %0; fldpi; fstpt %1; fldl2e; fstpt %2"
                 : "=m"(one), "=m"(pi), "=m"(l2e) : "m"(up));
    return memcmp(&a, &l2e, 10) == 0 && memcmp(&b, &pi, 10) == 0 && memcmp(&c, &one, 10) == 0 &&
           cw == 0x0E7F;
}

TEST(state_survives_a_signal_handler_and_fork)
{
    EXPECT_EQ(set_action(10, on_usr), 0);
    usr_count = 0;
    load_three();
    kill(getpid(), 10);
    EXPECT_EQ(usr_count, 1);
    EXPECT_TRUE(three_are_there());

    load_three();
    pid_t pid = fork();
    if (pid == 0)
        _exit(three_are_there() ? 0 : 1);
    EXPECT_TRUE(three_are_there());
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

uint8_t own_image[108];

TEST(tracer_reads_the_child_s_state)
{
    pid_t pid = fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        load_three();
        asm volatile("fld1; fldz; fdivrp");  // a flag, masked
        asm volatile("fnsave %0; frstor %0" : "=m"(own_image) : : "memory");
        kill(getpid(), SIGSTOP_);
        _exit(0);
    }
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    uint8_t image[108], theirs[108];
    EXPECT_EQ(pt(PTRACE_GETFPREGS, pid, 0, (long)image), 0);
    for (int i = 0; i < 108; i += 4) {
        unsigned long word = 0;
        EXPECT_EQ(pt(PTRACE_PEEKDATA, pid, (long)(own_image + i), (long)&word), 0);
        memcpy(theirs + i, &word, 4);
    }
    EXPECT_EQ(memcmp(image, theirs, 108), 0);
    EXPECT_EQ(image[0] | (image[1] << 8), 0x0E7F);
    pt(PTRACE_KILL, pid);
    wait_for(pid);

    // A program that never used the coprocessor (this one, run afresh:
    // exec forgets the state) reads as just initialised.
    pid = fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        char arg0[] = "x87_system", arg1[] = "--idle";
        char* argv[] = {arg0, arg1, nullptr};
        char* envp[] = {nullptr};
        execve("/tests/x87_system", argv, envp);
        _exit(1);
    }
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGTRAP_));
    unsigned long words[27] = {};
    EXPECT_EQ(pt(PTRACE_GETFPREGS, pid, 0, (long)words), 0);
    EXPECT_EQ(words[0], 0xFFFF037Ful);
    EXPECT_EQ(words[1], 0xFFFF0000ul);
    EXPECT_EQ(words[2], 0xFFFFFFFFul);
    pt(PTRACE_KILL, pid);
    wait_for(pid);
}

extern "C" void x87_steps();
extern "C" void x87_steps_end();
asm(".text\n"
    "x87_steps:\n\t"
    "fld1\n\t"
    "fldpi\n\t"
    "faddp\n\t"
    "fsqrt\n\t"
    "fstp %st(0)\n"
    "x87_steps_end:\n\t"
    "ret\n");

TEST(traced_child_steps_one_coprocessor_instruction_at_a_time)
{
    pid_t pid = fork();
    if (pid == 0) {
        pt(PTRACE_TRACEME, 0);
        kill(getpid(), SIGSTOP_);
        x87_steps();
        _exit(0);
    }
    EXPECT_TRUE(stopped_with(wait_for(pid), SIGSTOP_));
    unsigned long start = (unsigned long)x87_steps, end = (unsigned long)x87_steps_end;
    unsigned long eip = 0;
    int steps = 0;
    // Step up to the first coprocessor instruction.
    while (steps++ < 20000) {
        EXPECT_EQ(pt(PTRACE_SINGLESTEP, pid), 0);
        if (!stopped_with(wait_for(pid), SIGTRAP_))
            break;
        pt(PTRACE_PEEKUSR, pid, U_EIP, (long)&eip);
        if (eip == start)
            break;
    }
    EXPECT_EQ(eip, start);
    // Then each step moves over one two-byte instruction.
    for (unsigned long want = start + 2; eip == want - 2 && want <= end; want += 2) {
        EXPECT_EQ(pt(PTRACE_SINGLESTEP, pid), 0);
        EXPECT_TRUE(stopped_with(wait_for(pid), SIGTRAP_));
        pt(PTRACE_PEEKUSR, pid, U_EIP, (long)&eip);
        EXPECT_EQ(eip, want);
    }
    EXPECT_EQ(eip, end);
    pt(PTRACE_KILL, pid);
    wait_for(pid);
}

TEST(core_dump_holds_the_state)
{
    vfs::enter_scratch("/tmp/x87");
    sys(NR_sys_unlink, "core");
    // The child inherits this state and dies with it.
    load_three();
    asm volatile("fnsave %0; frstor %0" : "=m"(own_image) : : "memory");
    pid_t pid = fork();
    if (pid == 0) {
        long rl[2] = {1 << 22, 1 << 22};
        sys(NR_sys_setrlimit, 4, rl);
        static volatile unsigned long bad_address = 16;
        *reinterpret_cast<volatile int*>(bad_address) = 1;
        _exit(0);
    }
    int status = wait_for(pid);
    EXPECT_EQ(status & 0xff, 0x80 | SIGSEGV_);
    long fd = sys(NR_sys_open, "core", 0);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    elf32_hdr eh;
    elf32_phdr note;
    EXPECT_EQ(sys(NR_sys_read, fd, &eh, sizeof eh), long(sizeof eh));
    EXPECT_EQ(sys(NR_sys_read, fd, &note, sizeof note), long(sizeof note));
    static char notes[2048];
    EXPECT_EQ(note.p_filesz, 160u + 140u + 1240u + 124u);
    sys(NR_sys_pread, fd, notes, note.p_filesz, note.p_offset);
    auto* n = reinterpret_cast<elf32_note*>(notes + 160 + 140 + 1240);
    EXPECT_EQ(n->n_type, NT_PRFPREG);
    EXPECT_EQ(n->n_descsz, 108u);
    EXPECT_EQ(memcmp(notes + 160 + 140 + 1240 + 16, own_image, 108), 0);
    sys(NR_sys_close, fd);
    sys(NR_sys_unlink, "core");
}

// Several processes at once, long enough to run on every processor: each
// checks the emulate bit wherever it runs.
TEST(every_processor_emulates)
{
    if (!coprocessor_emulated()) {
        printf("x87 system: every_processor_emulates skipped (a coprocessor is present)\n");
        return;
    }
    constexpr int N = 4;
    pid_t pids[N];
    for (int i = 0; i < N; i++) {
        pids[i] = fork();
        if (pids[i] == 0) {
            int bad = 0;
            for (int round = 0; round < 200; round++) {
                for (int spin = 0; spin < 20000; spin++) {
                    asm volatile("" ::: "memory");
                    bad += coprocessor_emulated() ? 0 : 1;
                }
                __syscall(NR_sys_sched_yield);
            }
            _exit(bad ? 1 : 0);
        }
    }
    for (int i = 0; i < N; i++)
        EXPECT_TRUE(exited_with(wait_for(pids[i]), 0));
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1 && strcmp(argv[1], "--idle") == 0)
        return 0;
    return run_tests() ? 1 : 0;
}
