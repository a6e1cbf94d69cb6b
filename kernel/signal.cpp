// Signal delivery and queues: the machine-independent half. Senders mark a
// signal pending in the target (real-time signals also queue a record),
// dequeue_signal hands them to delivery one by one (i386/signal.cpp), and
// the portable signal system calls read and change the handler table and
// the blocked set.
//
// Locking: a task's pending set, blocked set and queue under its signal
// lock with interrupts off; order tasklist_lock, a task's signal lock,
// runqueue_lock. The queue entry is allocated atomically under the lock.
#include <vemox/signal.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/entry_deps.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

void smp_send_reschedule(int cpu);

namespace {
kmem_cache* signal_queue_cachep;

constexpr unsigned long STOP_SIGNALS =
    sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU);

bool is_info_record(const siginfo* info) { return (unsigned long)info > 1; }

// A record counts as coming from user space when si_code is 0 or negative.
bool from_user(const siginfo* info)
{
    return !info || (is_info_record(info) && info->si_code <= 0);
}

void atomic_inc(int* v) { asm volatile("lock; incl %0" : "+m"(*v) : : "memory"); }
void atomic_dec(int* v) { asm volatile("lock; decl %0" : "+m"(*v) : : "memory"); }

void free_queue_entry(signal_queue* q)
{
    kmem_cache_free(signal_queue_cachep, q);
    atomic_dec(&nr_queued_signals);
}

// Fills a record for a classic signal or one whose record was lost.
void plain_info(siginfo* info, int sig)
{
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = 0;
    info->fields.kill.pid = 0;
    info->fields.kill.uid = 0;
}

// Removes every queued entry of sig from t's queue. Caller holds t's lock.
void drop_queued(task_struct* t, int sig)
{
    signal_queue** pp = &t->sigqueue;
    while (signal_queue* q = *pp) {
        if (q->info.si_signo == sig) {
            *pp = q->next;
            free_queue_entry(q);
        } else {
            pp = &q->next;
        }
    }
    // The tail link: the last entry's next, or the head.
    t->sigqueue_tail = &t->sigqueue;
    for (signal_queue* q = t->sigqueue; q; q = q->next)
        t->sigqueue_tail = &q->next;
}
}  // namespace

int nr_queued_signals;
int max_queued_signals = 1024;

void signals_init()
{
    signal_queue_cachep = kmem_cache_create("signal_queue", sizeof(signal_queue), 4, 0, nullptr, nullptr);
}

void recalc_sigpending(task_struct* t)
{
    t->sigpending = ((t->signal.sig[0] & ~t->blocked.sig[0]) | (t->signal.sig[1] & ~t->blocked.sig[1])) != 0;
    if (!t->sigpending)
        t->group_signalled = 0;
}

void flush_signals(task_struct* t)
{
    t->sigpending = 0;
    t->group_signalled = 0;
    sigemptyset(&t->signal);
    signal_queue* q = t->sigqueue;
    t->sigqueue = nullptr;
    t->sigqueue_tail = &t->sigqueue;
    while (q) {
        signal_queue* n = q->next;
        free_queue_entry(q);
        q = n;
    }
}

void flush_signal_handlers(task_struct* t)
{
    signal_action* ka = t->sig->action;
    for (int i = _NSIG; i != 0; i--, ka++) {
        if (ka->sa_handler != SIG_IGN_VALUE)
            ka->sa_handler = SIG_DFL_VALUE;
        ka->sa_flags = 0;
        sigemptyset(&ka->sa_mask);
    }
}

