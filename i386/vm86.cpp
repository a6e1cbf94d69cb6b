// Virtual-8086 mode: a program runs 16-bit real-mode code under the
// processor's virtual-8086 mode until something needs its attention.
// The flag and interrupt instructions that fault there are emulated
// against a virtual interrupt flag, software interrupts are reflected
// through the real-mode vector table, and interrupt lines 3-15 can be
// handed to the program.
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/guards.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/bitops.h>
#include <asm/entry_deps.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <asm/vm86.h>
#include <uapi/errno.h>

namespace {

// Hardware flags the 16-bit code controls directly: carry, parity,
// auxiliary carry, zero, sign, trap, direction, overflow.
constexpr unsigned long SAFE_MASK = 0xdd5;
// The hardware flags pushf reports.
constexpr unsigned long RETURN_MASK = 0xdff;
constexpr unsigned long TF_MASK = 0x100;
constexpr unsigned long IF_MASK = 0x200;
constexpr unsigned long VIF_MASK = 0x80000;
constexpr unsigned long VIP_MASK = 0x100000;
constexpr unsigned long VM_MASK = 0x20000;
constexpr unsigned short BIOSSEG = 0xf000;

constexpr unsigned long SCREEN_START = 0xa0000;
constexpr int SCREEN_PAGES = 32;

v86_kernel_copy* copy_of(v86_frame* regs) { return reinterpret_cast<v86_kernel_copy*>(regs); }

unsigned short& ip_of(v86_frame* regs) { return *reinterpret_cast<unsigned short*>(&regs->pt.eip); }
unsigned short& sp_of(v86_frame* regs) { return *reinterpret_cast<unsigned short*>(&regs->pt.oldesp); }

unsigned long& vflags() { return current->thread.v86flags; }

[[noreturn]] void leave_to(register_frame* regs32)
{
    asm volatile("movl %0,%%esp\n\t"
                 "movl %1,%%ebx\n\t"
                 "jmp ret_from_sys_call"
                 :
                 : "r"(regs32), "r"(current)
                 : "memory");
    __builtin_unreachable();
}

// Back to the 32-bit program with a return code; the trap path's big
// kernel lock is released on the way.
[[noreturn]] void return_to_32bit(v86_frame* regs, int code)
{
    register_frame* regs32 = save_v86_state(&regs->pt);
    regs32->eax = code;
    // By hand, for the trap's guard: leave_to does not return to it.
    unlock_kernel();
    leave_to(regs32);
}

template <typename T>
void set_flags(T& x, unsigned long value, unsigned long mask)
{
    x = (x & ~mask) | (value & mask);
}

void set_IF(v86_frame* regs)
{
    vflags() |= VIF_MASK;
    if (vflags() & VIP_MASK)
        return_to_32bit(regs, VM86_STI);
}

void clear_IF() { vflags() &= ~VIF_MASK; }

// A flags image popped by popf or iret: the virtual flags under the mask,
// the safe hardware flags, and the virtual interrupt flag from bit 9 (set
// or cleared: a popped image with interrupts off turns them off).
void set_vflags(unsigned long value, unsigned long width_mask, v86_frame* regs)
{
    set_flags(vflags(), value, current->thread.v86mask & width_mask);
    set_flags(regs->pt.eflags, value, SAFE_MASK);
    if (value & IF_MASK)
        set_IF(regs);
    else
        clear_IF();
}

unsigned long get_vflags(v86_frame* regs)
{
    unsigned long flags = vflags() & current->thread.v86mask;
    if (vflags() & VIF_MASK)
        flags |= IF_MASK;
    return flags | (regs->pt.eflags & RETURN_MASK);
}

bool is_revectored(int nr, const revector_bitmap* bitmap) { return (bitmap->map[nr >> 5] >> (nr & 31)) & 1; }

// Byte access within a 64 KB segment: the offset wraps, every access is a
// checked user access and a failure is remembered.
struct segment_cursor {
    unsigned long base;
    unsigned short offset;
    bool& failed;

