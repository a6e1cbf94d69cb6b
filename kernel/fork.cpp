// Process creation: do_fork and its system calls, task slots, pids, the
// per-user process count, and the small calls that read the task record.
//
// A new task is invisible (not listed, hashed or queued) until do_fork
// links it; from then on it is found by pid and scheduled. Lock order:
// taskslot_lock, lastpid_lock then tasklist_lock (read) in get_pid,
// uidhash_lock, tasklist_lock (write) for linking.
#include <vemox/guards.h>
#include <vemox/time.h>
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/entry_deps.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern "C" {
extern task_struct** tarray_freelist;
extern spinlock_t taskslot_lock;
}

int last_pid;
int total_forks;
spinlock_t lastpid_lock = SPIN_LOCK_UNLOCKED;
spinlock_t uidhash_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr int PID_MAX = 0x8000;
constexpr int PID_WRAP_TO = 300;
constexpr int MIN_TASKS_LEFT_FOR_ROOT = 16;
int next_safe = PID_MAX;

constexpr int UIDHASH_SZ = 255;
uid_record* uidhash[UIDHASH_SZ];
kmem_cache* uid_cachep;

// The handler table of the first task; every other task copies or shares it.
sighand_table init_signals = {1, {}, SPIN_LOCK_UNLOCKED};

int uidhashfn(unsigned uid) { return ((uid >> 8) ^ uid) & 0xFE; }

void atomic_inc(volatile int* v) { asm volatile("lock; incl %0" : "+m"(*v) : : "memory"); }
bool atomic_dec_and_test(volatile int* v)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(*v), "=qm"(zero) : : "memory", "cc");
    return zero;
}

task_struct** get_free_taskslot()
{
    spin_guard g(taskslot_lock);
    task_struct** tslot = tarray_freelist;
    if (tslot)
        tarray_freelist = reinterpret_cast<task_struct**>(*tslot);
    return tslot;
}

void add_free_taskslot(task_struct** t)
{
    spin_guard g(taskslot_lock);
    *t = reinterpret_cast<task_struct*>(tarray_freelist);
    tarray_freelist = t;
}

uid_record* uid_hash_find(unsigned uid, int hashent)
{
    for (uid_record* up = uidhash[hashent]; up; up = up->next) {
        if (up->uid == uid) {
            atomic_inc(&up->count);
            return up;
        }
    }
    return nullptr;
}

void uid_hash_insert(uid_record* up, int hashent)
{
    if ((up->next = uidhash[hashent]) != nullptr)
        uidhash[hashent]->pprev = &up->next;
    up->pprev = &uidhash[hashent];
    uidhash[hashent] = up;
}

void uid_hash_remove(uid_record* up)
{
    if (up->next)
        up->next->pprev = up->pprev;
    *up->pprev = up->next;
}

int copy_fs(unsigned long clone_flags, task_struct* tsk)
{
    if (!current->fs)
        return 0;
    if (clone_flags & CLONE_FS) {
        fs_context_get(current->fs);
        return 0;
    }
    tsk->fs = fs_context_copy(current->fs);
    return tsk->fs ? 0 : -ENOMEM;
}

int copy_sighand(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sig->count);
        return 0;
    }
    tsk->sig = static_cast<sighand_table*>(kmalloc(sizeof(*tsk->sig), GFP_KERNEL));
    if (!tsk->sig)
        return -ENOMEM;
    spin_lock_init(&tsk->sig->siglock);
    tsk->sig->count = 1;
    memcpy(tsk->sig->action, current->sig->action, sizeof(tsk->sig->action));
    return 0;
}

// The module counts of the execution domain and the program loader.
void get_exec_modules(task_struct*) {}

}  // namespace

// ---- The memory and file sides ------------------------------------------------

kmem_cache* files_cachep;

void fs_context_get(fs_context* fs) { atomic_inc(&fs->count); }

