// Message queues: msgget, msgsnd, msgrcv and msgctl. Everything runs under
// the big kernel lock, which a sleep gives up: after every sleep (waiting,
// allocation, user copies) the slot and its sequence are checked again.
#include "msg.h"
#include <asm/uaccess.h>
#include <vemox/capability.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/guards.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

msg_queue* msgque[MSGMNI];
int used_queues;
int max_msqid;
unsigned short msg_seq;
int msghdrs;   // messages queued in the system
int msgbytes;  // bytes queued in the system
waitqueue* msg_lock;


int newque(int key, int msgflg)
{
    int id = ipc_reserve_slot(msgque);
    if (id < 0)
        return -ENOSPC;
    auto* msq = static_cast<msg_queue*>(kmalloc(sizeof(msg_queue), GFP_KERNEL));
    if (!msq) {
        msgque[id] = static_cast<msg_queue*>(IPC_UNUSED);
        wake_up(&msg_lock);
        return -ENOMEM;
    }
    memset(msq, 0, sizeof(*msq));
    msq->perm.mode = msgflg & 0x1ff;
    msq->perm.key = key;
    msq->perm.cuid = msq->perm.uid = current->euid;
    msq->perm.cgid = msq->perm.gid = current->egid;
    msq->perm.seq = msg_seq;
    msq->qbytes = MSGMNB;
    msq->ctime = ipc_now();
    if (id > max_msqid)
        max_msqid = id;
    msgque[id] = msq;
    used_queues++;
    wake_up(&msg_lock);
    return ipc_buildid(msq->perm.seq, id, MSGMNI);
}

// A wait queue becomes a ring on its first sleeper and stays one.
bool has_sleepers(waitqueue** q) { return *q && *q != WAIT_QUEUE_HEAD(q); }

void freeque(int id)
{
    msg_queue* msq = msgque[id];
    msq->perm.seq++;
    msg_seq++;
    msgbytes -= msq->cbytes;
    if (id == max_msqid)
        max_msqid = ipc_trim_max(msgque, max_msqid);
    msgque[id] = static_cast<msg_queue*>(IPC_UNUSED);
    used_queues--;
    // Sleepers find the sequence changed and leave before the record goes.
    while (has_sleepers(&msq->rwait) || has_sleepers(&msq->wwait)) {
        wake_up(&msq->rwait);
        wake_up(&msq->wwait);
        schedule();
    }
    for (msg_header* m = msq->first; m;) {
        msg_header* next = m->next;
        kfree(m);
        msghdrs--;
        m = next;
    }
    kfree(msq);
}

msg_queue* msq_of(int id, int* err) { return ipc_lookup(msgque, id, err); }

// At the top of every round of msgsnd and msgrcv, sleeps included: the
// queue is still the one named and the caller may use it as flag asks.
long msq_usable(int msqid, short flag, msg_queue** out)
{
    msg_queue* msq = msgque[ipc_slot(msqid, MSGMNI)];
    if (ipc_slot_empty(msq) || !ipc_seq_matches(msq->perm.seq, msqid, MSGMNI))
        return -EIDRM;
    if (ipcperms(&msq->perm, flag))
        return -EACCES;
    *out = msq;
    return 0;
}

// Sleeps on q for room or a message: 0 after the sleep, nowait_err under
// IPC_NOWAIT, -EINTR with a signal pending.
long msq_wait(waitqueue** q, int msgflg, long nowait_err)
{
    if (msgflg & IPC_NOWAIT)
        return nowait_err;
    if (signal_pending(current))
        return -EINTR;
    interruptible_sleep_on(q);
    return 0;
}

void fill_status(const msg_queue* msq, msg_status* out)
{
    memset(out, 0, sizeof(*out));
    out->perm = msq->perm;
    out->stime = msq->stime;
    out->rtime = msq->rtime;
    out->ctime = msq->ctime;
    out->cbytes = msq->cbytes;
    out->qnum = msq->qnum;
    out->qbytes = msq->qbytes;
    out->lspid = msq->lspid;
    out->lrpid = msq->lrpid;
}

