// Semaphore sets: semget, semop, semctl and the undo records applied at
// exit. Everything runs under the big kernel lock; after every sleep the
// slot and its sequence are checked again.
#include "sem.h"
#include <asm/uaccess.h>
#include <vemox/capability.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/guards.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

sem_set* semary[SEMMNI];
int used_semids;
int used_sems;
int max_semid;
unsigned short sem_seq;
waitqueue* sem_lock;


int newary(int key, int nsems, int semflg)
{
    if (!nsems)
        return -EINVAL;
    if (used_sems + nsems > SEMMNS)
        return -ENOSPC;
    int id = ipc_reserve_slot(semary);
    if (id < 0)
        return -ENOSPC;
    used_sems += nsems;
    size_t size = sizeof(sem_set) + nsems * sizeof(sem_value);
    auto* sma = static_cast<sem_set*>(kmalloc(size, GFP_KERNEL));
    if (!sma) {
        semary[id] = static_cast<sem_set*>(IPC_UNUSED);
        used_sems -= nsems;
        wake_up(&sem_lock);
        return -ENOMEM;
    }
    memset(sma, 0, size);
    sma->perm.mode = semflg & 0x1ff;
    sma->perm.key = key;
    sma->perm.cuid = sma->perm.uid = current->euid;
    sma->perm.cgid = sma->perm.gid = current->egid;
    sma->perm.seq = sem_seq;
    sma->sem_base = reinterpret_cast<sem_value*>(sma + 1);
    sma->sem_pending_last = &sma->sem_pending;
    sma->sem_nsems = nsems;
    sma->ctime = ipc_now();
    if (id > max_semid)
        max_semid = id;
    semary[id] = sma;
    used_semids++;
    wake_up(&sem_lock);
    return ipc_buildid(sma->perm.seq, id, SEMMNI);
}

void freeary(int id)
{
    sem_set* sma = semary[id];
    sma->perm.seq++;
    sem_seq++;
    used_sems -= sma->sem_nsems;
    if (id == max_semid)
        max_semid = ipc_trim_max(semary, max_semid);
    semary[id] = static_cast<sem_set*>(IPC_UNUSED);
    used_semids--;
    for (sem_undo_record* un = sma->undo; un; un = un->id_next)
        un->semid = -1;
    // The waiters live on their own stacks: each is unlinked before it runs.
    for (sem_waiter* q = sma->sem_pending; q; q = q->next) {
        q->status = -EIDRM;
        q->prev = nullptr;
        wake_up_interruptible(&q->sleeper);
    }
    kfree(sma);
}

sem_set* sma_of(int semid, int* err) { return ipc_lookup(semary, semid, err); }

// After a sleep: the slot still holds sma with its sequence.
bool still_there(const sem_set* sma, int semid)
{
    return semary[ipc_slot(semid, SEMMNI)] == sma && ipc_seq_matches(sma->perm.seq, semid, SEMMNI);
}

void fill_status(const sem_set* sma, sem_status* out)
{
    memset(out, 0, sizeof(*out));
    out->perm = sma->perm;
    out->otime = sma->otime;
    out->ctime = sma->ctime;
    out->nsems = sma->sem_nsems;
}

// Unlinks un from the caller's undo list and frees it: the next record.
sem_undo_record* freeundos(sem_undo_record* un)
{
    for (sem_undo_record** up = &current->semundo; *up; up = &(*up)->proc_next) {
        if (*up == un) {
            *up = un->proc_next;
            kfree(un);
            return *up;
        }
    }
    printk("freeundos undo list error id=%d\n", un->semid);
    return un->proc_next;
}

// The queued operations on semaphore semnum that would wait for it to fall
// (zero false) or to reach 0 (zero true).
int count_waiters(const sem_set* sma, int semnum, bool zero)
{
    int n = 0;
    for (const sem_waiter* q = sma->sem_pending; q; q = q->next)
        for (int i = 0; i < q->nsops; i++) {
            const sem_op& op = q->sops[i];
            if (op.sem_num == semnum && !(op.sem_flg & IPC_NOWAIT) && (zero ? op.sem_op == 0 : op.sem_op < 0))
                n++;
        }
    return n;
}

