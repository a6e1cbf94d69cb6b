// The physical memory allocators and the kernel virtual window on the real
// machine: page blocks, the DMA zone, slab caches, kmalloc, vmalloc and
// device mappings, and the kernel page tables start-up built.
#include "selftest.h"
#include <vemox/init.h>
#include "../../mm/page_alloc.h"
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/pgtable.h>

namespace {

constexpr unsigned long DMA_LIMIT = 16ul << 20;

// Gives every cache's completely free slabs back, so that page counts can
// be compared before and after a test.
void reap_all()
{
    for (int i = 0; i < 200; i++)
        kmem_cache_reap(GFP_KERNEL);
}

// Free pages as the lists hold them.
long listed_free_pages()
{
    long total = 0;
    for (int zone = 0; zone < NR_ZONES; zone++)
        for (unsigned order = 0; order < NR_MEM_LISTS; order++)
            total += long(free_area[zone][order].count) << order;
    return total;
}

unsigned long phys_of(const void* p) { return __pa(reinterpret_cast<unsigned long>(p)); }

// Page tables of the virtual window: they stay once made.
int window_page_tables()
{
    int n = 0;
    for (unsigned long i = vmalloc_start() >> PGDIR_SHIFT; i <= (VMALLOC_END - 1) >> PGDIR_SHIFT; i++)
        n += !pgd_none(swapper_pg_dir[i]);
    return n;
}

}  // namespace

SELFTEST(mm_page_tables_cover_low_memory)
{
    int failed = 0;
    for (unsigned long a = PAGE_OFFSET; a < high_memory; a += PGDIR_SIZE) {
        pgd_t pgd = *pgd_offset_k(a);
        if (!(pgd & _PAGE_PRESENT)) {
            failed += CHECK(pgd & _PAGE_PRESENT);
            break;
        }
        if (pgd & _PAGE_4M) {
            failed += CHECK((pgd & PGDIR_MASK) == __pa(a));
            continue;
        }
        pte_t* pte = pte_offset(pgd_offset_k(a), a);
        for (unsigned i = 0; i < PTRS_PER_PTE && a + i * PAGE_SIZE < high_memory; i++)
            if ((pte[i] & PAGE_MASK) != __pa(a) + i * PAGE_SIZE || !(pte[i] & _PAGE_PRESENT)) {
                failed += CHECK(!"low memory page mapped at its direct address");
                return failed;
            }
    }
    failed += CHECK(swapper_pg_dir[0] == 0);
    failed += CHECK(*pgd_offset_k(FIXADDR_TOP) & _PAGE_PRESENT);
    // The last byte of memory reads back through the direct mapping.
    volatile char* last = reinterpret_cast<volatile char*>(high_memory - 1);
    char saved = *last;
    *last = 0x5a;
    failed += CHECK(*last == 0x5a);
    *last = saved;
    failed += CHECK(boot_cpu_data.wp_works_ok == 1);

    // A fixed page maps what it is given.
    unsigned long page = get_free_page(GFP_KERNEL);
    failed += CHECK(page != 0);
    if (page) {
        *reinterpret_cast<volatile u32*>(page + 8) = 0x12345678;
        set_fixmap(NR_FIX_SLOTS - 1, __pa(page));
        failed += CHECK(*reinterpret_cast<volatile u32*>(fix_to_virt(NR_FIX_SLOTS - 1) + 8) == 0x12345678);
        *pte_offset(pgd_offset_k(fix_to_virt(NR_FIX_SLOTS - 1)), fix_to_virt(NR_FIX_SLOTS - 1)) = 0;
        __flush_tlb();
        free_page(page);
    }
    return failed;
}

SELFTEST(mm_page_records_add_up)
{
    int failed = 0;
    failed += CHECK(listed_free_pages() == nr_free_pages);
    failed += CHECK(max_mapnr == MAP_NR(high_memory));
    long reserved = 0, used = 0, free = 0;
    for (unsigned long i = 0; i < max_mapnr; i++) {
        page* p = mem_map + i;
        if (PageReserved(p))
            reserved++;
        else if (p->count)
            used++;
        else
            free++;
        if ((i << PAGE_SHIFT) >= DMA_LIMIT && PageDMA(p)) {
            failed += CHECK(!"no DMA flag above 16 MB");
            break;
        }
    }
    // Blocks on the free lists have a count of 0 in every page record.
    failed += CHECK(free >= nr_free_pages);
    failed += CHECK(reserved + used + free == long(max_mapnr));
    failed += CHECK(freepages.min >= 10 && freepages.min <= 256);
    failed += CHECK(freepages.low == 2 * freepages.min && freepages.high == 3 * freepages.min);
    return failed;
}

