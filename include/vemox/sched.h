// Tasks and the scheduler.
//
// Every task is one task_struct at the bottom of an 8 KB block whose upper
// part is its kernel stack; the running task is found by rounding the stack
// pointer down to 8 KB.
//
// Locking key: (r) runqueue_lock, interrupts off; (t) tasklist_lock;
// (c) only the task itself or, before it is visible, its creator;
// (s) the signal lock; (k) the big kernel lock.
#pragma once
#include <vemox/types.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/spinlock.h>
#include <asm/thread.h>
#include <uapi/sigset.h>

#ifdef VEMOX_HOST_TEST
// The host's C library has records and macros of these names.
#define rlimit vemox_rlimit
#undef SCHED_OTHER
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_YIELD
#undef RLIM_INFINITY
#undef RLIM_NLIMITS
#undef NGROUPS
#endif

// Task states.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long TASK_ZOMBIE = 4;
constexpr long TASK_STOPPED = 8;
constexpr long TASK_SWAPPING = 16;

// Scheduling policies, and the yield-once bit.
constexpr unsigned long SCHED_OTHER = 0;
constexpr unsigned long SCHED_FIFO = 1;
constexpr unsigned long SCHED_RR = 2;
constexpr unsigned long SCHED_YIELD = 0x10;

// Task flags.
constexpr unsigned long PF_EXITING = 0x04;
constexpr unsigned long PF_PTRACED = 0x10;
constexpr unsigned long PF_TRACESYS = 0x20;
constexpr unsigned long PF_FORKNOEXEC = 0x40;
constexpr unsigned long PF_SUPERPRIV = 0x100;
constexpr unsigned long PF_DUMPCORE = 0x200;
constexpr unsigned long PF_SIGNALED = 0x400;
constexpr unsigned long PF_MEMALLOC = 0x800;
constexpr unsigned long PF_VFORK = 0x1000;
constexpr unsigned long PF_USEDFPU = 0x100000;
constexpr unsigned long PF_DTRACE = 0x200000;

constexpr long DEF_PRIORITY = 20;
constexpr int NR_TASKS = 4090;
constexpr int PIDHASH_SZ = 1022;
constexpr int RLIM_NLIMITS = 10;
constexpr long RLIM_INFINITY = 0x7FFFFFFF;
constexpr int NGROUPS = 32;
constexpr unsigned long TASK_UNION_SIZE = 8192;

struct exec_domain;
struct binfmt;
struct uid_record;
struct tty_struct;
struct sem_undo_record;
struct sem_waiter;
struct fs_context;
struct files_table;
struct mm_struct;
struct sighand_table;
struct signal_queue;
struct semaphore;


struct rlimit {
    long rlim_cur;
    long rlim_max;
};

struct task_struct {
    volatile long state;           // (r)
    unsigned long flags;           // (c)
    int sigpending;                // (s)
    unsigned long addr_limit;      // (c)
    struct exec_domain* exec_domain;      // (c)
    volatile long need_resched;    // (r) when set by another processor
    long counter;                  // (r) ticks left of the slice
    long priority;                 // (r) slice length in ticks, 1..40
    unsigned long avg_slice;       // (r)
    int has_cpu;                   // (r) running on a processor now
    int processor;                 // (r) processor it runs or last ran on
    int lock_depth;                // (c) -1 = big kernel lock not held
    task_struct* next_task;        // (t)
    task_struct* prev_task;        // (t)
    task_struct* next_run;         // (r) null when not on the run queue
    task_struct* prev_run;         // (r)
    struct binfmt* binfmt;
    int exit_code;
    int exit_signal;
    int pdeath_signal;
    unsigned long personality;
    int dumpable : 1;
    int did_exec : 1;
    pid_t pid;
    pid_t pgrp;
    pid_t tty_old_pgrp;
    pid_t session;
    int leader;
    task_struct* p_opptr;  // (t) birth parent
    task_struct* p_pptr;   // (t) parent
    task_struct* p_cptr;   // (t) youngest child
    task_struct* p_ysptr;  // (t) younger sibling
    task_struct* p_osptr;  // (t) older sibling
    task_struct* pidhash_next;    // (t)
    task_struct** pidhash_pprev;  // (t)
    task_struct** tarray_ptr;     // slot address
    waitqueue* wait_chldexit;
    semaphore* vfork_sem;
    unsigned long policy;       // (r)
    unsigned long rt_priority;  // (r)
    unsigned long it_real_value, it_prof_value, it_virt_value;
    unsigned long it_real_incr, it_prof_incr, it_virt_incr;
    timer_list real_timer;
    long utime, stime, cutime, cstime;
    unsigned long start_time;
    long per_cpu_utime[32];
    long per_cpu_stime[32];
    unsigned long min_flt, maj_flt, nswap, cmin_flt, cmaj_flt, cnswap;
    int swappable : 1;
    int : 0;  // the ids start a word of their own
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    int ngroups;
    gid_t groups[NGROUPS];
    u32 cap_effective, cap_inheritable, cap_permitted;
    uid_record* user;
    rlimit rlim[RLIM_NLIMITS];
    unsigned short used_math;
    char comm[16];
    // (s) Non-zero once a send to a process group, a session or all
    // processes has made a signal deliverable, until no signal is (it may
    // outlive that signal while others are, which costs one fork made again
    // at most): a fork is made again for such a signal (kernel/fork.cpp).
    // In the padding after the command name, so the record keeps its
    // layout.
    u16 group_signalled;
    int link_count;
    tty_struct* tty;
    sem_undo_record* semundo;
    sem_waiter* semsleeping;
    thread_struct thread;
    fs_context* fs;
    files_table* files;
    mm_struct* mm;
    spinlock_t sigmask_lock;  // the signal lock
    sighand_table* sig;
    sigset_t signal, blocked;  // (s)
    signal_queue* sigqueue;    // (s)
    signal_queue** sigqueue_tail;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    u32 parent_exec_id;
    u32 self_exec_id;
    int oom_kill_try;
    int bh_atomic_held;  // start_bh_atomic calls of the task not yet ended
};

