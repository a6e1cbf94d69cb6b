// The coprocessor emulator from user space, on a kernel booted with
// "no387": each vector of the host's own x87 enters through sigreturn (the
// frame's save area holds its state, eip points at its instruction, ecx at
// its memory operand), the
// instruction traps into the emulator, and the next signal's frame (the
// int3 behind the instruction, or SIGFPE for a pending exception) shows
// the result. The 108 bytes, the operand, EAX, the signal and EIP must be
// the host's.
//
// usage: /tests/x87 [VECTORS]
#include "test.h"
#include "syscall.h"
#include "frame_stub.h"
#include <uapi/signal.h>
#include "../../tests/host/fpu-emu/x87_compare.h"

namespace {

constexpr int PROT_RWX = 7, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr int O_RDONLY = 0;

const char* vectors_path = "/tests/x87.d/vectors.bin";

// The case in flight and what the second signal found.
const x87_vector* current_vector;
uint8_t* code;
fp_save_area input;
uint8_t operand[112];
signal_context resume;  // where the main loop waits for the result
volatile int got_signal;
volatile unsigned long got_eip, got_eax, got_trapno;
uint8_t got_state[108];
volatile int had_state;

// SIGUSR1: swap in the vector's state and instruction.
extern "C" [[gnu::used]] void x87_enter(signal_frame* f)
{
    resume = f->sc;
    memcpy(&input, current_vector->in, 108);
    f->sc.fpstate = reinterpret_cast<unsigned long>(&input);
    f->sc.eip = reinterpret_cast<unsigned long>(code);
    f->sc.eax = current_vector->eax_in;
    memcpy(operand, current_vector->mem_in, sizeof operand);
    f->sc.ecx = reinterpret_cast<unsigned long>(operand);
}

// SIGTRAP after the instruction, or the signal the instruction raised.
extern "C" [[gnu::used]] void x87_leave(signal_frame* f)
{
    got_signal = f->sig;
    got_eip = f->sc.eip;
    got_eax = f->sc.eax;
    got_trapno = f->sc.trapno;
    had_state = f->sc.fpstate != 0;
    if (had_state)
        memcpy(got_state, reinterpret_cast<const void*>(f->sc.fpstate), 108);
    f->sc = resume;  // back into the main loop, after its kill
    f->sc.fpstate = 0;
}

FRAME_STUB(x87_enter_stub, x87_enter)
FRAME_STUB(x87_leave_stub, x87_leave)

int set_action(int sig, void (*handler)(int))
{
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    a.sa_flags = 0x40000000;  // no mask of the signal itself: SA_NODEFER
    return (int)__syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}

// The processor's emulate bit (CR0.EM), which the kernel sets for
// "no387": every coprocessor instruction then traps to the emulator.
bool coprocessor_emulated()
{
    unsigned long msw;
    asm volatile("smsw %0" : "=r"(msw));
    return msw & 4;
}

TEST(instructions_match_the_host_coprocessor)
{
    if (!coprocessor_emulated()) {
        printf("x87: skipped: a coprocessor is present (boot with no387)\n");
        return;
    }
    if (getenv("VEMOX_EXACT_TIME")) {
        printf("x87: skipped in the timing run\n");
        return;
    }
    int fd = open(vectors_path, O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    static uint8_t file[2 * 1024 * 1024];
    long size = read(fd, file, sizeof file);
    close(fd);
    uint32_t magic;
    memcpy(&magic, file, 4);
    EXPECT_EQ(magic, X87_VECTOR_MAGIC);
    long count = (size - 4) / long(sizeof(x87_vector));
    EXPECT_TRUE(count > 0);

    code = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_RWX, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_TRUE(code != reinterpret_cast<uint8_t*>(-1));
    EXPECT_EQ(set_action(SIGUSR1, x87_enter_stub), 0);
    static const int results[] = {SIGTRAP, SIGFPE, SIGILL, SIGSEGV};
    for (int sig : results)
        EXPECT_EQ(set_action(sig, x87_leave_stub), 0);

    int failures = 0;
    for (long k = 0; k < count; k++) {
        x87_vector v;
        memcpy(&v, file + 4 + k * long(sizeof v), sizeof v);
        current_vector = &v;
        memcpy(code, v.code, v.length);
        code[v.length] = 0xCC;  // int3: not a coprocessor instruction
        got_signal = 0;
        kill(getpid(), SIGUSR1);
        uint32_t start = uint32_t(reinterpret_cast<unsigned long>(code));
        int signal = got_signal == SIGTRAP ? 0 : got_signal;
        unsigned long want_eip = v.signal ? start : start + v.length + 1;
        int diff = had_state ? x87_first_difference(&v, got_state, start) : 0;
        int mem_diff = x87_memory_difference(&v, operand);
        bool ok = had_state && diff < 0 && mem_diff < 0 && signal == v.signal && got_eip == want_eip &&
                  uint32_t(got_eax) == v.eax_out && (signal != SIGFPE || got_trapno == 16);
        if (!ok && ++failures <= 10)
            printf("x87: case %ld (%02x %02x %02x): byte %d memory byte %d signal %d/%d eip %lx/%lx eax %lx/%x\n",
                   k, v.code[0], v.code[1], v.code[2], diff, mem_diff, signal, v.signal, got_eip,
                   want_eip, got_eax, v.eax_out);
    }
    printf("x87: %ld vectors, %d differ\n", count, failures);
    EXPECT_EQ(failures, 0);
}

long now_us()
{
    timeval tv = {0, 0};
    __syscall(NR_sys_gettimeofday, (long)&tv, 0);
    return tv.tv_sec * 1000000 + tv.tv_usec;
}

// Guest time of one call of the code at entry, in microseconds.
long time_call(const uint8_t* entry)
{
    auto fn = reinterpret_cast<void (*)()>(const_cast<uint8_t*>(entry));
    fn();  // once to settle
    long t0 = now_us();
    fn();
    return now_us() - t0;
}

// With a clock that counts guest instructions (one a nanosecond), 1000
// fadd st, st(1) in a row run in one trap: the look-ahead keeps going.
TEST(a_run_of_fadds_costs_one_trap)
{
    if (!coprocessor_emulated() || !getenv("VEMOX_EXACT_TIME")) {
        printf("x87 bench: skipped (needs no387 and an instruction-counting clock)\n");
        return;
    }
    constexpr int N = 1000;
    uint8_t* page = static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_RWX, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_TRUE(page != reinterpret_cast<uint8_t*>(-1));
    // fninit; fld1; fld1; then N times fadd st, st(1) or a two-byte nop
    uint8_t* fadds = page;
    uint8_t* nops = page + 4096;
    uint8_t* const blocks[] = {fadds, nops};
    for (uint8_t* p : blocks) {
        static const uint8_t head[] = {0xDB, 0xE3, 0xD9, 0xE8, 0xD9, 0xE8};
        memcpy(p, head, sizeof head);
        for (int i = 0; i < N; i++) {
            p[sizeof head + 2 * i] = p == fadds ? 0xD8 : 0x66;
            p[sizeof head + 2 * i + 1] = p == fadds ? 0xC1 : 0x90;
        }
        p[sizeof head + 2 * N] = 0xC3;
    }
    // The trap and the set-up count against the fadds.
    long with = time_call(fadds), without = time_call(nops);
    long per = with * 1000 / N;
    // A benchmark: reported against the target of 400, not judged.
    printf("x87 bench: %ld guest instructions per fadd st, st(1) (target 400), %ld without the trap and set-up\n",
           per, (with - without) * 1000 / N);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1)
        vectors_path = argv[1];
    return run_tests() ? 1 : 0;
}
