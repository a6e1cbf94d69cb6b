// Process tracing: a tracer attaches to a process, reads and writes its
// memory, registers, coprocessor state and debug registers while it is
// stopped, and resumes it with a signal, one instruction at a time or up
// to the next system call.
#include <vemox/bigmem.h>
#include <vemox/config.h>
#include <vemox/capability.h>
#include <uapi/errno.h>
#include <vemox/fork.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/ptrace.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/core_user.h>
#include <asm/math_emu.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace {

// The user area the register and debug-register offsets index.
constexpr long USER_AREA_REGS_END = 17 * 4;
constexpr long USER_AREA_DEBUGREG = 252;
constexpr long USER_AREA_LAST_WORD = 281;
static_assert(sizeof(core_user) == 284);
static_assert(__builtin_offsetof(core_user, debugreg) == USER_AREA_DEBUGREG);
static_assert(sizeof(core_user::i387) == 108);

// Register offsets in the user area.
constexpr long U_DS = 7 * 4, U_ES = 8 * 4, U_FS = 9 * 4, U_GS = 10 * 4, U_ORIG_EAX = 11 * 4,
               U_CS = 13 * 4, U_EFLAGS = 14 * 4, U_SS = 16 * 4;
static_assert(U_DS == FRAME_DS && U_ES == FRAME_ES);
static_assert(U_ORIG_EAX - 8 == FRAME_ORIG_EAX && U_EFLAGS - 8 == FRAME_EFLAGS && U_SS - 8 == FRAME_OLDSS);

// The flags a tracer may change: carry, parity, auxiliary carry, zero,
// sign, trap, direction, overflow, nested task, alignment check.
constexpr unsigned long FLAG_MASK = 0x44dd5;

// Highest address a user breakpoint may watch (a 4-byte one still lies
// below the kernel).
constexpr unsigned long DEBUGREG_ADDR_LIMIT = 0xbffffffd;

constexpr unsigned long MAX_RESUME_SIGNAL = 64;

register_frame* frame_of(task_struct* tsk)
{
    return reinterpret_cast<register_frame*>(reinterpret_cast<unsigned long>(tsk) + TASK_UNION_SIZE) - 1;
}

unsigned long* frame_word(task_struct* tsk, long offset)
{
    if (offset > U_GS)
        offset -= 8;
    return reinterpret_cast<unsigned long*>(reinterpret_cast<char*>(frame_of(tsk)) + offset);
}

unsigned long getreg(task_struct* child, long offset)
{
    switch (offset) {
    case U_FS:
        return child->thread.fs;
    case U_GS:
        return child->thread.gs;
    case U_DS:
    case U_ES:
    case U_CS:
    case U_SS:
        return *frame_word(child, offset) & 0xffff;
    default:
        return *frame_word(child, offset);
    }
}

// A data selector the task may hold: null or of privilege level 3.
bool data_selector_ok(unsigned long value) { return value == 0 || (value & 3) == 3; }

int putreg(task_struct* child, long offset, unsigned long value)
{
    switch (offset) {
    case U_FS:
    case U_GS:
        if (!data_selector_ok(value))
            return -EIO;
        (offset == U_FS ? child->thread.fs : child->thread.gs) = value & 0xffff;
        return 0;
    case U_DS:
    case U_ES:
        if (!data_selector_ok(value))
            return -EIO;
        value &= 0xffff;
        break;
    case U_CS:
    case U_SS:
        if ((value & 3) != 3)
            return -EIO;
        value &= 0xffff;
        break;
    case U_ORIG_EAX:
        if (value > 255)
            return -EIO;
        break;
    case U_EFLAGS:
        value = (value & FLAG_MASK) | (*frame_word(child, offset) & ~FLAG_MASK);
        break;
    }
    *frame_word(child, offset) = value;
    return 0;
}

void set_trap_flag(task_struct* child, bool on)
{
    unsigned long* flags = frame_word(child, U_EFLAGS);
    *flags = on ? (*flags | EFLAGS_TF_BIT) : (*flags & ~EFLAGS_TF_BIT);
}

