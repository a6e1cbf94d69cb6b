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
