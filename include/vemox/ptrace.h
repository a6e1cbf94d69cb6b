// Process tracing: the requests of the ptrace call, the system-call stops,
// and word access to another process's memory, which the /proc mem file
// shares with the tracer.
#pragma once
#include <vemox/types.h>

struct task_struct;
struct register_frame;

// Requests of system call 26.
constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_SYSCALL = 24;

// Reads the 32-bit word at addr of tsk's memory into *result, faulting
// pages in as tsk would; a word may straddle two adjacent areas. 0 or
// -EIO (no area there). Caller holds tsk->mm->area_sem.
int read_long(task_struct* tsk, unsigned long addr, unsigned long* result);
// Writes data as the word at addr, breaking copy-on-write sharing as a
// write by tsk would. 0 or -EIO. Caller holds tsk->mm->area_sem.
int write_long(task_struct* tsk, unsigned long addr, unsigned long data);
// Copies len bytes between buf (kernel memory) and addr of tsk's memory,
// reading when write is 0. Takes tsk->mm->area_sem itself. Returns the
// number of bytes copied: less than len where the memory ends.
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write);

extern "C" long sys_ptrace(long request, long pid, long addr, long data);
// The system-call stops, called by the entry path before and after each
// call of a task with PF_TRACESYS.
extern "C" void syscall_trace();
