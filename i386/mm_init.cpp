// Processor-specific memory set-up: the kernel page tables over all of low
// memory, the fixed-address pages, the opening of free memory to the page
// allocator with its report, the write-protect test, the release of the
// start-up sections, and the slow paths of page-table allocation with the
// per-processor quick lists.
#include <vemox/bigmem.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <vemox/swap.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include "../mm/page_alloc.h"

pgt_cache_water_t pgt_cache_water = {25, 50};

namespace {

constexpr u32 X86_FEATURE_PGE = 1u << 13;
constexpr unsigned long CR4_PSE = 0x10;
constexpr unsigned long CR4_PGE = 0x80;
constexpr unsigned long DMA_LIMIT = 16ul << 20;

void set_in_cr4(unsigned long mask)
{
    mmu_cr4_features |= mask;
    asm volatile("movl %%cr4,%%eax; orl %0,%%eax; movl %%eax,%%cr4" : : "irg"(mask) : "eax", "memory");
}

__init unsigned long fixmap_init(unsigned long start_mem)
{
    start_mem = PAGE_ALIGN(start_mem);
    memset(reinterpret_cast<void*>(start_mem), 0, PAGE_SIZE);
    *pgd_offset_k(FIXADDR_TOP) = __pa(start_mem) | _PAGE_TABLE;
    start_mem += PAGE_SIZE;
    if constexpr (config::smp)
        start_mem = init_smp_mappings(start_mem);
    return start_mem;
}

}  // namespace

// A RAM disk a loader left just above the kernel would be covered by the
// page records of big memory: it moves to the top of low memory, where
// nothing is placed during start-up. One already under the first free
// address was overwritten by the tables made before.
__init void relocate_initrd(unsigned long start, unsigned long end)
{
    if (!initrd_start)
        return;
    unsigned long size = initrd_end - initrd_start;
    unsigned long dest = (PAGE_ALIGN(end) - size) & PAGE_MASK;
    if (initrd_start < start) {
        printk(KERN_CRIT "initrd already destroyed by paging_init!\n");
        return;
    }
    if (initrd_end > dest)
        return;
    printk(KERN_WARNING "relocating initrd image:\n");
    printk(KERN_WARNING "  from 0x%08lx-0x%08lx\n", initrd_start, initrd_end);
    printk(KERN_WARNING "  to   0x%08lx-0x%08lx\n", dest, dest + size);
    printk(KERN_WARNING "  %lu bytes\n", size);
    memcpy(reinterpret_cast<void*>(dest), reinterpret_cast<void*>(initrd_start), size);
    initrd_start = dest;
    initrd_end = dest + size;
}

// Maps all low memory at PAGE_OFFSET: 4 MB pages where the processor has
// them (global when it has global pages), else page tables taken from
// start_mem. Each page table lies below memory already mapped, since the
// tables are filled in address order from the first 4 MB the head code
// mapped. Returns the first free address after the tables, the fixed-page
// table, mem_map and the buddy bitmaps.
__init unsigned long paging_init(unsigned long start_mem, unsigned long end_mem)
{
    start_mem = PAGE_ALIGN(start_mem);
    // Not tested yet: mem_init runs the test when the 4 MB path left it so.
    boot_cpu_data.wp_works_ok = -1;
    swapper_pg_dir[0] = 0;  // the identity mapping the head code needed

    const bool pse = boot_cpu_data.x86_capability & X86_FEATURE_PSE;
    const bool pge = boot_cpu_data.x86_capability & X86_FEATURE_PGE;
    pgd_t* pg_dir = swapper_pg_dir + USER_PTRS_PER_PGD;
    unsigned long address = 0;
    unsigned long end = end_mem - PAGE_OFFSET;
    while (address < end) {
        if (pse) {
            set_in_cr4(CR4_PSE);
            boot_cpu_data.wp_works_ok = 1;
            unsigned long entry = address | _PAGE_4M | _KERNPG_TABLE;  // 0xE3
            if (pge) {
                set_in_cr4(CR4_PGE);
                entry |= _PAGE_GLOBAL;
            }
            *pg_dir++ = entry;
            address += PGDIR_SIZE;
            continue;
        }
        unsigned long table = pgd_none(*pg_dir) ? 0 : pgd_page(*pg_dir);
        if (!table) {
            table = start_mem;
            start_mem += PAGE_SIZE;
        }
        pte_t* pte = reinterpret_cast<pte_t*>(table);
        for (unsigned i = 0; i < PTRS_PER_PTE; i++, address += PAGE_SIZE)
            pte[i] = address < end ? (address | PAGE_KERNEL) : 0;
        *pg_dir++ = __pa(table) | _PAGE_TABLE;
    }
    start_mem = fixmap_init(start_mem);
    __flush_tlb();
    if constexpr (config::bigmem) {
        // Page records and bitmaps cover big memory too; the slots live in
        // the fixed-address page table made above.
        relocate_initrd(start_mem, end_mem);
        kmap_init();
        return free_area_init(start_mem, bigmem_end + PAGE_OFFSET);
    }
    return free_area_init(start_mem, end_mem);
}

