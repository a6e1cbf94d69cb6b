// Weak stand-ins for the signal services the scheduler and timers call
// (see sched_deps.h). Each is overridden by the owning subsystem's
// definition.
#include "sched_deps.h"
#include <vemox/sched.h>

#define WEAK [[gnu::weak]]

WEAK int send_sig(unsigned long, task_struct*, int) { return 0; }