int dequeue_signal(sigset_t* mask, siginfo* info)
{
    task_struct* tsk = current;
    sigset_t deliverable;
    signandsets(&deliverable, &tsk->signal, mask);
    int sig = first_signal(&deliverable);
    if (!sig) {
        if (mask == &tsk->blocked && tsk->sigpending) {
            printk(KERN_CRIT "SIG: sigpending lied\n");
            tsk->sigpending = 0;
            tsk->group_signalled = 0;
        }
        return 0;
    }

    bool reset = true;
    if (sig < SIGRTMIN) {
        plain_info(info, sig);
    } else {
        signal_queue** pp = &tsk->sigqueue;
        signal_queue* q = *pp;
        while (q && q->info.si_signo != sig) {
            pp = &q->next;
            q = *pp;
        }
        if (q) {
            *pp = q->next;
            if (tsk->sigqueue_tail == &q->next)
                tsk->sigqueue_tail = pp;
            memcpy(info, &q->info, sizeof(*info));
            free_queue_entry(q);
            // More of the same number keep the signal pending.
            for (q = *pp; q; q = q->next) {
                if (q->info.si_signo == sig) {
                    reset = false;
                    break;
                }
            }
        } else {
            // Marked pending when the queue was full: no record.
            plain_info(info, sig);
        }
    }
    if (reset)
        sigdelset(&tsk->signal, sig);
    recalc_sigpending(tsk);
    return sig;
}

int bad_signal(int sig, const siginfo* info, task_struct* t)
{
    task_struct* c = current;
    return from_user(info) && !(sig == SIGCONT && c->session == t->session) &&
           c->euid != t->suid && c->euid != t->uid && c->uid != t->suid && c->uid != t->uid &&
           !capable(CAP_KILL);
}

int ignored_signal(int sig, task_struct* t)
{
    if ((t->flags & PF_PTRACED) || sigismember(&t->blocked, sig))
        return 0;
    if (!t->sig)
        return 1;
    unsigned long handler = t->sig->action[sig - 1].sa_handler;
    if (handler == SIG_DFL_VALUE)
        return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
    if (handler == SIG_IGN_VALUE)
        return sig != SIGCHLD;
    return 0;
}

// Caller holds t->sigmask_lock. group: sent to a process group, a session
// or all processes.
static int post_signal_locked(int sig, siginfo* info, task_struct* t, bool group)
{
    if (!sig || !t->sig)
        return 0;

    switch (sig) {
    case SIGKILL:
    case SIGCONT:
        if (t->state == TASK_STOPPED)
            wake_up_process(t);
        t->exit_code = 0;
        sigdelsetmask(&t->signal, STOP_SIGNALS);
        recalc_sigpending(t);
        break;
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        sigdelset(&t->signal, SIGCONT);
        recalc_sigpending(t);
        break;
    }

    if (ignored_signal(sig, t))
        return 0;

    if (sig < SIGRTMIN) {
        // Classic signals do not accumulate; one already pending is now
        // also a group's.
        if (sigismember(&t->signal, sig)) {
            if (group && !sigismember(&t->blocked, sig))
                t->group_signalled = 1;
            return 0;
        }
    } else {
        signal_queue* q = nullptr;
        if (nr_queued_signals < max_queued_signals && signal_queue_cachep)
            q = static_cast<signal_queue*>(kmem_cache_alloc(signal_queue_cachep, GFP_ATOMIC));
        if (q) {
            atomic_inc(&nr_queued_signals);
            q->next = nullptr;
            *t->sigqueue_tail = q;
            t->sigqueue_tail = &q->next;
            if (!is_info_record(info)) {
                memset(&q->info, 0, sizeof(q->info));
                q->info.si_signo = sig;
                if (!info) {
                    q->info.si_code = SI_USER;
                    q->info.fields.kill.pid = current->pid;
                    q->info.fields.kill.uid = current->uid;
                } else {
                    q->info.si_code = SI_KERNEL;
                }
            } else {
                memcpy(&q->info, info, sizeof(q->info));
            }
        } else if (is_info_record(info) && info->si_code < 0) {
            // The queueing call learns that its record could not be kept.
            return -EAGAIN;
        }
        // Otherwise the signal stays pending without its record.
    }

    sigaddset(&t->signal, sig);
    if (!sigismember(&t->blocked, sig)) {
        t->sigpending = 1;
        if (group)
            t->group_signalled = 1;
        if constexpr (config::smp) {
            spin_guard r(runqueue_lock);
            if (t->has_cpu && t->processor != smp_processor_id())
                smp_send_reschedule(t->processor);
        }
    }
    return 0;
}

namespace {

int send_signal(int sig, siginfo* info, task_struct* t, bool group)
{
    if ((unsigned)sig > _NSIG)
        return -EINVAL;
    if (bad_signal(sig, info, t))
        return -EPERM;

    int ret;
    {
        irq_spin_guard g(t->sigmask_lock);
        ret = post_signal_locked(sig, info, t, group);
    }
    if (t->state == TASK_INTERRUPTIBLE && signal_pending(t))
        wake_up_process(t);
    return ret;
}

}  // namespace

