// Identity helpers other subsystems use, and the host identification.
#pragma once
#include <vemox/sched.h>
#include <asm/semaphore.h>
#include <uapi/resource.h>

// 1 when gid is the caller's file-system (in_group_p) or effective
// (in_egroup_p) group id or one of its supplementary groups.
extern "C" {
int in_group_p(gid_t grp);
int in_egroup_p(gid_t grp);
}
// Fills the user's usage record for p: who 0 itself, -1 its reaped
// children, any other value both. 0 or -EFAULT.
int getrusage(task_struct* p, int who, void* ru);
// The priority (1..40) a nice value asks for.
long nice_to_priority(long niceval);

extern new_utsname system_utsname;
extern semaphore uts_sem;