    unsigned char byte_at(unsigned short at)
    {
        unsigned char b = 0;
        if (get_user(b, reinterpret_cast<const unsigned char*>(base + at)))
            failed = true;
        return b;
    }
    void put_byte_at(unsigned short at, unsigned char b)
    {
        if (put_user(b, reinterpret_cast<unsigned char*>(base + at)))
            failed = true;
    }
    unsigned char popb() { return byte_at(offset++); }
    unsigned short popw()
    {
        unsigned short lo = popb();
        return lo | (popb() << 8);
    }
    unsigned long popl()
    {
        unsigned long lo = popw();
        return lo | ((unsigned long)popw() << 16);
    }
    void pushw(unsigned short v)
    {
        put_byte_at(--offset, v >> 8);
        put_byte_at(--offset, v);
    }
    void pushl(unsigned long v)
    {
        pushw(v >> 16);
        pushw(v);
    }
    // Sets the trap flag in the flags word at the top of the stack.
    void set_tf_on_stack()
    {
        unsigned short at = offset;
        unsigned short w = byte_at(at) | (byte_at(at + 1) << 8);
        w |= TF_MASK;
        put_byte_at(at, w);
        put_byte_at(at + 1, w >> 8);
    }
};

v86_extended& ext_of(v86_frame* regs) { return copy_of(regs)->ext; }

// The emulated instruction is done: return when the program asked to see
// every instruction while its interrupts are on.
void fault_return(v86_frame* regs)
{
    if ((ext_of(regs).flags & VM86_FORCE_RETURN_FOR_PIC) && (vflags() & IF_MASK))
        return_to_32bit(regs, VM86_PICRETURN);
}

void check_if_in_trap(v86_frame* regs, segment_cursor& stack)
{
    unsigned long f = ext_of(regs).flags;
    if ((f & VM86_DEBUGGER_ACTIVE) && (f & VM86_DEBUGGER_TF_PENDING))
        stack.set_tf_on_stack();
}

// Reflects software interrupt nr through the real-mode vector table, or
// returns it to the program.
void do_int(v86_frame* regs, int nr)
{
    v86_kernel_copy* k = copy_of(regs);
    unsigned long vector = 0;
    if (regs->pt.cs == BIOSSEG || is_revectored(nr, &k->int_revectored) ||
        (nr == 0x21 && is_revectored((regs->pt.eax >> 8) & 0xff, &k->int21_revectored)) ||
        get_user(vector, reinterpret_cast<const unsigned long*>(nr << 2)) || (vector >> 16) == BIOSSEG)
        return_to_32bit(regs, VM86_INTX + (nr << 8));
    bool failed = false;
    segment_cursor stack{(unsigned long)regs->pt.oldss << 4, sp_of(regs), failed};
    stack.pushw(get_vflags(regs));
    stack.pushw(regs->pt.cs);
    stack.pushw(ip_of(regs));
    if (failed)
        return_to_32bit(regs, VM86_INTX + (nr << 8));
    regs->pt.cs = vector >> 16;
    sp_of(regs) -= 6;
    ip_of(regs) = vector & 0xffff;
    regs->pt.eflags &= ~TF_MASK;
    clear_IF();
}

// mark_screen_rdonly: the screen pages of the task's first 4 MB lose their
// write permission, so that the fault handler records writes to them.
void mark_screen_rdonly(task_struct* tsk)
{
    pgd_t* pgd = tsk->mm->page_dir;
    if (pgd_none(*pgd))
        return;
    if (pgd_bad(*pgd)) {
        printk("vm86: bad pmd entry [%p]:%08lx\n", (void*)pgd, *pgd);
        *pgd = 0;
        return;
    }
    pte_t* pte = pte_offset(pgd, SCREEN_START);
    for (int i = 0; i < SCREEN_PAGES; i++, pte++)
        if (*pte & _PAGE_PRESENT)
            *pte &= ~_PAGE_RW;
    flush_tlb_mm(tsk->mm);
}

[[noreturn]] void do_sys_vm86(v86_kernel_copy* info, task_struct* tsk)
{
    info->regs.pt.ds = 0;
    info->regs.pt.es = 0;
    tsk->thread.v86flags = info->regs.pt.eflags;
    info->regs.pt.eflags = (info->regs.pt.eflags & SAFE_MASK) | (info->regs32->eflags & ~SAFE_MASK) | VM_MASK;
    switch (info->cpu_type) {
    case 2:
        tsk->thread.v86mask = 0;
        break;
    case 3:
        tsk->thread.v86mask = 0x7000;
        break;
    case 4:
        tsk->thread.v86mask = 0x47000;
        break;
    default:
        tsk->thread.v86mask = 0x247000;
        break;
    }
    info->regs32->eax = 0;
    tsk->thread.saved_esp0 = tsk->thread.esp0;
    tsk->thread.esp0 = reinterpret_cast<unsigned long>(&info->regs + 1);
    tsk->thread.screen_bitmap = info->screen_bitmap;
    if (info->flags & VM86_SCREEN_BITMAP)
        mark_screen_rdonly(tsk);
    // The caller's big kernel lock (its guard's) is given back here by
    // hand: this path leaves for virtual-8086 mode and never returns to it.
    unlock_kernel();
    // The copy's registers become the frame the exit path returns on.
    asm volatile("xorl %%eax,%%eax\n\t"
                 "movl %%eax,%%fs\n\t"
                 "movl %%eax,%%gs\n\t"
                 "movl %0,%%esp\n\t"
                 "movl %1,%%ebx\n\t"
                 "jmp ret_from_sys_call"
                 :
                 : "r"(&info->regs), "r"(tsk)
                 : "eax", "memory");
    __builtin_unreachable();
}

// Fills info from the user record (extended size bytes of it).
int copy_record(v86_kernel_copy* info, const void* user, unsigned long size)
{
    const char* u = static_cast<const char*>(user);
    char* k = reinterpret_cast<char*>(info);
    if (copy_from_user(k, u, 36))
        return -EFAULT;
    if (copy_from_user(k + 36, u + 44, size - 44))
        return -EFAULT;
    return 0;
}

// ---- Interrupt lines ----

struct vm86_irq {
    task_struct* tsk;
    int pid;  // the owner still exists when this pid still names it
    int sig;
};
vm86_irq vm86_irqs[16];
volatile unsigned long irqbits;

constexpr unsigned long ALLOWED_SIGS = 0xa0801401;  // 0 (none), 10, 12, 23, 29, 31

bool owner_alive(const vm86_irq& line)
{
    task_struct* p = find_task_by_pid(line.pid);
    return p == line.tsk;
}

// The handler runs without the big kernel lock: a processor holding that
// lock may be waiting for every running handler to finish.
void irq_handler(int irq, void*, register_frame*)
{
    if (test_and_set_bit(irq, &irqbits))
        return;
    read_lock(&tasklist_lock);
    vm86_irq& line = vm86_irqs[irq];
    if (line.tsk && owner_alive(line)) {
        if (line.sig)
            send_sig(line.sig, line.tsk, 1);
    } else {
        clear_bit(irq, &irqbits);
    }
    read_unlock(&tasklist_lock);
}

void free_vm86_irq(int irq)
{
    vm86_irqs[irq].tsk = nullptr;
    vm86_irqs[irq].pid = 0;
    free_irq(irq, nullptr);
    clear_bit(irq, &irqbits);
}

// Lines whose owner has gone are released.
void handle_irq_zombies()
{
    for (int i = 3; i < 16; i++) {
        if (!vm86_irqs[i].tsk)
            continue;
        read_lock(&tasklist_lock);
        bool alive = owner_alive(vm86_irqs[i]);
        read_unlock(&tasklist_lock);
        if (!alive)
            free_vm86_irq(i);
    }
}

bool owns_line(int irq) { return irq >= 3 && irq <= 15 && vm86_irqs[irq].tsk == current; }

int do_vm86_irq_handling(int subfunction, int irqnumber)
{
    switch (subfunction) {
    case VM86_GET_AND_RESET_IRQ:
        if (!owns_line(irqnumber))
            return 0;
        return test_and_clear_bit(irqnumber, &irqbits) ? 1 << irqnumber : 0;
    case VM86_GET_IRQ_BITS:
        return irqbits;
    case VM86_REQUEST_IRQ: {
        handle_irq_zombies();
        int sig = irqnumber >> 8;
        int irq = irqnumber & 0xff;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (sig < 0 || sig > 31 || !((ALLOWED_SIGS >> sig) & 1))
            return -EPERM;
        if (irq < 3 || irq > 15)
            return -EPERM;
        if (vm86_irqs[irq].tsk)
            return -EPERM;
        int ret = request_irq(irq, irq_handler, 0, "vm86irq", nullptr);
        if (ret)
            return ret;
        vm86_irqs[irq].sig = sig;
        vm86_irqs[irq].pid = current->pid;
        vm86_irqs[irq].tsk = current;
        return irq;
    }
    case VM86_FREE_IRQ:
        handle_irq_zombies();
        if (irqnumber < 3 || irqnumber > 15)
            return -EPERM;
        if (!vm86_irqs[irqnumber].tsk)
            return 0;
        if (vm86_irqs[irqnumber].tsk != current)
            return -EPERM;
        free_vm86_irq(irqnumber);
        return 0;
    }
    return -EINVAL;
}

}  // namespace