fs_context* fs_context_copy(fs_context* old)
{
    auto* fs = static_cast<fs_context*>(kmalloc(sizeof(fs_context), GFP_KERNEL));
    if (fs) {
        fs->count = 1;
        fs->umask = old->umask;
        fs->root = old->root ? dget(old->root) : nullptr;
        fs->pwd = old->pwd ? dget(old->pwd) : nullptr;
    }
    return fs;
}

int copy_files(unsigned long clone_flags, task_struct* tsk)
{
    files_table* oldf = current->files;
    if (!oldf)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        return 0;
    }
    tsk->files = nullptr;
    auto* newf = static_cast<files_table*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf)
        return -ENOMEM;
    newf->count = 1;
    newf->max_fds = NR_OPEN_DEFAULT;
    newf->max_fdset = FDSET_DEFAULT;
    newf->next_fd = 0;
    newf->fd = newf->fd_array;
    newf->close_on_exec = &newf->close_on_exec_init;
    newf->open_fds = &newf->open_fds_init;
    {
        // Descriptors to copy: up to the last non-empty word of the open set.
        int words = oldf->max_fdset / 32, open_files = 0;
        for (int i = words - 1; i >= 0; i--) {
            if (oldf->open_fds->fds_bits[i]) {
                open_files = (i + 1) * 32;
                break;
            }
        }
        if (open_files > oldf->max_fds) {
            printk(KERN_ERR "copy_files: pid %d, open files %d exceeds max %d!\n", current->pid, open_files,
                   oldf->max_fds);
            open_files = oldf->max_fds;
        }

        // The built-in tables: when both fit, the copies below fill their
        // heads and only the tails are cleared; when either grows, the
        // larger tables start from these, and a failure frees through them,
        // so they are cleared whole first.
        if (oldf->max_fdset > FDSET_DEFAULT || open_files > NR_OPEN_DEFAULT) {
            memset(&newf->close_on_exec_init, 0, sizeof(newf->close_on_exec_init));
            memset(&newf->open_fds_init, 0, sizeof(newf->open_fds_init));
            memset(newf->fd_array, 0, sizeof(newf->fd_array));
        } else {
            unsigned set_bytes = unsigned(oldf->max_fdset) / 8;
            memset(reinterpret_cast<char*>(newf->close_on_exec_init.fds_bits) + set_bytes, 0,
                   sizeof(newf->close_on_exec_init) - set_bytes);
            memset(reinterpret_cast<char*>(newf->open_fds_init.fds_bits) + set_bytes, 0,
                   sizeof(newf->open_fds_init) - set_bytes);
            memset(newf->fd_array + open_files, 0, (NR_OPEN_DEFAULT - open_files) * sizeof(file*));
        }

        if (oldf->max_fdset > FDSET_DEFAULT && expand_fdset(newf, oldf->max_fdset - 1) < 0)
            goto out_release;
        memcpy(newf->open_fds->fds_bits, oldf->open_fds->fds_bits, oldf->max_fdset / 8);
        memcpy(newf->close_on_exec->fds_bits, oldf->close_on_exec->fds_bits, oldf->max_fdset / 8);
        if (open_files > NR_OPEN_DEFAULT && expand_fd_array(newf, open_files - 1) < 0)
            goto out_release;
        for (int i = 0; i < open_files; i++) {
            file* f = oldf->fd[i];
            if (f)
                f->f_count++;
            newf->fd[i] = f;
        }
        // The built-in array's tail was cleared above; a larger one's here.
        if (newf->fd != newf->fd_array) {
            for (int i = open_files; i < newf->max_fds; i++)
                newf->fd[i] = nullptr;
        }
    }
    tsk->files = newf;
    return 0;

out_release:
    put_files_struct(newf);
    return -ENOMEM;
}

