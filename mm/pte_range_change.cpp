// Changing the page-table entries of a range of the current address space
// in place: new protection for every mapped page (mprotect), and moving
// entries to other addresses (mremap). Callers hold the space's area_sem
// and the big kernel lock.
#include "user_pgtable.h"
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>

namespace {

// What an entry keeps of itself when its protection changes: the frame,
// and whether the page was accessed or written.
constexpr unsigned long PTE_KEEP_MASK = PAGE_MASK | _PAGE_ACCESSED | _PAGE_DIRTY;
static_assert(PTE_KEEP_MASK == 0xFFFFF060);

// The entry slot of address when a page table covers it, else null; a
// corrupt directory entry is reported and cleared.
pte_t* existing_pte(mm_struct* mm, unsigned long address, const char* bad_msg)
{
    pgd_t* pgd = pgd_offset(mm, address);
    if (pgd_none(*pgd))
        return nullptr;
    if (pgd_bad(*pgd)) {
        printk(bad_msg, *pgd);
        *pgd = 0;
        return nullptr;
    }
    return pte_offset(pgd, address);
}

}  // namespace

void change_protection(unsigned long start, unsigned long end, unsigned long newprot)
{
    mm_struct* mm = current->mm;
    while (start < end) {
        unsigned long table_end = (start + PGDIR_SIZE) & PGDIR_MASK;
        if (!table_end || table_end > end)
            table_end = end;
        pte_t* pte = existing_pte(mm, start, "change_pte_range: bad pmd (%08lx)\n");
        if (pte) {
            for (unsigned long a = start; a < table_end; a += PAGE_SIZE, pte++) {
                // Swap entries carry no protection: the fault that brings
                // the page back takes the area's.
                if (pte_present(*pte))
                    *pte = (*pte & PTE_KEEP_MASK) | newprot;
            }
        }
        start = table_end;
    }
    flush_tlb_mm(mm);
}

namespace {

// Moves the entry of old_addr to new_addr: 0 when done or nothing was
// mapped, 1 when no page table could be had for new_addr.
int move_one_page(mm_struct* mm, unsigned long old_addr, unsigned long new_addr)
{
    pte_t* src = existing_pte(mm, old_addr, "move_one_page: bad source pmd (%08lx)\n");
    if (!src || pte_none(*src))
        return 0;
    pte_t* dst = pte_alloc(pgd_offset(mm, new_addr), new_addr);
    if (!dst)
        return 1;
    // The allocation may have slept: take the entry as it is now.
    *dst = *src;
    *src = 0;
    return 0;
}

}  // namespace

int move_page_tables(mm_struct* mm, unsigned long new_addr, unsigned long old_addr, unsigned long len)
{
    flush_tlb_mm(mm);
    // From the last page down, so that a failure knows what it moved.
    unsigned long offset = len;
    while (offset) {
        offset -= PAGE_SIZE;
        if (move_one_page(mm, old_addr + offset, new_addr + offset))
            goto oops;
    }
    // No processor may go on using the old addresses' translations.
    flush_tlb_mm(mm);
    return 0;

oops:
    // Moving back finds the old page tables in place and cannot fail.
    for (; offset < len; offset += PAGE_SIZE)
        move_one_page(mm, new_addr + offset, old_addr + offset);
    zap_page_range(mm, new_addr, len);
    flush_tlb_mm(mm);
    free_unmapped_tables(mm, new_addr, new_addr + len);
    return -1;
}
