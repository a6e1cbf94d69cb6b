// The entry path, the exception table and interrupt lines, exercised from
// kernel mode before any user program exists.
#include "selftest.h"
#include <vemox/init.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/string.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/pgtable.h>
#include <vemox/mm.h>
#include <vemox/vmalloc.h>
#include <vemox/sched.h>
#include <asm/semaphore.h>
#include <asm/irq.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <asm/entry_offsets.h>
#include <asm/syscall_list.h>
#include <vemox/timer.h>

// One instruction with an exception-table entry: a fault on it resumes at
// a fix-up that sets output %0 to 1, and both go on after the instruction.
#define FIXED_UP(insn)                  \
    "1:\t" insn "\n\t"                  \
    "jmp 3f\n"                          \
    ".section .fixup,\"ax\"\n"          \
    "2:\tmovl $1,%0\n\t"                \
    "jmp 3f\n"                          \
    ".previous\n"                       \
    ".section __ex_table,\"a\"\n\t"     \
    ".align 4\n\t"                      \
    ".long 1b,2b\n"                     \
    ".previous\n"                       \
    "3:"

namespace {

// int 0x80 with the number in EAX and recognisable words in the other
// registers; reports whether those came back unchanged.
long syscall6(unsigned long nr, long a, bool* regs_kept)
{
    long r;
    long b = 0x0B0B0B0B, c = 0x0C0C0C0C, d = 0x0D0D0D0D, s = 0x51515151, di = 0xD1D1D1D1;
    long ob, oc, od, os, odi;
    asm volatile("pushl %%ebp\n\t"
                 "movl $0x0EBE0EBE,%%ebp\n\t"
                 "int $0x80\n\t"
                 "cmpl $0x0EBE0EBE,%%ebp\n\t"
                 "popl %%ebp\n\t"
                 "je 1f\n\t"
                 "xorl %%esi,%%esi\n"
                 "1:"
                 : "=a"(r), "=b"(ob), "=c"(oc), "=d"(od), "=S"(os), "=D"(odi)
                 : "0"(nr), "1"(a), "2"(c), "3"(d), "4"(s), "5"(di)
                 : "memory", "cc");
    *regs_kept = ob == a && oc == c && od == d && os == s && odi == di;
    (void)b;
    return r;
}

}  // namespace

SELFTEST(entry_syscall_numbers)
{
    int failed = 0;
    // Slot 0, holes, the first slot after the table's last handler, and
    // numbers beyond the table compared unsigned.
    static const unsigned long enosys[] = {0, 17, 31, 32, 35, 44, 53, 56, 58, 98, 137, 188, 189,
                                           SYSCALLS_LAST + 1, 255, 256, 0x7FFFFFFF, 0x80000000,
                                           0xFFFFFFFF};
    for (unsigned long nr : enosys) {
        bool kept = false;
        long r = syscall6(nr, 0x0A0A0A0A, &kept);
        if (r != -38 || !kept)
            printk(KERN_ERR "system call %lu gave %ld (registers %s)\n", nr, r,
                   kept ? "kept" : "changed");
        failed += CHECK(r == -38 && kept);
    }
    // A real handler sees its arguments: the top real-time priority.
    bool kept = false;
    failed += CHECK(syscall6(159, 1, &kept) == 99);
    failed += CHECK(kept);
    return failed;
}

namespace {

// A private mapping in the user part of the address space: one page table
// in the last user directory slot, mapping two pages with a hole between
// them and the address limit right after the second.
alignas(4096) unsigned long test_page_table[1024];
alignas(4096) unsigned char test_pages[2][4096];

constexpr unsigned long SLOT = 767;                   // 0xBFC00000 - 0xBFFFFFFF
constexpr unsigned long LOW_PAGE = 0xBFFFD000;        // mapped
constexpr unsigned long HOLE_PAGE = 0xBFFFE000;       // not mapped
constexpr unsigned long TOP_PAGE = 0xBFFFF000;        // mapped, ends at the limit

unsigned long* page_directory()
{
    unsigned long cr3;
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    return (unsigned long*)(cr3 + 0xC0000000);
}

void flush_tlb()
{
    asm volatile("movl %%cr3,%%eax; movl %%eax,%%cr3" : : : "eax", "memory");
}

unsigned long phys(const void* p) { return (unsigned long)p - 0xC0000000; }

bool map_test_pages()
{
    unsigned long* pgd = page_directory();
    if (pgd[SLOT])
        return false;
    memset(test_page_table, 0, sizeof(test_page_table));
    test_page_table[(LOW_PAGE >> 12) & 1023] = phys(test_pages[0]) | 7;
    test_page_table[(TOP_PAGE >> 12) & 1023] = phys(test_pages[1]) | 7;
    pgd[SLOT] = phys(test_page_table) | 7;
    flush_tlb();
    return true;
}

void unmap_test_pages()
{
    page_directory()[SLOT] = 0;
    flush_tlb();
}

}  // namespace

