// Signal delivery to user mode: on the way back to user mode the exit path
// calls do_signal, which applies default actions and, for a caught
// signal, builds a frame on the user stack and points the saved registers
// at the handler. The handler returns through the frame's return routine
// into sigreturn or rt_sigreturn, which restore the saved state.
//
// Everything taken back from a frame is user-chosen: selectors get user
// privilege forced, EFLAGS only the harmless bits, and the exit path's
// fix-ups turn a selector the processor still refuses into SIGSEGV.
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/personality.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/segment.h>
#include <asm/entry_deps.h>
#include <asm/entry_offsets.h>
#include <asm/math_emu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// The emulator's copies of its state. Builds without the emulator never
// reach them: there a task on a processor without a coprocessor never gets
// a coprocessor state.
static int save_soft_state(void* ufp)
{
    if constexpr (config::math_emulation)
        return save_i387_soft(current->thread.i387, ufp);
    else
        return -1;
}

static int restore_soft_state(const void* ufp)
{
    if constexpr (config::math_emulation)
        return restore_i387_soft(current->thread.i387, ufp);
    else
        return -1;
}

bool using_soft_fpu() { return config::math_emulation && !boot_cpu_data.hard_math; }

extern "C" int sys_wait4(pid_t pid, unsigned int* stat_addr, int options, void* ru);

// The core dump of the task's program format: non-zero when one was written.
int do_coredump(int signr, register_frame* regs);

