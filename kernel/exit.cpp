// Process exit and wait: do_exit releases what a task holds, makes it a
// zombie, hands its children to the first process and tells its parent;
// wait4 collects the zombie's status and frees its slot, pid and block.
// Also the process-group orphan tests of job control, and daemonize.
//
// The family links, the task ring, the pid hash and nr_tasks change only
// under tasklist_lock held for writing with interrupts off.
#include <vemox/acct.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <asm/pgtable.h>
#include <vemox/panic.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/softirq.h>
#include <vemox/ipc.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" {
extern task_struct** tarray_freelist;
extern spinlock_t taskslot_lock;
}
// Provided by accounting.
int acct_process(long exitcode);

namespace {

bool atomic_dec_and_test(volatile int* v)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(*v), "=qm"(zero) : : "memory", "cc");
    return zero;
}

bool has_stopped_jobs(int pgrp)
{
    bool found = false;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (p->pgrp == pgrp && p->state == TASK_STOPPED) {
            found = true;
            break;
        }
    }
    read_unlock(&tasklist_lock);
    return found;
}

// Frees a reaped zombie.
void release(task_struct* p)
{
    if (p == current) {
        printk("task releasing itself\n");
        return;
    }
    if constexpr (config::smp) {
        // The zombie may still be finishing its last schedule elsewhere.
        for (;;) {
            spin_lock_irq(&runqueue_lock);
            int busy = p->has_cpu;
            spin_unlock_irq(&runqueue_lock);
            if (!busy)
                break;
            asm volatile("rep; nop" ::: "memory");
        }
    }
    free_uid(p);
    {
        spin_guard g(taskslot_lock);
        *p->tarray_ptr = reinterpret_cast<task_struct*>(tarray_freelist);
        tarray_freelist = p->tarray_ptr;
    }
    write_lock_irq(&tasklist_lock);
    nr_tasks--;
    unhash_pid(p);
    REMOVE_LINKS(p);
    write_unlock_irq(&tasklist_lock);

    release_thread(p);
    current->cmin_flt += p->min_flt + p->cmin_flt;
    current->cmaj_flt += p->maj_flt + p->cmaj_flt;
    current->cnswap += p->nswap + p->cnswap;
    free_task_struct(p);
}

// Sends SIGHUP then SIGCONT to a group that this exit orphans while it
// holds stopped members.
void kill_orphaned_group(int pgrp)
{
    kill_pg(pgrp, SIGHUP, 1);
    kill_pg(pgrp, SIGCONT, 1);
}

void forget_original_parent(task_struct* father)
{
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (p->p_opptr == father) {
            p->exit_signal = SIGCHLD;
            p->self_exec_id++;
            // The signal first: a child running on another processor that
            // watches for its new parent must find the signal pending by then.
            if (p->pdeath_signal)
                send_sig(p->pdeath_signal, p, 0);
            p->p_opptr = child_reaper;
        }
    }
    read_unlock(&tasklist_lock);
}

void exit_notify()
{
    task_struct* c = current;
    forget_original_parent(c);

    if (c->p_pptr->pgrp != c->pgrp && c->p_pptr->session == c->session &&
        will_become_orphaned_pgrp(c->pgrp, c) && has_stopped_jobs(c->pgrp))
        kill_orphaned_group(c->pgrp);

    // A clone child whose parent or itself ran a new program since reports
    // with SIGCHLD, unless it may send any signal.
    if (c->exit_signal != SIGCHLD &&
        (c->parent_exec_id != c->p_pptr->self_exec_id || c->self_exec_id != c->parent_exec_id) &&
        !capable(CAP_KILL))
        c->exit_signal = SIGCHLD;

    notify_parent(c, c->exit_signal);

    write_lock_irq(&tasklist_lock);
    while (c->p_cptr) {
        task_struct* p = c->p_cptr;
        c->p_cptr = p->p_osptr;
        p->p_ysptr = nullptr;
        p->flags &= ~(PF_PTRACED | PF_TRACESYS);
        p->p_pptr = p->p_opptr;
        p->p_osptr = p->p_pptr->p_cptr;
        if (p->p_osptr)
            p->p_osptr->p_ysptr = p;
        p->p_pptr->p_cptr = p;
        if (p->state == TASK_ZOMBIE)
            notify_parent(p, p->exit_signal);
        if (p->pgrp != c->pgrp && p->session == c->session) {
            int pgrp = p->pgrp;
            write_unlock_irq(&tasklist_lock);
            if (is_orphaned_pgrp(pgrp) && has_stopped_jobs(pgrp))
                kill_orphaned_group(pgrp);
            write_lock_irq(&tasklist_lock);
        }
    }
    write_unlock_irq(&tasklist_lock);
}

}  // namespace

int will_become_orphaned_pgrp(int pgrp, task_struct* ignored_task)
{
    read_guard g(tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (p == ignored_task || p->pgrp != pgrp || p->state == TASK_ZOMBIE || p->p_pptr->pid == 1)
            continue;
        if (p->p_pptr->pgrp != pgrp && p->p_pptr->session == p->session)
            return 0;
    }
    return 1;
}

int is_orphaned_pgrp(int pgrp) { return will_become_orphaned_pgrp(pgrp, nullptr); }

int session_of_pgrp(int pgrp)
{
    int fallback = -1;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (p->session <= 0)
            continue;
        if (p->pgrp == pgrp) {
            fallback = p->session;
            break;
        }
        if (p->pid == pgrp)
            fallback = p->session;
    }
    read_unlock(&tasklist_lock);
    return fallback;
}

