// Memory management interfaces used across the kernel: the page record of
// every page frame of low memory, the page allocator and its allocation
// flags, and the memory reports.
#pragma once
#include <asm/page.h>
#include <vemox/types.h>
#include <vemox/wait.h>

struct inode;
struct buffer_head;
struct sysinfo;

// One record per physical page frame of low memory; entry n of mem_map
// describes physical page n. Fields other than count and flags belong to
// the page cache, the buffer cache and the slab allocator while they own
// the page; the allocator uses next and prev for its free lists.
struct page {
    page* next;                // free list / owning inode's page list / slab: the cache
    page* prev;                // free list / owning inode's page list / slab: the slab
    struct inode* inode;       // owning inode of a page-cache page
    unsigned long offset;      // byte offset in that file, or the swap entry
    page* hash_next;           // page-cache hash chain
    volatile int count;        // use count, changed atomically; 0 = free
    unsigned long flags;       // PG_* bits, changed atomically where shared
    wait_queue* wait;          // waiters for PG_locked to clear
    page** hash_pprev;         // the link pointing at this page in its hash chain
    buffer_head* buffers;      // first buffer of the page's buffer ring
};
static_assert(sizeof(page) == 40 || sizeof(void*) != 4, "page is 10 words");
static_assert(__builtin_offsetof(page, count) == 20 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(page, flags) == 24 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(page, buffers) == 36 || sizeof(void*) != 4);

// Page flag bit numbers.
constexpr int PG_locked = 0;
constexpr int PG_error = 1;
constexpr int PG_referenced = 2;
constexpr int PG_uptodate = 4;
constexpr int PG_free_after = 5;
constexpr int PG_decr_after = 6;
constexpr int PG_swap_unlock_after = 7;
constexpr int PG_DMA = 8;
constexpr int PG_Slab = 9;
constexpr int PG_swap_cache = 10;
constexpr int PG_reserved = 31;

inline bool PageReserved(const page* p) { return p->flags & (1ul << PG_reserved); }
inline bool PageDMA(const page* p) { return p->flags & (1ul << PG_DMA); }
inline bool PageSlab(const page* p) { return p->flags & (1ul << PG_Slab); }
inline bool PageSwapCache(const page* p) { return p->flags & (1ul << PG_swap_cache); }

// Locked bit operations on page flags and counts: other processors and
// interrupt handlers change them without the allocator's lock.
inline void set_page_bit(int nr, page* p) { asm volatile("lock; btsl %1,%0" : "+m"(p->flags) : "Ir"(nr) : "memory", "cc"); }
inline void clear_page_bit(int nr, page* p) { asm volatile("lock; btrl %1,%0" : "+m"(p->flags) : "Ir"(nr) : "memory", "cc"); }
inline void page_count_inc(page* p) { asm volatile("lock; incl %0" : "+m"(p->count) : : "memory", "cc"); }
// Drops one use; true when the count reached zero.
inline bool page_count_dec_and_test(page* p)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(p->count), "=qm"(zero) : : "memory", "cc");
    return zero;
}

// Allocation flags (the gfp mask).
constexpr unsigned __GFP_WAIT = 0x01;    // may sleep: reclaim runs here, a failure yields once
constexpr unsigned __GFP_LOW = 0x02;
constexpr unsigned __GFP_MED = 0x04;     // searches the free lists even when reclaim failed
constexpr unsigned __GFP_HIGH = 0x08;    // as __GFP_MED; alone: the interrupt-safe request
constexpr unsigned __GFP_IO = 0x10;      // may start I/O
constexpr unsigned __GFP_SWAP = 0x20;    // the reclaim thread
constexpr unsigned __GFP_DMA = 0x80;     // DMA zone only

constexpr unsigned GFP_BUFFER = 0x05;
constexpr unsigned GFP_ATOMIC = 0x08;
constexpr unsigned GFP_USER = 0x13;
constexpr unsigned GFP_KERNEL = 0x15;
constexpr unsigned GFP_KSWAPD = 0x30;
constexpr unsigned GFP_DMA = __GFP_DMA;

// PF_MEMALLOC (vemox/sched.h) marks a task that is itself freeing memory:
// its allocations do not reclaim again.

struct freepages_t {
    int min, low, high;
};

extern "C" {
extern page* mem_map;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern unsigned long high_memory;
extern int nr_free_pages;
extern int low_on_memory;
extern freepages_t freepages;

// 2^order contiguous pages: the kernel address of the first, or 0. The
// contents are not cleared; the first page's count is 1. May sleep only
// with __GFP_WAIT.
unsigned long __get_free_pages(unsigned gfp_mask, unsigned long order);
// Drops one use of the block; at zero it returns to the free lists.
// Reserved pages are ignored. Any context.
void __free_pages(page* p, unsigned long order);
// As __free_pages, by kernel address; addresses outside mem_map are ignored.
void free_pages(unsigned long addr, unsigned long order);
void si_meminfo(struct sysinfo* val);
}

inline unsigned long __get_free_page(unsigned gfp_mask) { return __get_free_pages(gfp_mask, 0); }
inline unsigned long __get_dma_pages(unsigned gfp_mask, unsigned long order)
{
    return __get_free_pages(gfp_mask | GFP_DMA, order);
}
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
// One cleared page, or 0.
unsigned long get_free_page(unsigned gfp_mask);

void show_free_areas();
void show_mem();
unsigned long free_area_init(unsigned long start_mem, unsigned long end_mem);

// Page reclaim: frees what it can for an allocation with these flags;
// non-zero when it freed something.
int try_to_free_pages(unsigned int gfp_mask);

// Records the kernel's own code start, code end, data end and break in the
// initial address space.
void init_mm_layout(unsigned long start_code, unsigned long end_code, unsigned long end_data,
                    unsigned long brk);
