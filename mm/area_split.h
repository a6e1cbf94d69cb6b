// Changing part of an area: what mprotect, mlock and mremap share.
#pragma once
#include <vemox/mm.h>

// Gives [start, end) of vma (which must lie inside it) the area flags
// newflags and page protection newprot. The parts of vma outside the range
// become areas of their own that keep the old flags; file offsets follow
// the addresses, every new area takes a file reference and its open
// operation runs. Same flags: nothing changes. 0, or nomem_error when an
// area record could not be had (nothing changed then). Caller holds the
// space's area_sem and the big kernel lock.
int split_area_flags(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags,
                     unsigned long newprot, int nomem_error);

// Copies the record src into n, unlinked from every list, tree and ring.
void copy_area_record(vm_area_struct* n, const vm_area_struct* src);
// A new area made from a copy takes a file reference and runs its open
// operation, then joins its space's list (and its inode's ring).
void add_area_copy(vm_area_struct* n);

// Calls change(vma, from, to) for the part of each area of [start, end),
// in address order, starting with vma, the area holding start. The first
// error ends the walk; a gap between areas gives gap_error. What the walk
// changed before it ended stays changed. Returns the walk's result.
template <class Change>
int walk_areas(vm_area_struct* vma, unsigned long start, unsigned long end, int gap_error, Change change)
{
    for (unsigned long nstart = start;;) {
        if (vma->end >= end)
            return change(vma, nstart, end);
        unsigned long tmp = vma->end;
        vm_area_struct* next = vma->next;  // before a split puts a piece after vma
        int error = change(vma, nstart, tmp);
        if (error)
            return error;
        nstart = tmp;
        vma = next;
        if (!vma || vma->start != nstart)
            return gap_error;
    }
}
