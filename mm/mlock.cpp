// Locking pages of the calling process in memory (mlock, munlock,
// mlockall, munlockall): areas are split at the range's ends, the pieces
// inside gain or lose the locked flag and are faulted in, and neighbours
// that agree again are merged.
#include "area_split.h"
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/guards.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <uapi/errno.h>
#include <uapi/mman.h>

namespace {

// True when a space with this many locked pages would pass the
// locked-memory limit (when there is one) or half of memory, the most one
// space may lock whatever its limit.
bool over_lock_limits(unsigned long pages)
{
    long limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur;
    if (limit < RLIM_INFINITY && pages > ((unsigned long)limit >> PAGE_SHIFT))
        return true;
    return pages > num_physpages / 2;
}

// Widens [start, start + len) to whole pages: false when the end wraps.
bool widen_to_pages(unsigned long& start, size_t& len)
{
    unsigned long with_head = len + (start & ~PAGE_MASK);
    unsigned long rounded = PAGE_ALIGN(with_head);
    if (with_head < len || rounded < with_head)
        return false;
    len = rounded;
    start &= PAGE_MASK;
    return true;
}

}  // namespace

int mlock_fixup(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags)
{
    if (newflags == vma->flags)
        return 0;
    mm_struct* mm = vma->owner;
    int error = split_area_flags(vma, start, end, newflags, vma->page_prot, -EAGAIN);
    if (error)
        return error;
    unsigned long pages = (end - start) >> PAGE_SHIFT;
    if (newflags & VM_LOCKED)
        mm->locked_pages += pages;
    else
        mm->locked_pages -= pages;
    make_pages_present(start, end);
    return 0;
}

int do_mlock(unsigned long start, size_t len, int on)
{
    // Unlocking needs no privilege.
    if (on && !capable(CAP_IPC_LOCK))
        return -EPERM;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    mm_struct* mm = current->mm;
    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || vma->start > start)
        return -ENOMEM;

    // Pieces already changed stay changed when the walk meets a gap.
    int error = walk_areas(vma, start, end, -ENOMEM, [on](vm_area_struct* v, unsigned long from, unsigned long to) {
        return mlock_fixup(v, from, to, (unsigned short)(on ? v->flags | VM_LOCKED : v->flags & ~VM_LOCKED));
    });
    merge_segments(mm, start, end);
    return error;
}

int do_mlockall(int flags)
{
    if (!capable(CAP_IPC_LOCK))
        return -EPERM;
    mm_struct* mm = current->mm;
    mm->default_flags = (flags & MCL_FUTURE) ? VM_LOCKED : 0;

    int error = 0;
    for (vm_area_struct* vma = mm->area_list; vma; vma = vma->next) {
        unsigned short newflags = (unsigned short)((flags & MCL_CURRENT) ? vma->flags | VM_LOCKED
                                                                         : vma->flags & ~VM_LOCKED);
        error = mlock_fixup(vma, vma->start, vma->end, newflags);
        if (error)
            break;
    }
    merge_segments(mm, 0, TASK_SIZE);
    return error;
}

namespace {

// mlock (on) and munlock over the whole pages of [start, start + len);
// only locking is held to the limits.
long mlock_call(unsigned long start, size_t len, int on)
{
    if (!widen_to_pages(start, len))
        return -EINVAL;
    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;
    long error = -ENOMEM;
    if (!on || !over_lock_limits(mm->locked_pages + (len >> PAGE_SHIFT)))
        error = do_mlock(start, len, on);
    return error;
}

}  // namespace

extern "C" long sys_mlock(unsigned long start, size_t len) { return mlock_call(start, len, 1); }
extern "C" long sys_munlock(unsigned long start, size_t len) { return mlock_call(start, len, 0); }

extern "C" long sys_mlockall(int flags)
{
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return -EINVAL;
    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;
    long error = -ENOMEM;
    if (!over_lock_limits(mm->total_pages))
        error = do_mlockall(flags);
    return error;
}

extern "C" long sys_munlockall()
{
    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;
    long error = do_mlockall(0);
    return error;
}