// A DR7 type-and-length field the processor would take as an I/O
// breakpoint, an undefined length or an execution breakpoint longer
// than one byte.
bool bad_dr7_field(unsigned long field)
{
    constexpr unsigned bad = (1u << 2) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 9) | (1u << 10) |
                             (1u << 11) | (1u << 12) | (1u << 14);
    return (bad >> field) & 1;
}

int put_debugreg(task_struct* child, int n, unsigned long value)
{
    if (n == 4 || n == 5)
        return -EIO;
    if (n < 4 && value >= DEBUGREG_ADDR_LIMIT)
        return -EIO;
    if (n == 7) {
        value &= ~0xfc00ul;
        for (int i = 0; i < 4; i++)
            if (bad_dr7_field((value >> (16 + 4 * i)) & 0xf))
                return -EIO;
    }
    child->thread.debugreg[n] = value;
    return 0;
}

// ---- The tracee's memory ----

// The area holding addr, growing a stack area down to it within the
// tracee's stack limit; null when there is none.
vm_area_struct* find_extend_vma(task_struct* tsk, unsigned long addr)
{
    unsigned long page = addr & PAGE_MASK;
    vm_area_struct* vma = find_vma(tsk->mm, page);
    if (!vma)
        return nullptr;
    if (vma->start <= page)
        return vma;
    if (!(vma->flags & VM_GROWSDOWN))
        return nullptr;
    if (vma->end - page > (unsigned long)tsk->rlim[RLIMIT_STACK].rlim_cur)
        return nullptr;
    unsigned long grow = (vma->start - page) >> PAGE_SHIFT;
    vma->start = page;
    vma->offset -= grow << PAGE_SHIFT;
    vma->owner->total_pages += grow;
    return vma;
}

// A present directory entry whose flags are not those of a user page
// table is reported and cleared.
bool bad_page_middle(pgd_t* pgd)
{
    if (!pgd_bad(*pgd))
        return false;
    printk("ptrace: bad page middle %08lx\n", *pgd);
    *pgd = 0;
    return true;
}

// Resolves a fault of the tracee; false when the word cannot be had (the
// tracee is killed when memory ran out).
bool fault_in(task_struct* tsk, vm_area_struct* vma, unsigned long addr, int write)
{
    int r = handle_mm_fault(tsk, vma, addr, write);
    if (r > 0)
        return true;
    if (r < 0)
        send_sig(SIGKILL, tsk, 1);
    return false;
}

// The page-table entry of addr in tsk, present (and writable when asked),
// after faulting it in; null when the page cannot be had.
pte_t* present_pte(task_struct* tsk, vm_area_struct* vma, unsigned long addr, int write)
{
    // A served fault makes the page present; the bound only guards against
    // an entry a fault cannot change.
    for (int tries = 0; tries < 4; tries++) {
        pgd_t* pgd = tsk->mm->page_dir + (addr >> PGDIR_SHIFT);
        if (!pgd_none(*pgd)) {
            if (bad_page_middle(pgd))
                return nullptr;
            pte_t* pte = pte_offset(pgd, addr);
            if (pte_present(*pte) && (!write || (*pte & _PAGE_RW)))
                return pte;
        }
        if (!fault_in(tsk, vma, addr, write))
            return nullptr;
    }
    return nullptr;
}

namespace {
// Memory the page records cover (low or big), as opposed to device memory
// mapped above it.
bool user_memory_page(unsigned long page)
{
    return (page >= PAGE_OFFSET && page < high_memory) || is_bigmem_addr(page);
}
}  // namespace

unsigned long get_long(task_struct* tsk, vm_area_struct* vma, unsigned long addr)
{
    pte_t* pte = present_pte(tsk, vma, addr, 0);
    if (!pte)
        return 0;
    unsigned long page = pte_page(*pte);
    if (!user_memory_page(page))
        return 0;
    return *kmap_ptr<unsigned long>(page + (addr & ~PAGE_MASK), kmap_slot::read);
}

void put_long(task_struct* tsk, vm_area_struct* vma, unsigned long addr, unsigned long data)
{
    pte_t* pte = present_pte(tsk, vma, addr, 1);
    if (!pte)
        return;
    unsigned long page = pte_page(*pte);
    if (user_memory_page(page))
        *kmap_ptr<unsigned long>(page + (addr & ~PAGE_MASK), kmap_slot::write) = data;
    *pte = (*pte & PAGE_MASK) | vma->page_prot | _PAGE_DIRTY;
    flush_tlb_mm(tsk->mm);
}

