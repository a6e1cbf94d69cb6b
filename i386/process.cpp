// Thread state: kernel threads, the task switch, the coprocessor and
// debug registers across it, and the core-dump registers.
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/segment.h>
#include <asm/core_user.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/math_emu.h>
#include <asm/entry_offsets.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// The entry code finds these by offset from the task block, and the block
// must leave the kernel stack most of its 8 KB.
static_assert(__builtin_offsetof(task_struct, state) == TASK_STATE);
static_assert(__builtin_offsetof(task_struct, flags) == TASK_FLAGS);
static_assert(__builtin_offsetof(task_struct, sigpending) == TASK_SIGPENDING);
static_assert(__builtin_offsetof(task_struct, addr_limit) == TASK_ADDR_LIMIT);
static_assert(__builtin_offsetof(task_struct, exec_domain) == TASK_EXEC_DOMAIN);
static_assert(__builtin_offsetof(task_struct, need_resched) == TASK_NEED_RESCHED);
static_assert(PF_TRACESYS == ENTRY_PF_TRACESYS);
static_assert(TASK_UNION_SIZE == TASK_BLOCK_SIZE);
static_assert(sizeof(task_struct) <= TASK_UNION_SIZE / 4);

extern "C" void ret_from_fork();

namespace {

constexpr unsigned DEFAULT_LDT_SELECTOR = 0x68;
constexpr unsigned TSS_SELECTOR(int n) { return 0x60 + 16 * n; }

void set_ts() { asm volatile("movl %%cr0,%%eax; orl $8,%%eax; movl %%eax,%%cr0" : : : "eax"); }

// Saves a task's live coprocessor state into its save area and makes the
// next coprocessor instruction trap.
void unlazy_fpu(task_struct* tsk)
{
    if (tsk->flags & PF_USEDFPU) {
        asm volatile("fnsave %0; fwait" : "=m"(tsk->thread.i387));
        tsk->flags &= ~PF_USEDFPU;
        set_ts();
    }
}

}  // namespace

// Runs fn (arg) in a new task that shares the kernel's address space: a
// clone system call from kernel mode. The child, told apart by its other
// stack, calls fn and then exits with the flags word as its code.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    long retval, d0;
    asm volatile("movl %%esp,%%esi\n\t"
                 "int $0x80\n\t"
                 "cmpl %%esp,%%esi\n\t"
                 "je 1f\n\t"
                 "pushl %4\n\t"
                 "call *%5\n\t"
                 "movl %3,%0\n\t"
                 "int $0x80\n"
                 "1:"
                 : "=&a"(retval), "=&S"(d0)
                 : "0"(120), "i"(1), "r"(arg), "r"(fn), "b"(flags | 0x100)
                 : "memory");
    return retval;
}

int copy_thread(int nr, unsigned long, unsigned long esp, task_struct* p, register_frame* regs)
{
    register_frame* childregs =
        reinterpret_cast<register_frame*>(reinterpret_cast<unsigned long>(p) + TASK_UNION_SIZE) - 1;
    *childregs = *regs;
    childregs->eax = 0;
    childregs->oldesp = esp;

    p->thread.esp = reinterpret_cast<unsigned long>(childregs);
    p->thread.esp0 = reinterpret_cast<unsigned long>(childregs + 1);
    p->thread.ss0 = __KERNEL_DS;
    p->thread.tr = TSS_SELECTOR(nr);
    set_tss_desc(nr, &p->thread);
    p->thread.eip = reinterpret_cast<unsigned long>(ret_from_fork);
    p->thread.fs = read_fs();
    p->thread.gs = read_gs();
    p->thread.bitmap = INVALID_IO_BITMAP_OFFSET;

    // The child gets exactly the parent's coprocessor state.
    unlazy_fpu(current);
    memcpy(p->thread.i387, current->thread.i387, sizeof(p->thread.i387));
    return 0;
}

extern "C" __attribute__((regparm(2))) void __switch_to(task_struct* prev, task_struct* next)
{
    unlazy_fpu(prev);

    // A task-state descriptor loaded once is marked busy, and ltr refuses
    // busy ones.
    gdt_table[next->thread.tr >> 3].b &= 0xfffffdff;
    asm volatile("ltr %w0" : : "r"(next->thread.tr));

    prev->thread.fs = read_fs();
    prev->thread.gs = read_gs();

    if (next->thread.ldt != prev->thread.ldt)
        asm volatile("lldt %w0" : : "r"(next->thread.ldt));
    if (next->thread.cr3 != prev->thread.cr3)
        asm volatile("movl %0,%%cr3" : : "r"(next->thread.cr3) : "memory");

    loadsegment(fs, next->thread.fs);
    loadsegment(gs, next->thread.gs);

    if (next->thread.debugreg[7]) {
        asm volatile("movl %0,%%db0" : : "r"(next->thread.debugreg[0]));
        asm volatile("movl %0,%%db1" : : "r"(next->thread.debugreg[1]));
        asm volatile("movl %0,%%db2" : : "r"(next->thread.debugreg[2]));
        asm volatile("movl %0,%%db3" : : "r"(next->thread.debugreg[3]));
        asm volatile("movl %0,%%db6" : : "r"(next->thread.debugreg[6]));
        asm volatile("movl %0,%%db7" : : "r"(next->thread.debugreg[7]));
    }
}