SELFTEST(mm_page_blocks)
{
    int failed = 0;
    int start = nr_free_pages;
    failed += CHECK(__get_free_pages(GFP_KERNEL, NR_MEM_LISTS) == 0);
    for (unsigned long order = 0; order < NR_MEM_LISTS; order++) {
        unsigned long block = __get_free_pages(GFP_KERNEL, order);
        if (!block)
            continue;  // small machines may have no 2 MB block
        failed += CHECK((block & ((PAGE_SIZE << order) - 1)) == 0);
        failed += CHECK(mem_map[MAP_NR(block)].count == 1);
        failed += CHECK(nr_free_pages == start - (1 << order));
        memset(reinterpret_cast<void*>(block), 0xa5, PAGE_SIZE << order);
        free_pages(block, order);
        failed += CHECK(nr_free_pages == start);
    }

    // DMA requests come from below 16 MB only.
    unsigned long dma = __get_free_pages(GFP_KERNEL | GFP_DMA, 2);
    failed += CHECK(dma != 0);
    failed += CHECK(__pa(dma) + (4 * PAGE_SIZE) <= DMA_LIMIT);
    failed += CHECK(PageDMA(mem_map + MAP_NR(dma)));
    free_pages(dma, 2);

    // A shared page returns on its last use only; a reserved one never.
    unsigned long page = __get_free_page(GFP_KERNEL);
    page_count_inc(mem_map + MAP_NR(page));
    free_page(page);
    failed += CHECK(nr_free_pages == start - 1);
    free_page(page);
    failed += CHECK(nr_free_pages == start);
    free_page(PAGE_OFFSET);  // page 0: reserved
    failed += CHECK(nr_free_pages == start && PageReserved(mem_map));
    free_pages(high_memory + PAGE_SIZE, 0);  // outside mem_map: ignored
    failed += CHECK(nr_free_pages == start);

    // Many single pages taken and given back out of order.
    static unsigned long pages[256];
    int got = 0;
    for (; got < 256; got++) {
        pages[got] = get_free_page(GFP_KERNEL);
        if (!pages[got])
            break;
    }
    failed += CHECK(got > 0);
    for (int i = 0; i < got; i += 2)
        free_page(pages[i]);
    for (int i = 1; i < got; i += 2)
        free_page(pages[i]);
    failed += CHECK(nr_free_pages == start);
    failed += CHECK(listed_free_pages() == nr_free_pages);
    return failed;
}

namespace {
int ctor_calls;
void count_ctor(void*, kmem_cache*, unsigned long flags)
{
    if (flags & SLAB_CTOR_CONSTRUCTOR)
        ctor_calls++;
}
}  // namespace

