// Processor exceptions: signals for the offending task or, for a kernel
// fault without a fix-up, the oops report and the death of the current
// task. Also the exception and system-call gates, lazy coprocessor
// switching, coprocessor errors and non-maskable interrupts.
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/desc.h>
#include <asm/entry_deps.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/pgtable.h>
#include <vemox/mm.h>
#include <vemox/vmalloc.h>
#include <vemox/export.h>

extern "C" {
// Entry stubs (i386/entry.S).
void divide_error();
void debug();
void nmi();
void int3();
void overflow();
void bounds();
void invalid_op();
void device_not_available();
void double_fault();
void coprocessor_segment_overrun();
void invalid_TSS();
void segment_not_present();
void stack_segment();
void general_protection();
void page_fault();
void spurious_interrupt_bug();
void coprocessor_error();
void alignment_check();
void system_call();
void lcall7();

int EISA_bus;
char ignore_irq13;
volatile unsigned int nmi_counter;
desc_struct default_ldt[1];
// The interrupt table as the processor reads it: idt_table, or its
// read-only alias on processors with the invalid-opcode lock-up erratum.
desc_struct* idt = idt_table;
}

void sort_kernel_exception_table();

namespace {

spinlock_t die_lock = SPIN_LOCK_UNLOCKED;
constexpr int kstack_depth_to_print = 24;

constexpr int SIGTRAP = 5, SIGILL = 4, SIGBUS = 7, SIGFPE = 8, SIGSEGV = 11;

void record_trap(long trapnr, long error_code)
{
    current->thread.trap_no = trapnr;
    current->thread.error_code = error_code;
}

unsigned long task_register()
{
    unsigned long tr = 0;
    asm("strw %w0" : "+r"(tr));
    return tr;
}

void write_gate(unsigned int n, void (*handler)(), u32 type)
{
    desc_struct g = make_gate((u32)(unsigned long)handler, type);
    volatile desc_struct* d = &idt_table[n];
    d->a = g.a;
    d->b = g.b;
}

void write_system_desc(unsigned int entry, void* addr, u32 limit, u8 access)
{
    desc_struct d = make_system_desc((u32)(unsigned long)addr, limit, access);
    volatile desc_struct* slot = &gdt_table[entry];
    slot->a = d.a;
    slot->b = d.b;
}

// Words on the stack that may be return addresses: kernel text, or the
// 8 MB module area that starts at the first 8 MB boundary 8 MB above the
// end of directly mapped memory.
bool is_text_address(unsigned long addr)
{
    if (addr >= (unsigned long)stext && addr < (unsigned long)_etext)
        return true;
    unsigned long module_start = (memory_end + (8ul << 20)) & ~((8ul << 20) - 1);
    return addr >= module_start && addr < module_start + (8ul << 20);
}

void math_error()
{
    task_struct* task = current;
    asm volatile("fnsave %0; fwait" : "=m"(task->thread.i387));
    task->flags &= ~PF_USEDFPU;
    asm volatile("movl %%cr0,%%eax; orl $8,%%eax; movl %%eax,%%cr0" : : : "eax");
    record_trap(16, 0);
    force_sig(SIGFPE, task);
}

}  // namespace

