// What other subsystems ask of the scheduler about the current task.
#pragma once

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
// allocation that found no memory fails.
int current_memalloc();
void set_current_memalloc(int on);
void current_yield();
