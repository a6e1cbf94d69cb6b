// Privilege tests by capability bit in the current task's effective set.
#include <vemox/capability.h>
#include <vemox/sched.h>

unsigned securebits;
u32 cap_bset = CAP_INIT_EFF_SET;

int capable(int cap)
{
    if (current->cap_effective & (1u << cap)) {
        current->flags |= PF_SUPERPRIV;
        return 1;
    }
    return 0;
}
