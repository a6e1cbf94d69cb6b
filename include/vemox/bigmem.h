// Big memory: page frames above the 896 MB the kernel maps directly. They
// have page records and are handed out by the page allocator, but no
// kernel mapping; their allocator address (physical + PAGE_OFFSET, modulo
// 2^32) is only a handle. Kernel code reaches such a page by mapping it for
// a moment into one of the current processor's two kmap slots: the read
// slot for the source of a copy, the write slot for the destination.
//
// A slot stays valid only on the processor that mapped it and only until
// the task sleeps: copy between kernel memory and the slot, never between
// the slot and user space. Interrupt handlers never use the slots.
//
// Only the large-memory build has big pages; in the other builds every
// helper here is the plain direct-map access.
#pragma once
#include <vemox/config.h>
#include <vemox/mm.h>

constexpr int PG_BIGMEM = 12;  // set once at start-up on every big page frame
constexpr unsigned __GFP_BIGMEM = 0x40;  // the request may be served from big memory

// A user page that may be big, and an atomic page that may be big. The
// other builds ask for what they always asked for.
constexpr unsigned GFP_BIGUSER = config::bigmem ? (GFP_USER | __GFP_BIGMEM) : GFP_USER;
constexpr unsigned GFP_BIGATOMIC = config::bigmem ? (GFP_ATOMIC | __GFP_BIGMEM) : GFP_ATOMIC;
static_assert(!config::bigmem || (GFP_BIGUSER == 0x53 && GFP_BIGATOMIC == 0x48));

constexpr unsigned long BIGMEM_LOW_END = 0x38000000;  // 896 MB: the end of the direct map
constexpr unsigned long BIGMEM_MAX = 0xF8000000;      // 3968 MB: nothing above is used
// Its allocator address would be 0, the allocator's failure value: this
// frame stays reserved.
constexpr unsigned long BIGMEM_HOLE = 0x40000000;

extern "C" {
// Physical bounds of big memory; both equal the end of memory when the
// machine has 896 MB or less.
extern unsigned long bigmem_start, bigmem_end;
extern unsigned long bigmem_mapnr;   // page number of the first big page
extern int nr_free_bigpages;         // also counted in nr_free_pages
extern int low_on_bigmemory;         // the reserve's flag for requests with __GFP_BIGMEM
extern unsigned long* kmap_pte;      // the page-table entry of processor 0's read slot
extern unsigned long kmap_prot;
}

inline bool PageBIGMEM(const page* p) { return config::bigmem && (p->flags & (1ul << PG_BIGMEM)); }

// ---- The kmap slots ---------------------------------------------------------
//
// Processor n's read slot is at 0xFFFF9000 - n * 8 KB and its write slot a
// page below, under the fixed-address pages; both lie in the page table of
// the last 4 MB, whose entry for the read slot of processor 0 is kmap_pte.
enum class kmap_slot : unsigned { read = 0, write = 1 };

constexpr unsigned long KMAP_TOP = 0xFFFF9000;
constexpr unsigned KMAP_PTE_INDEX = (KMAP_TOP >> PAGE_SHIFT) & 1023;  // entry 1017
static_assert(KMAP_PTE_INDEX == 1017);

constexpr unsigned long kmap_slot_vaddr(unsigned cpu, kmap_slot s)
{
    return KMAP_TOP - cpu * 2 * PAGE_SIZE - unsigned(s) * PAGE_SIZE;
}
// How far below kmap_pte the slot's entry lies, in bytes.
constexpr unsigned kmap_pte_distance(unsigned cpu, kmap_slot s) { return cpu * 8 + unsigned(s) * 4; }
// The entry of a slot address in the last page table is where the distance
// says: both count the same pages.
static_assert(((kmap_slot_vaddr(5, kmap_slot::write) >> PAGE_SHIFT) & 1023) * 4 ==
              KMAP_PTE_INDEX * 4 - kmap_pte_distance(5, kmap_slot::write));
// The lowest slot of all processors: everything vmalloc may use lies below.
constexpr unsigned long KMAP_BOTTOM = kmap_slot_vaddr(31, kmap_slot::write);
static_assert(KMAP_BOTTOM == 0xFFFBA000);

// True when the page at this allocator address must go through a slot.
inline bool is_bigmem_addr(unsigned long addr)
{
    if constexpr (!config::bigmem)
        return false;
    else
        return __pa(addr) >= bigmem_start && MAP_NR(addr) < max_mapnr;
}

// Maps the page of an allocator address (plus its offset in the page) into
// this processor's slot and returns the address to use; a low address
// comes back unchanged.
unsigned long kmap_map(unsigned long addr, kmap_slot s);
inline unsigned long kmap(unsigned long addr, kmap_slot s)
{
    if constexpr (!config::bigmem)
        return addr;
    else
        return is_bigmem_addr(addr) ? kmap_map(addr, s) : addr;
}
template <typename T>
inline T* kmap_ptr(unsigned long addr, kmap_slot s)
{
    return reinterpret_cast<T*>(kmap(addr, s));
}

// Whole-page work on pages that may be big.
void clear_bigpage(unsigned long addr);
void copy_bigpage(unsigned long to, unsigned long from);

// ---- Exchanging pages between low and big memory ----------------------------

// A low page with the contents of a page about to be written to swap: the
// page itself when it is low; else a fresh low copy (count 1) and the big
// page loses the caller's reference. Null when no low page is free; then
// the big page is untouched.
page* prepare_bigmem_swapout(page* p);
// Moves a low page into big memory when a free big page can be had: the
// new page carries p's swap entry or index and p loses one reference.
// Returns the page to use, p itself when nothing moved.
page* replace_with_bigmem(page* p);
// A low page for a shared-memory page about to be read from swap: the
// address itself when low; else the big page is freed and a fresh low
// page returned (contents not copied), or 0 when none is free.
unsigned long prepare_bigmem_shm_swapin(unsigned long addr);

void kmap_init();