int copy_mm(int nr, unsigned long clone_flags, task_struct* tsk)
{
    tsk->min_flt = tsk->maj_flt = tsk->nswap = 0;
    tsk->cmin_flt = tsk->cmaj_flt = tsk->cnswap = 0;
    mm_struct* mm = current->mm;
    if (!mm || (clone_flags & CLONE_VM)) {
        // The same page directory: the copied cr3 already names it.
        if (mm)
            atomic_inc(&mm->users);
        copy_segments(nr, tsk, nullptr);
        return 0;
    }
    mm_struct* newmm = mm_alloc();
    if (!newmm)
        return -ENOMEM;
    tsk->mm = newmm;
    // Before the page directory is made: a descriptor table copy may need a
    // new kernel page table, which the new directory must already hold (it
    // is on no task list yet to be told of it later).
    copy_segments(nr, tsk, newmm);
    if (new_page_tables(tsk)) {
        newmm->page_dir = nullptr;
        up(&newmm->area_sem);
        mmput(newmm);
        tsk->mm = mm;
        return -ENOMEM;
    }
    down(&mm->area_sem);
    int retval = dup_mmap(newmm);
    up(&mm->area_sem);
    up(&newmm->area_sem);  // copied in the held state
    if (retval) {
        mmput(newmm);
        tsk->mm = mm;
        tsk->thread.cr3 = current->thread.cr3;
        return retval;
    }
    return 0;
}

// ---- Per-user process counts ---------------------------------------------------

int alloc_uid(task_struct* p)
{
    unsigned uid = p->uid;
    int hashent = uidhashfn(uid);
    spin_lock(&uidhash_lock);
    uid_record* up = uid_hash_find(uid, hashent);
    spin_unlock(&uidhash_lock);
    if (!up) {
        uid_record* fresh = static_cast<uid_record*>(kmem_cache_alloc(uid_cachep, GFP_KERNEL));
        if (!fresh)
            return -EAGAIN;
        fresh->uid = uid;
        fresh->count = 1;
        spin_lock(&uidhash_lock);
        // Another processor may have added it meanwhile.
        up = uid_hash_find(uid, hashent);
        if (up) {
            kmem_cache_free(uid_cachep, fresh);
        } else {
            uid_hash_insert(fresh, hashent);
            up = fresh;
        }
        spin_unlock(&uidhash_lock);
    }
    p->user = up;
    return 0;
}

void free_uid(task_struct* p)
{
    uid_record* up = p->user;
    if (up) {
        p->user = nullptr;
        if (atomic_dec_and_test(&up->count)) {
            spin_lock(&uidhash_lock);
            if (!up->count) {
                uid_hash_remove(up);
                kmem_cache_free(uid_cachep, up);
            }
            spin_unlock(&uidhash_lock);
        }
    }
}

void uidcache_init()
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_record), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!uid_cachep)
        panic("Cannot create uid taskcount SLAB cache\n");
    for (auto& h : uidhash)
        h = nullptr;

    // The first task's own records, which do_fork copies.
    init_waitqueue(&init_task.wait_chldexit);
    init_task.thread.cr3 = __pa(reinterpret_cast<unsigned long>(swapper_pg_dir));
    init_task.sig = &init_signals;
    init_task.sigqueue = nullptr;
    init_task.sigqueue_tail = &init_task.sigqueue;
    spin_lock_init(&init_task.sigmask_lock);
}

void filescache_init()
{
    files_cachep = kmem_cache_create("files_cache", sizeof(files_table), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!files_cachep)
        panic("Cannot create files cache");
}

// ---- Pids ----------------------------------------------------------------------------

int get_pid(unsigned long flags)
{
    if (flags & CLONE_PID)
        return current->pid;

    spin_lock(&lastpid_lock);
    if (++last_pid & 0xffff8000) {
        last_pid = PID_WRAP_TO;
        goto inside;
    }
    if (last_pid >= next_safe) {
    inside:
        next_safe = PID_MAX;
        read_lock(&tasklist_lock);
    repeat:
        task_struct* p;
        for_each_task(p)
        {
            if (p->pid == last_pid || p->pgrp == last_pid || p->session == last_pid) {
                if (++last_pid >= next_safe) {
                    if (last_pid & 0xffff8000)
                        last_pid = PID_WRAP_TO;
                    next_safe = PID_MAX;
                }
                goto repeat;
            }
            if (p->pid > last_pid && next_safe > p->pid)
                next_safe = p->pid;
            if (p->pgrp > last_pid && next_safe > p->pgrp)
                next_safe = p->pgrp;
            if (p->session > last_pid && next_safe > p->session)
                next_safe = p->session;
        }
        read_unlock(&tasklist_lock);
    }
    int pid = last_pid;
    spin_unlock(&lastpid_lock);
    return pid;
}