// The entry path reads these fields from assembly.
static_assert(__builtin_offsetof(task_struct, state) == 0);
static_assert(__builtin_offsetof(task_struct, flags) == 4);
static_assert(__builtin_offsetof(task_struct, sigpending) == 8);
static_assert(__builtin_offsetof(task_struct, addr_limit) == 12);
static_assert(__builtin_offsetof(task_struct, exec_domain) == 16);
static_assert(__builtin_offsetof(task_struct, need_resched) == 20);
// The rest of the record's layout, pinned so that a change is deliberate.
static_assert(__builtin_offsetof(task_struct, counter) == 24);
static_assert(__builtin_offsetof(task_struct, lock_depth) == 44);
static_assert(__builtin_offsetof(task_struct, next_run) == 56);
static_assert(__builtin_offsetof(task_struct, pid) == 88);
static_assert(__builtin_offsetof(task_struct, policy) == 148);
static_assert(__builtin_offsetof(task_struct, real_timer) == 180);
static_assert(__builtin_offsetof(task_struct, per_cpu_utime) == 220);
static_assert(__builtin_offsetof(task_struct, uid) == 504);
static_assert(__builtin_offsetof(task_struct, rlim) == 604);
static_assert(__builtin_offsetof(task_struct, comm) == 686);
static_assert(__builtin_offsetof(task_struct, group_signalled) == 702);
static_assert(__builtin_offsetof(task_struct, link_count) == 704);
static_assert(__builtin_offsetof(task_struct, thread) == 720);
static_assert(__builtin_offsetof(task_struct, signal) == 1176);
static_assert(sizeof(task_struct) == 1224);

union task_union {
    task_struct task;
    unsigned long stack[TASK_UNION_SIZE / sizeof(unsigned long)];
};
static_assert(sizeof(task_union) == TASK_UNION_SIZE);

extern "C" {
extern task_union init_task_union;
extern task_struct* task[NR_TASKS];
extern task_struct* pidhash[PIDHASH_SZ];
extern int nr_running, nr_tasks;
extern unsigned long cacheflush_time;
}
extern rwlock_t tasklist_lock;
extern spinlock_t runqueue_lock;

#define init_task (init_task_union.task)

#ifdef VEMOX_HOST_TEST
namespace fake {
extern task_struct* current_task;
extern int this_cpu;
}  // namespace fake
static inline task_struct* get_current() { return fake::current_task; }
static inline int smp_processor_id() { return fake::this_cpu; }
#else
static inline task_struct* get_current()
{
    task_struct* cur;
    asm("andl %%esp,%0" : "=r"(cur) : "0"(~(TASK_UNION_SIZE - 1)));
    return cur;
}
static inline int smp_processor_id() { return get_current()->processor; }
#endif
#define current (get_current())

// A sleeper stores its state, then reads the condition it waits for; a
// waker changes the condition, then reads the state to decide whether to
// wake. A processor may satisfy the read before others see the store, and
// the two then miss each other: the state of a task going to sleep is set
// with a full barrier.
static inline void set_task_state(task_struct* t, long state)
{
    __atomic_exchange_n(&t->state, state, __ATOMIC_SEQ_CST);
}
static inline void set_current_state(long state) { set_task_state(current, state); }