SELFTEST(entry_user_access_fixups)
{
    int failed = 0;
    if (!map_test_pages()) {
        printk(KERN_ERR "the test directory slot is in use\n");
        return 1;
    }
    unsigned long old_fs = get_fs();
    set_fs(USER_DS_LIMIT);

    char* low = (char*)LOW_PAGE;
    char* top = (char*)TOP_PAGE;
    unsigned char buf[100];

    // A source that becomes unmapped after 10 bytes: 90 not copied, and
    // the destination past the fault zeroed.
    memset(low + 4096 - 10, 'x', 10);
    memset(buf, 0x55, sizeof(buf));
    failed += CHECK(copy_from_user(buf, low + 4096 - 10, 100) == 90);
    bool head_ok = true, tail_zero = true;
    for (int i = 0; i < 10; i++)
        head_ok &= buf[i] == 'x';
    for (int i = 10; i < 100; i++)
        tail_zero &= buf[i] == 0;
    failed += CHECK(head_ok);
    failed += CHECK(tail_zero);

    // Writes into the hole report everything not done.
    failed += CHECK(copy_to_user(low + 4096 - 3, buf, 7) == 4);
    failed += CHECK(clear_user((void*)HOLE_PAGE, 16) == 16);

    // Range rule at the limit: 8 bytes ending there pass, 9 are refused
    // without touching anything; an address range that wraps is refused.
    memset(top + 4096 - 9, 0, 9);
    failed += CHECK(copy_to_user(top + 4096 - 8, "abcdefgh", 8) == 0);
    failed += CHECK(memcmp(top + 4096 - 8, "abcdefgh", 8) == 0);
    failed += CHECK(copy_to_user(top + 4096 - 8, "ABCDEFGHI", 9) == 9);
    failed += CHECK(top[4096 - 9] == 0 && top[4096 - 8] == 'a');
    failed += CHECK(clear_user(low + 4096 - 2, 8) == 6 && low[4094] == 0 && low[4095] == 0);
    failed += CHECK(copy_from_user(buf, (void*)0xFFFFFFF0, 0x20) == 0x20);
    // A kernel address is refused, not read.
    failed += CHECK(copy_from_user(buf, (void*)0xC0100000, 4) == 4);

    // One-value accesses: limit - 4 reads, limit - 3 is refused with the
    // value 0; a fault gives -EFAULT too.
    unsigned int v = 1;
    failed += CHECK(get_user(v, (unsigned int*)(USER_DS_LIMIT - 4)) == 0 && v == 0x68676665);
    v = 1;
    failed += CHECK(get_user(v, (unsigned int*)(USER_DS_LIMIT - 3)) == -14 && v == 0);
    v = 1;
    failed += CHECK(get_user(v, (unsigned int*)HOLE_PAGE) == -14 && v == 0);
    unsigned short h = 1;
    failed += CHECK(get_user(h, (unsigned short*)(HOLE_PAGE - 1)) == -14 && h == 0);
    failed += CHECK(put_user(0x1234u, (unsigned int*)(HOLE_PAGE + 8)) == -14);
    failed += CHECK(put_user((unsigned char)7, (unsigned char*)(top + 5)) == 0 && top[5] == 7);

    // Strings.
    char s[16];
    memcpy(low, "hello", 6);
    failed += CHECK(strncpy_from_user(s, low, 10) == 5 && memcmp(s, "hello", 6) == 0);
    memset(s, 'z', sizeof(s));
    failed += CHECK(strncpy_from_user(s, low, 3) == 3 && memcmp(s, "helz", 4) == 0);
    failed += CHECK(strncpy_from_user(s, (char*)HOLE_PAGE, 4) == -14);
    // A name that runs into the hole faults; one that ends before it does not.
    memset(low + 4096 - 3, 'y', 3);
    failed += CHECK(strncpy_from_user(s, low + 4096 - 3, 10) == -14);
    memcpy(low + 4096 - 3, "ab", 3);
    failed += CHECK(strncpy_from_user(s, low + 4096 - 3, 10) == 2 && memcmp(s, "ab", 3) == 0);
    failed += CHECK(strncpy_from_user(s, low + 4096 - 3, 2) == 2);
    failed += CHECK(strncpy_from_user(s, low, 0) == 0);
    memset(top + 4096 - 2, 'y', 2);
    failed += CHECK(strncpy_from_user(s, top + 4096 - 2, 10) == -14);  // the limit before a NUL
    failed += CHECK(strnlen_user(low, 10) == 6);
    failed += CHECK(strnlen_user(low, 3) == 4);
    failed += CHECK(strnlen_user((char*)USER_DS_LIMIT, 3) == 0);
    memset(low + 4096 - 2, 'y', 2);
    failed += CHECK(strnlen_user(low + 4096 - 2, 10) == 0);  // runs into the hole

    set_fs(old_fs);
    unmap_test_pages();
    return failed;
}