// The area of the second half of a word that straddles a page boundary
// at the end of vma: the next area when it starts exactly there.
vm_area_struct* straddle_area(vm_area_struct* vma, unsigned long addr)
{
    if (addr + 4 <= vma->end)
        return vma;
    vm_area_struct* next = vma->next;
    return next && next->start == vma->end ? next : nullptr;
}

}  // namespace

int read_long(task_struct* tsk, unsigned long addr, unsigned long* result)
{
    vm_area_struct* vma = find_extend_vma(tsk, addr);
    if (!vma)
        return -EIO;
    if ((addr & ~PAGE_MASK) <= PAGE_SIZE - 4) {
        *result = get_long(tsk, vma, addr);
        return 0;
    }
    vm_area_struct* vma_high = straddle_area(vma, addr);
    if (!vma_high)
        return -EIO;
    unsigned long low = get_long(tsk, vma, addr & ~3ul);
    unsigned long high = get_long(tsk, vma_high, (addr & ~3ul) + 4);
    unsigned shift = (addr & 3) * 8;
    *result = (low >> shift) | (high << (32 - shift));
    return 0;
}

int write_long(task_struct* tsk, unsigned long addr, unsigned long data)
{
    vm_area_struct* vma = find_extend_vma(tsk, addr);
    if (!vma)
        return -EIO;
    if ((addr & ~PAGE_MASK) <= PAGE_SIZE - 4) {
        put_long(tsk, vma, addr, data);
        return 0;
    }
    vm_area_struct* vma_high = straddle_area(vma, addr);
    if (!vma_high)
        return -EIO;
    unsigned long base = addr & ~3ul;
    unsigned shift = (addr & 3) * 8;
    unsigned long low = get_long(tsk, vma, base);
    unsigned long high = get_long(tsk, vma_high, base + 4);
    low = (low & ((1ul << shift) - 1)) | (data << shift);
    high = (high & ~((1ul << shift) - 1)) | (data >> (32 - shift));
    put_long(tsk, vma, base, low);
    put_long(tsk, vma_high, base + 4, high);
    return 0;
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write)
{
    mm_struct* mm = tsk->mm;
    unsigned char* bytes = static_cast<unsigned char*>(buf);
    int done = 0;
    down(&mm->area_sem);
    while (done < len) {
        // Whole aligned words, so that no word crosses into an area that
        // does not exist.
        unsigned long base = (addr + done) & ~3ul;
        unsigned offset = (addr + done) & 3;
        int n = 4 - offset;
        if (n > len - done)
            n = len - done;
        unsigned long word;
        if (read_long(tsk, base, &word))
            break;
        unsigned char* w = reinterpret_cast<unsigned char*>(&word);
        if (write) {
            memcpy(w + offset, bytes + done, n);
            if (write_long(tsk, base, word))
                break;
        } else {
            memcpy(bytes + done, w + offset, n);
        }
        done += n;
    }
    up(&mm->area_sem);
    return done;
}