int send_sig_info(int sig, siginfo* info, task_struct* t) { return send_signal(sig, info, t, false); }

int send_group_sig_info(int sig, siginfo* info, task_struct* t) { return send_signal(sig, info, t, true); }


namespace {

// Sends sig so that t takes it whatever it blocks or ignores.
int force_signal(int sig, siginfo* info, task_struct* t, bool group)
{
    {
        irq_spin_guard g(t->sigmask_lock);
        if (!t->sig)
            return -ESRCH;
        if (t->sig->action[sig - 1].sa_handler == SIG_IGN_VALUE)
            t->sig->action[sig - 1].sa_handler = SIG_DFL_VALUE;
        sigdelset(&t->blocked, sig);
        recalc_sigpending(t);
    }
    return send_signal(sig, info, t, group);
}

}  // namespace

int force_sig_info(int sig, siginfo* info, task_struct* t) { return force_signal(sig, info, t, false); }

int force_group_sig_info(int sig, siginfo* info, task_struct* t) { return force_signal(sig, info, t, true); }

namespace {

// Sends the signal to every task that matches: 0 when one took it,
// otherwise the last error (-ESRCH when no task matched).
template <typename Match>
int kill_matching(int sig, siginfo* info, Match match)
{
    int retval = -ESRCH;
    bool found = false;
    read_guard g(tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (match(p)) {
            int err = send_group_sig_info(sig, info, p);
            if (err)
                retval = err;
            else
                found = true;
        }
    }
    return found ? 0 : retval;
}

}  // namespace

int kill_pg_info(int sig, siginfo* info, pid_t pgrp)
{
    if (pgrp <= 0)
        return -EINVAL;
    return kill_matching(sig, info, [pgrp](const task_struct* p) { return p->pgrp == pgrp; });
}

int kill_sl_info(int sig, siginfo* info, pid_t sess)
{
    if (sess <= 0)
        return -EINVAL;
    return kill_matching(sig, info, [sess](const task_struct* p) { return p->leader && p->session == sess; });
}

int kill_proc_info(int sig, siginfo* info, pid_t pid)
{
    read_guard g(tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    return p ? send_sig_info(sig, info, p) : -ESRCH;
}

int kill_something_info(int sig, siginfo* info, int pid)
{
    if (!pid)
        return kill_pg_info(sig, info, current->pgrp);
    if (pid == -1) {
        int retval = 0, count = 0;
        {
            read_guard g(tasklist_lock);
            task_struct* p;
            for_each_task(p)
            {
                if (p->pid > 1 && p != current) {
                    int err = send_group_sig_info(sig, info, p);
                    ++count;
                    if (err != -EPERM)
                        retval = err;
                }
            }
        }
        return count ? retval : -ESRCH;
    }
    if (pid < 0)
        return kill_pg_info(sig, info, -pid);
    return kill_proc_info(sig, info, pid);
}

int send_sig(unsigned long sig, task_struct* p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_KERNEL : SEND_SIG_USER, p);
}

void force_sig(int sig, task_struct* p) { force_sig_info(sig, SEND_SIG_KERNEL, p); }

int kill_pg(pid_t pgrp, int sig, int priv)
{
    return kill_pg_info(sig, priv ? SEND_SIG_KERNEL : SEND_SIG_USER, pgrp);
}
int kill_sl(pid_t sess, int sig, int priv)
{
    return kill_sl_info(sig, priv ? SEND_SIG_KERNEL : SEND_SIG_USER, sess);
}
int kill_proc(pid_t pid, int sig, int priv)
{
    return kill_proc_info(sig, priv ? SEND_SIG_KERNEL : SEND_SIG_USER, pid);
}

