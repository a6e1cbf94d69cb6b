// Fuzzed System V IPC through the ipc multiplexer, and ptrace on the
// worker's own children.
#include "fuzz.h"
#include <uapi/ipc.h>
#include <vemox/ptrace.h>

namespace fuzz {

namespace {

long ipc(unsigned call, long first, long second, long third, long ptr, long fifth = 0)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, ptr, fifth);
}

// Keys shared by every worker (and both users), and private ones.
long key(worker& w)
{
    return w.r.one_in(3) ? IPC_PRIVATE : long(0x465a00 + w.r.below(4));
}

int ids[3][4];   // semaphores, queues, segments the worker got
unsigned long attached[4];

long some_id(worker& w, int kind)
{
    return w.r.one_in(6) ? long(value(w)) : ids[kind][w.r.below(4)];
}

constexpr int SIGKILL = 9, SIGSTOP = 19;

}  // namespace

void fuzz_ipc(worker& w)
{
    long flags = long(w.r.below(0x1000)) | (w.r.one_in(2) ? IPC_CREAT | 0666 : 0);
    unsigned char* buf = w.buf + 8192;
    switch (w.r.below(12)) {
    case 0: {
        long id = ipc(SEMGET, key(w), long(w.r.one_in(5) ? value(w) : 1 + w.r.below(8)), flags, 0);
        if (id >= 0)
            ids[0][w.r.below(4)] = int(id);
        break;
    }
    case 1: {
        sem_op* ops = (sem_op*)buf;
        unsigned n = 1 + w.r.below(4);
        for (unsigned k = 0; k < n; k++) {
            ops[k].sem_num = (unsigned short)(w.r.one_in(6) ? w.r.u32() : w.r.below(8));
            ops[k].sem_op = short(int(w.r.below(7)) - 3);
            ops[k].sem_flg = short(w.r.one_in(3) ? IPC_NOWAIT | 0x1000 : w.r.one_in(2) ? IPC_NOWAIT : 0);
        }
        note(w, "semop", some_id(w, 0), n);
        ipc(SEMOP, some_id(w, 0), long(w.r.one_in(8) ? value(w) : n), 0,
            w.r.one_in(10) ? long(pointer(w)) : long(ops));
        break;
    }
    case 2: {
        // semctl takes its fourth argument through a pointer to a union.
        scribble(w, buf, 512);
        unsigned long arg = w.r.one_in(2) ? pointer(w) : value(w);
        int cmd = int(w.r.one_in(8) ? value(w) : w.r.below(20));
        note(w, "semctl", some_id(w, 0), cmd);
        ipc(SEMCTL, some_id(w, 0), long(w.r.below(8)), cmd, w.r.one_in(10) ? long(pointer(w)) : long(&arg));
        break;
    }
    case 3: {
        long id = ipc(MSGGET, key(w), flags, 0, 0);
        if (id >= 0)
            ids[1][w.r.below(4)] = int(id);
        break;
    }
    case 4: {
        scribble(w, buf, 4096);
        *(long*)buf = long(w.r.one_in(6) ? value(w) : 1 + w.r.below(4));
        long size = long(w.r.one_in(8) ? value(w) : w.r.below(4096));
        note(w, "msgsnd", some_id(w, 1), size);
        ipc(MSGSND, some_id(w, 1), size, w.r.one_in(3) ? 0 : IPC_NOWAIT, long(w.r.one_in(10) ? pointer(w) : (unsigned long)buf));
        break;
    }
    case 5: {
        // The old form passes the buffer and type through a block.
        long size = long(w.r.one_in(8) ? value(w) : w.r.below(4096));
        long type = long(w.r.one_in(2) ? 0 : long(w.r.below(8)) - 3);
        long rflags = (w.r.one_in(2) ? IPC_NOWAIT : 0) | (w.r.one_in(2) ? MSG_NOERROR : 0) |
                      (w.r.one_in(4) ? MSG_EXCEPT : 0);
        note(w, "msgrcv", some_id(w, 1), size);
        if (w.r.one_in(3)) {
            long block[2] = {long(buf), type};
            ipc(MSGRCV, some_id(w, 1), size, rflags, long(block));
        } else {
            ipc(MSGRCV | (1u << 16), some_id(w, 1), size, rflags, long(w.r.one_in(8) ? pointer(w) : (unsigned long)buf),
                type);
        }
        break;
    }
    case 6: {
        scribble(w, buf, 256);
        int cmd = int(w.r.one_in(8) ? value(w) : w.r.below(14));
        note(w, "msgctl", some_id(w, 1), cmd);
        ipc(MSGCTL, some_id(w, 1), cmd, 0, long(pointer(w)));
        break;
    }
    case 7: {
        long size = long(w.r.one_in(6) ? value(w) : 4096 * (1 + w.r.below(64)));
        long id = ipc(SHMGET, key(w), size, flags, 0);
        if (id >= 0)
            ids[2][w.r.below(4)] = int(id);
        break;
    }
    case 8: {
        unsigned long got = 0;
        long addr = w.r.one_in(4) ? long(pointer(w) & ~0xfffu) : 0;
        long sflags = w.r.one_in(3) ? 010000 : (w.r.one_in(3) ? 020000 : 0);
        note(w, "shmat", some_id(w, 2), addr, sflags);
        long r = ipc(SHMAT, some_id(w, 2), sflags, long(w.r.one_in(10) ? pointer(w) : (unsigned long)&got), addr);
        if (r == 0 && got) {
            attached[w.r.below(4)] = got;
            if (!(sflags & 010000)) {
                // Touch it through the kernel: a refused write is an error, not a signal.
                long zero = __syscall(NR_sys_open, long("/dev/zero"), 0);
                __syscall(NR_sys_read, zero, long(got), 4096);
                __syscall(NR_sys_close, zero);
            }
        }
        break;
    }
    case 9: {
        unsigned long addr = w.r.one_in(4) ? pointer(w) : attached[w.r.below(4)];
        note(w, "shmdt", long(addr));
        ipc(SHMDT, 0, 0, 0, long(addr));
        break;
    }
    case 10: {
        int cmd = int(w.r.one_in(8) ? value(w) : w.r.below(16));
        if ((cmd == SHM_LOCK) && !w.r.one_in(4))
            cmd = IPC_STAT;
        note(w, "shmctl", some_id(w, 2), cmd);
        ipc(SHMCTL, some_id(w, 2), cmd, 0, long(pointer(w)));
        break;
    }
    default:
        // Any call and any arguments.
        ipc(unsigned(w.r.one_in(2) ? w.r.below(30) : value(w)), long(value(w)), long(value(w)), long(value(w)),
            long(pointer(w)), long(value(w)));
        break;
    }
}

