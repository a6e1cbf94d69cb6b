// Page faults, until address spaces exist: a user fault is signalled; a
// kernel fault resumes at its exception-table fix-up or is reported as an
// oops. The full handler, which resolves faults through the task's areas,
// replaces this stand-in.
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <asm/entry_deps.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/processor.h>

extern "C" [[gnu::weak]] void do_page_fault(register_frame* regs, long error_code)
{
    unsigned long address;
    asm volatile("movl %%cr2,%0" : "=r"(address));
    task_struct* tsk = current;

    // Bit 2 of the error code: the access was made in user mode. (A fault
    // while the processor reads a gate for a user program is a supervisor
    // access.)
    if (error_code & 4) {
        tsk->thread.cr2 = address;
        tsk->thread.error_code = error_code;
        tsk->thread.trap_no = 14;
        force_sig(11, tsk);
        return;
    }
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

    if (address < 4096)
        printk(KERN_ALERT "Unable to handle kernel NULL pointer dereference");
    else
        printk(KERN_ALERT "Unable to handle kernel paging request");
    printk(" at virtual address %08lx\n", address);
    unsigned long cr3;
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    printk(KERN_ALERT "current->tss.cr3 = %08lx, %%cr3 = %08lx\n", tsk->thread.cr3, cr3);
    unsigned long* pgd = (unsigned long*)(cr3 + 0xC0000000);
    unsigned long pde = pgd[address >> 22];
    printk(KERN_ALERT "*pde = %08lx\n", pde);
    if ((pde & 1) && !(pde & 0x80)) {
        unsigned long* pte = (unsigned long*)((pde & 0xFFFFF000) + 0xC0000000);
        printk(KERN_ALERT "*pte = %08lx\n", pte[(address >> 12) & 1023]);
    }
    die("Oops", regs, error_code);
}