namespace {

// ---- Requests ----

int attach(task_struct* child, long pid)
{
    task_struct* me = current;
    if (child == me)
        return -EPERM;
    unsigned long flags;
    write_lock_irqsave(&tasklist_lock, flags);
    // The task was looked up without a hold on it: since then it may have
    // been reaped, and the reaper frees it. Only a task still listed under
    // its number is taken, and not a zombie, whose parent may be reaping it
    // right now: adopted, it would be freed while on the tracer's list (or
    // put back into the task list after its release), and a zombie has
    // nothing to trace.
    if (find_task_by_pid(int(pid)) != child || child->state == TASK_ZOMBIE) {
        write_unlock_irqrestore(&tasklist_lock, flags);
        return -ESRCH;
    }
    bool same_ids = me->uid == child->euid && me->uid == child->suid && me->uid == child->uid &&
                    me->gid == child->egid && me->gid == child->sgid && me->gid == child->gid &&
                    (child->cap_permitted & ~me->cap_permitted) == 0;
    if (((!child->dumpable || !same_ids) && !capable(CAP_SYS_PTRACE)) || (child->flags & PF_PTRACED)) {
        write_unlock_irqrestore(&tasklist_lock, flags);
        return -EPERM;
    }
    child->flags |= PF_PTRACED;
    if (child->p_pptr != me) {
        REMOVE_LINKS(child);
        child->p_pptr = me;
        SET_LINKS(child);
    }
    write_unlock_irqrestore(&tasklist_lock, flags);
    // Now its parent: nobody else reaps it.
    send_sig(SIGSTOP, child, 1);
    return 0;
}

void resume(task_struct* child, unsigned long sig, bool single_step)
{
    child->exit_code = sig;
    set_trap_flag(child, single_step);
    wake_up_process(child);
}

int detach(task_struct* child, unsigned long data)
{
    if (data > MAX_RESUME_SIGNAL)
        return -EIO;
    child->flags &= ~(PF_PTRACED | PF_TRACESYS);
    unsigned long flags;
    write_lock_irqsave(&tasklist_lock, flags);
    REMOVE_LINKS(child);
    child->p_pptr = child->p_opptr;
    SET_LINKS(child);
    write_unlock_irqrestore(&tasklist_lock, flags);
    resume(child, data, false);
    return 0;
}

int peek_user(task_struct* child, long addr, unsigned long* data)
{
    if ((addr & 3) || addr < 0 || addr > USER_AREA_LAST_WORD)
        return -EIO;
    unsigned long value = 0;
    if (addr < USER_AREA_REGS_END)
        value = getreg(child, addr);
    else if (addr >= USER_AREA_DEBUGREG)
        value = child->thread.debugreg[(addr - USER_AREA_DEBUGREG) / 4];
    return put_user(value, data);
}

int poke_user(task_struct* child, long addr, unsigned long data)
{
    if ((addr & 3) || addr < 0 || addr > USER_AREA_LAST_WORD)
        return -EIO;
    if (addr < USER_AREA_REGS_END)
        return putreg(child, addr, data);
    if (addr >= USER_AREA_DEBUGREG)
        return put_debugreg(child, (addr - USER_AREA_DEBUGREG) / 4, data);
    return -EIO;
}

int get_regs(task_struct* child, unsigned long* data)
{
    if (!access_ok_write(data, USER_AREA_REGS_END))
        return -EIO;
    for (long i = 0; i < USER_AREA_REGS_END; i += 4)
        if (put_user(getreg(child, i), data + i / 4))
            return -EFAULT;
    return 0;
}

int set_regs(task_struct* child, const unsigned long* data)
{
    if (!range_ok(reinterpret_cast<unsigned long>(data), USER_AREA_REGS_END, current_addr_limit()))
        return -EIO;
    for (long i = 0; i < USER_AREA_REGS_END; i += 4) {
        unsigned long value;
        if (get_user(value, data + i / 4))
            return -EFAULT;
        putreg(child, i, value);  // a refused value leaves the register as it was
    }
    return 0;
}

constexpr unsigned long FP_IMAGE_SIZE = 108;

int get_fpregs(task_struct* child, void* data)
{
    if (!access_ok_write(data, FP_IMAGE_SIZE))
        return -EIO;
    if (!child->used_math) {
        // A coprocessor that was never used reads as just initialised.
        child->thread.i387[0] = 0xffff037f;
        child->thread.i387[1] = 0xffff0000;
        child->thread.i387[2] = 0xffffffff;
    }
    if constexpr (config::math_emulation)
        if (using_soft_fpu())
            return save_i387_soft(child->thread.i387, data) < 0 ? -EFAULT : 0;
    return copy_to_user(data, child->thread.i387, FP_IMAGE_SIZE) ? -EFAULT : 0;
}

int set_fpregs(task_struct* child, const void* data)
{
    if (!range_ok(reinterpret_cast<unsigned long>(data), FP_IMAGE_SIZE, current_addr_limit()))
        return -EIO;
    child->used_math = 1;
    if constexpr (config::math_emulation)
        if (using_soft_fpu())
            return restore_i387_soft(child->thread.i387, data) < 0 ? -EFAULT : 0;
    return copy_from_user(child->thread.i387, data, FP_IMAGE_SIZE) ? -EFAULT : 0;
}

long memory_request(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    mm_struct* mm = child->mm;
    if (!mm)
        return -EIO;
    down(&mm->area_sem);
    long r;
    if (request == PTRACE_PEEKTEXT || request == PTRACE_PEEKDATA) {
        unsigned long word;
        r = read_long(child, addr, &word);
        up(&mm->area_sem);
        if (!r)
            r = put_user(word, reinterpret_cast<unsigned long*>(data));
        return r;
    }
    r = write_long(child, addr, data);
    up(&mm->area_sem);
    return r;
}

// The requests on a stopped child of the caller.
long traced_request(task_struct* child, long request, long addr, long data)
{
    unsigned long sig = static_cast<unsigned long>(data);
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return memory_request(child, request, addr, data);
    case PTRACE_PEEKUSR:
        return peek_user(child, addr, reinterpret_cast<unsigned long*>(data));
    case PTRACE_POKEUSR:
        return poke_user(child, addr, data);
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        if (sig > MAX_RESUME_SIGNAL)
            return -EIO;
        if (request == PTRACE_SYSCALL)
            child->flags |= PF_TRACESYS;
        else
            child->flags &= ~PF_TRACESYS;
        resume(child, sig, false);
        return 0;
    case PTRACE_KILL:
        if (child->state != TASK_ZOMBIE)
            resume(child, SIGKILL, false);
        return 0;
    case PTRACE_SINGLESTEP:
        if (sig > MAX_RESUME_SIGNAL)
            return -EIO;
        child->flags &= ~PF_TRACESYS;
        child->flags |= PF_DTRACE;
        resume(child, sig, true);
        return 0;
    case PTRACE_DETACH:
        return detach(child, sig);
    case PTRACE_GETREGS:
        return get_regs(child, reinterpret_cast<unsigned long*>(data));
    case PTRACE_SETREGS:
        return set_regs(child, reinterpret_cast<const unsigned long*>(data));
    case PTRACE_GETFPREGS:
        return get_fpregs(child, reinterpret_cast<void*>(data));
    case PTRACE_SETFPREGS:
        return set_fpregs(child, reinterpret_cast<const void*>(data));
    default:
        return -EIO;
    }
}

