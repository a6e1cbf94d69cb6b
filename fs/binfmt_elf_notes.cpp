// The notes of an ELF core file: the dying task's status and registers, its
// process information, its task record and its coprocessor state.
#include <vemox/binfmt_elf.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/core_user.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

static_assert(sizeof(task_struct) <= ELF_TASKSTRUCT_SIZE);

namespace {

elf_timeval ticks_to_timeval(long ticks)
{
    return {static_cast<s32>(ticks / 100), static_cast<s32>((ticks % 100) * 10000)};
}

}  // namespace

int fill_core_notes(core_notes* cn, memelfnote notes[4], long signr, register_frame* regs)
{
    task_struct* cur = current;
    memset(cn, 0, sizeof(*cn));

    elf_prstatus& st = cn->prstatus;
    st.pr_info.si_signo = static_cast<s32>(signr);
    st.pr_cursig = static_cast<s16>(signr);
    st.pr_sigpend = static_cast<u32>(cur->signal.sig[0]);
    st.pr_sighold = static_cast<u32>(cur->blocked.sig[0]);
    st.pr_pid = cur->pid;
    st.pr_ppid = cur->p_pptr ? cur->p_pptr->pid : 0;
    st.pr_pgrp = cur->pgrp;
    st.pr_sid = cur->session;
    st.pr_utime = ticks_to_timeval(cur->utime);
    st.pr_stime = ticks_to_timeval(cur->stime);
    st.pr_cutime = ticks_to_timeval(cur->cutime);
    st.pr_cstime = ticks_to_timeval(cur->cstime);
    // The data segment stands in for fs and gs.
    const u32 r[ELF_NGREG] = {
        static_cast<u32>(regs->ebx), static_cast<u32>(regs->ecx), static_cast<u32>(regs->edx),
        static_cast<u32>(regs->esi), static_cast<u32>(regs->edi), static_cast<u32>(regs->ebp),
        static_cast<u32>(regs->eax), static_cast<u32>(regs->ds), static_cast<u32>(regs->es),
        static_cast<u32>(regs->ds), static_cast<u32>(regs->ds), static_cast<u32>(regs->orig_eax),
        static_cast<u32>(regs->eip), static_cast<u32>(regs->cs), static_cast<u32>(regs->eflags),
        static_cast<u32>(regs->oldesp), static_cast<u32>(regs->oldss),
    };
    memcpy(st.pr_reg, r, sizeof(r));

    elf_prpsinfo& ps = cn->psinfo;
    int state = 0;
    if (cur->state) {
        state = 1;
        for (long s = cur->state; !(s & 1); s >>= 1)
            state++;
    }
    ps.pr_state = static_cast<char>(state);
    ps.pr_sname = state > 5 ? '.' : "RSDZTD"[state];
    ps.pr_zomb = ps.pr_sname == 'Z';
    ps.pr_nice = static_cast<char>(cur->priority - 15);
    ps.pr_flag = static_cast<u32>(cur->flags);
    ps.pr_uid = static_cast<u16>(cur->uid);
    ps.pr_gid = static_cast<u16>(cur->gid);
    ps.pr_pid = cur->pid;
    ps.pr_ppid = st.pr_ppid;
    ps.pr_pgrp = cur->pgrp;
    ps.pr_sid = cur->session;
    memcpy(ps.pr_fname, cur->comm, sizeof(ps.pr_fname));
    unsigned long len = cur->mm->arg_end - cur->mm->arg_start;
    if (len >= ELF_PRARGSZ)
        len = ELF_PRARGSZ - 1;
    (void)copy_from_user(ps.pr_psargs, reinterpret_cast<const void*>(cur->mm->arg_start), len);
    for (unsigned long i = 0; i < len; i++)
        if (!ps.pr_psargs[i])
            ps.pr_psargs[i] = ' ';
    ps.pr_psargs[len] = 0;

    memcpy(cn->task, cur, sizeof(*cur));
    st.pr_fpvalid = dump_fpu(regs, cn->fpu);

    notes[0] = {"CORE", static_cast<int>(NT_PRSTATUS), sizeof(st), &st};
    notes[1] = {"CORE", static_cast<int>(NT_PRPSINFO), sizeof(ps), &ps};
    notes[2] = {"CORE", static_cast<int>(NT_TASKSTRUCT), ELF_TASKSTRUCT_SIZE, cn->task};
    if (!st.pr_fpvalid)
        return 3;
    notes[3] = {"CORE", static_cast<int>(NT_PRFPREG), ELF_FPREGSET_SIZE, cn->fpu};
    return 4;
}
