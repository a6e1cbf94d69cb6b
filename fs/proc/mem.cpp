// /proc/<pid>/mem: a process's memory, read or mapped by the process itself
// or by the parent tracing it while it is stopped. The target's address
// space is held by one more user while it is walked, since reading and
// mapping may sleep and the target may exit meanwhile.
#include "internal.h"
#include "../../mm/user_pgtable.h"
#include <vemox/bigmem.h>
#include <vemox/fork.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The process whose memory the caller may reach through this id: itself,
// or a stopped child it traces. Caller holds tasklist_lock.
task_struct* get_task(int pid)
{
    task_struct* p = current;
    if (p->pid == pid)
        return p;
    p = find_task_by_pid(pid);
    if (p && (p->flags & PF_PTRACED) && p->state == TASK_STOPPED && p->p_pptr == current)
        return p;
    return nullptr;
}

// The target and its address space (with one more user; null for a task
// without one of its own); -ESRCH when the caller may not reach it.
int get_target(inode* i, task_struct** tsk, mm_struct** mm)
{
    read_lock(&tasklist_lock);
    *tsk = get_task(int(i->i_ino >> 16));
    *mm = *tsk ? task_mm_get(*tsk) : nullptr;
    read_unlock(&tasklist_lock);
    return *tsk ? 0 : -ESRCH;
}

// How many of count bytes from address lie in readable areas that follow
// one another without a gap; -EACCES when address itself is not readable.
long check_range(mm_struct* mm, unsigned long address, size_t count)
{
    vm_area_struct* vma = mm ? find_vma(mm, address) : nullptr;
    if (!vma || vma->start > address || !(vma->flags & VM_READ))
        return -EACCES;
    unsigned long end = vma->end;
    while (end - address < count) {
        vm_area_struct* next = vma->next;
        if (!next || next->start != end || !(next->flags & VM_READ))
            break;
        end = next->end;
        vma = next;
    }
    return long(end - address < count ? end - address : count);
}

ssize_t mem_read(file* f, char* buf, size_t count, s64* ppos)
{
    task_struct* tsk;
    mm_struct* mm;
    int error = get_target(f->f_dentry->d_inode, &tsk, &mm);
    if (error)
        return error;
    unsigned long addr = static_cast<unsigned long>(*ppos);
    long n = check_range(mm, addr, count);
    if (n < 0) {
        if (mm)
            mmput(mm);
        return n;
    }
    char* dest = buf;
    // A big page is copied out of its kmap slot into this page first: the
    // copy to the reader may fault and sleep, and the slot would not
    // survive that.
    unsigned long bounce = 0;
    while (n > 0 && !signal_pending(current)) {
        unsigned long from = mm_phys_addr(mm, addr, "Bad page middle entry %08lx\n");
        if (!from)
            break;
        unsigned long chunk = PAGE_SIZE - (addr & ~PAGE_MASK);
        if (chunk > static_cast<unsigned long>(n))
            chunk = static_cast<unsigned long>(n);
        if (is_bigmem_addr(from)) {
            if (!bounce && !(bounce = __get_free_page(GFP_KERNEL))) {
                if (dest == buf) {
                    mmput(mm);
                    return -ENOMEM;
                }
                break;
            }
            memcpy(reinterpret_cast<void*>(bounce), kmap_ptr<void>(from, kmap_slot::read), chunk);
            from = bounce;
        }
        unsigned long left = copy_to_user(dest, reinterpret_cast<void*>(from), chunk);
        chunk -= left;
        dest += chunk;
        addr += chunk;
        n -= long(chunk);
        if (left) {
            if (dest == buf) {
                if (bounce)
                    free_page(bounce);
                mmput(mm);
                return -EFAULT;
            }
            break;
        }
    }
    if (bounce)
        free_page(bounce);
    *ppos = s64(addr);
    mmput(mm);
    return dest - buf;
}

// Every page of the target range must be there (a page-table entry, maybe
// swapped out) in an area that is not System V shared memory.
int check_map_range(mm_struct* src, unsigned long start, unsigned long len)
{
    for (unsigned long stmp = start; stmp < start + len; stmp += PAGE_SIZE) {
        vm_area_struct* src_vma = src ? find_vma(src, stmp) : nullptr;
        if (!src_vma || (src_vma->flags & VM_SHM))
            return -EINVAL;
        pgd_t* src_dir = pgd_offset(src, stmp);
        if (pgd_none(*src_dir))
            return -EINVAL;
        if (pgd_bad(*src_dir)) {
            printk("Bad source page middle entry %08lx\n", *src_dir);
            return -EINVAL;
        }
        if (pte_none(*pte_offset(src_dir, stmp)))
            return -EINVAL;
        if (stmp < src_vma->start) {
            if (!(src_vma->flags & VM_GROWSDOWN))
                return -EINVAL;
            if (src_vma->end - stmp > static_cast<unsigned long>(current->rlim[RLIMIT_STACK].rlim_cur))
                return -EINVAL;
        }
    }
    return 0;
}

// Maps the target's pages [area offset, + area length) at the caller's new
// area; they are shared, so writes through a writable mapping change the
// target's memory.
int mem_map_pages(task_struct* tsk, mm_struct* src, vm_area_struct* vma)
{
    // The offset names an address in the other process: its low word.
    unsigned long from = static_cast<unsigned long>(vma->offset);
    int error = check_map_range(src, from, vma->end - vma->start);
    if (error)
        return error;
    mm_struct* dst = current->mm;
    for (unsigned long stmp = from, dtmp = vma->start; dtmp < vma->end; stmp += PAGE_SIZE, dtmp += PAGE_SIZE) {
        vm_area_struct* src_vma = find_vma(src, stmp);
        pte_t* dest_table = pte_alloc(pgd_offset(dst, dtmp), dtmp);
        if (!dest_table)
            return -ENOMEM;
        pte_t* src_table = pte_offset(pgd_offset(src, stmp), stmp);
        if (!pte_present(*src_table) && handle_mm_fault(tsk, src_vma, stmp, 1) <= 0)
            return -ENOMEM;
        if ((vma->flags & VM_WRITE) && !(*src_table & _PAGE_RW) && handle_mm_fault(tsk, src_vma, stmp, 1) <= 0)
            return -ENOMEM;
        *src_table |= _PAGE_DIRTY;
        *dest_table = *src_table;
        unsigned long nr = MAP_NR(pte_page(*src_table));
        if (nr < max_mapnr)
            page_count_inc(mem_map + nr);
    }
    flush_tlb_mm(src);
    flush_tlb_mm(dst);
    return 0;
}

int mem_mmap(file* f, vm_area_struct* vma)
{
    task_struct* tsk;
    mm_struct* src;
    int error = get_target(f->f_dentry->d_inode, &tsk, &src);
    if (error)
        return error;
    if (!src)
        return -EINVAL;
    error = mem_map_pages(tsk, src, vma);
    mmput(src);
    return error;
}

// Seeks as the SCSI files do: set or add, negative positions accepted
// (addresses above 2 GB are negative offsets).
file_operations proc_mem_operations = {proc_scsilseek, mem_read, nullptr, nullptr, nullptr, nullptr, mem_mmap};

}  // namespace

inode_operations proc_mem_inode_operations = {
    &proc_mem_operations, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, proc_permission,
};
