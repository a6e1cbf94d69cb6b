// The register dump of the system-request key.
#include <vemox/kernel.h>
#include <vemox/reboot.h>
#include <asm/ptrace.h>

void show_regs(register_frame* regs)
{
    printk("\n");
    printk("EIP: %04x:[<%08lx>]", regs->cs & 0xffff, regs->eip);
    if (regs->cs & 3)
        printk(" ESP: %04x:%08lx", regs->oldss & 0xffff, regs->oldesp);
    printk(" EFLAGS: %08lx\n", regs->eflags);
    printk("EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->eax, regs->ebx, regs->ecx, regs->edx);
    printk("ESI: %08lx EDI: %08lx EBP: %08lx", regs->esi, regs->edi, regs->ebp);
    printk(" DS: %04x ES: %04x\n", regs->ds & 0xffff, regs->es & 0xffff);
    unsigned long cr0, cr2, cr3;
    asm volatile("movl %%cr0,%0" : "=r"(cr0));
    asm volatile("movl %%cr2,%0" : "=r"(cr2));
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    printk("CR0: %08lx CR2: %08lx CR3: %08lx\n", cr0, cr2, cr3);
}