namespace {

constexpr unsigned long USER_LIMIT = 0xC0000000;
// Carry, parity, auxiliary carry, zero, sign, trap, direction, overflow and
// alignment check: all a frame may change of EFLAGS.
constexpr unsigned long FIX_EFLAGS = 0x40DD5;
constexpr unsigned long EFLAGS_TF = 0x100;

bool on_sig_stack(unsigned long sp)
{
    return sp - current->sas_ss_sp < current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
    return current->sas_ss_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}

enum class fp_saved { none, hardware, emulator };

// The coprocessor state for the frame's save area. The hardware's goes
// into the kernel copy of the frame; the emulator's is written by the
// emulator straight into the user frame once that is in place.
fp_saved save_i387(fp_save_area* fp)
{
    task_struct* tsk = current;
    if (!tsk->used_math)
        return fp_saved::none;
    // The handler starts with a fresh coprocessor state.
    tsk->used_math = 0;
    if (using_soft_fpu())
        return fp_saved::emulator;
    if (tsk->flags & PF_USEDFPU) {
        asm volatile("fnsave %0; fwait" : "=m"(tsk->thread.i387));
        tsk->flags &= ~PF_USEDFPU;
        asm volatile("movl %%cr0,%%eax; orl $8,%%eax; movl %%eax,%%cr0" : : : "eax");
    }
    memcpy(fp, tsk->thread.i387, 108);
    fp->status = fp->sw;
    tsk->thread.i387[27] = fp->sw;  // the extra word of the save area
    return fp_saved::hardware;
}

// The emulator's part of a frame already copied out; false fails the frame.
bool finish_i387(fp_saved kind, fp_save_area* ufp)
{
    return kind != fp_saved::emulator || save_soft_state(ufp) >= 0;
}

void setup_sigcontext(signal_context* sc, unsigned long fpstate_user, register_frame* regs,
                      unsigned long mask)
{
    task_struct* tsk = current;
    sc->gs = read_gs();
    sc->fs = read_fs();
    sc->es = regs->es & 0xffff;
    sc->ds = regs->ds & 0xffff;
    sc->edi = regs->edi;
    sc->esi = regs->esi;
    sc->ebp = regs->ebp;
    sc->esp = regs->oldesp;
    sc->ebx = regs->ebx;
    sc->edx = regs->edx;
    sc->ecx = regs->ecx;
    sc->eax = regs->eax;
    sc->trapno = tsk->thread.trap_no;
    sc->err = tsk->thread.error_code;
    sc->eip = regs->eip;
    sc->cs = regs->cs & 0xffff;
    sc->eflags = regs->eflags;
    sc->esp_at_signal = regs->oldesp;
    sc->ss = regs->oldss & 0xffff;
    sc->fpstate = fpstate_user;
    sc->oldmask = mask;
    sc->cr2 = tsk->thread.cr2;
}

// Where the frame goes: the alternate stack, the legacy stack switch or
// the current stack, less the frame, 8-byte aligned.
unsigned long get_sigframe(const signal_action* ka, register_frame* regs, size_t frame_size)
{
    unsigned long esp = regs->oldesp;
    if (ka->sa_flags & SA_ONSTACK) {
        if (!on_sig_stack(esp))
            esp = current->sas_ss_sp + current->sas_ss_size;
    } else if ((regs->oldss & 0xffff) != __USER_DS && !(ka->sa_flags & SA_RESTORER) && ka->sa_restorer) {
        esp = ka->sa_restorer;
    }
    return (esp - frame_size) & ~7ul;
}

// Points the saved registers at the handler.
void enter_handler(register_frame* regs, unsigned long frame, unsigned long handler)
{
    regs->oldesp = frame;
    regs->eip = handler;
    regs->ds = __USER_DS;
    regs->es = __USER_DS;
    regs->oldss = __USER_DS;
    regs->cs = __USER_CS;
    regs->eflags &= ~EFLAGS_TF;
}

// Builds a frame of the type on the user stack and points the saved
// registers at the handler. Both types start alike (return address,
// signal number) and hold the coprocessor state and the return routine;
// fill(frame, uframe, fpstate) writes the rest, fpstate being the user
// address of the saved coprocessor state or 0 when there is none. False
// when the frame could not be written.
template <typename Frame, typename Fill>
inline bool push_frame(int sig, signal_action* ka, register_frame* regs, const unsigned char (&retcode)[8],
                       Fill fill)
{
    // Frames go to user memory only, whatever the task's limit was.
    current->addr_limit = USER_LIMIT;
    unsigned long addr = get_sigframe(ka, regs, sizeof(Frame));
    Frame* uframe = reinterpret_cast<Frame*>(addr);

    Frame frame;
    memset(&frame, 0, sizeof(frame));
    frame.sig = signal_for_program(current, sig);
    fp_saved fp = save_i387(&frame.fpstate);
    fill(frame, uframe, fp != fp_saved::none ? reinterpret_cast<unsigned long>(&uframe->fpstate) : 0);
    if (ka->sa_flags & SA_RESTORER) {
        frame.pretcode = ka->sa_restorer;
    } else {
        frame.pretcode = reinterpret_cast<unsigned long>(uframe->retcode);
        static_assert(sizeof(frame.retcode) == sizeof(retcode));
        memcpy(frame.retcode, retcode, sizeof(frame.retcode));
    }
    if (copy_to_user(uframe, &frame, sizeof(frame)) || !finish_i387(fp, &uframe->fpstate))
        return false;
    enter_handler(regs, addr, ka->sa_handler);
    return true;
}

bool setup_frame(int sig, signal_action* ka, sigset_t* set, register_frame* regs)
{
    return push_frame<signal_frame>(sig, ka, regs, SIGRETURN_CODE,
                                    [&](signal_frame& frame, signal_frame*, unsigned long fpstate) {
                                        setup_sigcontext(&frame.sc, fpstate, regs, set->sig[0]);
                                        frame.extramask = set->sig[1];
                                    });
}

bool setup_rt_frame(int sig, signal_action* ka, siginfo* info, sigset_t* set, register_frame* regs)
{
    return push_frame<signal_frame_info>(
        sig, ka, regs, RT_SIGRETURN_CODE,
        [&](signal_frame_info& frame, signal_frame_info* uframe, unsigned long fpstate) {
            frame.pinfo = reinterpret_cast<unsigned long>(&uframe->info);
            frame.puc = reinterpret_cast<unsigned long>(&uframe->uc);
            memcpy(&frame.info, info, sizeof(frame.info));
            frame.uc.uc_flags = 0;
            frame.uc.uc_link = 0;
            frame.uc.uc_stack.ss_sp = current->sas_ss_sp;
            frame.uc.uc_stack.ss_flags = sas_ss_flags(regs->oldesp);
            frame.uc.uc_stack.ss_size = current->sas_ss_size;
            setup_sigcontext(&frame.uc.uc_mcontext, fpstate, regs, set->sig[0]);
            frame.uc.uc_sigmask = *set;
        });
}

void restart_syscall(register_frame* regs)
{
    regs->eax = regs->orig_eax;
    regs->eip -= 2;
}

// False when no frame could be built.
bool handle_signal(int sig, signal_action* ka, siginfo* info, sigset_t* oldset, register_frame* regs)
{
    if (regs->orig_eax >= 0) {
        switch (regs->eax) {
        case -ERESTARTNOHAND:
            regs->eax = -EINTR;
            break;
        case -ERESTARTSYS:
            if (!(ka->sa_flags & SA_RESTART)) {
                regs->eax = -EINTR;
                break;
            }
            [[fallthrough]];
        case -ERESTARTNOINTR:
            restart_syscall(regs);
            break;
        }
    }

    bool built = ka->sa_flags & SA_SIGINFO ? setup_rt_frame(sig, ka, info, oldset, regs)
                                            : setup_frame(sig, ka, oldset, regs);
    if (!built)
        return false;

    if (ka->sa_flags & SA_RESETHAND)
        ka->sa_handler = SIG_DFL_VALUE;

    if (!(ka->sa_flags & SA_NODEFER)) {
        task_struct* tsk = current;
        spin_lock_irq(&tsk->sigmask_lock);
        sigorsets(&tsk->blocked, &tsk->blocked, &ka->sa_mask);
        sigaddset(&tsk->blocked, sig);
        recalc_sigpending(tsk);
        spin_unlock_irq(&tsk->sigmask_lock);
    }
    return true;
}

}  // namespace

