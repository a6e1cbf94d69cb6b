// The buddy allocator's own records, shared with the memory report and the
// tests.
#pragma once
#include <vemox/mm.h>
#include <asm/spinlock.h>

constexpr int NR_ZONES = 2;
constexpr int ZONE_NORMAL = 0;  // pages without the DMA flag
constexpr int ZONE_DMA = 1;     // pages below 16 MB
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

extern free_area_list free_area[NR_ZONES][NR_MEM_LISTS];
extern "C" spinlock_t page_alloc_lock;

// min = one page per 512 KB of low memory, within 10..256; low and high
// are twice and three times that.
void set_watermarks(unsigned long low_memory_bytes);
