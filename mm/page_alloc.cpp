// The page allocator: blocks of 2^order contiguous pages from a buddy
// system with two zones (pages without and with the DMA flag), the
// watermarks that make an allocation reclaim first, and the free-list
// report.
//
// Locking: the free lists, their bitmaps and nr_free_pages change only
// under page_alloc_lock with local interrupts off (so interrupt handlers
// may allocate with GFP_ATOMIC). Page counts change with locked
// instructions. low_on_memory and the watermark test are read unlocked;
// reclaim runs before the lock is taken.
#include <vemox/bigmem.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/mm.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <asm/spinlock.h>
#include "page_alloc.h"
#include <vemox/export.h>

extern "C" {
// Physical bounds of big memory (vemox/bigmem.h); set by start-up.
unsigned long bigmem_start, bigmem_end;
page* mem_map;
unsigned long max_mapnr;
unsigned long num_physpages;
unsigned long high_memory;
int nr_free_pages;
int low_on_memory;
freepages_t freepages;
spinlock_t page_alloc_lock = SPIN_LOCK_UNLOCKED;
unsigned long bigmem_mapnr = ~0ul;  // nothing is big until mem_init says so
int nr_free_bigpages;
int low_on_bigmemory;
}

free_area_list free_area[NR_ZONES][NR_MEM_LISTS];

namespace {

// The list head reads as a page record whose next and prev are the list's.
page* memory_head(free_area_list* area) { return reinterpret_cast<page*>(area); }

void add_mem_queue(free_area_list* area, page* entry)
{
    page* head = memory_head(area);
    page* next = head->next;
    entry->prev = head;
    entry->next = next;
    next->prev = entry;
    head->next = entry;
}

void remove_mem_queue(page* entry)
{
    page* next = entry->next;
    page* prev = entry->prev;
    next->prev = prev;
    prev->next = next;
}

// Toggles the pair bit of block nr in an order's bitmap; returns its old
// value.
int change_bit(unsigned long nr, unsigned int* map)
{
    unsigned char old;
    asm volatile("lock; btcl %2,%1; setc %0" : "=q"(old), "+m"(*map) : "r"(nr) : "memory", "cc");
    return old;
}

// A big page goes back to big memory whatever its DMA flag says.
int zone_of(unsigned long map_nr, const page* p)
{
    if (config::bigmem && map_nr >= bigmem_mapnr)
        return ZONE_BIGMEM;
    return PageDMA(p) ? ZONE_DMA : ZONE_NORMAL;
}

// Caller holds page_alloc_lock with interrupts off.
void free_pages_ok_locked(unsigned long map_nr, unsigned long order, int zone)
{
    free_area_list* area = &free_area[zone][order];
    unsigned long index = map_nr >> (1 + order);
    unsigned long mask = ~0ul << order;

    map_nr &= mask;
    nr_free_pages -= mask;  // adds 2^order: -mask == 1 << order
    if (zone == ZONE_BIGMEM)
        nr_free_bigpages -= mask;
    while (mask + (1ul << (NR_MEM_LISTS - 1))) {
        if (!change_bit(index, area->map))
            break;  // the buddy is in use
        // The buddy is free: take it off its list and merge.
        area->count--;
        remove_mem_queue(mem_map + (map_nr ^ -mask));
        mask <<= 1;
        area++;
        index >>= 1;
        map_nr &= mask;
    }
    area->count++;
    add_mem_queue(area, mem_map + map_nr);
}

// The three kinds of request and their zone orders, read in place rather
// than built per allocation.
constexpr zone_order zone_orders[3] = {zones_for(0, config::bigmem), zones_for(__GFP_DMA, config::bigmem),
                                       zones_for(__GFP_BIGMEM, config::bigmem)};
int zone_order_of(unsigned gfp_mask)
{
    if (gfp_mask & __GFP_DMA)
        return 1;
    return (gfp_mask & __GFP_BIGMEM) ? 2 : 0;
}

// The index of a page record in mem_map. The records are 40 bytes, so the
// byte distance over 8 is an exact multiple of 5, and multiplying by the
// inverse of 5 modulo 2^32 divides it in one instruction.
unsigned long map_nr_of(const page* p)
{
    static_assert(sizeof(page) == 40);
    unsigned long n = (reinterpret_cast<unsigned long>(p) - reinterpret_cast<unsigned long>(mem_map)) >> 3;
    asm("imull $0xCCCCCCCD,%0,%0" : "+r"(n) : : "cc");
    return n;
}

// Takes a block of at least the wanted order from one zone; its address,
// or 0. Caller holds page_alloc_lock with interrupts off.
unsigned long rmqueue_locked(int zone, unsigned long order)
{
    free_area_list* area = &free_area[zone][order];
    unsigned long new_order = order;
    do {
        page* head = memory_head(area);
        page* prev = head;
        page* ret = prev->next;
        if (ret != head) {
            unsigned long map_nr = map_nr_of(ret);
            remove_mem_queue(ret);
            change_bit(map_nr >> (1 + new_order), area->map);
            nr_free_pages -= 1 << order;
            if (zone == ZONE_BIGMEM)
                nr_free_bigpages -= 1 << order;
            area->count--;
            // Split: the lower half goes back on the next order down, the
            // upper half carries on.
            unsigned long size = 1ul << new_order;
            while (new_order > order) {
                area--;
                new_order--;
                size >>= 1;
                area->count++;
                add_mem_queue(area, mem_map + map_nr);
                change_bit(map_nr >> (1 + new_order), area->map);
                map_nr += size;
            }
            mem_map[map_nr].count = 1;
            return PAGE_OFFSET + (map_nr << PAGE_SHIFT);
        }
        new_order++;
        area++;
    } while (new_order < NR_MEM_LISTS);
    return 0;
}

// True when the allocation may go on: reclaim ran and freed something, or
// the request may dig into the reserve, or no reclaim was needed.
bool balance_watermarks(unsigned gfp_mask)
{
    if (current_memalloc())
        return true;
    // Big pages count only for requests that may use them; each kind of
    // request keeps its own hysteresis flag.
    int free = nr_free_pages;
    int* low = &low_on_memory;
    if constexpr (config::bigmem) {
        if (gfp_mask & __GFP_BIGMEM)
            low = &low_on_bigmemory;
        else
            free -= nr_free_bigpages;
    }
    if (free > freepages.min) {
        if (!*low)
            return true;
        if (free >= freepages.high) {
            *low = 0;
            return true;
        }
    }
    *low = 1;
    set_current_memalloc(1);
    int freed = try_to_free_pages(gfp_mask);
    set_current_memalloc(0);
    return freed || (gfp_mask & (__GFP_MED | __GFP_HIGH));
}

// A block from the first set with one, for the request's kind; 0 when
// every set it may use is empty.
unsigned long take_block(unsigned gfp_mask, unsigned long order)
{
    unsigned long addr = 0;
    irq_spin_guard guard(page_alloc_lock);
    const zone_order& zones = zone_orders[zone_order_of(gfp_mask)];
    for (int i = 0; i < zones.n && !addr; i++)
        addr = rmqueue_locked(zones.zone[i], order);
    return addr;
}

// How often a request that may sleep reclaims again after finding the
// lists empty.
constexpr int RECLAIM_ROUNDS = 16;

}  // namespace

