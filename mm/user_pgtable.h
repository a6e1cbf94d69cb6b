// Entry slots of a user address space's page tables, for the code that
// walks or builds ranges of them.
#pragma once
#include <vemox/mm.h>
#include <asm/pgtable.h>

// The directory entry that covers address in mm.
inline pgd_t* pgd_offset(mm_struct* mm, unsigned long address)
{
    return reinterpret_cast<pgd_t*>(mm->page_dir) + (address >> PGDIR_SHIFT);
}

// The entry slot of address under pgd, allocating the page table; null
// when none could be had. May sleep.
inline pte_t* pte_alloc(pgd_t* pgd, unsigned long address)
{
    unsigned long offset = ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) * sizeof(pte_t);
    if (pgd_none(*pgd)) {
        unsigned long* table = get_pte_fast();
        if (!table)
            return get_pte_slow(pgd, offset);
        *pgd = __pa(reinterpret_cast<unsigned long>(table)) | _PAGE_TABLE;
        return reinterpret_cast<pte_t*>(reinterpret_cast<unsigned long>(table) + offset);
    }
    if (pgd_bad(*pgd)) {
        __bad_pte(pgd);
        return nullptr;
    }
    return reinterpret_cast<pte_t*>(pgd_page(*pgd) + offset);
}
