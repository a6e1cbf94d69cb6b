// The current task of the area tests, kept in a file of its own because
// the task record's header and the host's headers do not mix.
#include <vemox/mm.h>
#include <vemox/sched.h>

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

extern "C" task_union init_task_union;
task_union init_task_union;

namespace {
task_struct test_task;
}

void mmap_test_set_current(mm_struct* mm)
{
    test_task = task_struct{};
    test_task.mm = mm;
    for (auto& r : test_task.rlim)
        r = {RLIM_INFINITY, RLIM_INFINITY};
    fake::current_task = &test_task;
}

void mmap_test_set_limit(int resource, long value)
{
    test_task.rlim[resource].rlim_cur = value;
}
