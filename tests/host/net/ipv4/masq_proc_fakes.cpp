// A small /proc for masquerading's start-up, as the masquerading and
// virtual-server tests read it: entries linked under their directory,
// numbered in turn.
#include <cstring>
#include <vemox/proc_fs.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

static proc_entry net_dir = {0, 3, "net", S_IFDIR | 0555, 2, 0, 0, 0, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, 0, 0};
proc_entry* proc_net = &net_dir;
int proc_register(proc_entry* dir, proc_entry* dp)
{
    static unsigned short ino = 100;
    dp->low_ino = ino++;
    dp->parent = dir;
    dp->next = dir->subdir;
    dir->subdir = dp;
    return 0;
}
int proc_unregister(proc_entry* dir, int low)
{
    for (proc_entry** p = &dir->subdir; *p; p = &(*p)->next)
        if ((*p)->low_ino == low) {
            *p = (*p)->next;
            return 0;
        }
    return -EINVAL;
}
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    auto* ent = new proc_entry{};
    ent->name = name;
    ent->namelen = (unsigned short)strlen(name);
    ent->mode = mode;
    proc_register(parent ? parent : proc_net, ent);
    return ent;
}
