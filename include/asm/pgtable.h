// The two-level x86 page tables: entry format, the kernel page directory,
// the per-processor quick lists of free page-table pages, translation-cache
// flushes and the fixed-address pages. The user address-space code builds
// its own helpers on these.
#pragma once
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <vemox/config.h>

// Entry bits (directory and table entries).
constexpr unsigned long _PAGE_PRESENT = 0x001;
constexpr unsigned long _PAGE_RW = 0x002;
constexpr unsigned long _PAGE_USER = 0x004;
constexpr unsigned long _PAGE_PCD = 0x010;
constexpr unsigned long _PAGE_ACCESSED = 0x020;
constexpr unsigned long _PAGE_DIRTY = 0x040;
constexpr unsigned long _PAGE_PROTNONE = 0x080;  // non-present table entry: protection none
constexpr unsigned long _PAGE_4M = 0x080;        // directory entry: a 4 MB page
constexpr unsigned long _PAGE_GLOBAL = 0x100;

// Directory entry of a user page table, of a kernel page table; a kernel
// page.
constexpr unsigned long _PAGE_TABLE = 0x67;
constexpr unsigned long _KERNPG_TABLE = 0x63;
constexpr unsigned long PAGE_KERNEL = 0x63;

constexpr unsigned long PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned long PTRS_PER_PTE = 1024;
constexpr unsigned long PTRS_PER_PGD = 1024;
constexpr unsigned long USER_PTRS_PER_PGD = PAGE_OFFSET / PGDIR_SIZE;  // 768

typedef unsigned long pte_t;
typedef unsigned long pgd_t;

extern "C" {
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];  // the kernel page directory
extern pte_t pg0[PTRS_PER_PTE];             // the first kernel page table
extern char empty_bad_page[];
extern char empty_bad_page_table[];
extern unsigned long mmu_cr4_features;      // CR4 bits every processor sets
}

inline bool pte_none(pte_t pte) { return pte == 0; }
// Present for the memory code: present, or mapped with protection none.
inline bool pte_present(pte_t pte) { return pte & (_PAGE_PRESENT | _PAGE_PROTNONE); }
inline unsigned long pte_page(pte_t pte) { return __va(pte & PAGE_MASK); }
inline bool pgd_none(pgd_t pgd) { return pgd == 0; }
// A directory entry is good when, without the user bit, its flags are a
// kernel page table's.
inline bool pgd_bad(pgd_t pgd) { return (pgd & ~PAGE_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
inline unsigned long pgd_page(pgd_t pgd) { return __va(pgd & PAGE_MASK); }

inline pgd_t* pgd_offset_k(unsigned long address) { return swapper_pg_dir + (address >> PGDIR_SHIFT); }
inline pte_t* pte_offset(pgd_t* dir, unsigned long address)
{
    return reinterpret_cast<pte_t*>(pgd_page(*dir)) + ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

// The translation-cache flush of the running processor.
#ifdef VEMOX_HOST_TEST
void __flush_tlb();
#else
inline void __flush_tlb()
{
    unsigned long tmp;
    asm volatile("movl %%cr3,%0; movl %0,%%cr3" : "=r"(tmp) : : "memory");
}
#endif
// Every processor's: kernel mappings (the vmalloc window) are shared, and
// another processor may hold a translation of a range just unmapped, whose
// page goes back to the allocator, until its next switch of address space.
// Before the secondary processors run, and on one processor, it is the
// local flush.
inline void flush_tlb_all() { smp_flush_tlb(); }

// The quick lists of free, cleared page-directory and page-table pages,
// kept in the running processor's record. Only that processor touches
// them, and never from an interrupt.
#ifdef VEMOX_HOST_TEST
inline cpu_info& pgtable_cpu() { return config::smp ? cpu_data[0] : boot_cpu_data; }
#else
cpu_info& pgtable_cpu();
#endif

struct pgt_cache_water_t {
    int low, high;
};
extern pgt_cache_water_t pgt_cache_water;  // {25, 50}

// Pops a cleared page-table page from the quick list, or null.
inline unsigned long* get_pte_fast()
{
    cpu_info& c = pgtable_cpu();
    unsigned long* ret = c.pte_quick;
    if (ret) {
        c.pte_quick = reinterpret_cast<unsigned long*>(*ret);
        ret[0] = ret[1];
        c.pgtable_cache_sz--;
    }
    return ret;
}
inline void free_pte_fast(unsigned long* pte)
{
    cpu_info& c = pgtable_cpu();
    *pte = reinterpret_cast<unsigned long>(c.pte_quick);
    c.pte_quick = pte;
    c.pgtable_cache_sz++;
}
inline unsigned long* get_pgd_fast()
{
    cpu_info& c = pgtable_cpu();
    unsigned long* ret = c.pgd_quick;
    if (ret) {
        c.pgd_quick = reinterpret_cast<unsigned long*>(*ret);
        ret[0] = ret[1];
        c.pgtable_cache_sz--;
    }
    return ret;
}
inline void free_pgd_fast(unsigned long* pgd)
{
    cpu_info& c = pgtable_cpu();
    *pgd = reinterpret_cast<unsigned long>(c.pgd_quick);
    c.pgd_quick = pgd;
    c.pgtable_cache_sz++;
}

// Slow paths of page-table allocation: allocate and enter a page table for
// the directory entry, which may have been filled while the allocation
// slept. The address of the wanted entry, or null (the entry then names the
// shared bad page table). The user form takes the entry's byte offset in
// the table, the kernel form its number. May sleep.
pte_t* get_pte_slow(pgd_t* pgd, unsigned long offset);
pte_t* get_pte_kernel_slow(pgd_t* pgd, unsigned long offset);
// Report and replace a corrupt directory entry by the bad page table.
void __bad_pte(pgd_t* pgd);
void __bad_pte_kernel(pgd_t* pgd);
// The shared bad page table (every entry maps the bad page) and the bad
// page's entry; both prepare what they return.
pte_t* __bad_pagetable();
pte_t __bad_page();
// Trim the quick lists of the running processor to low once they pass
// high; returns the pages freed.
int do_check_pgt_cache(int low, int high);
inline void check_pgt_cache() { do_check_pgt_cache(pgt_cache_water.low, pgt_cache_water.high); }

// The page-table entry of a kernel address, allocating the page table
// when missing; null when none could be had. May sleep.
inline pte_t* pte_alloc_kernel(pgd_t* pgd, unsigned long address)
{
    unsigned long offset = (address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    if (pgd_none(*pgd)) {
        unsigned long* page = get_pte_fast();
        if (!page)
            return get_pte_kernel_slow(pgd, offset);
        *pgd = __pa(reinterpret_cast<unsigned long>(page)) | _KERNPG_TABLE;
        return reinterpret_cast<pte_t*>(page) + offset;
    }
    if (pgd_bad(*pgd)) {
        __bad_pte_kernel(pgd);
        return nullptr;
    }
    return reinterpret_cast<pte_t*>(pgd_page(*pgd)) + offset;
}

// The fixed-address pages: slot n at FIXADDR_TOP - n * PAGE_SIZE, backed by
// one kernel page table. The interrupt-controller code assigns the slots.
constexpr unsigned long FIXADDR_TOP = 0xFFFFE000;
constexpr unsigned NR_FIX_SLOTS = 5;
constexpr unsigned long fix_to_virt(unsigned idx) { return FIXADDR_TOP - idx * PAGE_SIZE; }
void set_fixmap(unsigned idx, unsigned long phys);
void set_pte_phys(unsigned long vaddr, unsigned long phys);