long msgsnd(int msqid, const char* msgp, size_t msgsz, int msgflg)
{
    if (msgsz > MSGMAX || msqid < 0)
        return -EINVAL;
    int mtype;
    if (get_user(mtype, reinterpret_cast<const int*>(msgp)))
        return -EFAULT;
    if (mtype < 1)
        return -EINVAL;
    int id = ipc_slot(msqid, MSGMNI);
    if (ipc_slot_empty(msgque[id]))
        return -EINVAL;
    msg_queue* msq;
    for (;;) {
        if (long err = msq_usable(msqid, 0222, &msq))
            return err;
        if (msgsz + msq->cbytes <= msq->qbytes && msq->qnum < MSGQMAX)
            break;
        if (long err = msq_wait(&msq->wwait, msgflg, -EAGAIN))
            return err;
    }
    // The space is taken before anything that may sleep, so that senders
    // sleeping in the allocation or the copy never overfill the queue.
    msgbytes += int(msgsz);
    msghdrs++;
    msq->qnum++;
    msq->cbytes += msgsz;

    auto* m = static_cast<msg_header*>(kmalloc(sizeof(msg_header) + msgsz, GFP_KERNEL));
    int err = 0;
    if (!m)
        err = -ENOMEM;
    else if (copy_from_user(m + 1, msgp + sizeof(int), msgsz))
        err = -EFAULT;
    if (!err && msgque[id] != msq)
        err = -EIDRM;
    else if (!err && !ipc_seq_matches(msq->perm.seq, msqid, MSGMNI))
        err = -EIDRM;
    if (err) {
        if (msgque[id] == msq && ipc_seq_matches(msq->perm.seq, msqid, MSGMNI)) {
            msgbytes -= int(msgsz);
            msq->qnum--;
            msq->cbytes -= msgsz;
            // Room came free.
            wake_up(&msq->wwait);
        }
        // A removal took the queue's bytes, this reservation's included.
        msghdrs--;
        if (m)
            kfree(m);
        return err;
    }
    m->next = nullptr;
    m->type = mtype;
    m->text = reinterpret_cast<char*>(m + 1);
    m->stime = ipc_now();
    m->size = short(msgsz);
    if (msq->last)
        msq->last->next = m;
    else
        msq->first = m;
    msq->last = m;
    msq->lspid = current->pid;
    msq->stime = m->stime;
    wake_up(&msq->rwait);
    return 0;
}

long msgrcv(int msqid, char* msgp, long msgsz, long msgtyp, int msgflg)
{
    if (msqid < 0 || msgsz < 0)
        return -EINVAL;
    int id = ipc_slot(msqid, MSGMNI);
    if (ipc_slot_empty(msgque[id]))
        return -EINVAL;
    msg_queue* msq;
    msg_header* m;
    for (;;) {
        if (long err = msq_usable(msqid, 0444, &msq))
            return err;
        m = msg_choose(msq->first, msgtyp, msgflg);
        if (m)
            break;
        if (long err = msq_wait(&msq->rwait, msgflg, -ENOMSG))
            return err;
    }
    if (m->size > msgsz && !(msgflg & MSG_NOERROR))
        return -E2BIG;
    long count = m->size < msgsz ? m->size : msgsz;
    if (m == msq->first) {
        msq->first = m->next;
    } else {
        msg_header* prev = msq->first;
        while (prev->next != m)
            prev = prev->next;
        prev->next = m->next;
        if (msq->last == m)
            msq->last = prev;
    }
    if (--msq->qnum == 0)
        msq->first = msq->last = nullptr;
    msq->rtime = ipc_now();
    msq->lrpid = current->pid;
    msgbytes -= m->size;
    msghdrs--;
    msq->cbytes -= m->size;
    wake_up(&msq->wwait);
    // The message is off the queue: a fault while delivering it loses it.
    long r = count;
    if (put_user(m->type, reinterpret_cast<int*>(msgp)) || copy_to_user(msgp + sizeof(int), m->text, count))
        r = -EFAULT;
    kfree(m);
    return r;
}

