// Host fakes for the process tests: a small task list the tests build, and
// records of what the code under test asked of the scheduler.
#pragma once
#include <vector>
#include <vemox/signal.h>

namespace proctest {
// Tasks made by make_task, listed after init_task.
task_struct* make_task(int pid, int uid = 100);
void reset();
extern std::vector<task_struct*> woken;
extern int fail_allocations;  // the next n queue allocations fail
extern int reschedule_ipis;
extern long timeout_left;     // what schedule_timeout returns
}  // namespace proctest