// A general protection fault in kernel code at a listed instruction
// resumes at its fix-up without a report.
SELFTEST(entry_gp_fixup)
{
    int failed = 0;
    int faulted = 0;
    // 0x30 names an empty descriptor: loading it faults.
    asm volatile(FIXED_UP("movl %1,%%fs")
                 : "+r"(faulted)
                 : "r"(0x30));
    failed += CHECK(faulted == 1);
    return failed;
}

namespace {

// A private gate whose handler hands the exit path a frame with a DS and
// an ES the processor refuses; the exit path must replace them with the
// null selector instead of faulting.
constexpr unsigned int TEST_VECTOR = 0xEF;

extern "C" void entry_selftest_bad_segments(register_frame* regs)
{
    regs->ds = 0x30;
    regs->es = 0x30;
}

}  // namespace

extern "C" void entry_selftest_gate();
asm(".text\n"
    "entry_selftest_gate:\n\t"
    "pushl $-1\n\t"
    "cld\n\t"
    "pushl %es\n\tpushl %ds\n\tpushl %eax\n\tpushl %ebp\n\tpushl %edi\n\t"
    "pushl %esi\n\tpushl %edx\n\tpushl %ecx\n\tpushl %ebx\n\t"
    "movl %esp,%eax\n\t"
    "pushl %eax\n\t"
    "call entry_selftest_bad_segments\n\t"
    "addl $4,%esp\n\t"
    "jmp ret_from_exception\n");

SELFTEST(entry_bad_return_segments)
{
    int failed = 0;
    desc_struct saved = idt_table[TEST_VECTOR];
    set_intr_gate(TEST_VECTOR, entry_selftest_gate);
    unsigned long ds = 0xFFFF, es = 0xFFFF;
    unsigned long flags;
    asm volatile("pushfl; popl %0; cli" : "=r"(flags));
    asm volatile("int $0xEF\n\t"
                 "movl %%ds,%0\n\t"
                 "movl %%es,%1\n\t"
                 "movl %2,%%ds\n\t"
                 "movl %2,%%es"
                 : "=&r"(ds), "=&r"(es)
                 : "r"((unsigned long)__KERNEL_DS)
                 : "memory");
    asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
    idt_table[TEST_VECTOR] = saved;
    failed += CHECK((ds & 0xFFFF) == 0);
    failed += CHECK((es & 0xFFFF) == 0);
    return failed;
}

namespace {
volatile int ticks_seen;
volatile int bh_runs;
int tick_dev;
void count_tick(int, void*, register_frame*)
{
    ticks_seen = ticks_seen + 1;
    mark_bh(31);
}
void count_bh() { bh_runs = bh_runs + 1; }
}  // namespace

