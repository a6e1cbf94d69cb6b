// Host fakes of what the file-system units under test call elsewhere: the
// current task, the clock, and the caches they notify.
#include "fs_fakes.h"
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/timer.h>

namespace fake {
task_struct* current_task;
int this_cpu;
int dirtied;
int super_lookups;
int invalidated_buffers;
static task_struct the_task;
void set_task(unsigned short fsuid, unsigned short fsgid, int ngroups, const unsigned short* groups)
{
    current_task = &the_task;
    the_task.fsuid = fsuid;
    the_task.fsgid = fsgid;
    the_task.ngroups = ngroups;
    for (int k = 0; k < ngroups; k++)
        the_task.groups[k] = groups[k];
}
}  // namespace fake

timeval xtime = {1000, 0};

extern "C" void __mark_inode_dirty(inode* i)
{
    fake::dirtied++;
    i->i_state |= I_DIRTY;
}
extern "C" void dput(dentry*) {}
extern "C" super_block* get_super(kdev_t)
{
    fake::super_lookups++;
    return nullptr;
}
extern "C" int invalidate_inodes(super_block*) { return 0; }
extern "C" void __invalidate_buffers(kdev_t, int) { fake::invalidated_buffers++; }

// Group membership as the identity calls answer it: the file-system group
// or a supplementary group.
extern "C" int in_group_p(gid_t grp)
{
    task_struct* t = current;
    if (grp == t->fsgid)
        return 1;
    for (int i = 0; i < t->ngroups; i++)
        if (t->groups[i] == grp)
            return 1;
    return 0;
}
// No terminal driver here: majors 4 and 5 stay with the registry.
bool tty_driver_serves(kdev_t) { return false; }