extern "C" register_frame* save_v86_state(register_frame* frame)
{
    v86_frame* regs = reinterpret_cast<v86_frame*>(frame);
    task_struct* tsk = current;
    kernel_lock_guard k;
    if (!tsk->thread.vm86_info) {
        printk("no vm86_info: BAD\n");
        do_exit(SIGSEGV);
    }
    set_flags(regs->pt.eflags, tsk->thread.v86flags, VIF_MASK | tsk->thread.v86mask);
    char* user = reinterpret_cast<char*>(tsk->thread.vm86_info);
    if (copy_to_user(user, regs, 36) || copy_to_user(user + 44, &regs->pt.orig_eax, 40) ||
        put_user(tsk->thread.screen_bitmap, reinterpret_cast<unsigned long*>(user + 88))) {
        printk("vm86: could not access userspace vm86_info\n");
        do_exit(SIGSEGV);
    }
    tsk->thread.esp0 = tsk->thread.saved_esp0;
    tsk->thread.saved_esp0 = 0;
    return copy_of(regs)->regs32;
}

extern "C" long sys_vm86old(v86_record* record, long, long, long, long, long, register_frame* regs)
{
    // Lives on until the task leaves virtual-8086 mode: the exit path runs
    // on the stack below it.
    v86_kernel_copy info;
    task_struct* tsk = current;
    kernel_lock_guard k;
    long ret = -EPERM;
    if (!tsk->thread.saved_esp0) {
        ret = copy_record(&info, record, sizeof(v86_record));
        if (!ret) {
            memset(&info.ext, 0, sizeof info.ext);
            info.regs32 = regs;
            tsk->thread.vm86_info = reinterpret_cast<unsigned long>(record);
            do_sys_vm86(&info, tsk);
        }
    }
    return ret;
}