namespace {

// The write-protect test's own fault catch: the page-fault entry of the
// trap code may not exist yet when start-up runs the test, so the test
// puts this gate in vector 14 for its duration. It does what the fault
// handler does for this write: notes that supervisor writes honour page
// protection, makes the page writable again and lets the write run.
extern "C" void wp_test_fault();
extern "C" [[gnu::used]] void wp_test_fixup()
{
    unsigned long address;
    asm volatile("movl %%cr2,%0" : "=r"(address));
    if (address != PAGE_OFFSET || boot_cpu_data.wp_works_ok >= 0)
        panic("page fault at %08lx during the write-protect test", address);
    boot_cpu_data.wp_works_ok = 1;
    pg0[0] = PAGE_KERNEL;
    __flush_tlb();
    printk("Ok");
}
asm(".text\n"
    "wp_test_fault:\n"
    "\tpushal\n"
    "\tcall wp_test_fixup\n"
    "\tpopal\n"
    "\taddl $4,%esp\n"  // the error code
    "\tiret\n");

extern "C" u32 idt_table[256 * 2];

__init void test_wp_bit()
{
    printk("Checking if this processor honours the WP bit even in supervisor mode... ");
    u32 saved_gate[2] = {idt_table[28], idt_table[29]};
    unsigned long handler = reinterpret_cast<unsigned long>(wp_test_fault);
    idt_table[28] = (0x10u << 16) | (handler & 0xffff);  // kernel code selector
    idt_table[29] = (handler & 0xffff0000) | 0x8E00;     // present interrupt gate

    pg0[0] = 0x25;  // read-only: present, user, accessed
    __flush_tlb();
    volatile char* probe = reinterpret_cast<volatile char*>(PAGE_OFFSET);
    char c = *probe;
    *probe = c;
    pg0[0] = PAGE_KERNEL;
    __flush_tlb();

    idt_table[28] = saved_gate[0];
    idt_table[29] = saved_gate[1];
    if (boot_cpu_data.wp_works_ok < 0) {
        boot_cpu_data.wp_works_ok = 0;
        printk("No.\n");
    } else {
        printk(".\n");
    }
}

// What a reserved page holds, for the memory report.
struct reserved_counts {
    int code, data, init, reserved;
};

}  // namespace