static inline int signal_pending(task_struct* p) { return p->sigpending != 0; }

static inline int pid_hashfn(pid_t x) { return ((x >> 8) ^ x) & (PIDHASH_SZ - 1); }

// Caller holds tasklist_lock.
static inline task_struct* find_task_by_pid(int pid)
{
    task_struct* p = pidhash[pid_hashfn(pid)];
    for (; p && p->pid != pid; p = p->pidhash_next)
        ;
    return p;
}

#define for_each_task(p) for (p = &init_task; (p = p->next_task) != &init_task;)

// Per-processor schedule data: what runs there and when it was switched in.
struct alignas(16) schedule_data {
    task_struct* curr;
    unsigned long last_schedule;
};
extern "C" schedule_data aligned_data[32];
#define cpu_curr(cpu) (aligned_data[(cpu)].curr)

// The run queue: a circular list through next_run/prev_run with the idle
// task of processor 0 as its fixed head. Caller holds runqueue_lock.
static inline void add_to_runqueue(task_struct* p)
{
    task_struct* next = init_task.next_run;
    p->prev_run = &init_task;
    init_task.next_run = p;
    p->next_run = next;
    next->prev_run = p;
    nr_running++;
}
static inline void del_from_runqueue(task_struct* p)
{
    task_struct* next = p->next_run;
    task_struct* prev = p->prev_run;
    nr_running--;
    next->prev_run = prev;
    prev->next_run = next;
    p->next_run = nullptr;
    p->prev_run = nullptr;
}
static inline void move_last_runqueue(task_struct* p)
{
    task_struct* next = p->next_run;
    task_struct* prev = p->prev_run;
    next->prev_run = prev;
    prev->next_run = next;
    p->next_run = &init_task;
    prev = init_task.prev_run;
    init_task.prev_run = p;
    p->prev_run = prev;
    prev->next_run = p;
}
static inline void move_first_runqueue(task_struct* p)
{
    task_struct* next = p->next_run;
    task_struct* prev = p->prev_run;
    next->prev_run = prev;
    prev->next_run = next;
    p->prev_run = &init_task;
    next = init_task.next_run;
    init_task.next_run = p;
    p->next_run = next;
    next->prev_run = p;
}
static inline int task_on_runqueue(task_struct* p) { return p->next_run != nullptr; }

// Weight of p seen from processor this_cpu while prev gives it up (higher
// runs first; 0 = ordinary task with no ticks left).
int goodness(task_struct* p, task_struct* prev, int this_cpu);
// The preemption weight of p over the task running on this_cpu.
int preemption_goodness(task_struct* prev, task_struct* p, int cpu);
// Recalculates the ticks left of every task but the first: half of what
// is left plus the priority. Caller holds tasklist_lock for reading.
void recalculate_counters();

extern "C" {
void schedule();
void schedule_tail(task_struct* prev);
void wake_up_process(task_struct* p);
void reschedule_idle(task_struct* p);
void show_state();
void init_idle();
char* render_sigset_t(sigset_t* set, char* buffer);

long sys_nice(int increment);
long sys_sched_setparam(pid_t pid, int* param);
long sys_sched_getparam(pid_t pid, int* param);
long sys_sched_setscheduler(pid_t pid, int policy, int* param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, timespec* interval);
}

extern task_struct* child_reaper;

// What other subsystems ask of the scheduler about the current task.
// Non-zero when a signal is pending for the current task.
int signal_pending_current();
// Non-zero when the current task is the idle task of processor 0.
int current_is_idle_of_cpu0();
// Start-up marks its own task: as the adopter of orphans, and as wanting to
// reschedule so that the idle loop at once runs init.
void make_current_child_reaper();
void set_current_need_resched();

// Page allocation asks these of the current task: its "freeing memory"
// task flag (0x800), set while it reclaims for an allocation so that the
// allocations reclaim makes do not reclaim again; and one yield of the
// processor (the yield bit of its policy, then schedule) before a sleeping
// allocation that found no memory fails; and whether a kill (signal 9) is
// pending for it, which ends its retries.
#ifdef VEMOX_HOST_TEST
int current_memalloc();
int current_killed();
#else
inline int current_memalloc() { return (current->flags & PF_MEMALLOC) != 0; }
inline int current_killed() { return (current->signal.sig[0] >> (9 - 1)) & 1; }
#endif
void set_current_memalloc(int on);
void current_yield();
// Long loops in the kernel call this: when the current task's time is over
// it gives the processor up (running, so that it comes back), since on one
// processor nothing else would run until the loop ends.
void give_way_when_due();