extern "C" long sys_vm86(unsigned long subfunction, unsigned long arg, long, long, long, long, register_frame* regs)
{
    v86_kernel_copy info;
    task_struct* tsk = current;
    long ret;
    kernel_lock_guard k;
    switch (subfunction) {
    case VM86_REQUEST_IRQ:
    case VM86_FREE_IRQ:
    case VM86_GET_IRQ_BITS:
    case VM86_GET_AND_RESET_IRQ:
        ret = do_vm86_irq_handling(subfunction, arg);
        break;
    case VM86_PLUS_INSTALL_CHECK:
        ret = 0;
        break;
    default:
        ret = -EPERM;
        if (tsk->thread.saved_esp0)
            break;
        ret = copy_record(&info, reinterpret_cast<const void*>(arg), sizeof(v86_record_ext));
        if (ret)
            break;
        info.regs32 = regs;
        info.ext.flags |= VM86_EXTENDED_FORM;
        tsk->thread.vm86_info = arg;
        do_sys_vm86(&info, tsk);
    }
    return ret;
}

extern "C" int handle_vm86_trap(register_frame* frame, long error_code, int trapno)
{
    v86_frame* regs = reinterpret_cast<v86_frame*>(frame);
    task_struct* tsk = current;
    if (ext_of(regs).flags & VM86_EXTENDED_FORM) {
        if (trapno == 1 || trapno == 3)
            return_to_32bit(regs, VM86_TRAP + (trapno << 8));
        do_int(regs, trapno);
        return 0;
    }
    if (trapno != 1)
        return 1;
    if (tsk->flags & PF_PTRACED) {
        unsigned long flags;
        spin_lock_irqsave(&tsk->sigmask_lock, flags);
        sigdelset(&tsk->blocked, SIGTRAP);
        recalc_sigpending(tsk);
        spin_unlock_irqrestore(&tsk->sigmask_lock, flags);
    }
    send_sig(SIGTRAP, tsk, 1);
    tsk->thread.trap_no = trapno;
    tsk->thread.error_code = error_code;
    return 0;
}

