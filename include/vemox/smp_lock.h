// The big kernel lock, recursive through the holder's lock depth (-1 = not
// held). The spin lock is taken only on the change from -1 to 0 and given
// back when the depth falls below 0; schedule drops it (not the depth) while
// the holder sleeps and takes it again when the holder runs.
#pragma once
#include <asm/spinlock.h>

extern "C" spinlock_t kernel_flag;

void lock_kernel();
void unlock_kernel();
// Releases and retakes the spin lock around schedule (depth unchanged).
void release_kernel_lock_for_schedule();
void reacquire_kernel_lock_after_schedule();