SELFTEST(mm_slab_caches)
{
    int failed = 0;
    reap_all();
    int start = nr_free_pages;

    // 300 bytes with the control word lay out at 304, on the slab.
    kmem_cache* c = kmem_cache_create("selftest-300", 300, 0, 0, count_ctor, nullptr);
    failed += CHECK(c != nullptr);
    if (!c)
        return failed;
    failed += CHECK(!(c->flags & SLAB_CFLGS_OFF_SLAB));
    failed += CHECK(c->per_slab == 13 && c->page_order == 0 && c->obj_offset == 300);

    static void* objs[64];
    const unsigned n = 2 * c->per_slab + 1;
    for (unsigned i = 0; i < n; i++) {
        objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
        failed += CHECK(objs[i] != nullptr);
        failed += CHECK((reinterpret_cast<unsigned long>(objs[i]) & 15) == 0);
        memset(objs[i], 0x6b, 300);
    }
    failed += CHECK(ctor_calls == int(3 * c->per_slab));
    // Every object of a cache is distinct.
    for (unsigned i = 0; i < n; i++)
        for (unsigned j = i + 1; j < n; j++)
            if (objs[i] == objs[j])
                failed += CHECK(objs[i] != objs[j]);
    for (unsigned i = 0; i < n; i++)
        kmem_cache_free(c, objs[n - 1 - i]);
    failed += CHECK(kmem_cache_shrink(c) == 0);
    // After the shrink a new allocation grows a fresh slab.
    void* again = kmem_cache_alloc(c, GFP_KERNEL);
    failed += CHECK(again != nullptr);
    failed += CHECK(kmem_cache_destroy(c) == 1);  // an object is still out
    kmem_cache_free(c, again);
    failed += CHECK(kmem_cache_destroy(c) == 0);

    // Index-array caches hand out the last slot first and notice a double
    // free without corrupting the chain.
    kmem_cache* big = kmem_cache_create("selftest-512", 512, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    failed += CHECK(big && (big->flags & SLAB_CFLGS_BUFCTL) && (big->flags & SLAB_CFLGS_OFF_SLAB));
    if (big) {
        void* a = kmem_cache_alloc(big, GFP_KERNEL);
        failed += CHECK(a != nullptr);
        kmem_cache_free(big, a);
        kmem_cache_free(big, a);  // reported: "Either bad obj addr or double free"
        void* x = kmem_cache_alloc(big, GFP_KERNEL);
        void* y = kmem_cache_alloc(big, GFP_KERNEL);
        failed += CHECK(x == a && y != a && y != nullptr);
        kmem_cache_free(big, x);
        kmem_cache_free(big, y);
        failed += CHECK(kmem_cache_destroy(big) == 0);
    }

    // The same name twice gives two caches.
    kmem_cache* d1 = kmem_cache_create("selftest-dup", 64, 0, 0, nullptr, nullptr);
    kmem_cache* d2 = kmem_cache_create("selftest-dup", 64, 0, 0, nullptr, nullptr);
    failed += CHECK(d1 && d2 && d1 != d2);
    failed += CHECK(kmem_cache_destroy(d1) == 0 && kmem_cache_destroy(d2) == 0);
    failed += CHECK(kmem_cache_destroy(d1) == 1);  // no longer on the ring
    failed += CHECK(kmem_cache_create("selftest-bad", 100, 0, 0, nullptr, count_ctor) == nullptr);
    failed += CHECK(kmem_cache_create("selftest-huge", 131073, 0, 0, nullptr, nullptr) == nullptr);

    reap_all();
    failed += CHECK(nr_free_pages == start);
    return failed;
}

SELFTEST(mm_kmalloc)
{
    int failed = 0;
    reap_all();
    int start = nr_free_pages;
    static char before[PAGE_SIZE];
    static char after[PAGE_SIZE];
    get_slabinfo(before);

    failed += CHECK(kmalloc(131073, GFP_KERNEL) == nullptr);
    failed += CHECK(kmem_find_general_cachep(131073) == nullptr);
    failed += CHECK(kmem_find_general_cachep(131072) == cache_sizes[12].cs_cachep);
    failed += CHECK(kmem_find_general_cachep(1) == cache_sizes[0].cs_cachep);
    failed += CHECK(!strcmp(cache_sizes[12].cs_cachep->name, "size-131072"));

    // Every size class, three rounds, freed in a different order each time.
    static void* objs[3][13];
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 13; i++) {
            size_t size = cache_sizes[i].cs_size - (round == 1 ? cache_sizes[i].cs_size / 2 - 1 : 0);
            objs[round][i] = kmalloc(size, GFP_KERNEL);
            failed += CHECK(objs[round][i] != nullptr);
            if (objs[round][i]) {
                failed += CHECK((reinterpret_cast<unsigned long>(objs[round][i]) & 15) == 0);
                memset(objs[round][i], round, size);
            }
        }
    }
    for (int i = 12; i >= 0; i--)
        kfree(objs[1][i]);
    for (int i = 0; i < 13; i++)
        kfree(objs[0][i]);
    for (int i = 0; i < 13; i++)
        kfree_s(objs[2][i], cache_sizes[i].cs_size);

    // A size beyond the object's cache is refused by kfree_s and the
    // object stays allocated.
    void* p = kmalloc(40, GFP_KERNEL);
    kfree_s(p, 65);
    void* q = kmalloc(40, GFP_KERNEL);
    failed += CHECK(p != q);
    kfree(p);
    kfree(q);
    kfree(nullptr);

    // DMA memory from the general caches.
    void* dma = kmalloc(100, GFP_KERNEL | GFP_DMA);
    failed += CHECK(dma && phys_of(dma) < DMA_LIMIT);
    kfree(dma);

    reap_all();
    get_slabinfo(after);
    failed += CHECK(!strcmp(before, after));
    failed += CHECK(nr_free_pages == start);
    failed += CHECK(!strncmp(after, "slabinfo - version: 1.0\nkmem_cache ", 35));
    return failed;
}

