// Virtual-8086 mode from user space: real-mode snippets run in the low
// megabyte through vm86old and vm86, with the flag and interrupt
// instructions emulated against the virtual flags, and interrupt lines
// handed to the program.
//
// Every snippet that ends at a hlt prints its start and end state as
// "vm86-snippet" lines; tests/guest/vm86_unicorn.py runs the same bytes in
// 16-bit real mode on the build machine and compares.
#include "test.h"
#include "syscall.h"
#include "child_probe.h"
#include <asm/vm86.h>
#include <vemox/ptrace.h>
#include <uapi/signal.h>

namespace {

constexpr unsigned long VIF = 0x80000, VIP = 0x100000;
constexpr unsigned short CODE_SEG = 0x1000, STACK_SEG = 0x2000, DATA_SEG = 0x3000;

bool low_memory_mapped;

void map_low_memory()
{
    if (low_memory_mapped)
        return;
    void* p = mmap((void*)0, 0x110000, 7, 0x32, -1, 0);  // private, anonymous, fixed
    low_memory_mapped = p == (void*)0;
}

// The low megabyte starts at address 0, which the compiler must not see
// as a null pointer.
volatile unsigned long low_base = 0;

unsigned char* linear(unsigned short seg, unsigned short off)
{
    return (unsigned char*)(low_base + (unsigned long)seg * 16 + off);
}

void set_vector(int n, unsigned short seg, unsigned short off)
{
    unsigned short* entry = (unsigned short*)linear(0, n * 4);
    entry[0] = off;
    entry[1] = seg;
}

void print_hex(const unsigned char* p, int n)
{
    char buf[200];
    int k = 0;
    for (int i = 0; i < n && k < 190; i++)
        k += snprintf(buf + k, sizeof buf - k, "%02x", p[i]);
    buf[k] = 0;
    printf("%s", buf);
}

void print_regs(const char* name, const char* what, const v86_registers& r, long code)
{
    printf("vm86-snippet %s %s %lx %lx %lx %lx %lx %lx %lx %lx %lx %x %x %x %x %lx %lx\n", name, what, r.eax, r.ebx,
           r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.cs, r.ss, r.ds, r.es, r.eflags, code);
}

// A real-mode snippet: its code at CODE_SEG:0, an optional second block
// (a handler) with a vector pointing at it, and the memory to compare.
struct snippet {
    const char* name;
    const unsigned char* code;
    int code_len;
    unsigned long eflags;
    unsigned short sp;
    unsigned long eax;
    const unsigned char* handler;
    int handler_len;
    unsigned short handler_off;
    int vector;
    unsigned short check_seg, check_off;
    int check_len;
};

v86_record_ext record;

void prepare(const snippet& s)
{
    memset(&record, 0, sizeof record);
    memcpy(linear(CODE_SEG, 0), s.code, s.code_len);
    v86_registers& r = record.base.regs;
    r.cs = CODE_SEG;
    r.eip = 0;
    r.ss = STACK_SEG;
    r.esp = s.sp;
    r.ds = r.es = DATA_SEG;
    r.eflags = s.eflags;
    r.eax = s.eax;
    r.ebx = 0x1111;
    r.ecx = 0x2222;
    r.edx = 0x3333;
    r.esi = 0x4444;
    r.edi = 0x5555;
    r.ebp = 0x6666;
    record.base.cpu_type = 3;
    if (s.handler) {
        memcpy(linear(CODE_SEG, s.handler_off), s.handler, s.handler_len);
        set_vector(s.vector, CODE_SEG, s.handler_off);
    }
    if (s.check_len)
        memset(linear(s.check_seg, s.check_off), 0xee, s.check_len);
}

long enter_old() { return __syscall(NR_sys_vm86old, (long)&record.base); }
long enter_ext() { return __syscall(NR_sys_vm86, 1, (long)&record); }

// Runs a snippet through vm86old and prints it for the comparison.
long run_and_print(const snippet& s)
{
    prepare(s);
    v86_registers start = record.base.regs;
    printf("vm86-snippet %s code ", s.name);
    print_hex(s.code, s.code_len);
    printf("\n");
    if (s.handler) {
        printf("vm86-snippet %s handler %x %x ", s.name, s.vector, s.handler_off);
        print_hex(s.handler, s.handler_len);
        printf("\n");
    }
    print_regs(s.name, "in", start, 0);
    long code = enter_old();
    print_regs(s.name, "out", record.base.regs, code);
    if (s.check_len) {
        printf("vm86-snippet %s mem %x %x ", s.name, s.check_seg, s.check_off);
        print_hex(linear(s.check_seg, s.check_off), s.check_len);
        printf("\n");
    }
    return code;
}

// cli; pushf; sti; pushf; pop ax; pop bx; stc; std; pushf; pop cx;
// push 0x08d5; popf; pushf; pop dx; hlt
const unsigned char flags_code[] = {0xfa, 0x9c, 0xfb, 0x9c, 0x58, 0x5b, 0xf9, 0xfd, 0x9c, 0x59,
                                    0x68, 0xd5, 0x08, 0x9d, 0x9c, 0x5a, 0xf4};
// mov ax, 5; int 0x60; inc ax; hlt
const unsigned char int_code[] = {0xb8, 0x05, 0x00, 0xcd, 0x60, 0x40, 0xf4};
// mov cx, 0x1234; pushf; pop dx; iret
const unsigned char int_handler[] = {0xb9, 0x34, 0x12, 0x9c, 0x5a, 0xcf};
// pushf; pop bx; pushf; popf; pushf; hlt (from SP 0: the stack wraps)
const unsigned char wrap_code[] = {0x9c, 0x5b, 0x9c, 0x9d, 0x9c, 0xf4};
// pushfd; popfd; pushfd; pop ebx; hlt
const unsigned char long_code[] = {0x66, 0x9c, 0x66, 0x9d, 0x66, 0x9c, 0x66, 0x5b, 0xf4};
// push 0x08c3; push CODE_SEG; push 0x0c; iret; (pad) at 0x0c: pushf; pop ax; hlt
const unsigned char iret_code[] = {0x68, 0xc3, 0x08, 0x68, 0x00, 0x10, 0x68, 0x0c, 0x00, 0xcf, 0x90, 0x90,
                                   0x9c, 0x58, 0xf4};

const snippet compared[] = {
    {"flags", flags_code, sizeof flags_code, VIF | 0x2, 0x100, 0, nullptr, 0, 0, 0, STACK_SEG, 0xf0, 16},
    {"int", int_code, sizeof int_code, VIF | 0x2, 0x100, 0, int_handler, sizeof int_handler, 0x100, 0x60,
     STACK_SEG, 0xf0, 16},
    {"wrap", wrap_code, sizeof wrap_code, VIF | 0x2, 0, 0, nullptr, 0, 0, 0, STACK_SEG, 0xfffc, 4},
    {"long", long_code, sizeof long_code, 0x2 | 0x1, 0x100, 0, nullptr, 0, 0, 0, STACK_SEG, 0xf8, 8},
    {"iret", iret_code, sizeof iret_code, VIF | 0x2, 0x100, 0, nullptr, 0, 0, 0, STACK_SEG, 0xf0, 16},
};

TEST(snippets_run_as_in_real_mode)
{
    map_low_memory();
    EXPECT_TRUE(low_memory_mapped);
    if (!low_memory_mapped)
        return;
    for (const snippet& s : compared) {
        long code = run_and_print(s);
        // Each ends at its hlt, which is not emulated.
        EXPECT_EQ(code, VM86_UNKNOWN);
        EXPECT_EQ(record.base.regs.eip, s.code_len - 1);
        EXPECT_EQ(record.base.regs.cs, CODE_SEG);
    }
}

TEST(the_virtual_interrupt_flag)
{
    map_low_memory();
    prepare(compared[0]);
    EXPECT_EQ(enter_old(), VM86_UNKNOWN);
    v86_registers& r = record.base.regs;
    EXPECT_EQ(r.eax & 0x200, 0x200);  // pushf after sti
    EXPECT_EQ(r.ebx & 0x200, 0);      // pushf after cli
    // The popped image had interrupts off.
    EXPECT_EQ(r.eflags & VIF, 0);
    // The hardware flags stay enabled and in virtual-8086 mode.
    EXPECT_EQ(r.eflags & 0x20200, 0x20200);
    EXPECT_EQ(r.edx & 0xffff, 0x08d7);

    // sti and popf with interrupts pending: code 3 after the instruction.
    const unsigned char sti_code[] = {0xfa, 0xfb, 0xf4};
    snippet s = {"sti", sti_code, sizeof sti_code, VIP | 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    EXPECT_EQ(enter_old(), VM86_STI);
    EXPECT_EQ(record.base.regs.eip, 2);
    const unsigned char popf_code[] = {0x68, 0x02, 0x02, 0x9d, 0xf4};
    s = {"popf", popf_code, sizeof popf_code, VIP | 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    EXPECT_EQ(enter_old(), VM86_STI);
    EXPECT_EQ(record.base.regs.eip, 4);
    EXPECT_EQ(record.base.regs.esp, 0x100);
    // Without the pending bit sti goes on to the hlt.
    s = {"sti", sti_code, sizeof sti_code, 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    EXPECT_EQ(enter_old(), VM86_UNKNOWN);
    EXPECT_EQ(record.base.regs.eflags & VIF, VIF);
}

TEST(software_interrupts_return_or_are_reflected)
{
    map_low_memory();
    // mov ah, 0x4c; int 0x21; hlt
    const unsigned char dos_exit[] = {0xb4, 0x4c, 0xcd, 0x21, 0xf4};
    snippet s = {"int21", dos_exit, sizeof dos_exit, 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    set_vector(0x21, CODE_SEG, 0x200);
    record.base.int21_revectored.map[0x4c / 32] |= 1ul << (0x4c % 32);
    EXPECT_EQ(enter_old(), 0x2102);
    EXPECT_EQ(record.base.regs.eip, 4);
    EXPECT_EQ(record.base.regs.esp, 0x100);
    // Another function of 0x21 is reflected through the table: the vector
    // leads to a hlt.
    prepare(s);
    set_vector(0x21, CODE_SEG, 0x200);
    *linear(CODE_SEG, 0x200) = 0xf4;
    record.base.int21_revectored.map[0x4d / 32] |= 1ul << (0x4d % 32);
    EXPECT_EQ(enter_old(), VM86_UNKNOWN);
    EXPECT_EQ(record.base.regs.eip, 0x200);
    EXPECT_EQ(record.base.regs.esp, 0x100 - 6);
    // The whole interrupt revectored.
    prepare(s);
    record.base.int_revectored.map[0x21 / 32] |= 1ul << (0x21 % 32);
    EXPECT_EQ(enter_old(), 0x2102);
    // A vector into the BIOS segment comes back too.
    prepare(s);
    set_vector(0x21, 0xf000, 0x1234);
    EXPECT_EQ(enter_old(), 0x2102);
}

TEST(extended_form_return_codes)
{
    map_low_memory();
    EXPECT_EQ(__syscall(NR_sys_vm86, 0, 0), 0);  // installation check
    // int3: trap 3.
    const unsigned char int3_code[] = {0x90, 0xcc, 0xf4};
    snippet s = {"int3", int3_code, sizeof int3_code, 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    EXPECT_EQ(enter_ext(), 0x306);
    EXPECT_EQ(record.base.regs.eip, 2);
    // The trap flag: trap 1 after the first instruction.
    prepare(s);
    record.base.regs.eflags |= 0x100;
    EXPECT_EQ(enter_ext(), 0x106);
    EXPECT_EQ(record.base.regs.eip, 1);
    // An interrupt in the debugger's table.
    const unsigned char int33[] = {0xcd, 0x33, 0xf4};
    s = {"int33", int33, sizeof int33, 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    record.ext.flags = VM86_DEBUGGER_ACTIVE;
    record.ext.debugger_ints[0x33 / 8] = 1 << (0x33 % 8);
    EXPECT_EQ(enter_ext(), 0x3302);
    EXPECT_EQ(record.base.regs.eip, 2);
    // A return after each emulated instruction while bit 9 is set.
    const unsigned char cli_code[] = {0xfa, 0xfa, 0xf4};
    s = {"pic", cli_code, sizeof cli_code, 0x202, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    record.ext.flags = VM86_FORCE_RETURN_FOR_PIC;
    EXPECT_EQ(enter_ext(), VM86_PICRETURN);
    EXPECT_EQ(record.base.regs.eip, 1);
    // vm86old ignores the extension.
    prepare(s);
    record.ext.flags = VM86_FORCE_RETURN_FOR_PIC;
    EXPECT_EQ(enter_old(), VM86_UNKNOWN);
    EXPECT_EQ(record.base.regs.eip, 2);
    // Records the kernel cannot read.
    EXPECT_EQ(__syscall(NR_sys_vm86old, 0xbfffffc0), -EFAULT);
    EXPECT_EQ(__syscall(NR_sys_vm86, 1, 0xc0000000), -EFAULT);
}

TEST(screen_writes_are_recorded)
{
    map_low_memory();
    // mov ax, 0xb800; mov es, ax; mov byte [es:0], 0x41; hlt
    const unsigned char screen_code[] = {0xb8, 0x00, 0xb8, 0x8e, 0xc0, 0x26, 0xc6, 0x06, 0x00, 0x00, 0x41, 0xf4};
    snippet s = {"screen", screen_code, sizeof screen_code, 0x2, 0x100, 0, nullptr, 0, 0, 0, 0, 0, 0};
    prepare(s);
    // The screen pages must be present to be watched.
    *linear(0xa000, 0) = 0;
    *linear(0xb800, 0) = 0;
    record.base.flags = VM86_SCREEN_BITMAP;
    EXPECT_EQ(enter_old(), VM86_UNKNOWN);
    EXPECT_EQ(record.base.screen_bitmap, 1ul << ((0xb8000 - 0xa0000) >> 12));
    EXPECT_EQ(*linear(0xb800, 0), 0x41);
}

void enter_with_read_only_record(unsigned long)
{
    v86_record* r = (v86_record*)mmap(nullptr, 4096, 3, 0x22, -1, 0);
    memset(r, 0, sizeof *r);
    r->regs.cs = CODE_SEG;
    r->regs.ss = STACK_SEG;
    r->regs.esp = 0x100;
    r->regs.eflags = 0x2;
    r->cpu_type = 3;
    *linear(CODE_SEG, 0) = 0xf4;
    __syscall(NR_sys_mprotect, (long)r, 4096, 1);
    __syscall(NR_sys_vm86old, (long)r);
    _exit(0);
}

TEST(a_failing_write_back_ends_the_task)
{
    map_low_memory();
    syslog(5, nullptr, 0);  // clear the kernel log
    int status = in_child(enter_with_read_only_record, 0);
    EXPECT_TRUE(killed_by(status, 11));
    char log[4096];
    int n = syslog(3, log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    EXPECT_TRUE(strstr(log, "vm86: could not access userspace vm86_info") != nullptr);
}

long vm86_call(int sub, long arg) { return __syscall(NR_sys_vm86, sub, arg); }

TEST(interrupt_line_rules)
{
    EXPECT_EQ(vm86_call(VM86_REQUEST_IRQ, 2), -EPERM);
    EXPECT_EQ(vm86_call(VM86_REQUEST_IRQ, 16), -EPERM);
    EXPECT_EQ(vm86_call(VM86_REQUEST_IRQ, 5 | (14 << 8)), -EPERM);
    EXPECT_EQ(vm86_call(VM86_FREE_IRQ, 2), -EPERM);
    EXPECT_EQ(vm86_call(VM86_FREE_IRQ, 5), 0);  // not owned
    long line = vm86_call(VM86_REQUEST_IRQ, 5 | (10 << 8));
    if (line < 0) {
        printf("interrupt line rules: skipped (line 5 is in use: %ld)\n", line);
        return;
    }
    EXPECT_EQ(line, 5);
    EXPECT_EQ(vm86_call(VM86_REQUEST_IRQ, 5), -EPERM);  // owned already
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = vm86_call(VM86_FREE_IRQ, 5) == -EPERM && vm86_call(VM86_REQUEST_IRQ, 5) == -EPERM &&
                  vm86_call(VM86_GET_AND_RESET_IRQ, 5) == 0;
        __syscall(NR_sys_setuid, 500);
        ok = ok && vm86_call(VM86_REQUEST_IRQ, 6) == -EPERM;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vm86_call(VM86_GET_AND_RESET_IRQ, 5), 0);
    EXPECT_EQ(vm86_call(VM86_FREE_IRQ, 5), 0);
    // A line whose owner has died is released by the next request.
    pid = fork();
    if (pid == 0)
        _exit(vm86_call(VM86_REQUEST_IRQ, 5) == 5 ? 0 : 1);
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vm86_call(VM86_REQUEST_IRQ, 5), 5);
    EXPECT_EQ(vm86_call(VM86_FREE_IRQ, 5), 0);
}

// The second serial port raises its line when its transmitter-empty
// interrupt is enabled.
constexpr unsigned short COM2 = 0x2f8;

inline void outb(unsigned char v, unsigned short port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline unsigned char inb(unsigned short port)
{
    unsigned char v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

volatile int serial_signals;
void count_signal(int) { serial_signals = serial_signals + 1; }

// Children that take and release the big kernel lock all the time (each
// ptrace call runs under it).
void hold_the_big_lock(unsigned long)
{
    for (;;)
        __syscall(NR_sys_ptrace, PTRACE_KILL, 32767, 0, 0);
}

TEST(serial_interrupts_reach_the_owner)
{
    if (ioperm(COM2, 8, 1) != 0) {
        EXPECT_TRUE(false);
        return;
    }
    outb(0x5a, COM2 + 7);
    bool present = inb(COM2 + 7) == 0x5a;
    outb(0xa5, COM2 + 7);
    present = present && inb(COM2 + 7) == 0xa5;
    if (!present) {
        printf("serial interrupts: skipped (no second serial port)\n");
        ioperm(COM2, 8, 0);
        return;
    }
    set_signal(SIGUSR1, (unsigned long)count_signal);
    long line = vm86_call(VM86_REQUEST_IRQ, 3 | (SIGUSR1 << 8));
    EXPECT_EQ(line, 3);
    if (line != 3)
        return;
    pid_t busy[3];
    for (pid_t& b : busy) {
        b = fork();
        if (b == 0)
            hold_the_big_lock(0);
    }
    outb(0x08, COM2 + 4);  // OUT2: the port drives its interrupt line
    constexpr int ROUNDS = 100;
    int collected = 0;
    for (int i = 0; i < ROUNDS; i++) {
        int before = serial_signals;
        outb(0x00, COM2 + 1);
        outb(0x02, COM2 + 1);  // transmitter empty: an interrupt now
        for (int spin = 0; spin < 2000 && serial_signals == before; spin++) {
            timespec t = {0, 1000000};
            nanosleep(&t, nullptr);
        }
        (void)inb(COM2 + 2);  // reading the cause clears it
        if (vm86_call(VM86_GET_AND_RESET_IRQ, 3) == 1 << 3)
            collected++;
    }
    outb(0x00, COM2 + 1);
    outb(0x00, COM2 + 4);
    for (pid_t b : busy) {
        kill(b, 9);
        waitpid(b, nullptr, 0);
    }
    EXPECT_EQ(serial_signals, ROUNDS);
    EXPECT_EQ(collected, ROUNDS);
    EXPECT_EQ(vm86_call(VM86_FREE_IRQ, 3), 0);
    set_signal(SIGUSR1, 0);
    ioperm(COM2, 8, 0);
    printf("serial interrupts: %d signals, %d collected\n", serial_signals, collected);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests() ? 1 : 0;
}
