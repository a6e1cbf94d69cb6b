// The kernel's side of the emulator's seam (fpu_system.h); the questions
// every instruction asks are answered inline there.
#include "fpu_emu.h"
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <asm/desc.h>
#include <asm/entry_deps.h>
#include <asm/ldt.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/uaccess.h>

bool fpu_copy_to_user(u32 addr, const void* from, u32 n)
{
    return copy_to_user(reinterpret_cast<void*>(addr), from, n) == 0;
}

bool fpu_copy_from_user(void* to, u32 addr, u32 n)
{
    return copy_from_user(to, reinterpret_cast<const void*>(addr), n) == 0;
}

bool fpu_verify_write(u32 addr, u32 n)
{
    return boot_cpu_data.wp_works_ok || __verify_write(reinterpret_cast<const void*>(addr), n);
}

bool fpu_descriptor(u32 selector, u32* lo, u32* hi)
{
    selector &= 0xFFFF;
    const desc_struct* d;
    if (selector & 4) {
        mm_struct* mm = current->mm;
        if (!mm || !mm->ldt || (selector >> 3) >= LDT_ENTRIES)
            return false;
        d = static_cast<const desc_struct*>(mm->ldt) + (selector >> 3);
    } else {
        // Of the global table only the user segments are the task's.
        if ((selector | 3) != 0x23 && (selector | 3) != 0x2B)
            return false;
        d = &gdt_table[selector >> 3];
    }
    *lo = d->a;
    *hi = d->b;
    return true;
}

u32 fpu_read_fs() { return read_fs(); }
u32 fpu_read_gs() { return read_gs(); }

void fpu_record_trap(int trapno, int error_code)
{
    current->thread.trap_no = trapno;
    current->thread.error_code = error_code;
}

void fpu_send_signal(int sig) { send_sig(sig, current, 1); }

void fpu_single_step()
{
    task_struct* tsk = current;
    // A step left over from a delayed trace of an untraced task ends here.
    if ((tsk->flags & (PF_DTRACE | PF_PTRACED)) == PF_DTRACE) {
        fpu().frame->regs.eflags &= ~0x100l;
        return;
    }
    fpu_record_trap(1, 0);
    force_sig(SIGTRAP, tsk);
}

void fpu_panic(const char* why) { panic("%s", why); }
