// Giving part of an area new flags: what mprotect and mlock share.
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