void fuzz_ptrace(worker& w)
{
    int k = int(w.r.below(max_kids));
    if (w.kids[k] <= 0 || w.r.one_in(8)) {
        if (w.kids[k] > 0) {
            __syscall(NR_sys_kill, w.kids[k], SIGKILL);
            __syscall(NR_sys_waitpid, w.kids[k], 0, 0);
        }
        bool traceme = w.r.one_in(2);
        pid_t pid = pid_t(__syscall(NR_sys_fork));
        if (pid == 0) {
            alarm(0);
            if (traceme)
                __syscall(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0);
            // Busy with calls and memory, so that the tracer meets it in
            // many places; it lives at most a few seconds.
            unsigned long spin[64];
            for (unsigned n = 0; n < 3000000; n++) {
                spin[n % 64] = n;
                asm volatile("" : : "r"(spin) : "memory");
                if (n % 1000 == 0)
                    __syscall(NR_sys_getpid);
            }
            _exit(0);
        }
        w.kids[k] = pid;
        if (pid > 0 && !traceme)
            __syscall(NR_sys_ptrace, PTRACE_ATTACH, pid, 0, 0);
        return;
    }
    pid_t pid = w.kids[k];
    static const long requests[] = {PTRACE_PEEKTEXT, PTRACE_PEEKDATA, PTRACE_PEEKUSR, PTRACE_POKETEXT,
                                    PTRACE_POKEDATA, PTRACE_POKEUSR, PTRACE_CONT,     PTRACE_KILL,
                                    PTRACE_SINGLESTEP, PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_GETFPREGS,
                                    PTRACE_SETFPREGS, PTRACE_ATTACH,  PTRACE_DETACH,  PTRACE_SYSCALL};
    long req = w.r.one_in(10) ? long(value(w)) : requests[w.r.below(16)];
    long addr = long(w.r.one_in(3) ? 0x08048000 + w.r.below(0x20000) : w.r.one_in(2) ? w.r.below(300) : value(w));
    long data = long(w.r.one_in(2) ? pointer(w) : value(w));
    if (req == PTRACE_SETREGS || req == PTRACE_SETFPREGS) {
        // Registers read back with one field changed, or nonsense.
        __syscall(NR_sys_ptrace, req - 1, pid, 0, long(w.buf));
        if (w.r.one_in(2))
            ((unsigned long*)w.buf)[w.r.below(17)] = value(w);
        else
            scribble(w, w.buf, 512);
        data = long(w.buf);
    }
    if (req == PTRACE_CONT || req == PTRACE_SYSCALL || req == PTRACE_SINGLESTEP || req == PTRACE_DETACH)
        data = long(w.r.one_in(3) ? w.r.below(33) : 0);
    note(w, "ptrace", req, pid, addr);
    __syscall(NR_sys_ptrace, req, pid, addr, data);
    if (w.r.one_in(2)) {
        int status;
        __syscall(NR_sys_wait4, pid, long(&status), 1, 0);
    }
    if (w.r.one_in(20))
        __syscall(NR_sys_kill, pid, w.r.one_in(2) ? SIGSTOP : long(w.r.below(32)));
}

}  // namespace fuzz