// Waits for a few clock interrupts, with a handler of its own on line 0
// unless the clock owns the line. Bounded: a dead clock fails, not hangs.
bool clock_ticks_arrive()
{
    int r = request_irq(0, count_tick, SA_INTERRUPT | SA_SHIRQ, "selftest", &tick_dev);
    asm volatile("sti");
    unsigned long start = jiffies;
    int seen = ticks_seen;
    for (int i = 0; i < 2000 && ticks_seen - seen < 3 && jiffies - start < 3; i++)
        asm volatile("hlt");
    if (r == 0)
        free_irq(0, &tick_dev);
    return ticks_seen - seen >= 3 || jiffies - start >= 3;
}

// The clock line raises its interrupt, the handlers registered on it run,
// and a bottom half it marks runs on the way out.
SELFTEST(entry_timer_line)
{
    int failed = 0;
    init_bh(31, count_bh);
    int r = request_irq(0, count_tick, SA_INTERRUPT | SA_SHIRQ, "selftest", &tick_dev);
    asm volatile("sti");
    if (r == -16) {
        // The clock owns the line and does not share it: it must tick.
        unsigned long start = jiffies;
        for (int i = 0; i < 2000 && jiffies - start < 5; i++)
            asm volatile("hlt");
        failed += CHECK(jiffies - start >= 5);
    } else {
        failed += CHECK(r == 0);
        static char text[4096];
        int len = get_irq_list(text);
        failed += CHECK(len > 0 && len < 4096);
        failed += CHECK(strstr(text, "XT-PIC") != nullptr);
        failed += CHECK(strstr(text, "selftest") != nullptr);

        // Each hlt waits for the next interrupt; the bound keeps a dead
        // clock from hanging the test.
        for (int i = 0; i < 2000 && (ticks_seen < 5 || bh_runs < 1); i++)
            asm volatile("hlt");
        failed += CHECK(ticks_seen >= 5);
        failed += CHECK(bh_runs >= 1);
        free_irq(0, &tick_dev);
    }
    remove_bh(31);
    return failed;
}

SELFTEST(entry_start_up_regions)
{
    int failed = 0;
    failed += CHECK(check_region(0x20, 1) == -16);   // pic1
    failed += CHECK(check_region(0xA0, 0x20) == -16);  // pic2
    static char text[4096];
    int len = get_dma_list(text);
    failed += CHECK(len > 0 && strcmp(text, " 4: cascade\n") == 0);
    return failed;
}

// With the boot word "entry_oops_test" the kernel divides by zero in
// kernel mode: the guest test checks the report. The task then ends.
SELFTEST(entry_oops_on_request)
{
    if (!strstr(saved_command_line, "entry_oops_test"))
        return 0;
    unsigned long q, d = 0;
    asm volatile("movl $5,%%eax; xorl %%edx,%%edx; divl %1" : "=&a"(q) : "r"(d) : "edx");
    return 1;  // not reached
}

// The read-only alias of the interrupt table: the processor reads the
// gates through it, interrupts and system calls still work, and a write
// through it faults (here resuming at a fix-up).
SELFTEST(entry_f00f_table_alias)
{
    int failed = 0;
    trap_init_f00f_bug();
    struct [[gnu::packed]] {
        u16 limit;
        u32 base;
    } descr;
    asm volatile("sidt %0" : "=m"(descr));
    failed += CHECK(descr.base == (u32)(unsigned long)idt);
    failed += CHECK(idt != idt_table);
    failed += CHECK(memcmp(idt, idt_table, 256 * 8) == 0);

    bool kept = false;
    failed += CHECK(syscall6(17, 0, &kept) == -38 && kept);
    failed += CHECK(clock_ticks_arrive());

    int faulted = 0;
    asm volatile(FIXED_UP("movl $0,(%1)")
                 : "+r"(faulted)
                 : "r"(&idt[0x30].a)
                 : "memory");
    failed += CHECK(faulted == 1);

    // Undo: the table back in place, fresh pages behind the alias so that
    // releasing it frees those instead of the table's own page.
    unsigned long alias = (unsigned long)idt & PAGE_MASK;
    descr = {256 * 8 - 1, (u32)(unsigned long)idt_table};
    asm volatile("lidt %0" : : "m"(descr));
    idt = idt_table;
    for (unsigned long a = alias; a <= (unsigned long)&idt_table[255] - (unsigned long)idt_table + alias;
         a += PAGE_SIZE) {
        pte_t* pte = pte_offset(pgd_offset_k(a), a);
        *pte = __pa(get_free_page(GFP_KERNEL)) | PAGE_KERNEL;
    }
    flush_tlb_all();
    vfree((void*)alias);
    return failed;
}