int restore_sigcontext(register_frame* regs, const signal_context* usc, long* peax)
{
    signal_context sc;
    if (copy_from_user(&sc, usc, sizeof(sc)))
        return 1;

    loadsegment(gs, sc.gs);
    loadsegment(fs, sc.fs);
    regs->es = sc.es & 0xffff;
    regs->ds = sc.ds & 0xffff;
    regs->edi = sc.edi;
    regs->esi = sc.esi;
    regs->ebp = sc.ebp;
    regs->oldesp = sc.esp;
    regs->ebx = sc.ebx;
    regs->edx = sc.edx;
    regs->ecx = sc.ecx;
    regs->eip = sc.eip;
    // Never return to a privileged level, whatever the frame says.
    regs->cs = (sc.cs & 0xffff) | 3;
    regs->oldss = (sc.ss & 0xffff) | 3;
    regs->eflags = (regs->eflags & ~FIX_EFLAGS) | (sc.eflags & FIX_EFLAGS);
    regs->orig_eax = -1;  // not an interrupted system call

    if (sc.fpstate) {
        task_struct* tsk = current;
        fp_save_area fp;
        if (copy_from_user(&fp, reinterpret_cast<const void*>(sc.fpstate), sizeof(fp)))
            return 1;
        if (using_soft_fpu()) {
            if (restore_soft_state(reinterpret_cast<const void*>(sc.fpstate)) < 0)
                return 1;
        } else {
            if (tsk->flags & PF_USEDFPU) {
                // The live state is dropped for the frame's.
                tsk->flags &= ~PF_USEDFPU;
                asm volatile("movl %%cr0,%%eax; orl $8,%%eax; movl %%eax,%%cr0" : : : "eax");
            }
            memcpy(tsk->thread.i387, &fp, sizeof(fp));
        }
        tsk->used_math = 1;
    }
    *peax = sc.eax;
    return 0;
}

namespace {

void set_blocked(const sigset_t* set)
{
    task_struct* tsk = current;
    spin_lock_irq(&tsk->sigmask_lock);
    tsk->blocked = *set;
    sigdelsetmask(&tsk->blocked, UNBLOCKABLE);
    recalc_sigpending(tsk);
    spin_unlock_irq(&tsk->sigmask_lock);
}

}  // namespace

// A kill sent from another processor after the task chose to stop, but
// before it was marked stopped, found it running and woke nothing. The
// pending set is read under the signal lock after the state is set: either
// that sender saw the stopped state and wakes the task, or the task sees the
// kill here.
void stop_current()
{
    task_struct* tsk = current;
    {
        irq_spin_guard g(tsk->sigmask_lock);
        if (sigismember(&tsk->signal, SIGKILL))
            tsk->state = TASK_RUNNING;
    }
    schedule();
}