extern "C" void handle_vm86_fault(register_frame* frame, long)
{
    v86_frame* regs = reinterpret_cast<v86_frame*>(frame);
    bool failed = false;
    segment_cursor code{(unsigned long)regs->pt.cs << 4, ip_of(regs), failed};
    segment_cursor stack{(unsigned long)regs->pt.oldss << 4, sp_of(regs), failed};
    // A fetch the program's memory refuses ends the emulation with the
    // registers as they were.
    auto give_up_if_failed = [&] {
        if (failed)
            return_to_32bit(regs, VM86_UNKNOWN);
    };

    unsigned char opcode = code.popb();
    give_up_if_failed();
    switch (opcode) {
    case 0x66: {  // operand-size prefix: the 32-bit forms
        unsigned char op2 = code.popb();
        give_up_if_failed();
        switch (op2) {
        case 0x9c:  // pushfd
            stack.pushl(get_vflags(regs));
            give_up_if_failed();
            sp_of(regs) -= 4;
            ip_of(regs) += 2;
            fault_return(regs);
            return;
        case 0x9d: {  // popfd
            check_if_in_trap(regs, stack);
            unsigned long f = stack.popl();
            give_up_if_failed();
            sp_of(regs) += 4;
            ip_of(regs) += 2;
            set_vflags(f, ~0ul, regs);
            fault_return(regs);
            return;
        }
        case 0xcf: {  // iretd
            unsigned long ip = stack.popl();
            unsigned long cs = stack.popl();
            check_if_in_trap(regs, stack);
            unsigned long f = stack.popl();
            give_up_if_failed();
            sp_of(regs) += 12;
            ip_of(regs) = ip;
            regs->pt.cs = cs & 0xffff;
            set_vflags(f, ~0ul, regs);
            fault_return(regs);
            return;
        }
        default:
            return_to_32bit(regs, VM86_UNKNOWN);
        }
    }
    case 0x9c:  // pushf
        stack.pushw(get_vflags(regs));
        give_up_if_failed();
        sp_of(regs) -= 2;
        ip_of(regs) += 1;
        fault_return(regs);
        return;
    case 0x9d: {  // popf
        check_if_in_trap(regs, stack);
        unsigned short f = stack.popw();
        give_up_if_failed();
        sp_of(regs) += 2;
        ip_of(regs) += 1;
        set_vflags(f, 0xffff, regs);
        fault_return(regs);
        return;
    }
    case 0xcd: {  // int n
        int nr = code.popb();
        give_up_if_failed();
        ip_of(regs) += 2;
        v86_extended& ext = ext_of(regs);
        if ((ext.flags & VM86_DEBUGGER_ACTIVE) && ((ext.debugger_ints[nr >> 3] >> (nr & 7)) & 1))
            return_to_32bit(regs, VM86_INTX + (nr << 8));
        do_int(regs, nr);
        return;
    }
    case 0xcf: {  // iret
        unsigned short ip = stack.popw();
        unsigned short cs = stack.popw();
        check_if_in_trap(regs, stack);
        unsigned short f = stack.popw();
        give_up_if_failed();
        sp_of(regs) += 6;
        ip_of(regs) = ip;
        regs->pt.cs = cs;
        set_vflags(f, 0xffff, regs);
        fault_return(regs);
        return;
    }
    case 0xfa:  // cli
        ip_of(regs) += 1;
        clear_IF();
        fault_return(regs);
        return;
    case 0xfb:  // sti
        ip_of(regs) += 1;
        set_IF(regs);
        fault_return(regs);
        return;
    default:
        return_to_32bit(regs, VM86_UNKNOWN);
    }
}