void notify_parent(task_struct* tsk, int sig)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    info.fields.sigchld.pid = tsk->pid;
    info.fields.sigchld.utime = tsk->utime;
    info.fields.sigchld.stime = tsk->stime;
    info.fields.sigchld.status = 0;
    info.fields.sigchld.uid = 0;
    switch (tsk->state) {
    case TASK_ZOMBIE:
        if (tsk->exit_code & 0x80)
            info.si_code = CLD_DUMPED;
        else if (tsk->exit_code & 0x7f)
            info.si_code = CLD_KILLED;
        else
            info.si_code = CLD_EXITED;
        break;
    case TASK_STOPPED:
        info.si_code = CLD_STOPPED;
        break;
    default:
        printk(KERN_DEBUG "eh? notify_parent with state %ld?\n", tsk->state);
        info.si_code = SI_KERNEL;
        break;
    }
    send_sig_info(sig, &info, tsk->p_pptr);
    __wake_up(&tsk->p_pptr->wait_chldexit, TASK_INTERRUPTIBLE);
}

int do_sigaction(int sig, const signal_action* act, signal_action* oact)
{
    if (sig < 1 || sig > _NSIG || (act && (sig == SIGKILL || sig == SIGSTOP)))
        return -EINVAL;
    task_struct* tsk = current;
    signal_action* k = &tsk->sig->action[sig - 1];

    spin_irq_guard g(tsk->sigmask_lock);
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        sigdelsetmask(&k->sa_mask, UNBLOCKABLE);
        // Setting a signal to be discarded drops what is pending of it.
        if (k->sa_handler == SIG_IGN_VALUE ||
            (k->sa_handler == SIG_DFL_VALUE && (sig == SIGCHLD || sig == SIGCONT || sig == SIGWINCH))) {
            if (sig >= SIGRTMIN)
                drop_queued(tsk, sig);
            sigdelset(&tsk->signal, sig);
            recalc_sigpending(tsk);
        }
    }
    return 0;
}

// ---- System calls --------------------------------------------------------------

extern "C" {

int sys_kill(int pid, int sig)
{
    siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = SI_USER;
    info.fields.kill.pid = current->pid;
    info.fields.kill.uid = current->uid;
    return kill_something_info(sig, &info, pid);
}

int sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo)
{
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(info)))
        return -EFAULT;
    // Only the kernel and kill may claim these codes.
    if (info.si_code >= 0)
        return -EPERM;
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

long sys_signal(int sig, unsigned long handler)
{
    signal_action new_sa, old_sa;
    new_sa.sa_handler = handler;
    new_sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    new_sa.sa_restorer = 0;
    sigemptyset(&new_sa.sa_mask);
    int ret = do_sigaction(sig, &new_sa, &old_sa);
    return ret ? ret : (long)old_sa.sa_handler;
}

int sys_rt_sigaction(int sig, const signal_action* act, signal_action* oact, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    signal_action new_sa, old_sa;
    if (act && copy_from_user(&new_sa, act, sizeof(new_sa)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_sa, sizeof(old_sa)))
        return -EFAULT;
    return ret;
}

long sys_sgetmask() { return current->blocked.sig[0]; }

long sys_ssetmask(int newmask)
{
    task_struct* tsk = current;
    spin_irq_guard g(tsk->sigmask_lock);
    long old = tsk->blocked.sig[0];
    tsk->blocked.sig[0] = newmask & ~UNBLOCKABLE;
    tsk->blocked.sig[1] = 0;
    recalc_sigpending(tsk);
    return old;
}

int sys_sigprocmask(int how, const unsigned long* set, unsigned long* oset)
{
    task_struct* tsk = current;
    unsigned long old_set;
    if (set) {
        unsigned long new_set;
        if (get_user(new_set, set))
            return -EFAULT;
        new_set &= ~UNBLOCKABLE;
        spin_irq_guard g(tsk->sigmask_lock);
        old_set = tsk->blocked.sig[0];
        switch (how) {
        case SIG_BLOCK:
            tsk->blocked.sig[0] |= new_set;
            break;
        case SIG_UNBLOCK:
            tsk->blocked.sig[0] &= ~new_set;
            break;
        case SIG_SETMASK:
            tsk->blocked.sig[0] = new_set;
            break;
        default:
            return -EINVAL;
        }
        recalc_sigpending(tsk);
    } else {
        old_set = tsk->blocked.sig[0];
    }
    if (oset && put_user(old_set, oset))
        return -EFAULT;
    return 0;
}

