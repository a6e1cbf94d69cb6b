// What the scheduler, timers and clock need from the signal and
// multiprocessor code.
#pragma once
#include <vemox/types.h>
#include <asm/ptrace.h>
#include <asm/smp.h>

struct task_struct;

// Non-zero while at most one processor is online: before start-up starts
// the others, and after it when none of them answered. The scheduler then
// keeps interrupts out instead of taking its locks.
extern "C" int cpu_online_single;

// Signals.
int send_sig(unsigned long sig, task_struct* p, int priv);
