// The idle task of the boot processor: its task record and kernel stack in
// one 8 KB block, which the head code's initial stack pointer points into.
// It heads the task list and the run queue.
#include <vemox/compiler.h>
#include <vemox/personality.h>
#include <vemox/sched.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
constexpr rlimit INIT_RLIMITS[RLIM_NLIMITS] = {
    {RLIM_INFINITY, RLIM_INFINITY},  // CPU
    {RLIM_INFINITY, RLIM_INFINITY},  // file size
    {RLIM_INFINITY, RLIM_INFINITY},  // data
    {8 * 1024 * 1024, RLIM_INFINITY},  // stack
    {0, RLIM_INFINITY},              // core
    {RLIM_INFINITY, RLIM_INFINITY},  // resident set
    {2048, 2048},                    // processes
    {1024, 1024},                    // open files
    {RLIM_INFINITY, RLIM_INFINITY},  // locked memory
    {RLIM_INFINITY, RLIM_INFINITY},  // address space
};
}  // namespace

extern "C" {
__init_task_data task_union init_task_union = {.task = {
    .state = TASK_RUNNING,
    .addr_limit = 0xFFFFFFFF,
    .exec_domain = &default_exec_domain,
    .counter = DEF_PRIORITY,
    .priority = DEF_PRIORITY,
    .lock_depth = -1,
    .next_task = &init_task_union.task,
    .prev_task = &init_task_union.task,
    .next_run = &init_task_union.task,
    .prev_run = &init_task_union.task,
    .tarray_ptr = &task[0],
    .policy = SCHED_OTHER,
    .cap_effective = ~(1u << 8),
    .cap_inheritable = 0,
    .cap_permitted = ~0u,
    .rlim = {INIT_RLIMITS[0], INIT_RLIMITS[1], INIT_RLIMITS[2], INIT_RLIMITS[3],
             INIT_RLIMITS[4], INIT_RLIMITS[5], INIT_RLIMITS[6], INIT_RLIMITS[7],
             INIT_RLIMITS[8], INIT_RLIMITS[9]},
    .comm = "swapper",
    .thread = {
        .esp0 = reinterpret_cast<unsigned long>(&init_task_union) + TASK_UNION_SIZE,
        .ss0 = 0x18,
        .ldt = 0x68,
        .bitmap = INVALID_IO_BITMAP_OFFSET,
        .tr = 0x60,
    },
}};
}