SELFTEST(mm_vmalloc)
{
    int failed = 0;
    reap_all();
    int start = nr_free_pages + window_page_tables();

    failed += CHECK(vmalloc(0) == nullptr);
    failed += CHECK(vmalloc((max_mapnr + 1) << PAGE_SHIFT) == nullptr);
    char* a = static_cast<char*>(vmalloc(4096));
    char* b = static_cast<char*>(vmalloc(4096));
    failed += CHECK(a && b && b - a == 8192);
    failed += CHECK(reinterpret_cast<unsigned long>(a) >= vmalloc_start());
    vfree(a + 4096);  // not a start: reported, nothing released
    vfree(a + 1);     // not page-aligned: reported
    failed += CHECK(vmlist != nullptr);

    // A large buffer spanning several page tables reads back what was
    // written.
    // (On a 4 MB machine what is free is well under a megabyte: take half.)
    const unsigned long free_bytes = (unsigned long)nr_free_pages << PAGE_SHIFT;
    const unsigned long big_size = free_bytes > (16ul << 20) ? 5ul << 20
                                   : free_bytes > (2ul << 20) ? 1ul << 20
                                                              : (free_bytes / 2) & PAGE_MASK;
    unsigned long* big = static_cast<unsigned long*>(vmalloc(big_size));
    failed += CHECK(big != nullptr);
    if (big) {
        for (unsigned long i = 0; i < big_size / sizeof(long); i += 101)
            big[i] = i * 2654435761u;
        for (unsigned long i = 0; i < big_size / sizeof(long); i += 101)
            if (big[i] != i * 2654435761u) {
                failed += CHECK(!"vmalloc buffer keeps its contents");
                break;
            }
        vfree(big);
    }
    vfree(a);
    vfree(b);

    // The window end holds for the first range as for any other.
    unsigned long window = VMALLOC_END - vmalloc_start();
    failed += CHECK(get_vm_area(window) == nullptr);
    vm_struct* last = get_vm_area(window - PAGE_SIZE);
    failed += CHECK(last == nullptr || last->addr + last->size <= VMALLOC_END);
    if (last)
        vfree(reinterpret_cast<void*>(last->addr));
    failed += CHECK(get_vm_area(0xFFFFF000) == nullptr);

    reap_all();
    failed += CHECK(nr_free_pages + window_page_tables() == start);
    return failed;
}

// A page directory copied from the kernel's before a vmalloc area's entry
// was made there (a fork on another processor at the time) still reaches
// the area: the fault takes the kernel's entry.
SELFTEST(mm_vmalloc_reaches_a_directory_copied_before_it)
{
    int failed = 0;
    auto* copy = reinterpret_cast<pgd_t*>(get_free_page(GFP_KERNEL));
    // The area goes past a reserved stretch of the window, so that its
    // directory entry is not the one of the descriptor table's alias (which
    // a processor with the F00F erratum reads on the fault itself).
    vm_struct* gap = get_vm_area(PGDIR_SIZE);
    auto* area = static_cast<volatile unsigned long*>(vmalloc(PAGE_SIZE));
    struct [[gnu::packed]] {
        u16 limit;
        unsigned long base;
    } idt_reg;
    asm volatile("sidt %0" : "=m"(idt_reg));
    failed += CHECK(copy && gap && area);
    failed += CHECK(!area || (reinterpret_cast<unsigned long>(area) >> PGDIR_SHIFT) != (idt_reg.base >> PGDIR_SHIFT));
    if (!failed) {
        area[0] = 0x5eed;
        memcpy(copy, swapper_pg_dir, PAGE_SIZE);
        copy[reinterpret_cast<unsigned long>(area) >> PGDIR_SHIFT] = 0;
        unsigned long flags, old_cr3;
        local_irq_save(flags);
        asm volatile("movl %%cr3,%0" : "=r"(old_cr3));
        asm volatile("movl %0,%%cr3" : : "r"(__pa(reinterpret_cast<unsigned long>(copy))) : "memory");
        unsigned long seen = area[0];
        asm volatile("movl %0,%%cr3" : : "r"(old_cr3) : "memory");
        local_irq_restore(flags);
        failed += CHECK(seen == 0x5eed);
        failed += CHECK(copy[reinterpret_cast<unsigned long>(area) >> PGDIR_SHIFT] ==
                        *pgd_offset_k(reinterpret_cast<unsigned long>(area)));
    }
    if (area)
        vfree(const_cast<unsigned long*>(area));
    if (gap)
        vfree(reinterpret_cast<void*>(gap->addr));
    if (copy)
        free_page(reinterpret_cast<unsigned long>(copy));
    return failed;
}