void show_registers(register_frame* regs)
{
    bool in_kernel = !user_mode(regs);
    unsigned long esp = (unsigned long)&regs->oldesp;
    unsigned short ss = __KERNEL_DS;
    if (!in_kernel) {
        esp = regs->oldesp;
        ss = regs->oldss & 0xFFFF;
    }
    printk("CPU:    %d\nEIP:    %04x:[<%08lx>]\nEFLAGS: %08lx\n", smp_processor_id(),
           0xFFFF & regs->cs, regs->eip, regs->eflags);
    printk("eax: %08lx   ebx: %08lx   ecx: %08lx   edx: %08lx\n", regs->eax, regs->ebx, regs->ecx,
           regs->edx);
    printk("esi: %08lx   edi: %08lx   ebp: %08lx   esp: %08lx\n", regs->esi, regs->edi, regs->ebp,
           esp);
    printk("ds: %04x   es: %04x   ss: %04x\n", 0xFFFF & regs->ds, 0xFFFF & regs->es, ss);
    printk("Process %s (pid: %d, process nr: %d, stackpage=%08lx)", current->comm, current->pid,
           (int)((task_register() - TSS_SELECTOR_BASE) / 16), 4096 + (unsigned long)current);

    if (in_kernel) {
        printk("\nStack: ");
        unsigned long* stack = (unsigned long*)esp;
        for (int i = 0; i < kstack_depth_to_print; i++) {
            if (((unsigned long)stack & 4095) == 0)
                break;
            if (i && (i % 8) == 0)
                printk("\n       ");
            printk("%08lx ", *stack++);
        }
        printk("\nCall Trace: ");
        if (!esp || (esp & 3)) {
            printk("Bad EIP value.");
        } else {
            stack = (unsigned long*)esp;
            int i = 1;
            while (((unsigned long)stack & 4095) != 0) {
                unsigned long addr = *stack++;
                if (is_text_address(addr)) {
                    if (i % 8 == 0)
                        printk("\n       ");
                    printk("[<%08lx>] ", addr);
                    i++;
                }
            }
        }
        printk("\nCode: ");
        if (!regs->eip || regs->eip == -1) {
            printk("Bad EIP value.");
        } else {
            for (int i = 0; i < 20; i++)
                printk("%02x ", ((unsigned char*)regs->eip)[i]);
        }
    }
    printk("\n");
}

[[noreturn]] void die(const char* str, register_frame* regs, long err)
{
    console_loglevel = 15;
    __cli();
    spin_lock(&die_lock);
    printk("%s: %04lx\n", str, err & 0xFFFF);
    show_registers(regs);
    spin_unlock(&die_lock);
    // An interrupt handler or a bottom half has no task of its own to
    // kill: killing the one it interrupted would schedule from the
    // interrupt and oops again, for ever. The machine stops here instead.
    if (in_interrupt())
        panic("Fatal exception in interrupt");
    __sti();
    do_exit(SIGSEGV);
}

void die_if_no_fixup(const char* str, register_frame* regs, long err)
{
    if (user_mode(regs))
        return;
    unsigned long fixup = search_exception_table(regs->eip);
    if (fixup) {
        regs->eip = fixup;
        return;
    }
    die(str, regs, err);
}

// Form A: faults that virtual-8086 programs raise in normal operation.
#define TRAP_FORM_A(trapnr, signr, str, name)                              \
    extern "C" void do_##name(register_frame* regs, long error_code)      \
    {                                                                      \
        kernel_lock_guard k;                                               \
        if ((regs->eflags & EFLAGS_VM_BIT) &&                              \
            !handle_vm86_trap(regs, error_code, trapnr))                   \
            return;                                                        \
        record_trap(trapnr, error_code);                                   \
        force_sig(signr, current);                                         \
        if (!user_mode(regs))                                              \
            die(str, regs, error_code);                                    \
    }

// Form B: the rest; kernel faults may have a fix-up.
#define TRAP_FORM_B(trapnr, signr, str, name)                         \
    extern "C" void do_##name(register_frame* regs, long error_code) \
    {                                                                 \
        record_trap(trapnr, error_code);                              \
        force_sig(signr, current);                                    \
        die_if_no_fixup(str, regs, error_code);                       \
    }

