// One walk over the page-table entries of a range of user addresses, for
// the memory code's scans (unmapping, syncing, swap-out, swapoff).
#pragma once
#include <vemox/kernel.h>
#include <asm/pgtable.h>

// Walks the entries of [address, end) below page directory pgd: a 4 MB
// region without a page table is skipped; a corrupt directory entry is
// reported with bad_msg (which formats the entry) and cleared. fn(pte,
// address) returns true to stop; the result says whether it stopped.
template <typename F>
bool walk_pte_range(pgd_t* pgd, unsigned long address, unsigned long end, const char* bad_msg, F fn)
{
    pgd_t* dir = pgd + (address >> PGDIR_SHIFT);
    while (address < end) {
        unsigned long table_end = (address + PGDIR_SIZE) & PGDIR_MASK;
        if (!table_end || table_end > end)
            table_end = end;
        if (pgd_none(*dir)) {
            // nothing mapped in this region
        } else if (pgd_bad(*dir)) {
            printk(bad_msg, *dir);
            *dir = 0;
        } else {
            pte_t* pte = pte_offset(dir, address);
            for (unsigned long a = address; a < table_end; a += PAGE_SIZE, pte++)
                if (fn(pte, a))
                    return true;
        }
        address = table_end;
        dir++;
    }
    return false;
}
