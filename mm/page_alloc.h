// The buddy allocator's own records, shared with the memory report and the
// tests.
#pragma once
#include <vemox/mm.h>
#include <asm/spinlock.h>

#include <vemox/config.h>

// The large-memory build has a third set of free lists, for big memory.
constexpr int NR_ZONES = config::bigmem ? 3 : 2;
constexpr int ZONE_NORMAL = 0;  // pages without the DMA flag
constexpr int ZONE_DMA = 1;     // pages below 16 MB
constexpr int ZONE_BIGMEM = 2;  // pages above the direct map
constexpr unsigned NR_MEM_LISTS = 10;  // orders 0..9: 4 KB to 2 MB

// One free list of one zone and order. Its first two words stand where a
// page record keeps next and prev, so the head itself closes the ring.
struct free_area_list {
    page* next;
    page* prev;
    unsigned int* map;    // one bit per buddy pair: 1 when exactly one is free
    unsigned long count;  // free blocks on the list
};
static_assert(__builtin_offsetof(free_area_list, next) == __builtin_offsetof(page, next));
static_assert(__builtin_offsetof(free_area_list, prev) == __builtin_offsetof(page, prev));

// The zones an allocation searches, in order: the DMA zone alone for DMA
// requests; big memory first for requests that allow it; else the normal
// zone, then the DMA zone. Big memory is searched only where it exists.
struct zone_order {
    int n;
    int zone[3];
};
constexpr zone_order zones_for(unsigned gfp_mask, bool bigmem)
{
    if (gfp_mask & 0x80)  // __GFP_DMA
        return {1, {ZONE_DMA, 0, 0}};
    if (bigmem && (gfp_mask & 0x40))  // __GFP_BIGMEM
        return {3, {ZONE_BIGMEM, ZONE_NORMAL, ZONE_DMA}};
    return {2, {ZONE_NORMAL, ZONE_DMA, 0}};
}

extern free_area_list free_area[NR_ZONES][NR_MEM_LISTS];
extern "C" spinlock_t page_alloc_lock;

// min = one page per 512 KB of low memory, within 10..256; low and high
// are twice and three times that.
void set_watermarks(unsigned long low_memory_bytes);