namespace {

// The default action of a signal that ends the task: a core first for the
// signals that leave one.
[[noreturn]] void die_of_signal(int signr, register_frame* regs)
{
    task_struct* tsk = current;
    int exit_code = signr;
    switch (signr) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV:
        {
            kernel_lock_guard k;
            if (do_coredump(signr, regs))
                exit_code |= 0x80;
        }
        break;
    }
    lock_kernel();
    sigaddset(&tsk->signal, signr);
    recalc_sigpending(tsk);
    tsk->flags |= PF_SIGNALED;
    do_exit(exit_code);
}

}  // namespace

extern "C" int do_signal(register_frame* regs, sigset_t* oldset)
{
    if ((regs->cs & 3) != 3)
        return 1;
    task_struct* tsk = current;
    if (!oldset)
        oldset = &tsk->blocked;

    for (;;) {
        siginfo info;
        spin_lock_irq(&tsk->sigmask_lock);
        int signr = dequeue_signal(&tsk->blocked, &info);
        spin_unlock_irq(&tsk->sigmask_lock);
        if (!signr)
            break;

        if ((tsk->flags & PF_PTRACED) && signr != SIGKILL) {
            // The tracer sees the signal first and may change it.
            tsk->exit_code = signr;
            tsk->state = TASK_STOPPED;
            notify_parent(tsk, SIGCHLD);
            stop_current();
            signr = tsk->exit_code;
            if (!signr)
                continue;
            tsk->exit_code = 0;
            if (signr == SIGSTOP)
                continue;
            if (signr != info.si_signo) {
                info.si_signo = signr;
                info.si_errno = 0;
                info.si_code = SI_USER;
                info.fields.kill.pid = tsk->p_pptr->pid;
                info.fields.kill.uid = tsk->p_pptr->uid;
            }
            if (sigismember(&tsk->blocked, signr)) {
                send_sig_info(signr, &info, tsk);
                continue;
            }
        }

        signal_action* ka = &tsk->sig->action[signr - 1];
        if (ka->sa_handler == SIG_IGN_VALUE) {
            if (signr != SIGCHLD)
                continue;
            // Ignoring child status reaps the zombies.
            while (sys_wait4(-1, nullptr, WNOHANG, nullptr) > 0)
                ;
            continue;
        }

        if (ka->sa_handler == SIG_DFL_VALUE) {
            // The first process never takes a default action.
            if (tsk->pid == 1)
                continue;
            switch (signr) {
            case SIGCONT:
            case SIGCHLD:
            case SIGWINCH:
                continue;
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
                if (is_orphaned_pgrp(tsk->pgrp))
                    continue;
                [[fallthrough]];
            case SIGSTOP:
                tsk->state = TASK_STOPPED;
                tsk->exit_code = signr;
                if (!tsk->p_pptr->sig || !(tsk->p_pptr->sig->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
                    notify_parent(tsk, SIGCHLD);
                stop_current();
                continue;
            default:
                die_of_signal(signr, regs);
            }
        }

        if (handle_signal(signr, ka, &info, oldset, regs))
            return 1;
        // No frame could be written (a stack that is read-only, unmapped or
        // past the end of its file): the task dies of SIGSEGV, as with any
        // bad stack. Never the next signal: the write's own fault may have
        // queued one that would meet the same stack, and every try of it
        // would queue it again, so that this loop never ended and never
        // reached a SIGKILL. The first process is never ended so: the
        // signal is dropped and the task goes back to user mode.
        if (tsk->pid == 1)
            return 1;
        die_of_signal(SIGSEGV, regs);
    }

    // No handler ran: interrupted calls start again.
    if (regs->orig_eax >= 0 &&
        (regs->eax == -ERESTARTNOHAND || regs->eax == -ERESTARTSYS || regs->eax == -ERESTARTNOINTR))
        restart_syscall(regs);
    return 0;
}

int do_sigaltstack(const signal_stack* uss, signal_stack* uoss, unsigned long sp)
{
    task_struct* tsk = current;
    signal_stack oss;
    oss.ss_sp = tsk->sas_ss_sp;
    oss.ss_size = tsk->sas_ss_size;
    oss.ss_flags = sas_ss_flags(sp);

    if (uss) {
        signal_stack ss;
        if (copy_from_user(&ss, uss, sizeof(ss)))
            return -EFAULT;
        if (on_sig_stack(sp))
            return -EPERM;
        if (ss.ss_flags != 0 && ss.ss_flags != SS_DISABLE)
            return -EINVAL;
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_size = 0;
            ss.ss_sp = 0;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        tsk->sas_ss_sp = ss.ss_sp;
        tsk->sas_ss_size = ss.ss_size;
    }
    if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
        return -EFAULT;
    return 0;
}

namespace {

// Sleeps with newset blocked until a signal is handled; the handler's
// frame holds the mask from before, which its return restores.
int suspend_blocking(register_frame* regs, const sigset_t& newset)
{
    task_struct* tsk = current;
    spin_lock_irq(&tsk->sigmask_lock);
    sigset_t saveset = tsk->blocked;
    tsk->blocked = newset;
    recalc_sigpending(tsk);
    spin_unlock_irq(&tsk->sigmask_lock);

    regs->eax = -EINTR;
    for (;;) {
        set_task_state(tsk, TASK_INTERRUPTIBLE);
        schedule();
        if (do_signal(regs, &saveset))
            return -EINTR;
    }
}

}  // namespace

extern "C" {

int sys_sigsuspend(long, long, unsigned long mask, long, long, long, register_frame* regs)
{
    sigset_t newset = {{mask & ~UNBLOCKABLE, 0}};
    return suspend_blocking(regs, newset);
}

int sys_rt_sigsuspend(const sigset_t* unewset, size_t sigsetsize, long, long, long, long, register_frame* regs)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t newset;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    sigdelsetmask(&newset, UNBLOCKABLE);
    return suspend_blocking(regs, newset);
}

int sys_sigaction(int sig, const classic_sigaction* act, classic_sigaction* oact)
{
    signal_action new_ka, old_ka;
    if (act) {
        classic_sigaction a;
        if (copy_from_user(&a, act, sizeof(a)))
            return -EFAULT;
        new_ka.sa_handler = a.sa_handler;
        new_ka.sa_flags = a.sa_flags;
        new_ka.sa_restorer = a.sa_restorer;
        new_ka.sa_mask.sig[0] = a.sa_mask;
        new_ka.sa_mask.sig[1] = 0;
    }
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        classic_sigaction o = {old_ka.sa_handler, old_ka.sa_mask.sig[0], old_ka.sa_flags, old_ka.sa_restorer};
        if (copy_to_user(oact, &o, sizeof(o)))
            return -EFAULT;
    }
    return ret;
}

int sys_sigaltstack(const signal_stack* uss, signal_stack* uoss, long, long, long, long, register_frame* regs)
{
    return do_sigaltstack(uss, uoss, regs->oldesp);
}

long sys_sigreturn(long, long, long, long, long, long, register_frame* regs)
{
    // The handler's return popped the return address and the return
    // routine the signal number.
    auto* frame = reinterpret_cast<signal_frame*>(regs->oldesp - 8);
    sigset_t set;
    long eax;
    if (!range_ok((unsigned long)frame, sizeof(*frame), USER_LIMIT))
        goto badframe;
    if (get_user(set.sig[0], &frame->sc.oldmask) || get_user(set.sig[1], &frame->extramask))
        goto badframe;
    set_blocked(&set);
    if (restore_sigcontext(regs, &frame->sc, &eax))
        goto badframe;
    return eax;

badframe:
    force_sig(SIGSEGV, current);
    return 0;
}

long sys_rt_sigreturn(long, long, long, long, long, long, register_frame* regs)
{
    auto* frame = reinterpret_cast<signal_frame_info*>(regs->oldesp - 4);
    sigset_t set;
    signal_stack st;
    long eax;
    if (!range_ok((unsigned long)frame, sizeof(*frame), USER_LIMIT))
        goto badframe;
    if (copy_from_user(&set, &frame->uc.uc_sigmask, sizeof(set)))
        goto badframe;
    set_blocked(&set);
    if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &eax))
        goto badframe;
    if (copy_from_user(&st, &frame->uc.uc_stack, sizeof(st)))
        goto badframe;
    // The stack record came from user memory: give its user address.
    do_sigaltstack(&frame->uc.uc_stack, nullptr, regs->oldesp);
    return eax;

badframe:
    force_sig(SIGSEGV, current);
    return 0;
}

}  // extern "C"
