// The page-fault handler: a fault on an address inside one of the task's
// areas is resolved through the area (demand paging, copy-on-write, stack
// growth); anything else is a signal for user mode and, in kernel mode, an
// exception-table fix-up or an oops.
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <vemox/vmalloc.h>

namespace {

// Resolves or reports a kernel-mode fault no area explains.
void no_context(register_frame* regs, long error_code, unsigned long address)
{
    task_struct* tsk = current;
    // Gate 6 read through the read-only table alias: the erratum's
    // invalid opcode.
    if (boot_cpu_data.f00f_bug && (address - (unsigned long)idt) / 8 == 6) {
        do_invalid_op(regs, 0);
        return;
    }
    unsigned long fixup = search_exception_table(regs->eip);
    if (fixup) {
        regs->eip = fixup;
        return;
    }
    // The start-up test of supervisor write protection.
    if (boot_cpu_data.wp_works_ok < 0 && address == PAGE_OFFSET && (error_code & 1)) {
        boot_cpu_data.wp_works_ok = 1;
        pg0[0] = PAGE_KERNEL;
        flush_tlb_all();
        printk("Ok");
        return;
    }

    if (address < PAGE_SIZE)
        printk(KERN_ALERT "Unable to handle kernel NULL pointer dereference");
    else
        printk(KERN_ALERT "Unable to handle kernel paging request");
    printk(" at virtual address %08lx\n", address);
    unsigned long cr3;
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    printk(KERN_ALERT "current->tss.cr3 = %08lx, %%cr3 = %08lx\n", tsk->thread.cr3, cr3);
    unsigned long* pgd = (unsigned long*)__va(cr3);
    unsigned long pde = pgd[address >> PGDIR_SHIFT];
    printk(KERN_ALERT "*pde = %08lx\n", pde);
    if ((pde & _PAGE_PRESENT) && !(pde & _PAGE_4M)) {
        unsigned long* pte = (unsigned long*)__va(pde & PAGE_MASK);
        printk(KERN_ALERT "*pte = %08lx\n", pte[(address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)]);
    }
    die("Oops", regs, error_code);
}

// A kernel access to the vmalloc window through a page directory copied
// before the window's entry for that address was made: a fork or an exec
// on another processor, between copying the kernel's directory and being
// listed, is missed by the propagation of new entries. The kernel's entry
// is taken and the access retried. True when that was the fault.
bool vmalloc_window_fault(unsigned long address)
{
    if (address < vmalloc_start() || address >= VMALLOC_END)
        return false;
    unsigned long cr3;
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    pgd_t* pgd = reinterpret_cast<pgd_t*>(__va(cr3)) + (address >> PGDIR_SHIFT);
    pgd_t* pgd_k = pgd_offset_k(address);
    if (pgd == pgd_k || !pgd_none(*pgd) || pgd_none(*pgd_k))
        return false;
    *pgd = *pgd_k;
    return true;
}

void record_fault(task_struct* tsk, unsigned long address, long error_code)
{
    tsk->thread.cr2 = address;
    tsk->thread.error_code = error_code;
    tsk->thread.trap_no = 14;
}

}  // namespace

// Error code bits: 0 protection violation (clear: page not present), 1
// write, 2 user mode. Bit 2 alone does not decide whose fault it is: a
// processor may report the frame reads of a user-mode iret as supervisor
// accesses. A fault taken with a user code segment (or in virtual-8086
// mode) is the user's, whatever the error code says.
extern "C" void do_page_fault(register_frame* regs, long error_code)
{
    unsigned long address;
    asm volatile("movl %%cr2,%0" : "=r"(address));
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    bool user = (error_code & 4) || user_mode(regs);

    if (!user && !(error_code & 1) && vmalloc_window_fault(address))
        return;
    if (in_interrupt() || !mm || mm == &init_mm) {
        no_context(regs, error_code, address);
        return;
    }

    // A kernel fault that no fix-up expects is a fault of the kernel's own,
    // perhaps taken while this very semaphore is held (a fault handler
    // reading a swap map that went away): it is reported, rather than
    // wait for ever on the semaphore with a kill unable to end it.
    if (down_trylock(&mm->area_sem)) {
        if (!user && !search_exception_table(regs->eip)) {
            no_context(regs, error_code, address);
            return;
        }
        down(&mm->area_sem);
    }
    vm_area_struct* vma = find_vma(mm, address);
    if (!vma)
        goto bad_area;
    if (vma->start > address) {
        if (!(vma->flags & VM_GROWSDOWN))
            goto bad_area;
        // A push may touch up to 32 bytes below the stack pointer (pusha);
        // anything further is a stray access, not stack growth.
        if (user && address + 32 < (unsigned long)regs->oldesp)
            goto bad_area;
        if (expand_stack(vma, address))
            goto bad_area;
    }

    {
        int write = 0;
        switch (error_code & 3) {
        case 1:  // read of a present page
            goto bad_area;
        case 0:  // read of a missing page
            if (!(vma->flags & (VM_READ | VM_EXEC)))
                goto bad_area;
            break;
        default:  // write
            if (!(vma->flags & VM_WRITE))
                goto bad_area;
            write = 1;
            break;
        }

    survive:
        int r = handle_mm_fault(tsk, vma, address, write);
        if (r == 0) {
            up(&mm->area_sem);
            record_fault(tsk, address, error_code);
            force_sig(7, tsk);
            if (!user)
                no_context(regs, error_code, address);
            return;
        }
        if (r < 0) {
            if (tsk->pid == 1) {
                first_process_waits_for_memory();
                goto survive;
            }
            up(&mm->area_sem);
            if (!user) {
                no_context(regs, error_code, address);
                return;
            }
            int tries = tsk->oom_kill_try++;
            if (tries > 10 || !(regs->eflags & 0x3000)) {
                printk("VM: killing process %s\n", tsk->comm);
                do_exit(9);
            }
            printk("VM: terminating process %s\n", tsk->comm);
            force_sig(15, tsk);
            if (tries + 1 > 1) {
                tsk->policy |= SCHED_YIELD;
                schedule();
            }
            return;
        }
        if (regs->eflags & 0x20000) {
            unsigned long bit = (address - 0xA0000) >> PAGE_SHIFT;
            if (bit < 32)
                tsk->thread.screen_bitmap |= 1ul << bit;
        }
        up(&mm->area_sem);
        return;
    }

bad_area:
    up(&mm->area_sem);
    if (user) {
        record_fault(tsk, address, error_code);
        force_sig(11, tsk);
        return;
    }
    no_context(regs, error_code, address);
}