long msgctl(int msqid, int cmd, void* buf)
{
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: {
        if (!buf)
            return -EFAULT;
        msg_limits l = {8192, 16384, MSGMAX, MSGMNB, MSGMNI, 16, 16384, 0xffff};
        if (cmd == MSG_INFO) {
            l.msgpool = used_queues;
            l.msgmap = msghdrs;
            l.msgtql = msgbytes;
        }
        return copy_to_user(buf, &l, sizeof(l)) ? -EFAULT : max_msqid;
    }
    case MSG_STAT: {
        if (!buf)
            return -EFAULT;
        msg_queue* msq = ipc_by_slot(msgque, msqid, max_msqid);
        if (!msq)
            return -EINVAL;
        if (ipcperms(&msq->perm, 0444))
            return -EACCES;
        msg_status st;
        fill_status(msq, &st);
        int r = ipc_buildid(msq->perm.seq, msqid, MSGMNI);
        return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : r;
    }
    }
    msg_status in;
    if ((cmd == IPC_STAT || cmd == IPC_SET) && !buf)
        return -EFAULT;
    if (cmd == IPC_SET && copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    int err = 0;
    msg_queue* msq = msq_of(msqid, &err);
    if (!msq)
        return err;
    switch (cmd) {
    case IPC_STAT: {
        if (ipcperms(&msq->perm, 0444))
            return -EACCES;
        msg_status st;
        fill_status(msq, &st);
        return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
    }
    case IPC_SET:
        if (!ipc_may_change(&msq->perm))
            return -EPERM;
        if (in.qbytes > MSGMNB && !capable(CAP_SYS_RESOURCE))
            return -EPERM;
        msq->qbytes = in.qbytes;
        ipc_set_perm(&msq->perm, &in.perm);
        msq->ctime = ipc_now();
        return 0;
    case IPC_RMID:
        if (!ipc_may_change(&msq->perm))
            return -EPERM;
        freeque(ipc_slot(msqid, MSGMNI));
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

void msg_init()
{
    for (auto& slot : msgque)
        slot = static_cast<msg_queue*>(IPC_UNUSED);
    used_queues = max_msqid = 0;
    msg_seq = 0;
    msghdrs = msgbytes = 0;
    msg_lock = nullptr;
}

long sys_msgget(int key, int msgflg)
{
    kernel_lock_guard guard;
    if (key == IPC_PRIVATE)
        return newque(key, msgflg);
    int id = ipc_findkey(msgque, max_msqid, key, &msg_lock, true);
    if (id == -1)
        return (msgflg & IPC_CREAT) ? newque(key, msgflg) : -ENOENT;
    if ((msgflg & IPC_CREAT) && (msgflg & IPC_EXCL))
        return -EEXIST;
    msg_queue* msq = msgque[id];
    if (ipc_slot_empty(msq))
        return -EIDRM;
    if (ipcperms(&msq->perm, short(msgflg)))
        return -EACCES;
    return ipc_buildid(msq->perm.seq, id, MSGMNI);
}

long sys_msgsnd(int msqid, const void* msgp, size_t msgsz, int msgflg)
{
    kernel_lock_guard guard;
    return msgsnd(msqid, static_cast<const char*>(msgp), msgsz, msgflg);
}

long sys_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg)
{
    kernel_lock_guard guard;
    return msgrcv(msqid, static_cast<char*>(msgp), long(msgsz), msgtyp, msgflg);
}

long sys_msgctl(int msqid, int cmd, void* buf)
{
    kernel_lock_guard guard;
    return msgctl(msqid, cmd, buf);
}
