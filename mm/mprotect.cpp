// Changing the access rights of a range of the calling process's areas
// (mprotect): areas are split at the range's ends, the pieces inside take
// the new rights in their flags and page tables, and neighbours that agree
// again are merged.
#include "area_split.h"
#include <vemox/guards.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <uapi/errno.h>

int mprotect_fixup(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags)
{
    if (newflags == vma->flags)
        return 0;
    unsigned long newprot = protection_map[newflags & 0xf];
    int error = split_area_flags(vma, start, end, newflags, newprot, -ENOMEM);
    if (error)
        return error;
    change_protection(start, end, newprot);
    return 0;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    unsigned long rounded = PAGE_ALIGN(len);
    unsigned long end = start + rounded;
    if (rounded < len || end < start)
        return -EINVAL;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC))
        return -EINVAL;
    if (end == start)
        return 0;

    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;

    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || vma->start > start)
        return -EFAULT;

    // Pieces already changed stay changed when a later area refuses.
    long error = walk_areas(vma, start, end, -EFAULT, [prot](vm_area_struct* v, unsigned long from, unsigned long to) {
        unsigned short newflags = (unsigned short)(prot | (v->flags & ~(PROT_READ | PROT_WRITE | PROT_EXEC)));
        // Each right (read, write, execute, shared) needs its may-bit.
        if ((newflags & ~(newflags >> 4)) & 0xf)
            return -EACCES;
        return mprotect_fixup(v, from, to, newflags);
    });
    merge_segments(mm, start, end);
    return error;
}
