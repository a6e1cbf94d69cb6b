// Changing part of an area: splitting it so that a range can take new
// flags, and adding copies of area records as areas of their own.
#include "area_split.h"
#include <vemox/fs.h>
#include <vemox/slab.h>

void copy_area_record(vm_area_struct* n, const vm_area_struct* src)
{
    *n = *src;
    n->next = nullptr;
    n->tree_left = n->tree_right = nullptr;
    n->tree_height = 0;
    n->share_next = nullptr;
    n->share_pprev = nullptr;
}

void add_area_copy(vm_area_struct* n)
{
    if (n->file)
        n->file->f_count++;
    if (n->ops && n->ops->open)
        n->ops->open(n);
    insert_vm_struct(n->owner, n);
}

namespace {

// A copy of vma covering [start, end) of it.
vm_area_struct* copy_area(vm_area_struct* vma, vm_area_struct* n, unsigned long start, unsigned long end)
{
    copy_area_record(n, vma);
    n->start = start;
    n->end = end;
    n->offset = vma->offset + (start - vma->start);
    return n;
}

vm_area_struct* new_record() { return static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL)); }

}  // namespace

int split_area_flags(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags,
                     unsigned long newprot, int nomem_error)
{
    if (newflags == vma->flags)
        return 0;

    if (start == vma->start && end == vma->end) {
        vma->flags = newflags;
        vma->page_prot = newprot;
        return 0;
    }

    if (start == vma->start) {
        // The head takes the new flags; the old record keeps the rest.
        vm_area_struct* head = new_record();
        if (!head)
            return nomem_error;
        copy_area(vma, head, vma->start, end);
        head->flags = newflags;
        head->page_prot = newprot;
        vma->offset += end - vma->start;
        vma->start = end;
        add_area_copy(head);
        return 0;
    }

    if (end == vma->end) {
        vm_area_struct* tail = new_record();
        if (!tail)
            return nomem_error;
        copy_area(vma, tail, start, vma->end);
        tail->flags = newflags;
        tail->page_prot = newprot;
        vma->end = start;
        add_area_copy(tail);
        return 0;
    }

    // The middle: the old record keeps the range, two copies take the parts
    // before and after it with the old flags.
    vm_area_struct* left = new_record();
    if (!left)
        return nomem_error;
    vm_area_struct* right = new_record();
    if (!right) {
        kmem_cache_free(vm_area_cachep, left);
        return nomem_error;
    }
    copy_area(vma, left, vma->start, start);
    copy_area(vma, right, end, vma->end);
    vma->offset += start - vma->start;
    vma->start = start;
    vma->end = end;
    vma->flags = newflags;
    vma->page_prot = newprot;
    add_area_copy(left);
    add_area_copy(right);
    return 0;
}