long do_ptrace(long request, long pid, long addr, long data)
{
    task_struct* me = current;
    if (request == PTRACE_TRACEME) {
        if (me->flags & PF_PTRACED)
            return -EPERM;
        me->flags |= PF_PTRACED;
        return 0;
    }
    read_lock(&tasklist_lock);
    task_struct* child = find_task_by_pid(pid);
    read_unlock(&tasklist_lock);
    if (!child)
        return -ESRCH;
    if (pid == 1)
        return -EPERM;
    if (request == PTRACE_ATTACH)
        return attach(child, pid);
    if (!(child->flags & PF_PTRACED) || child->p_pptr != me)
        return -ESRCH;
    if (request != PTRACE_KILL) {
        if (child->state != TASK_STOPPED)
            return -ESRCH;
        // A child that has just stopped may still be leaving its
        // processor: its coprocessor state is saved and its debug
        // registers are loaded only by a real switch, so wait for it.
        while (*static_cast<volatile int*>(&child->has_cpu) && child->state == TASK_STOPPED)
            asm volatile("rep; nop" ::: "memory");
    }
    return traced_request(child, request, addr, data);
}

}  // namespace

extern "C" long sys_ptrace(long request, long pid, long addr, long data)
{
    // One lock taken and released here: no request can return with it held.
    kernel_lock_guard k;
    long r = do_ptrace(request, pid, addr, data);
    return r;
}

extern "C" void syscall_trace()
{
    task_struct* me = current;
    if ((me->flags & (PF_PTRACED | PF_TRACESYS)) != (PF_PTRACED | PF_TRACESYS))
        return;
    me->exit_code = SIGTRAP;
    me->state = TASK_STOPPED;
    notify_parent(me, SIGCHLD);
    stop_current();
    // The tracer may pass a signal on.
    if (me->exit_code) {
        send_sig(me->exit_code, me, 1);
        me->exit_code = 0;
    }
}