// ---- do_fork ----------------------------------------------------------------------

task_struct* alloc_task_struct()
{
    return reinterpret_cast<task_struct*>(__get_free_pages(GFP_KERNEL, 1));
}

void free_task_struct(task_struct* p) { free_pages(reinterpret_cast<unsigned long>(p), 1); }

void mm_release()
{
    task_struct* tsk = current;
    forget_segments();
    // The vfork parent waits until the child has executed or exited.
    if (tsk->flags & PF_VFORK) {
        tsk->flags &= ~PF_VFORK;
        up(tsk->p_opptr->vfork_sem);
    }
}

int do_fork(unsigned long clone_flags, unsigned long usp, register_frame* regs)
{
    if ((clone_flags & CLONE_PID) && current->pid)
        return -EPERM;

    semaphore sem;
    sema_init(&sem, 0);
    current->vfork_sem = &sem;

    int retval = -ENOMEM;
    task_struct* p = alloc_task_struct();
    if (!p)
        return retval;
    *p = *current;

    kernel_lock_guard k;

    retval = -EAGAIN;
    if (p->user && p->user->count >= p->rlim[RLIMIT_NPROC].rlim_cur)
        goto bad_fork_free;
    if (p->user)
        atomic_inc(&p->user->count);

    {
        if (nr_tasks >= NR_TASKS - MIN_TASKS_LEFT_FOR_ROOT && current->uid)
            goto bad_fork_cleanup_count;
        task_struct** tslot = get_free_taskslot();
        if (!tslot)
            goto bad_fork_cleanup_count;
        p->tarray_ptr = tslot;
        *tslot = p;
    }
    int nr;
    nr = p->tarray_ptr - &task[0];

    get_exec_modules(p);

    p->did_exec = 0;
    p->swappable = 0;
    p->state = TASK_UNINTERRUPTIBLE;
    p->flags &= ~(PF_SUPERPRIV | PF_VFORK | PF_USEDFPU);
    p->flags |= PF_FORKNOEXEC;
    if (!(clone_flags & CLONE_PTRACE))
        p->flags &= ~(PF_PTRACED | PF_TRACESYS);
    if (clone_flags & CLONE_VFORK)
        p->flags |= PF_VFORK;

    p->pid = get_pid(clone_flags);
    p->state = TASK_RUNNING;
    p->next_run = p;
    p->prev_run = p;
    p->p_pptr = p->p_opptr = current;
    p->p_cptr = nullptr;
    init_waitqueue(&p->wait_chldexit);
    p->vfork_sem = nullptr;
    p->sigpending = 0;
    p->group_signalled = 0;
    sigemptyset(&p->signal);
    p->sigqueue = nullptr;
    p->sigqueue_tail = &p->sigqueue;
    p->it_real_value = p->it_virt_value = p->it_prof_value = 0;
    p->it_real_incr = p->it_virt_incr = p->it_prof_incr = 0;
    init_timer(&p->real_timer);
    p->real_timer.data = reinterpret_cast<unsigned long>(p);
    p->real_timer.function = it_real_fn;
    p->leader = 0;
    p->tty_old_pgrp = 0;
    p->utime = p->stime = p->cutime = p->cstime = 0;
    memset(p->per_cpu_utime, 0, sizeof(p->per_cpu_utime));
    memset(p->per_cpu_stime, 0, sizeof(p->per_cpu_stime));
    p->has_cpu = 0;
    p->processor = current->processor;
    spin_lock_init(&p->sigmask_lock);
    p->lock_depth = -1;
    p->start_time = jiffies;
    p->need_resched = 0;

    retval = -ENOMEM;
    if (copy_files(clone_flags, p))
        goto bad_fork_cleanup;
    if (copy_fs(clone_flags, p))
        goto bad_fork_cleanup_files;
    if (copy_sighand(clone_flags, p))
        goto bad_fork_cleanup_fs;
    if (copy_mm(nr, clone_flags, p))
        goto bad_fork_cleanup_sighand;
    retval = copy_thread(nr, clone_flags, usp, p, regs);
    if (retval)
        goto bad_fork_cleanup_mm;
    p->semundo = nullptr;
    p->parent_exec_id = p->self_exec_id;
    p->swappable = 1;
    p->exit_signal = clone_flags & CSIGNAL;
    p->pdeath_signal = 0;

    // The remaining slice is shared, so creating tasks gains no time.
    current->counter >>= 1;
    p->counter = current->counter;

    retval = p->pid;
    if (p->pid) {
        write_lock_irq(&tasklist_lock);
        // A send to a process group, a session or all processes walks the
        // task list under its read lock, and the child has the caller's
        // group and session: a walk after the link below reaches the child
        // too, but one that has reached the caller already (even before
        // this call began) is over and never saw the child, which would
        // escape a job's kill, interrupt or hang-up. So no child is made
        // while the caller has such a signal, or a kill, to take: it takes
        // it on the way out, and the fork starts again after its handler,
        // if it has one. A signal sent to the caller alone (its own timers,
        // a child's exit, a kill of its pid) was never the child's and does
        // not count: each attempt copies the whole address space and takes
        // a pid, so such a signal that came more often than a large
        // process's fork lasts would keep it from ever forking. Nor does a
        // blocked signal, or the fork would start again for ever. A kernel
        // thread's creator takes no signal on its way back, so only a kill
        // stops it.
        bool again;
        {
            spin_guard s(current->sigmask_lock);
            again = user_mode(regs) ? group_signal_pending(current) : fatal_signal_pending(current);
        }
        if (again) {
            write_unlock_irq(&tasklist_lock);
            retval = -ERESTARTNOINTR;
            goto bad_fork_cleanup_mm;
        }
        SET_LINKS(p);
        hash_pid(p);
        nr_tasks++;
        write_unlock_irq(&tasklist_lock);
        p->next_run = nullptr;
        p->prev_run = nullptr;
        wake_up_process(p);
    }
    ++total_forks;
    k.unlock();
    if ((clone_flags & CLONE_VFORK) && retval > 0)
        down(&sem);
    return retval;

bad_fork_cleanup_mm:
    // Never loaded on any processor: only its counts and pages to give back.
    if (p->mm)
        mmput(p->mm);
bad_fork_cleanup_sighand:
    exit_sighand(p);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup:
    add_free_taskslot(p->tarray_ptr);
bad_fork_cleanup_count:
    if (p->user)
        free_uid(p);
bad_fork_free:
    k.unlock();
    free_task_struct(p);
    return retval;
}

// ---- System calls ---------------------------------------------------------------------

extern "C" {

int sys_fork(long, long, long, long, long, long, register_frame* regs)
{
    return do_fork(SIGCHLD, regs->oldesp, regs);
}

int sys_vfork(long, long, long, long, long, long, register_frame* regs)
{
    return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, regs->oldesp, regs);
}

int sys_clone(unsigned long clone_flags, unsigned long newsp, long, long, long, long, register_frame* regs)
{
    if (!newsp)
        newsp = regs->oldesp;
    return do_fork(clone_flags, newsp, regs);
}

long sys_getpid() { return current->pid; }

long sys_getppid()
{
    // The birth parent, re-read until it is stable: it may exit meanwhile.
    task_struct* me = current;
    task_struct* parent = me->p_opptr;
    for (;;) {
        int pid = parent->pid;
        task_struct* again = *(task_struct* volatile*)&me->p_opptr;
        if (again == parent)
            return pid;
        parent = again;
    }
}

long sys_getuid() { return current->uid; }
long sys_geteuid() { return current->euid; }
long sys_getgid() { return current->gid; }
long sys_getegid() { return current->egid; }

}  // extern "C"