// The trampoline from an inline trylock fast path to its slow path keeps
// every register but the result, and the slow path undoes the decrement.
SELFTEST(entry_semaphore_trampoline)
{
    int failed = 0;
    semaphore sem;
    sema_init(&sem, 0);
    long result, ecx_out, edx_out;
    asm volatile("lock; decl (%%ecx)\n\t"
                 "jns 1f\n\t"
                 "call __down_failed_trylock\n\t"
                 "jmp 2f\n"
                 "1:\txorl %%eax,%%eax\n"
                 "2:"
                 : "=a"(result), "=c"(ecx_out), "=d"(edx_out)
                 : "c"(&sem.count), "d"(0x5EED5EED)
                 : "memory", "cc");
    failed += CHECK(result == 1);  // not taken
    failed += CHECK(ecx_out == (long)&sem.count && edx_out == 0x5EED5EED);
    failed += CHECK(sem.count == 0);
    return failed;
}

// With the trace flag set a call goes through the trace path: the handler
// still runs with its arguments, and holes and out-of-range numbers still
// give -ENOSYS.
SELFTEST(entry_trace_path)
{
    int failed = 0;
    current->flags |= PF_TRACESYS;
    bool kept = false;
    failed += CHECK(syscall6(159, 2, &kept) == 99 && kept);
    failed += CHECK(syscall6(17, 0, &kept) == -38 && kept);
    failed += CHECK(syscall6(300, 0, &kept) == -38 && kept);
    current->flags &= ~PF_TRACESYS;
    return failed;
}

// A return frame whose code selector the processor refuses: the exit
// path's iret faults, and its fix-up must hand the task SIGSEGV and return
// it to user mode with sane selectors instead of an oops. A small program
// on the private user page enters through gate 0xEE, whose handler spoils
// the frame, and comes home through gate 0xED.
namespace {

constexpr unsigned int SPOIL_VECTOR = 0xEE;
constexpr unsigned int HOME_VECTOR = 0xED;

// A task block for the trip: the kernel stack the processor switches to
// from user mode, with a copy of the current task record at its bottom.
alignas(8192) unsigned char trip_block[8192];

extern "C" {
unsigned long entry_selftest_saved_esp;
void entry_selftest_to_user(unsigned long eip, unsigned long esp);
void entry_selftest_spoil_gate();
void entry_selftest_home_gate();
extern const unsigned char entry_selftest_user_code[], entry_selftest_user_code_end[];

void entry_selftest_spoil_cs(register_frame* regs)
{
    regs->cs = 0x30 | 3;  // an empty descriptor
}
}

}  // namespace

asm(".text\n"
    "entry_selftest_to_user:\n\t"
    "pushl %ebp\n\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n\t"
    "movl 20(%esp),%eax\n\t"
    "movl 24(%esp),%ecx\n\t"
    "movl %esp,entry_selftest_saved_esp\n\t"
    "pushl $0x2B\n\t"
    "pushl %ecx\n\t"
    "pushfl\n\t"
    "pushl $0x23\n\t"
    "pushl %eax\n\t"
    "movl $0x2B,%edx\n\tmovl %edx,%ds\n\tmovl %edx,%es\n\t"
    "iret\n"
    "entry_selftest_home_gate:\n\t"
    "movl $0x18,%eax\n\tmovl %eax,%ds\n\tmovl %eax,%es\n\t"
    "movl entry_selftest_saved_esp,%esp\n\t"
    "popl %edi\n\tpopl %esi\n\tpopl %ebx\n\tpopl %ebp\n\t"
    "ret\n"
    "entry_selftest_spoil_gate:\n\t"
    "pushl $-1\n\t"
    "cld\n\t"
    "pushl %es\n\tpushl %ds\n\tpushl %eax\n\tpushl %ebp\n\tpushl %edi\n\t"
    "pushl %esi\n\tpushl %edx\n\tpushl %ecx\n\tpushl %ebx\n\t"
    "movl $0x18,%edx\n\tmovl %edx,%ds\n\tmovl %edx,%es\n\t"
    "movl %esp,%eax\n\t"
    "pushl %eax\n\t"
    "call entry_selftest_spoil_cs\n\t"
    "addl $4,%esp\n\t"
    "jmp ret_from_exception\n"
    ".section .rodata\n"
    "entry_selftest_user_code:\n\t"
    "int $0xEE\n\t"
    "int $0xED\n"
    "1:\tjmp 1b\n"
    "entry_selftest_user_code_end:\n"
    ".text\n");