int sys_rt_sigprocmask(int how, const sigset_t* set, sigset_t* oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    task_struct* tsk = current;
    sigset_t old_set;
    if (set) {
        sigset_t new_set;
        if (copy_from_user(&new_set, set, sizeof(new_set)))
            return -EFAULT;
        sigdelsetmask(&new_set, UNBLOCKABLE);
        spin_irq_guard g(tsk->sigmask_lock);
        old_set = tsk->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigorsets(&tsk->blocked, &tsk->blocked, &new_set);
            break;
        case SIG_UNBLOCK:
            signandsets(&tsk->blocked, &tsk->blocked, &new_set);
            break;
        case SIG_SETMASK:
            tsk->blocked = new_set;
            break;
        default:
            return -EINVAL;
        }
        recalc_sigpending(tsk);
    } else {
        spin_irq_guard g(tsk->sigmask_lock);
        old_set = tsk->blocked;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

int sys_sigpending(unsigned long* set)
{
    task_struct* tsk = current;
    unsigned long pending;
    {
        spin_irq_guard g(tsk->sigmask_lock);
        pending = tsk->blocked.sig[0] & tsk->signal.sig[0];
    }
    return put_user(pending, set) ? -EFAULT : 0;
}

int sys_rt_sigpending(sigset_t* set, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    task_struct* tsk = current;
    sigset_t pending;
    {
        spin_irq_guard g(tsk->sigmask_lock);
        sigandsets(&pending, &tsk->blocked, &tsk->signal);
    }
    return copy_to_user(set, &pending, sizeof(pending)) ? -EFAULT : 0;
}

struct timespec32 {
    long tv_sec;
    long tv_nsec;
};

int sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec32* uts, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    sigdelsetmask(&these, UNBLOCKABLE);
    timespec32 ts;
    if (uts) {
        if (copy_from_user(&ts, uts, sizeof(ts)))
            return -EFAULT;
        if ((unsigned long)ts.tv_nsec > 999999999ul || ts.tv_sec < 0)
            return -EINVAL;
    }

    task_struct* tsk = current;
    siginfo info;
    sigset_t mask = these;
    signotset(&mask);
    spin_irq_guard g(tsk->sigmask_lock);
    int sig = dequeue_signal(&mask, &info);
    long timeout = 0;
    if (!sig) {
        timeout = 0x7fffffff;
        if (uts) {
            if (ts.tv_sec >= 21474836)
                timeout = 0x7ffffffe;
            else
                timeout = ts.tv_sec * 100 + (ts.tv_nsec + 9999999) / 10000000 + (ts.tv_sec || ts.tv_nsec);
        }
        if (timeout) {
            // The awaited signals become deliverable to this wait only.
            sigset_t saved = tsk->blocked;
            signandsets(&tsk->blocked, &tsk->blocked, &these);
            recalc_sigpending(tsk);
            g.unlock();

            set_task_state(tsk, TASK_INTERRUPTIBLE);
            timeout = schedule_timeout(timeout);

            g.relock();
            sig = dequeue_signal(&mask, &info);
            tsk->blocked = saved;
            recalc_sigpending(tsk);
        }
    }
    g.unlock();

    if (sig) {
        if (uinfo && copy_to_user(uinfo, &info, sizeof(info)))
            return -EFAULT;
        return sig;
    }
    return timeout ? -EINTR : -EAGAIN;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(send_sig_info);
EXPORT_SYMBOL(force_sig_info);
EXPORT_SYMBOL(force_sig);
EXPORT_SYMBOL(kill_pg_info);
EXPORT_SYMBOL(kill_pg);
EXPORT_SYMBOL(kill_sl_info);
EXPORT_SYMBOL(kill_sl);
EXPORT_SYMBOL(kill_proc_info);
EXPORT_SYMBOL(kill_proc);
EXPORT_SYMBOL(kill_something_info);
EXPORT_SYMBOL(notify_parent);
EXPORT_SYMBOL(dequeue_signal);
EXPORT_SYMBOL(recalc_sigpending);
EXPORT_SYMBOL(flush_signals);
EXPORT_SYMBOL(flush_signal_handlers);
EXPORT_SYMBOL(signals_init);
}  // namespace
