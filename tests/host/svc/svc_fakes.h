// Controls of the fakes the reboot and time tests link against.
#pragma once
#include "../fakes/klog.h"

namespace svctest {
extern int halts, power_offs, exits, kills, kill_pid, kill_sig;
extern int lock_depth;           // big kernel lock nesting
extern int signals_sent, last_signal;
extern bool timer_added;
extern unsigned long timer_expires;
void reset();
}  // namespace svctest