SELFTEST(mm_ioremap)
{
    int failed = 0;
    vm_struct* list_before = vmlist;

    // The legacy video area is reached through the direct mapping.
    void* text = __ioremap(0xB8000, 4000, 0);
    failed += CHECK(text == reinterpret_cast<void*>(0xC00B8000));
    failed += CHECK(vmlist == list_before);
    iounmap(text);
    failed += CHECK(__ioremap(0, 0, 0) == nullptr);
    failed += CHECK(__ioremap(0xFFFFF000, 0x2000, 0) == nullptr);

    // Ordinary memory is never remapped.
    unsigned long page = __get_free_page(GFP_KERNEL);
    failed += CHECK(__ioremap(__pa(page), 16, 0) == nullptr);
    free_page(page);

    // Reserved low memory (the kernel image) across a page boundary: two
    // pages plus the guard.
    unsigned long phys = __pa(reinterpret_cast<unsigned long>(_text)) + PAGE_SIZE;
    char* m = static_cast<char*>(__ioremap(phys, PAGE_SIZE + 1, 0));
    failed += CHECK(m != nullptr);
    if (m) {
        // Other areas (the F00F alias of the descriptor table) may precede it.
        vm_struct* area = vmlist;
        while (area && area->addr != (reinterpret_cast<unsigned long>(m) & PAGE_MASK))
            area = area->next;
        failed += CHECK(area && area->size == 3 * PAGE_SIZE);
        failed += CHECK(!memcmp(m, reinterpret_cast<void*>(__va(phys)), PAGE_SIZE + 1));
        iounmap(m);
    }
    char* odd = static_cast<char*>(__ioremap(phys + 5, 1, 0));
    failed += CHECK(odd && (reinterpret_cast<unsigned long>(odd) & ~PAGE_MASK) == 5);
    if (odd) {
        failed += CHECK(*odd == *reinterpret_cast<char*>(__va(phys + 5)));
        iounmap(odd);
    }

    // A device: the I/O interrupt controller's version register answers
    // through the mapping.
    volatile u32* ioapic = static_cast<volatile u32*>(__ioremap(0xFEC00000, 0x20, 0x010));
    failed += CHECK(ioapic != nullptr);
    if (ioapic) {
        ioapic[0] = 1;
        u32 version = ioapic[4];
        failed += CHECK(version != 0xFFFFFFFF && ((version >> 16) & 0xFF) >= 15);
        iounmap(const_cast<u32*>(ioapic));
    }
    failed += CHECK(vmlist == list_before);
    return failed;
}

// Random kmalloc sizes and page orders taken and given back in random
// order: afterwards every free count is where it started.
SELFTEST(mm_allocation_stress)
{
    int failed = 0;
    reap_all();
    const int start = nr_free_pages;
    static char before[PAGE_SIZE];
    static char after[PAGE_SIZE];
    get_slabinfo(before);

    constexpr int SLOTS = 128;
    static void* objs[SLOTS];
    static unsigned long blocks[SLOTS];
    static unsigned char orders[SLOTS];
    // Small machines get small blocks; the smallest (4 MB, where the test
    // image itself takes most of the memory) only pairs of pages.
    const unsigned max_order = nr_free_pages > 8192 ? 5 : nr_free_pages > 1024 ? 2 : 1;
    const size_t max_size = nr_free_pages > 8192 ? 131072 : nr_free_pages > 1024 ? 16384 : 4096;
    u32 seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 20000; round++) {
        unsigned i = next() % SLOTS;
        if (next() & 1) {
            if (objs[i]) {
                kfree(objs[i]);
                objs[i] = nullptr;
            } else {
                size_t size = 1 + next() % (next() % 4 == 0 ? max_size : 512);
                objs[i] = kmalloc(size, GFP_KERNEL);
                failed += CHECK(objs[i] != nullptr);
                if (objs[i]) {
                    static_cast<char*>(objs[i])[0] = char(i);
                    static_cast<char*>(objs[i])[size - 1] = char(i);
                }
            }
        } else {
            if (blocks[i]) {
                free_pages(blocks[i], orders[i]);
                blocks[i] = 0;
            } else {
                orders[i] = next() % (max_order + 1);
                blocks[i] = __get_free_pages(GFP_KERNEL, orders[i]);
                failed += CHECK(blocks[i] != 0);
                if (blocks[i])
                    failed += CHECK((blocks[i] & ((PAGE_SIZE << orders[i]) - 1)) == 0);
            }
        }
        if (failed)
            break;
    }
    for (int i = 0; i < SLOTS; i++) {
        if (objs[i])
            failed += CHECK(static_cast<char*>(objs[i])[0] == char(i));
        kfree(objs[i]);
        objs[i] = nullptr;
        if (blocks[i])
            free_pages(blocks[i], orders[i]);
        blocks[i] = 0;
    }
    reap_all();
    get_slabinfo(after);
    failed += CHECK(!strcmp(before, after));
    failed += CHECK(nr_free_pages == start);
    failed += CHECK(listed_free_pages() == nr_free_pages);
    return failed;
}
