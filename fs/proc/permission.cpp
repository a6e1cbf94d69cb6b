// Access checks of /proc inodes: the ordinary permission bits, and for the
// files that reach into another process (its memory, descriptors and
// directory links) the rule that a process only reaches processes whose
// root directory lies inside its own.
#include <vemox/proc_fs.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <uapi/errno.h>

namespace {

constexpr unsigned long PROC_RESERVED_FIRST = 8192;
constexpr unsigned long PROC_RESERVED_END = 12288;

}  // namespace

extern "C" int proc_permission(inode* i, int mask)
{
    if (standard_permission(i, mask))
        return -EACCES;
    unsigned long ino = i->i_ino;
    int pid = int(ino >> 16);
    if (!pid || (ino >= PROC_RESERVED_FIRST && ino < PROC_RESERVED_END))
        return 0;
    dentry* our_root = current->fs ? current->fs->root : nullptr;
    if (!our_root)
        return -EACCES;
    // The walk does not sleep: it runs under the task-list lock, so the
    // target cannot drop its root directory meanwhile.
    int ok = -EACCES;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    dentry* root = p && p->fs ? p->fs->root : nullptr;
    while (root) {
        if (root == our_root) {
            ok = 0;
            break;
        }
        root = root->d_covers;
        dentry* parent = root->d_parent;
        if (parent == root)
            break;  // passed the top of the whole tree
        root = parent;
    }
    read_unlock(&tasklist_lock);
    return ok;
}