unsigned long __get_free_pages(unsigned gfp_mask, unsigned long order)
{
    if (order >= NR_MEM_LISTS)
        return 0;
    if (!balance_watermarks(gfp_mask))
        return 0;

    unsigned long addr = take_block(gfp_mask, order);
    // Reclaim counts a page as freed once its write to swap has started,
    // so it may succeed while the lists stay empty for a moment. A request
    // that may sleep yields (the writes go on meanwhile) and reclaims
    // again while reclaim still makes progress, rather than fail, and see
    // its process killed, while swap has room. A task already killed
    // tries no further: its death gives memory back, and the rounds
    // would only put it off.
    for (int round = 0; !addr && (gfp_mask & __GFP_WAIT); round++) {
        current_yield();
        if (round == RECLAIM_ROUNDS || current_memalloc() || current_killed())
            break;
        set_current_memalloc(1);
        int freed = try_to_free_pages(gfp_mask);
        set_current_memalloc(0);
        if (!freed)
            break;
        addr = take_block(gfp_mask, order);
    }
    return addr;
}

void __free_pages(page* p, unsigned long order)
{
    if (PageReserved(p))
        return;
    if (!page_count_dec_and_test(p))
        return;
    if (PageSwapCache(p))
        panic("Freeing swap cache page");
    p->flags &= ~(1ul << PG_referenced);
    irq_spin_guard guard(page_alloc_lock);
    unsigned long map_nr = map_nr_of(p);
    free_pages_ok_locked(map_nr, order, zone_of(map_nr, p));
}

void free_pages(unsigned long addr, unsigned long order)
{
    unsigned long map_nr = MAP_NR(addr);
    if (map_nr < max_mapnr)
        __free_pages(mem_map + map_nr, order);
}

unsigned long get_free_page(unsigned gfp_mask)
{
    unsigned long page = __get_free_page(gfp_mask);
    if (page)
        memset(reinterpret_cast<void*>(page), 0, PAGE_SIZE);
    return page;
}

