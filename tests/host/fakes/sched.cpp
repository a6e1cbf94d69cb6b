// Host fakes of what the scheduler tells about the current task.
#include "kernel_fakes.h"
#include <vemox/sched.h>

namespace fake {
int signal_pending;
int current_is_idle;
}  // namespace fake

int signal_pending_current() { return fake::signal_pending; }
int current_is_idle_of_cpu0() { return fake::current_is_idle; }

namespace fake {
int memalloc;
int yields;
int killed;
}  // namespace fake

int current_memalloc() { return fake::memalloc; }
int current_killed() { return fake::killed; }
void set_current_memalloc(int on) { fake::memalloc = on; }
void current_yield() { fake::yields++; }