long semop(int semid, const sem_op* tsops, unsigned nsops)
{
    if (!nsops || semid < 0)
        return -EINVAL;
    if (nsops > SEMOPM)
        return -E2BIG;
    sem_op sops[SEMOPM];
    if (copy_from_user(sops, tsops, nsops * sizeof(sem_op)))
        return -EFAULT;
    int err = 0;
    sem_set* sma = sma_of(semid, &err);
    if (!sma)
        return err;
    bool undos = false, decrease = false, alter = false;
    for (unsigned i = 0; i < nsops; i++) {
        if (sops[i].sem_num >= sma->sem_nsems)
            return -EFBIG;
        undos |= sops[i].sem_flg & SEM_UNDO;
        decrease |= sops[i].sem_op < 0;
        alter |= sops[i].sem_op != 0;
    }
    if (ipcperms(&sma->perm, alter ? 0222 : 0444))
        return -EACCES;
    sem_undo_record* un = nullptr;
    if (undos) {
        for (un = current->semundo; un;) {
            if (un->semid == semid)
                break;
            un = un->semid == -1 ? freeundos(un) : un->proc_next;
        }
        if (!un) {
            size_t size = sizeof(sem_undo_record) + sizeof(short) * sma->sem_nsems;
            un = static_cast<sem_undo_record*>(kmalloc(size, GFP_ATOMIC));
            if (!un)
                return -ENOMEM;
            memset(un, 0, size);
            un->semadj = reinterpret_cast<short*>(un + 1);
            un->semid = semid;
            un->proc_next = current->semundo;
            current->semundo = un;
            un->id_next = sma->undo;
            sma->undo = un;
        }
    }
    int error = try_atomic_semop(sma, sops, int(nsops), un, current->pid, 0);
    if (error <= 0)
        goto update;

    {
        sem_waiter queue = {};
        queue.sma = sma;
        queue.sops = sops;
        queue.nsops = int(nsops);
        queue.undo = un;
        queue.pid = current->pid;
        queue.alter = decrease;
        current->semsleeping = &queue;
        if (alter)
            append_to_queue(sma, &queue);
        else
            prepend_to_queue(sma, &queue);
        for (;;) {
            queue.status = -EINTR;
            queue.sleeper = nullptr;
            interruptible_sleep_on(&queue.sleeper);
            if (queue.status == 1) {
                error = try_atomic_semop(sma, sops, int(nsops), un, current->pid, 0);
                if (error <= 0)
                    break;
            } else {
                error = queue.status;
                if (queue.prev)
                    break;  // woken by a signal: still queued
                // Served, or the set is gone.
                current->semsleeping = nullptr;
                return error;
            }
        }
        remove_from_queue(sma, &queue);
    }
update:
    current->semsleeping = nullptr;
    if (alter)
        update_queue(sma);
    return error;
}

long semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    if (semid < 0 || semnum < 0 || cmd < 0)
        return -EINVAL;
    void* uptr = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO: {
        sem_limits l = {SEMMNS, SEMMNI, SEMMNS, SEMMNS, SEMMSL, SEMOPM, SEMOPM, 20, SEMVMX, 16383};
        if (cmd == SEM_INFO) {
            l.semusz = used_semids;
            l.semaem = used_sems;
        }
        return copy_to_user(uptr, &l, sizeof(l)) ? -EFAULT : max_semid;
    }
    case SEM_STAT: {
        sem_set* sma = ipc_by_slot(semary, semid, max_semid);
        if (!sma)
            return -EINVAL;
        if (ipcperms(&sma->perm, 0444))
            return -EACCES;
        sem_status st;
        fill_status(sma, &st);
        int id = ipc_buildid(sma->perm.seq, semid, SEMMNI);
        return copy_to_user(uptr, &st, sizeof(st)) ? -EFAULT : id;
    }
    }

    int err = 0;
    sem_set* sma = sma_of(semid, &err);
    if (!sma)
        return err;
    unsigned nsems = sma->sem_nsems;
    switch (cmd) {
    case IPC_RMID:
        if (!ipc_may_change(&sma->perm))
            return -EPERM;
        freeary(ipc_slot(semid, SEMMNI));
        return 0;
    case IPC_SET: {
        sem_status in;
        if (copy_from_user(&in, uptr, sizeof(in)))
            return -EFAULT;
        if (!still_there(sma, semid))
            return -EIDRM;
        if (!ipc_may_change(&sma->perm))
            return -EPERM;
        ipc_set_perm(&sma->perm, &in.perm);
        sma->ctime = ipc_now();
        return 0;
    }
    case IPC_STAT: {
        if (ipcperms(&sma->perm, 0444))
            return -EACCES;
        sem_status st;
        fill_status(sma, &st);
        return copy_to_user(uptr, &st, sizeof(st)) ? -EFAULT : 0;
    }
    case GETPID:
    case GETVAL:
    case GETNCNT:
    case GETZCNT: {
        if (unsigned(semnum) >= nsems)
            return -EINVAL;
        if (ipcperms(&sma->perm, 0444))
            return -EACCES;
        const sem_value& v = sma->sem_base[semnum];
        switch (cmd) {
        case GETPID: return v.sempid & 0xffff;
        case GETVAL: return v.semval;
        case GETNCNT: return count_waiters(sma, semnum, false);
        default: return count_waiters(sma, semnum, true);
        }
    }
    case GETALL: {
        if (ipcperms(&sma->perm, 0444))
            return -EACCES;
        // The values go through a buffer of our own: the copy out may sleep
        // and a removal meanwhile would free the set under it.
        auto* vals = static_cast<unsigned short*>(kmalloc(nsems * sizeof(short), GFP_KERNEL));
        if (!vals)
            return -ENOMEM;
        long r = 0;
        if (!still_there(sma, semid))
            r = -EIDRM;
        else if (ipcperms(&sma->perm, 0444))
            r = -EACCES;
        if (!r) {
            for (unsigned i = 0; i < nsems; i++)
                vals[i] = static_cast<unsigned short>(sma->sem_base[i].semval);
            if (copy_to_user(uptr, vals, nsems * sizeof(short)))
                r = -EFAULT;
        }
        kfree(vals);
        return r;
    }
    case SETVAL: {
        if (unsigned(semnum) >= nsems)
            return -EINVAL;
        unsigned int val = unsigned(arg);
        if (val > SEMVMX)
            return -ERANGE;
        if (ipcperms(&sma->perm, 0222))
            return -EACCES;
        for (sem_undo_record* un = sma->undo; un; un = un->id_next)
            un->semadj[semnum] = 0;
        sma->sem_base[semnum].semval = int(val);
        sma->ctime = ipc_now();
        update_queue(sma);
        return 0;
    }
    case SETALL: {
        auto* vals = static_cast<unsigned short*>(kmalloc(nsems * sizeof(short), GFP_KERNEL));
        if (!vals)
            return -ENOMEM;
        long r = 0;
        if (copy_from_user(vals, uptr, nsems * sizeof(short)))
            r = -EFAULT;
        for (unsigned i = 0; !r && i < nsems; i++)
            if (vals[i] > SEMVMX)
                r = -ERANGE;
        if (!r && !still_there(sma, semid))
            r = -EIDRM;
        if (!r && ipcperms(&sma->perm, 0222))
            r = -EACCES;
        if (!r) {
            for (unsigned i = 0; i < nsems; i++)
                sma->sem_base[i].semval = vals[i];
            for (sem_undo_record* un = sma->undo; un; un = un->id_next)
                for (unsigned i = 0; i < nsems; i++)
                    un->semadj[i] = 0;
            sma->ctime = ipc_now();
            update_queue(sma);
        }
        kfree(vals);
        return r;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

void sem_init()
{
    for (auto& slot : semary)
        slot = static_cast<sem_set*>(IPC_UNUSED);
    used_semids = used_sems = max_semid = 0;
    sem_seq = 0;
    sem_lock = nullptr;
}

long sys_semget(int key, int nsems, int semflg)
{
    if (unsigned(nsems) > SEMMSL)
        return -EINVAL;
    kernel_lock_guard guard;
    if (key == IPC_PRIVATE)
        return newary(key, nsems, semflg);
    int id = ipc_findkey(semary, max_semid, key, &sem_lock, true);
    if (id == -1)
        return (semflg & IPC_CREAT) ? newary(key, nsems, semflg) : -ENOENT;
    if ((semflg & IPC_CREAT) && (semflg & IPC_EXCL))
        return -EEXIST;
    sem_set* sma = semary[id];
    if (nsems > sma->sem_nsems)
        return -EINVAL;
    if (ipcperms(&sma->perm, short(semflg)))
        return -EACCES;
    return ipc_buildid(sma->perm.seq, id, SEMMNI);
}

long sys_semop(int semid, const sem_op* tsops, unsigned nsops)
{
    kernel_lock_guard guard;
    return semop(semid, tsops, nsops);
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    kernel_lock_guard guard;
    return semctl(semid, semnum, cmd, arg);
}

void sem_exit()
{
    if (sem_waiter* q = current->semsleeping) {
        if (q->prev)
            remove_from_queue(q->sma, q);
        current->semsleeping = nullptr;
    }
    for (sem_undo_record* u; (u = current->semundo); current->semundo = u->proc_next, kfree(u)) {
        if (u->semid == -1)
            continue;
        sem_set* sma = semary[ipc_slot(u->semid, SEMMNI)];
        if (ipc_slot_empty(sma) || !ipc_seq_matches(sma->perm.seq, u->semid, SEMMNI))
            continue;
        sem_undo_record** unp = &sma->undo;
        while (*unp && *unp != u)
            unp = &(*unp)->id_next;
        if (!*unp) {
            printk("sem_exit undo list error id=%d\n", u->semid);
            break;
        }
        *unp = u->id_next;
        for (unsigned i = 0; i < sma->sem_nsems; i++) {
            sem_value& v = sma->sem_base[i];
            int val = v.semval + u->semadj[i];
            v.semval = val < 0 ? 0 : val > SEMVMX ? SEMVMX : val;
            v.sempid = current->pid;
        }
        sma->otime = ipc_now();
        update_queue(sma);
    }
    current->semundo = nullptr;
}
