// Resizing and moving an area of the calling process (mremap): shrinking
// unmaps the tail; growing extends the area in place when the addresses
// after it are free, else, when the caller allows it, moves the pages'
// entries to a free range large enough and unmaps the old one.
#include "area_split.h"
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <uapi/errno.h>
#include <uapi/mman.h>

namespace {

// Moves the first old_len bytes at addr of vma to a free range of new_len
// bytes: the new address, or -ENOMEM.
unsigned long move_vma(vm_area_struct* vma, unsigned long addr, unsigned long old_len, unsigned long new_len)
{
    mm_struct* mm = current->mm;
    vm_area_struct* new_vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!new_vma)
        return (unsigned long)-ENOMEM;
    unsigned long new_addr = get_unmapped_area(addr, new_len);
    if (!new_addr || move_page_tables(mm, new_addr, addr, old_len)) {
        kmem_cache_free(vm_area_cachep, new_vma);
        return (unsigned long)-ENOMEM;
    }
    copy_area_record(new_vma, vma);
    new_vma->start = new_addr;
    new_vma->end = new_addr + new_len;
    new_vma->offset = vma->offset + (addr - vma->start);
    bool locked = new_vma->flags & VM_LOCKED;
    add_area_copy(new_vma);
    merge_segments(mm, new_addr, new_addr + new_len);  // new_vma may be gone now
    do_munmap(addr, old_len);
    mm->total_pages += new_len >> PAGE_SHIFT;
    if (locked) {
        mm->locked_pages += new_len >> PAGE_SHIFT;
        make_pages_present(new_addr, new_addr + new_len);
    }
    return new_addr;
}

}  // namespace

extern "C" unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                    unsigned long flags)
{
    if (addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    // Lengths that wrap when rounded up name no range.
    if (PAGE_ALIGN(old_len) < old_len || PAGE_ALIGN(new_len) < new_len)
        return (unsigned long)-EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    // An old range that runs past the top of the address space names no
    // range either: its tail would wrap round to the caller's low
    // addresses.
    if (addr + old_len < addr)
        return (unsigned long)-EINVAL;

    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;

    unsigned long ret;
    vm_area_struct* vma;
    if (old_len >= new_len) {
        // Shrinking answers the address whatever became of the tail.
        do_munmap(addr + new_len, old_len - new_len);
        ret = addr;
        goto out;
    }

    ret = (unsigned long)-EFAULT;
    vma = find_vma(mm, addr);
    if (!vma || vma->start > addr || old_len > vma->end - addr)
        goto out;
    {
        unsigned long grow = new_len - old_len;
        if (vma->flags & VM_LOCKED) {
            unsigned long locked = (mm->locked_pages << PAGE_SHIFT) + grow;
            long limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur;
            ret = (unsigned long)-EAGAIN;
            if (locked < grow || (limit < RLIM_INFINITY && locked > (unsigned long)limit))
                goto out;
        }
        unsigned long total = (mm->total_pages << PAGE_SHIFT) + grow;
        long as_limit = current->rlim[RLIMIT_AS].rlim_cur;
        ret = (unsigned long)-ENOMEM;
        if (total < grow || (as_limit < RLIM_INFINITY && total > (unsigned long)as_limit))
            goto out;
        if ((vma->flags & (VM_SHARED | VM_WRITE)) == VM_WRITE && !(flags & MAP_NORESERVE) &&
            !vm_enough_memory(long(grow >> PAGE_SHIFT)))
            goto out;

        // In place, when the old range is the area's tail and the
        // addresses after it are free far enough.
        if (old_len == vma->end - addr) {
            unsigned long max_addr = vma->next ? vma->next->start : TASK_SIZE;
            if (max_addr - addr >= new_len) {
                vma->end = addr + new_len;
                mm->total_pages += grow >> PAGE_SHIFT;
                if (vma->flags & VM_LOCKED) {
                    mm->locked_pages += grow >> PAGE_SHIFT;
                    make_pages_present(addr + old_len, addr + new_len);
                }
                ret = addr;
                goto out;
            }
        }

        ret = (unsigned long)-ENOMEM;
        if (flags & MREMAP_MAYMOVE)
            ret = move_vma(vma, addr, old_len, new_len);
    }
out:
    return ret;
}
