// Between the terminal tests and their kernel-side fakes of the current
// task and of sleeping (tty_task_fakes.cpp), which include the scheduler
// headers that the host's own headers clash with.
#pragma once

struct tty_struct;

namespace ttyfake {
// The current task: process group, session, controlling terminal.
void set_current(int pgrp, int session, tty_struct* tty);
// Sleeping: every schedule_timeout calls this with the time-out asked for
// (0x7FFFFFFF: no limit) and returns what it returns.
extern long (*on_timeout)(long timeout);
constexpr long NO_LIMIT = 0x7FFFFFFF;
// Depth of the big kernel lock as lock_kernel and unlock_kernel keep it
// (-1: not held).
extern int kernel_lock_depth;
}  // namespace ttyfake
