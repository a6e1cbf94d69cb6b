// Process creation and exit: clone flags, the per-user record, the family
// links and pid hash of the task list, and the pieces of creation and exit
// that other subsystems call or provide.
#pragma once
#include <vemox/sched.h>


#ifdef VEMOX_HOST_TEST
// The host's C library defines these as macros and enumerators.
#undef CSIGNAL
#define CSIGNAL vemox_CSIGNAL
#undef CLONE_VM
#define CLONE_VM vemox_CLONE_VM
#undef CLONE_FS
#define CLONE_FS vemox_CLONE_FS
#undef CLONE_FILES
#define CLONE_FILES vemox_CLONE_FILES
#undef CLONE_SIGHAND
#define CLONE_SIGHAND vemox_CLONE_SIGHAND
#undef CLONE_PID
#define CLONE_PID vemox_CLONE_PID
#undef CLONE_PTRACE
#define CLONE_PTRACE vemox_CLONE_PTRACE
#undef CLONE_VFORK
#define CLONE_VFORK vemox_CLONE_VFORK
#undef RLIMIT_CPU
#define RLIMIT_CPU vemox_RLIMIT_CPU
#undef RLIMIT_FSIZE
#define RLIMIT_FSIZE vemox_RLIMIT_FSIZE
#undef RLIMIT_DATA
#define RLIMIT_DATA vemox_RLIMIT_DATA
#undef RLIMIT_STACK
#define RLIMIT_STACK vemox_RLIMIT_STACK
#undef RLIMIT_CORE
#define RLIMIT_CORE vemox_RLIMIT_CORE
#undef RLIMIT_RSS
#define RLIMIT_RSS vemox_RLIMIT_RSS
#undef RLIMIT_NPROC
#define RLIMIT_NPROC vemox_RLIMIT_NPROC
#undef RLIMIT_NOFILE
#define RLIMIT_NOFILE vemox_RLIMIT_NOFILE
#undef RLIMIT_MEMLOCK
#define RLIMIT_MEMLOCK vemox_RLIMIT_MEMLOCK
#undef RLIMIT_AS
#define RLIMIT_AS vemox_RLIMIT_AS
#endif

struct register_frame;

// Clone flags: bits 0-7 the exit signal, then what the child shares.
constexpr unsigned long CSIGNAL = 0x000000ff;
constexpr unsigned long CLONE_VM = 0x00000100;
constexpr unsigned long CLONE_FS = 0x00000200;
constexpr unsigned long CLONE_FILES = 0x00000400;
constexpr unsigned long CLONE_SIGHAND = 0x00000800;
constexpr unsigned long CLONE_PID = 0x00001000;
constexpr unsigned long CLONE_PTRACE = 0x00002000;
constexpr unsigned long CLONE_VFORK = 0x00004000;


// Resource limit indexes.
enum {
    RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_STACK, RLIMIT_CORE,
    RLIMIT_RSS, RLIMIT_NPROC, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_AS,
};

// Per-user process count (slab cache "uid_cache").
struct uid_record {
    volatile int count;
    uid_record* next;
    uid_record** pprev;
    unsigned int uid;
};
static_assert(sizeof(uid_record) == 16 || sizeof(void*) != 4);

extern "C" {
extern int last_pid;
extern int total_forks;
}

// ---- Task list links (caller holds tasklist_lock for writing) ----
static inline void hash_pid(task_struct* p)
{
    task_struct** htable = &pidhash[pid_hashfn(p->pid)];
    if ((p->pidhash_next = *htable) != nullptr)
        (*htable)->pidhash_pprev = &p->pidhash_next;
    *htable = p;
    p->pidhash_pprev = htable;
}
static inline void unhash_pid(task_struct* p)
{
    if (p->pidhash_next)
        p->pidhash_next->pidhash_pprev = p->pidhash_pprev;
    *p->pidhash_pprev = p->pidhash_next;
}
// Unlinks p from its parent's children.
static inline void REMOVE_CHILD_LINKS(task_struct* p)
{
    if (p->p_osptr)
        p->p_osptr->p_ysptr = p->p_ysptr;
    if (p->p_ysptr)
        p->p_ysptr->p_osptr = p->p_osptr;
    else
        p->p_pptr->p_cptr = p->p_osptr;
}
// Makes p the youngest child of its parent.
static inline void SET_CHILD_LINKS(task_struct* p)
{
    p->p_ysptr = nullptr;
    if ((p->p_osptr = p->p_pptr->p_cptr) != nullptr)
        p->p_osptr->p_ysptr = p;
    p->p_pptr->p_cptr = p;
}
static inline void REMOVE_LINKS(task_struct* p)
{
    p->next_task->prev_task = p->prev_task;
    p->prev_task->next_task = p->next_task;
    REMOVE_CHILD_LINKS(p);
}
static inline void SET_LINKS(task_struct* p)
{
    p->next_task = &init_task;
    p->prev_task = init_task.prev_task;
    init_task.prev_task->next_task = p;
    init_task.prev_task = p;
    SET_CHILD_LINKS(p);
}

// ---- Creation (kernel/fork.cpp) ----
int do_fork(unsigned long clone_flags, unsigned long usp, register_frame* regs);
int get_pid(unsigned long flags);
int alloc_uid(task_struct* p);
void free_uid(task_struct* p);
task_struct* alloc_task_struct();
void free_task_struct(task_struct* p);
// Wakes a vfork parent; at program execution and exit.
void mm_release();

// The memory, file and file-system sides of creation.
int copy_mm(int nr, unsigned long clone_flags, task_struct* tsk);
int copy_files(unsigned long clone_flags, task_struct* tsk);
struct fs_context;
void fs_context_get(fs_context* fs);
fs_context* fs_context_copy(fs_context* fs);

// ---- Exit (kernel/exit.cpp) ----
// exit_files and exit_fs are the file layer's (vemox/fs.h).
void exit_mm(task_struct* tsk);
void exit_sighand(task_struct* tsk);
void daemonize();
int session_of_pgrp(int pgrp);
int will_become_orphaned_pgrp(int pgrp, task_struct* ignored_task);
int is_orphaned_pgrp(int pgrp);

// ---- Processor state (i386/process.cpp) ----
int copy_thread(int nr, unsigned long clone_flags, unsigned long esp, task_struct* p, register_frame* regs);
void flush_thread();
void exit_thread();
void release_thread(task_struct* p);
struct mm_struct;
void copy_segments(int nr, task_struct* p, mm_struct* new_mm);
// C linkage: the address-space code holds a weak stand-in for it.
extern "C" void release_segments(mm_struct* mm);
void forget_segments();