// Opens free memory to the allocator: the low pages from the end of the
// secondary-processor start-up page to the BIOS area, and everything from
// start_mem to the end; the initial RAM disk stays allocated. Then the
// memory report.
__init void mem_init(unsigned long start_mem, unsigned long end_mem)
{
    end_mem &= PAGE_MASK;
    high_memory = end_mem;
    max_mapnr = num_physpages = MAP_NR(end_mem);
    if constexpr (config::bigmem) {
        bigmem_start = PAGE_ALIGN(bigmem_start);
        bigmem_mapnr = bigmem_start >> PAGE_SHIFT;
        bigmem_end &= PAGE_MASK;
        max_mapnr = num_physpages = bigmem_end >> PAGE_SHIFT;
    }
    memset(empty_zero_page, 0, PAGE_SIZE);

    // Page 0 keeps the BIOS data; multiprocessor builds keep page 1 too and
    // take page 2 for the secondary processors' trampoline.
    unsigned long start_low_mem = PAGE_OFFSET + PAGE_SIZE;
    if constexpr (config::smp)
        start_low_mem = PAGE_OFFSET + smp_alloc_memory(2 * PAGE_SIZE);
    start_mem = PAGE_ALIGN(start_mem);

    for (unsigned long a = start_low_mem; a < i386_endbase; a += PAGE_SIZE)
        clear_page_bit(PG_reserved, mem_map + MAP_NR(a));
    for (unsigned long a = start_mem; a < end_mem; a += PAGE_SIZE)
        clear_page_bit(PG_reserved, mem_map + MAP_NR(a));

    reserved_counts rc = {};
    for (unsigned long a = PAGE_OFFSET; a < end_mem; a += PAGE_SIZE) {
        page* p = mem_map + MAP_NR(a);
        if (__pa(a) >= DMA_LIMIT)
            clear_page_bit(PG_DMA, p);
        if (PageReserved(p)) {
            if (a >= (unsigned long)_text && a < (unsigned long)_etext)
                rc.code++;
            else if (a >= (unsigned long)__init_begin && a < (unsigned long)__init_end)
                rc.init++;
            else if ((a >= (unsigned long)_etext && a < (unsigned long)_edata) ||
                     (a >= (unsigned long)__bss_start && a < start_mem))
                rc.data++;
            else
                rc.reserved++;
            continue;
        }
        p->count = 1;
        if (initrd_start && a >= initrd_start && a < initrd_end)
            continue;
        free_page(a);
    }

    // Big memory: every frame but the one whose allocator address would be
    // 0, the allocator's failure value.
    int bigpages = 0;
    if constexpr (config::bigmem) {
        for (unsigned long phys = bigmem_start; phys < bigmem_end; phys += PAGE_SIZE) {
            if (phys == BIGMEM_HOLE)
                continue;
            page* p = mem_map + (phys >> PAGE_SHIFT);
            clear_page_bit(PG_reserved, p);
            clear_page_bit(PG_DMA, p);
            set_page_bit(PG_BIGMEM, p);
            p->count = 1;
            free_page(phys + PAGE_OFFSET);
            bigpages++;
        }
    }

    printk("Memory: %luk/%luk available (%dk kernel code, %dk reserved, %dk data, %dk init, %dk bigmem)\n",
           (unsigned long)nr_free_pages << (PAGE_SHIFT - 10), max_mapnr << (PAGE_SHIFT - 10),
           rc.code << (PAGE_SHIFT - 10), rc.reserved << (PAGE_SHIFT - 10),
           rc.data << (PAGE_SHIFT - 10), rc.init << (PAGE_SHIFT - 10), bigpages << (PAGE_SHIFT - 10));

    if (boot_cpu_data.wp_works_ok < 0)
        test_wp_bit();
}

void free_initmem()
{
    for (unsigned long a = (unsigned long)__init_begin; a < (unsigned long)__init_end; a += PAGE_SIZE) {
        page* p = mem_map + MAP_NR(a);
        clear_page_bit(PG_reserved, p);
        p->count = 1;
        free_page(a);
    }
    printk("Freeing unused kernel memory: %dk freed\n",
           int(((unsigned long)__init_end - (unsigned long)__init_begin) >> 10));
}

// The memory report of the system-request key.
void show_mem()
{
    printk("Mem-info:\n");
    show_free_areas();
    printk("Free swap:       %6dkB\n", int(nr_swap_pages << (PAGE_SHIFT - 10)));
    int total = 0, reserved = 0, shared = 0, cached = 0, big = 0;
    for (unsigned long i = max_mapnr; i-- > 0;) {
        total++;
        page* p = mem_map + i;
        if (PageBIGMEM(p))
            big++;
        if (PageReserved(p))
            reserved++;
        else if (PageSwapCache(p))
            cached++;
        else if (p->count)
            shared += p->count - 1;
    }
    printk("%d pages of RAM\n", total);
    printk("%d pages of BIGMEM\n", big);
    printk("%d reserved pages\n", reserved);
    printk("%d pages shared\n", shared);
    printk("%d pages swap cached\n", cached);
    printk("%ld pages in file cache\n", long(page_cache_size) - cached);
    printk("%ld pages in page cache\n", long(page_cache_size));
    printk("%ld pages in page table cache\n", long(pgtable_cpu().pgtable_cache_sz));
    show_buffers();
    show_net_buffers();
}

