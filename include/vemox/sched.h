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
