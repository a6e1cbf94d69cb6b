// Signals inside the kernel: the handler table, the queue of real-time
// signal records, the senders and the set operations.
//
// Locking: a task's pending set, blocked set and queue are guarded by its
// signal lock (sigmask_lock), always taken with interrupts off. Order:
// tasklist_lock, then a task's signal lock, then runqueue_lock.
#pragma once
#include <vemox/sched.h>
#include <uapi/signal.h>

#ifdef VEMOX_HOST_TEST
#undef sigmask
#endif

// A task's handlers, shared by tasks created with shared handlers.
struct sighand_table {
    int count;  // changed atomically
    signal_action action[_NSIG];
    spinlock_t siglock;
};

// One queued real-time signal.
struct signal_queue {
    signal_queue* next;
    siginfo info;
};

// The information argument of the senders: a record, or one of these.
// Neither is ever dereferenced.
#define SEND_SIG_USER ((siginfo*)0)  // from a process through the classic interface
#define SEND_SIG_KERNEL ((siginfo*)1)

// Signals 9 and 19 can be neither blocked nor caught.
constexpr unsigned long UNBLOCKABLE = (1ul << (SIGKILL - 1)) | (1ul << (SIGSTOP - 1));
static_assert(UNBLOCKABLE == 0x00040100);

// ---- Set operations (signal n is bit n - 1) --------------------------------
constexpr unsigned long sigmask(int sig) { return 1ul << ((sig - 1) % 32); }
static inline void sigaddset(sigset_t* set, int sig) { set->sig[(sig - 1) / 32] |= sigmask(sig); }
static inline void sigdelset(sigset_t* set, int sig) { set->sig[(sig - 1) / 32] &= ~sigmask(sig); }
static inline bool sigismember(const sigset_t* set, int sig)
{
    return set->sig[(sig - 1) / 32] & sigmask(sig);
}
static inline void sigemptyset(sigset_t* set) { set->sig[0] = set->sig[1] = 0; }
// A kill is on its way: the task is to die, whatever it waits for.
static inline bool fatal_signal_pending(const task_struct* p) { return sigismember(&p->signal, SIGKILL); }
// Whether the task has a kill to take, or deliverable signals among which a
// send to a group, a session or all processes put one. Caller holds the
// task's signal lock.
static inline bool group_signal_pending(const task_struct* p)
{
    return fatal_signal_pending(p) || (p->group_signalled && p->sigpending);
}
static inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void signandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t* set)
{
    set->sig[0] = ~set->sig[0];
    set->sig[1] = ~set->sig[1];
}
static inline void sigdelsetmask(sigset_t* set, unsigned long mask) { set->sig[0] &= ~mask; }
// The lowest signal in set, or 0.
static inline int first_signal(const sigset_t* set)
{
    for (int w = 0; w < 2; w++)
        if (set->sig[w])
            return w * 32 + __builtin_ctzl(set->sig[w]) + 1;
    return 0;
}

// ---- Senders and queue operations ----------------------------------------
extern "C" {
extern int nr_queued_signals;
extern int max_queued_signals;

int send_sig_info(int sig, siginfo* info, task_struct* t);
// send_sig_info for a send to a process group, a session or all processes,
// which a child that the task is forking must not miss.
int send_group_sig_info(int sig, siginfo* info, task_struct* t);
int force_sig_info(int sig, siginfo* info, task_struct* t);
// force_sig_info for a send to all processes (the system-request keys').
int force_group_sig_info(int sig, siginfo* info, task_struct* t);
// force_sig (sig, task) is declared in asm/entry_deps.h.
int kill_pg_info(int sig, siginfo* info, pid_t pgrp);
int kill_sl_info(int sig, siginfo* info, pid_t sess);
int kill_proc_info(int sig, siginfo* info, pid_t pid);
int kill_pg(pid_t pgrp, int sig, int priv);
int kill_sl(pid_t sess, int sig, int priv);
int kill_proc(pid_t pid, int sig, int priv);
int kill_something_info(int sig, siginfo* info, int pid);
void notify_parent(task_struct* t, int sig);
// The current task, its state set to stopped and its parent told, stops
// until a tracer, SIGCONT or SIGKILL wakes it; a kill already pending keeps
// it running.
void stop_current();
// Caller holds current's signal lock with interrupts off.
int dequeue_signal(sigset_t* mask, siginfo* info);
void recalc_sigpending(task_struct* t);
void flush_signals(task_struct* t);
void flush_signal_handlers(task_struct* t);
}
int send_sig(unsigned long sig, task_struct* p, int priv);
int ignored_signal(int sig, task_struct* t);
int do_sigaction(int sig, const signal_action* act, signal_action* oact);
int do_sigaltstack(const signal_stack* uss, signal_stack* uoss, unsigned long sp);

// Takes the saved state back from a signal frame's record into regs:
// selectors with user privilege forced, only the harmless EFLAGS bits,
// never an interrupted system call. 0, or 1 when the record could not be
// read (the caller then kills the task).
struct register_frame;
int restore_sigcontext(register_frame* regs, const signal_context* sc, long* peax);

// 1 when a sending from the current task to t needs the permission test and
// fails it: the sender's ids match none of t's, it holds no kill capability,
// and it is not a continue signal within the session.
int bad_signal(int sig, const siginfo* info, task_struct* t);
