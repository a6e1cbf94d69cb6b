// Semaphore sets: the all-or-nothing attempt and the pending-queue service.
#include "sem.h"
#include <uapi/errno.h>

int try_atomic_semop(sem_set* sma, const sem_op* sops, int nsops, sem_undo_record* un, int pid,
                     int test_only)
{
    int result = 0;
    int i = 0;
    for (; i < nsops; i++) {
        const sem_op* sop = &sops[i];
        sem_value* curr = &sma->sem_base[sop->sem_num];
        if (!sop->sem_op && curr->semval) {
            // A wait for zero was never applied: rewind the ones before it.
            result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
            i--;
            break;
        }
        curr->sempid = (curr->sempid << 16) | (pid & 0xffff);
        curr->semval += sop->sem_op;
        if (curr->semval < 0) {
            result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
            break;
        }
        if (curr->semval > SEMVMX) {
            result = -ERANGE;
            break;
        }
    }
    if (i == nsops && !test_only) {
        // The adjustments are kept only for operations that stay applied.
        for (int k = 0; k < nsops; k++)
            if (sops[k].sem_flg & SEM_UNDO)
                un->semadj[sops[k].sem_num] =
                    sem_adj_saturate(un->semadj[sops[k].sem_num] - sops[k].sem_op);
        sma->otime = ipc_now();
        return 0;
    }
    if (i == nsops)
        i--;
    for (; i >= 0; i--) {
        sem_value* curr = &sma->sem_base[sops[i].sem_num];
        curr->semval -= sops[i].sem_op;
        curr->sempid >>= 16;
    }
    return result;
}

void remove_from_queue(sem_set* sma, sem_waiter* q)
{
    *q->prev = q->next;
    if (q->next)
        q->next->prev = q->prev;
    else
        sma->sem_pending_last = q->prev;
    q->prev = nullptr;
}

void append_to_queue(sem_set* sma, sem_waiter* q)
{
    q->next = nullptr;
    q->prev = sma->sem_pending_last;
    *sma->sem_pending_last = q;
    sma->sem_pending_last = &q->next;
}

void prepend_to_queue(sem_set* sma, sem_waiter* q)
{
    q->next = sma->sem_pending;
    q->prev = &sma->sem_pending;
    if (q->next)
        q->next->prev = &q->next;
    else
        sma->sem_pending_last = &q->next;
    sma->sem_pending = q;
}

void update_queue(sem_set* sma)
{
    for (sem_waiter* q = sma->sem_pending; q;) {
        sem_waiter* next = q->next;
        if (q->status == 1) {
            // Granted already: that caller redoes its operations itself.
            q = next;
            continue;
        }
        int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid, q->alter);
        if (error > 0) {
            q = next;
            continue;
        }
        if (!error && q->alter) {
            q->status = 1;
            wake_up_interruptible(&q->sleeper);
            return;
        }
        q->status = error;
        remove_from_queue(sma, q);
        wake_up_interruptible(&q->sleeper);
        q = next;
    }
}