// ---- Releasing what a task holds ------------------------------------------------------

void exit_mm(task_struct* tsk)
{
    mm_struct* mm = tsk->mm;
    if (!mm || mm == &init_mm)
        return;
    flush_tlb_mm(mm);
    tsk->mm = &init_mm;
    tsk->swappable = 0;
    tsk->thread.cr3 = __pa(reinterpret_cast<unsigned long>(swapper_pg_dir));
    if (tsk == current)
        asm volatile("movl %0,%%cr3" : : "r"(tsk->thread.cr3) : "memory");
    mm_release();
    mmput(mm);
}

void exit_sighand(task_struct* tsk)
{
    spin_lock_irq(&tsk->sigmask_lock);
    if (sighand_table* sig = tsk->sig) {
        tsk->sig = nullptr;
        if (atomic_dec_and_test(&sig->count))
            kfree(sig);
    }
    flush_signals(tsk);
    spin_unlock_irq(&tsk->sigmask_lock);
}

void do_exit(long code)
{
    task_struct* tsk = current;
    if (in_interrupt())
        printk("Aiee, killing interrupt handler\n");
    if (!tsk->pid)
        panic("Attempted to kill the idle task!");
    tsk->flags |= PF_EXITING;
    release_task_bh_atomic();
    start_bh_atomic();
    del_timer(&tsk->real_timer);
    end_bh_atomic();

    lock_kernel();
    for (;;) {
        if constexpr (config::process_acct)
            acct_process(code);
        sem_exit();
        exit_mm(tsk);
        exit_files(tsk);
        exit_fs(tsk);
        exit_sighand(tsk);
        exit_thread();
        // The terminal's hang-up may sleep (a discipline's close, an
        // allocation), so it comes before the task is a zombie: the parent
        // reaps and frees a zombie as soon as it is told, and a zombie that
        // slept there would be woken after its record was freed.
        if (tsk->leader)
            disassociate_ctty(1);
        tsk->state = TASK_ZOMBIE;
        tsk->exit_code = code;
        exit_notify();
        schedule();
        // A zombie is never chosen again.
    }
}


void daemonize()
{
    exit_mm(current);
    current->session = 1;
    current->pgrp = 1;
    exit_fs(current);
    current->fs = init_task.fs;
    if (current->fs)
        fs_context_get(current->fs);
}

extern "C" {

void sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

int sys_wait4(pid_t pid, unsigned int* stat_addr, int options, void* ru)
{
    if (options & ~(WNOHANG | WUNTRACED | __WCLONE))
        return -EINVAL;

    task_struct* me = current;
    waitqueue wait = {me, nullptr};
    add_wait_queue(&me->wait_chldexit, &wait);
    int retval;
repeat:
    {
        bool flag = false;
        set_task_state(me, TASK_INTERRUPTIBLE);
        read_lock(&tasklist_lock);
        for (task_struct* p = me->p_cptr; p; p = p->p_osptr) {
            if (pid > 0) {
                if (p->pid != pid)
                    continue;
            } else if (!pid) {
                if (p->pgrp != me->pgrp)
                    continue;
            } else if (pid != -1) {
                if (p->pgrp != -pid)
                    continue;
            }
            // Clone children are waited for only with __WCLONE.
            if ((p->exit_signal != SIGCHLD) ^ ((options & __WCLONE) != 0))
                continue;
            flag = true;
            switch (p->state) {
            case TASK_STOPPED:
                if (!p->exit_code)
                    continue;
                if (!(options & WUNTRACED) && !(p->flags & PF_PTRACED))
                    continue;
                read_unlock(&tasklist_lock);
                retval = ru ? getrusage(p, -2, ru) : 0;
                if (!retval && stat_addr)
                    retval = put_user((unsigned int)((p->exit_code << 8) | 0x7f), stat_addr);
                if (!retval) {
                    p->exit_code = 0;
                    retval = p->pid;
                }
                goto end_wait4;
            case TASK_ZOMBIE:
                me->cutime += p->utime + p->cutime;
                me->cstime += p->stime + p->cstime;
                read_unlock(&tasklist_lock);
                retval = ru ? getrusage(p, -2, ru) : 0;
                if (!retval && stat_addr)
                    retval = put_user((unsigned int)p->exit_code, stat_addr);
                if (retval)
                    goto end_wait4;
                retval = p->pid;
                if (p->p_opptr != p->p_pptr) {
                    // A tracer adopted it: hand it back to its birth parent.
                    write_lock_irq(&tasklist_lock);
                    REMOVE_CHILD_LINKS(p);
                    p->p_pptr = p->p_opptr;
                    SET_CHILD_LINKS(p);
                    write_unlock_irq(&tasklist_lock);
                    notify_parent(p, SIGCHLD);
                } else {
                    release(p);
                }
                goto end_wait4;
            default:
                continue;
            }
        }
        read_unlock(&tasklist_lock);
        if (flag) {
            retval = 0;
            if (options & WNOHANG)
                goto end_wait4;
            retval = -ERESTARTSYS;  // restarted after a handler
            if (signal_pending(me))
                goto end_wait4;
            schedule();
            goto repeat;
        }
        retval = -ECHILD;
    }
end_wait4:
    me->state = TASK_RUNNING;
    remove_wait_queue(&me->wait_chldexit, &wait);
    return retval;
}

int sys_waitpid(pid_t pid, unsigned int* stat_addr, int options)
{
    return sys_wait4(pid, stat_addr, options, nullptr);
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(exit_mm);
}  // namespace