SELFTEST(entry_bad_return_frame)
{
    int failed = 0;
    if (!map_test_pages()) {
        printk(KERN_ERR "the test directory slot is in use\n");
        return 1;
    }
    unsigned long flags;
    asm volatile("pushfl; popl %0; cli" : "=r"(flags));

    task_struct* trip = reinterpret_cast<task_struct*>(trip_block);
    memcpy(trip, current, sizeof(task_struct));
    trip->need_resched = 0;
    trip->sigpending = 0;
    trip->flags &= ~PF_TRACESYS;
    trip->thread.trap_no = 0;

    desc_struct saved_spoil = idt_table[SPOIL_VECTOR], saved_home = idt_table[HOME_VECTOR];
    set_system_gate(SPOIL_VECTOR, entry_selftest_spoil_gate);
    set_system_gate(HOME_VECTOR, entry_selftest_home_gate);
    // The task-state segment loaded now is the running task's own.
    task_struct* self = current;
    unsigned long saved_esp0 = self->thread.esp0;
    self->thread.esp0 = (unsigned long)trip_block + sizeof(trip_block);
    unsigned long tr = 0;
    asm volatile("strw %w0" : "+r"(tr));

    memcpy((void*)LOW_PAGE, entry_selftest_user_code,
           entry_selftest_user_code_end - entry_selftest_user_code);
    if (tr == self->thread.tr)
        entry_selftest_to_user(LOW_PAGE, TOP_PAGE + 4096 - 16);

    self->thread.esp0 = saved_esp0;
    idt_table[SPOIL_VECTOR] = saved_spoil;
    idt_table[HOME_VECTOR] = saved_home;
    asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
    unmap_test_pages();

    failed += CHECK(tr == self->thread.tr);
    failed += CHECK(trip->thread.trap_no == 13);  // recorded by the fix-up
    return failed;
}

namespace {
long lcall7_seen_eax;
unsigned long lcall7_seen_cs;
// The execution domain's handler gets the frame in standard order.
extern "C" void entry_selftest_domain_handler(register_frame* regs)
{
    lcall7_seen_eax = regs->eax;
    lcall7_seen_cs = regs->cs & 0xFFFF;
    regs->eax = 0x1CA117;
}
}  // namespace

// The far-call gate of foreign execution domains (selector 7): the entry
// puts EFLAGS, EIP and CS in their places, calls the current domain's
// handler with the frame and returns to the caller through the exit path.
SELFTEST(entry_lcall7_gate)
{
    int failed = 0;
    void* domain[2] = {(void*)"selftest", (void*)entry_selftest_domain_handler};
    exec_domain* saved = current->exec_domain;
    current->exec_domain = reinterpret_cast<exec_domain*>(domain);
    long r;
    unsigned long flags_before, flags_after;
    asm volatile("pushfl; popl %1\n\t"
                 "lcall $7,$0\n\t"
                 "pushfl; popl %2"
                 : "=a"(r), "=&r"(flags_before), "=&r"(flags_after)
                 : "0"(0x7777)
                 : "memory", "cc");
    current->exec_domain = saved;
    failed += CHECK(lcall7_seen_eax == 0x7777);
    failed += CHECK(lcall7_seen_cs == __KERNEL_CS);
    failed += CHECK(r == 0x1CA117);
    failed += CHECK((flags_before & EFLAGS_IF) == (flags_after & EFLAGS_IF));
    return failed;
}