void flush_thread()
{
    task_struct* tsk = current;
    for (auto& d : tsk->thread.debugreg)
        d = 0;
    if (tsk->flags & PF_USEDFPU) {
        tsk->flags &= ~PF_USEDFPU;
        set_ts();
    }
    tsk->used_math = 0;
}

void exit_thread() {}
void release_thread(task_struct*) {}

// A private descriptor table goes with the address space: a new space gets
// its own copy, a shared one the same table; either way the new task loads
// it through its own slot's descriptor.
void copy_segments(int nr, task_struct* p, mm_struct* new_mm)
{
    p->thread.ldt = DEFAULT_LDT_SELECTOR;
    void* ldt = current->mm ? current->mm->ldt : nullptr;
    if (!ldt)
        return;
    if (new_mm) {
        void* copy = vmalloc(LDT_BYTES);
        new_mm->ldt = copy;
        if (!copy) {
            printk(KERN_WARNING "ldt allocation failed\n");
            return;
        }
        memcpy(copy, ldt, LDT_BYTES);
        ldt = copy;
    }
    p->thread.ldt = static_cast<unsigned short>(LDT_SELECTOR_BASE + 16 * nr);
    set_ldt_desc(static_cast<unsigned>(nr), ldt, LDT_ENTRIES);
}

// The last user of the space is gone (or has moved to the default table).
extern "C" void release_segments(mm_struct* mm)
{
    void* ldt = mm->ldt;
    if (ldt) {
        mm->ldt = nullptr;
        vfree(ldt);
    }
}

void forget_segments()
{
    loadsegment(fs, 0);
    loadsegment(gs, 0);
    current->thread.ldt = DEFAULT_LDT_SELECTOR;
    asm volatile("lldt %w0" : : "r"(DEFAULT_LDT_SELECTOR));
}

int dump_fpu(register_frame*, void* fpu)
{
    task_struct* tsk = current;
    if (!tsk->used_math)
        return 0;
    if constexpr (config::math_emulation) {
        if (using_soft_fpu()) {
            // The emulator's state, in the coprocessor's own image.
            i387_soft_image(tsk->thread.i387, fpu);
            return 1;
        }
    }
    unlazy_fpu(tsk);
    memcpy(fpu, tsk->thread.i387, 108);
    return 1;
}

void dump_thread(register_frame* regs, core_user* dump)
{
    memset(dump, 0, sizeof(*dump));
    dump->magic = 0x111;
    dump->start_code = 0;
    dump->start_stack = regs->oldesp & ~(PAGE_SIZE - 1);
    dump->regs[0] = regs->ebx;
    dump->regs[1] = regs->ecx;
    dump->regs[2] = regs->edx;
    dump->regs[3] = regs->esi;
    dump->regs[4] = regs->edi;
    dump->regs[5] = regs->ebp;
    dump->regs[6] = regs->eax;
    dump->regs[7] = regs->ds & 0xffff;
    dump->regs[8] = regs->es & 0xffff;
    dump->regs[9] = read_fs();
    dump->regs[10] = read_gs();
    dump->regs[11] = regs->orig_eax;
    dump->regs[12] = regs->eip;
    dump->regs[13] = regs->cs & 0xffff;
    dump->regs[14] = regs->eflags;
    dump->regs[15] = regs->oldesp;
    dump->regs[16] = regs->oldss & 0xffff;
    // Sizes in pages, from the current address space: text up to the end
    // of code, data from there up to the break, the stack from its start
    // up to the top of user space.
    mm_struct* mm = current->mm;
    dump->tsize = mm->code_end >> PAGE_SHIFT;
    dump->dsize = ((mm->brk + PAGE_SIZE - 1) >> PAGE_SHIFT) - dump->tsize;
    if (dump->start_stack < PAGE_OFFSET)
        dump->ssize = (PAGE_OFFSET - dump->start_stack) >> PAGE_SHIFT;
    dump->fpvalid = dump_fpu(regs, dump->i387);
    for (int i = 0; i < 8; i++)
        dump->debugreg[i] = current->thread.debugreg[i];
}


// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(dump_fpu);
EXPORT_SYMBOL(dump_thread);
}  // namespace