// ---- Page-table pages -------------------------------------------------

pte_t __bad_page()
{
    memset(empty_bad_page, 0, PAGE_SIZE);
    return __pa(reinterpret_cast<unsigned long>(empty_bad_page)) | _PAGE_TABLE;
}

pte_t* __bad_pagetable()
{
    pte_t entry = __bad_page();
    pte_t* table = reinterpret_cast<pte_t*>(empty_bad_page_table);
    for (unsigned i = 0; i < PTRS_PER_PTE; i++)
        table[i] = entry;
    return table;
}

namespace {
pgd_t bad_table_entry(unsigned long flags)
{
    return __pa(reinterpret_cast<unsigned long>(__bad_pagetable())) | flags;
}

pte_t* get_pte_common(pgd_t* pgd, unsigned long offset_bytes, unsigned long flags, void (*bad)(pgd_t*))
{
    unsigned long page = __get_free_page(GFP_KERNEL);
    // The allocation may have slept: look at the entry again.
    if (pgd_none(*pgd)) {
        if (page) {
            memset(reinterpret_cast<void*>(page), 0, PAGE_SIZE);
            *pgd = __pa(page) | flags;
            return reinterpret_cast<pte_t*>(page + offset_bytes);
        }
        *pgd = bad_table_entry(flags);
        return nullptr;
    }
    free_page(page);
    if (pgd_bad(*pgd)) {
        bad(pgd);
        return nullptr;
    }
    return reinterpret_cast<pte_t*>(pgd_page(*pgd) + offset_bytes);
}
}  // namespace

void __bad_pte(pgd_t* pgd)
{
    printk("Bad pmd in pte_alloc: %08lx\n", *pgd);
    *pgd = bad_table_entry(_PAGE_TABLE);
}

void __bad_pte_kernel(pgd_t* pgd)
{
    printk("Bad pmd in pte_alloc: %08lx\n", *pgd);
    *pgd = bad_table_entry(_KERNPG_TABLE);
}

pte_t* get_pte_slow(pgd_t* pgd, unsigned long offset)
{
    return get_pte_common(pgd, offset, _PAGE_TABLE, __bad_pte);
}

pte_t* get_pte_kernel_slow(pgd_t* pgd, unsigned long offset)
{
    return get_pte_common(pgd, offset * sizeof(pte_t), _KERNPG_TABLE, __bad_pte_kernel);
}

cpu_info& pgtable_cpu()
{
    if constexpr (config::smp)
        return cpu_data[smp_processor_id()];
    else
        return boot_cpu_data;
}

int do_check_pgt_cache(int low, int high)
{
    int freed = 0;
    cpu_info& c = pgtable_cpu();
    if (int(c.pgtable_cache_sz) > high) {
        do {
            if (c.pgd_quick) {
                free_page(reinterpret_cast<unsigned long>(get_pgd_fast()));
                freed++;
            }
            if (c.pte_quick) {
                free_page(reinterpret_cast<unsigned long>(get_pte_fast()));
                freed++;
            }
        } while (int(c.pgtable_cache_sz) > low);
    }
    return freed;
}

// ---- Fixed-address pages ----------------------------------------------

void set_pte_phys(unsigned long vaddr, unsigned long phys)
{
    pgd_t* pgd = pgd_offset_k(vaddr);
    pte_t* pte = pte_offset(pgd, vaddr);
    unsigned long prot = PAGE_KERNEL;
    if (boot_cpu_data.x86_capability & X86_FEATURE_PGE)
        prot |= _PAGE_GLOBAL;
    *pte = (phys & PAGE_MASK) | prot;
    __flush_tlb();
}

void set_fixmap(unsigned idx, unsigned long phys)
{
    if (idx >= NR_FIX_SLOTS) {
        printk("Invalid set_fixmap\n");
        return;
    }
    set_pte_phys(fix_to_virt(idx), phys);
}