void set_watermarks(unsigned long low_memory_bytes)
{
    int i = int(low_memory_bytes >> 19);
    if (i < 10)
        i = 10;
    if (i > 256)
        i = 256;
    freepages.min = i;
    freepages.low = i * 2;
    freepages.high = i * 3;
}

// Lays out mem_map and the buddy bitmaps from start_mem on; every page
// starts reserved and DMA-capable. Returns the first address after them.
unsigned long free_area_init(unsigned long start_mem, unsigned long end_mem)
{
    set_watermarks(end_mem - PAGE_OFFSET);

    mem_map = reinterpret_cast<page*>((start_mem + 3) & ~3ul);
    page* end_map = mem_map + MAP_NR(end_mem);
    start_mem = reinterpret_cast<unsigned long>(end_map);
    memset(mem_map, 0, start_mem - reinterpret_cast<unsigned long>(mem_map));
    for (page* p = mem_map; p < end_map; p++)
        p->flags = (1ul << PG_reserved) | (1ul << PG_DMA);

    for (int zone = 0; zone < NR_ZONES; zone++) {
        unsigned long mask = PAGE_MASK;
        unsigned long end = end_mem;
        for (unsigned j = 0; j < NR_MEM_LISTS; j++) {
            free_area_list* area = &free_area[zone][j];
            area->next = area->prev = memory_head(area);
            area->count = 0;
            // One bit per 2^j pages of memory rounded up to 2^(j+1) pages.
            mask += mask;
            end = (end + ~mask) & mask;
            unsigned long bitmap_size = (end - PAGE_OFFSET) >> (PAGE_SHIFT + j);
            bitmap_size = (bitmap_size + 7) >> 3;
            bitmap_size = (bitmap_size + 3) & ~3ul;
            area->map = reinterpret_cast<unsigned int*>(start_mem);
            memset(area->map, 0, bitmap_size);
            start_mem += bitmap_size;
        }
    }
    return start_mem;
}

void show_free_areas()
{
    // The figures are taken under the lock and printed after it: printing
    // wakes the log's readers, whose locks rank before this one.
    int free, free_big;
    unsigned long counts[NR_ZONES][NR_MEM_LISTS];
    {
        irq_spin_guard guard(page_alloc_lock);
        free = nr_free_pages;
        free_big = nr_free_bigpages;
        for (int zone = 0; zone < NR_ZONES; zone++)
            for (unsigned order = 0; order < NR_MEM_LISTS; order++)
                counts[zone][order] = free_area[zone][order].count;
    }
    printk("Free pages:      %6dkB (%6dkB BigMem)\n ( ", free << (PAGE_SHIFT - 10), free_big << (PAGE_SHIFT - 10));
    printk("Free: %d (%d %d %d)\n", free, freepages.min, freepages.low, freepages.high);
    for (int zone = 0; zone < NR_ZONES; zone++) {
        unsigned long total = 0;
        if (zone == ZONE_BIGMEM)
            printk("BIGMEM: ");
        else
            printk("%sDMA: ", zone == ZONE_NORMAL ? "Non" : "");
        for (unsigned order = 0; order < NR_MEM_LISTS; order++) {
            unsigned long nr = counts[zone][order];
            total += nr * ((PAGE_SIZE >> 10) << order);
            printk("%lu*%lukB ", nr, (PAGE_SIZE >> 10) << order);
        }
        printk("= %lukB)\n", total);
    }
    show_swap_cache_info();
}

void si_meminfo(struct sysinfo* val)
{
    unsigned long totalram = 0, sharedram = 0, totalbig = 0;
    for (unsigned long i = 0; i < max_mapnr; i++) {
        if (PageReserved(mem_map + i))
            continue;
        totalram++;
        if (PageBIGMEM(mem_map + i))
            totalbig++;
        if (mem_map[i].count)
            sharedram += mem_map[i].count - 1;
    }
    // The memory words of the system-information record (byte offsets);
    // the swap words are filled by the swap code.
    unsigned char* rec = reinterpret_cast<unsigned char*>(val);
    u32 words[][2] = {{16, u32(totalram << PAGE_SHIFT)},
                      {20, u32(unsigned(nr_free_pages) << PAGE_SHIFT)},
                      {24, u32(sharedram << PAGE_SHIFT)},
                      {28, u32(buffermem)},
                      {44, u32(totalbig << PAGE_SHIFT)},
                      {48, u32(unsigned(nr_free_bigpages) << PAGE_SHIFT)}};
    for (auto& w : words)
        memcpy(rec + w[0], &w[1], 4);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__free_pages);
EXPORT_SYMBOL(si_meminfo);
}  // namespace