TRAP_FORM_A(0, SIGFPE, "divide error", divide_error)
TRAP_FORM_A(3, SIGTRAP, "int3", int3)
TRAP_FORM_A(4, SIGSEGV, "overflow", overflow)
TRAP_FORM_A(5, SIGSEGV, "bounds", bounds)
TRAP_FORM_B(6, SIGILL, "invalid operand", invalid_op)
TRAP_FORM_B(8, SIGSEGV, "double fault", double_fault)
TRAP_FORM_B(9, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
TRAP_FORM_B(10, SIGSEGV, "invalid TSS", invalid_TSS)
TRAP_FORM_B(11, SIGBUS, "segment not present", segment_not_present)
TRAP_FORM_B(12, SIGBUS, "stack segment", stack_segment)
TRAP_FORM_B(17, SIGSEGV, "alignment check", alignment_check)

extern "C" void do_general_protection(register_frame* regs, long error_code)
{
    if (regs->eflags & EFLAGS_VM_BIT) {
        kernel_lock_guard k;
        handle_vm86_fault(regs, error_code);
        return;
    }
    if (regs->cs & 3) {
        record_trap(13, error_code);
        force_sig(SIGSEGV, current);
        return;
    }
    unsigned long fixup = search_exception_table(regs->eip);
    if (fixup) {
        regs->eip = fixup;
        return;
    }
    die("general protection fault", regs, error_code);
}

// Debug status bits: a breakpoint hit (bits 0-3) and a single step.
constexpr unsigned long DR_TRAP_BITS = 0xF, DR_STEP = 1ul << 14;

extern "C" void do_debug(register_frame* regs, long error_code)
{
    unsigned long condition;
    asm volatile("movl %%db6,%0" : "=r"(condition));
    // The processor sets status bits and never clears them: cleared here on
    // every trap (virtual-8086 ones too), so that the next trap's status
    // holds only its own causes.
    asm volatile("movl %0,%%db6" : : "r"(0));
    if (regs->eflags & EFLAGS_VM_BIT) {
        kernel_lock_guard k;
        handle_vm86_trap(regs, error_code, 1);
        return;
    }
    task_struct* tsk = current;

    // A single step left over from a delayed trace of an untraced task.
    if ((condition & DR_STEP) && (tsk->flags & (PF_DTRACE | PF_PTRACED)) == PF_DTRACE) {
        regs->eflags &= ~EFLAGS_TF_BIT;
        return;
    }
    // A breakpoint the task no longer has set: the processor's DR7 still
    // holds it, since a task switch loads only a task's own breakpoints.
    // A single step reported together with it is still the task's own.
    if ((condition & DR_TRAP_BITS) && !tsk->thread.debugreg[7]) {
        asm volatile("movl %0,%%db7" : : "r"(0));
        if (!(condition & DR_STEP))
            return;
    }
    if (!user_mode(regs)) {
        asm volatile("movl %0,%%db7" : : "r"(0));
        return;
    }
    record_trap(1, error_code);
    force_sig(SIGTRAP, tsk);
}

extern "C" void do_nmi(register_frame* regs, long)
{
    unsigned char reason = inb(0x61);
    asm volatile("lock; incl %0" : "+m"(nmi_counter));
    if (reason & 0x80) {
        printk("Uhhuh. NMI received. Dazed and confused, but trying to continue\n");
        printk("You probably have a hardware problem with your RAM chips\n");
    }
    if (reason & 0x40) {
        printk("NMI: IOCK error (debug interrupt?)\n");
        show_registers(regs);
        // Clear and re-arm the channel-check line.
        outb(reason | 8, 0x61);
        for (int i = 1999; i; i--)
            __const_udelay(1000 * 0x10c6);
        outb(reason & ~8, 0x61);
    }
    if (!(reason & 0xC0)) {
        printk("Uhhuh. NMI received for unknown reason %02x.\n", reason);
        printk("Dazed and confused, but trying to continue\n");
        printk("Do you have a strange power saving mode enabled?\n");
    }
}

extern "C" void do_spurious_interrupt_bug(register_frame*, long) {}

extern "C" void do_coprocessor_error(register_frame*, long)
{
    ignore_irq13 = 1;
    math_error();
}

void math_error_irq(int, void*, register_frame*)
{
    outb(0, 0xF0);
    if (ignore_irq13 || !boot_cpu_data.hard_math)
        return;
    math_error();
}

// The first coprocessor instruction after a task switch lands here: give
// the coprocessor to the current task.
extern "C" void math_state_restore()
{
    asm volatile("clts");
    task_struct* task = current;
    if (task->used_math) {
        asm volatile("frstor %0" : : "m"(task->thread.i387));
    } else {
        asm volatile("fninit");
        task->used_math = 1;
    }
    task->flags |= PF_USEDFPU;
}

#if !CONFIG_MATH_EMULATION
// Builds without the emulator (fpu-emu/) stop a task here.
extern "C" void math_emulate(long)
{
    printk("math-emulation not enabled and no coprocessor found.\n");
    printk("killing %s.\n", current->comm);
    force_sig(SIGFPE, current);
}
#endif

// The exit path could not return to the task: the frame it was handed
// (through signal return or a tracer) names selectors the processor
// refuses. Make the frame returnable and end the task's run with SIGSEGV.
extern "C" void bad_return_frame(register_frame* regs)
{
    regs->cs = __USER_CS;
    regs->oldss = __USER_DS;
    regs->ds = __USER_DS;
    regs->es = __USER_DS;
    regs->eflags &= ~EFLAGS_VM_BIT;
    record_trap(13, 0);
    force_sig(SIGSEGV, current);
}

void set_intr_gate(unsigned int n, void (*handler)()) { write_gate(n, handler, GATE_INTERRUPT); }
void set_trap_gate(unsigned int n, void (*handler)()) { write_gate(n, handler, GATE_TRAP); }
void set_system_gate(unsigned int n, void (*handler)()) { write_gate(n, handler, GATE_SYSTEM); }

void set_call_gate(desc_struct* gate, void (*handler)())
{
    desc_struct g = make_gate((u32)(unsigned long)handler, GATE_CALL);
    volatile desc_struct* d = gate;
    d->a = g.a;
    d->b = g.b;
}

void set_tss_desc(unsigned int n, void* addr)
{
    write_system_desc(FIRST_TSS_ENTRY + 2 * n, addr, TSS_LIMIT, DESC_TSS);
}

void set_ldt_desc(unsigned int n, void* addr, unsigned int entries)
{
    write_system_desc(FIRST_LDT_ENTRY + 2 * n, addr, entries * 8 - 1, DESC_LDT);
}

__init void trap_init()
{
    sort_kernel_exception_table();

    if (*(volatile u32*)(0xC0000000 + 0x0FFFD9) == 0x41534945)  // "EISA"
        EISA_bus = 1;

    set_call_gate(&default_ldt[0], lcall7);
    set_trap_gate(0, divide_error);
    set_trap_gate(1, debug);
    set_trap_gate(2, nmi);
    set_system_gate(3, int3);
    set_system_gate(4, overflow);
    set_system_gate(5, bounds);
    set_trap_gate(6, invalid_op);
    set_trap_gate(7, device_not_available);
    set_trap_gate(8, double_fault);
    set_trap_gate(9, coprocessor_segment_overrun);
    set_trap_gate(10, invalid_TSS);
    set_trap_gate(11, segment_not_present);
    set_trap_gate(12, stack_segment);
    set_trap_gate(13, general_protection);
    set_trap_gate(14, page_fault);
    set_trap_gate(15, spurious_interrupt_bug);
    set_trap_gate(16, coprocessor_error);
    set_trap_gate(17, alignment_check);
    set_system_gate(SYSCALL_VECTOR, system_call);

    set_tss_desc(0, &init_task.thread);
    set_ldt_desc(0, default_ldt, 1);

    asm volatile("pushfl; andl $0xffffbfff,(%%esp); popfl" : : : "memory", "cc");
    asm volatile("ltr %w0" : : "r"(TSS_SELECTOR_BASE));
    asm volatile("lldt %w0" : : "r"(LDT_SELECTOR_BASE));
}

// The Pentium erratum: a locked cmpxchg8b with a register operand hangs the
// processor while it delivers the invalid-opcode exception, unless reading
// the gate faults first. The table is therefore read through a read-only
// alias; the page-fault handler turns a fault on gate 6 into
// do_invalid_op.
void trap_init_f00f_bug()
{
    unsigned long table = (unsigned long)idt_table;
    unsigned long first = table & PAGE_MASK;
    unsigned long last = (table + sizeof(desc_struct) * 256 - 1) & PAGE_MASK;
    unsigned long size = last - first + PAGE_SIZE;

    unsigned long alias = (unsigned long)vmalloc(size);
    if (!alias)
        return;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        pte_t* pte = pte_offset(pgd_offset_k(alias + off), alias + off);
        free_page(pte_page(*pte));
        *pte = __pa(first + off) | _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY;
    }
    flush_tlb_all();

    idt = (desc_struct*)(alias + (table & ~PAGE_MASK));
    struct [[gnu::packed]] {
        u16 limit;
        u32 base;
    } descr = {256 * 8 - 1, (u32)(unsigned long)idt};
    asm volatile("lidt %0" : : "m"(descr));
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(EISA_bus);
}  // namespace
