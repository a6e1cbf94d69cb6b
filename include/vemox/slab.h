// The slab allocator: named caches of equal-sized objects carved from
// blocks of 2^order pages, and general allocation (kmalloc) from thirteen
// caches of power-of-two sizes up to 131072 bytes.
#pragma once
#include <vemox/mm.h>
#include <asm/spinlock.h>

struct kmem_cache;
struct kmem_slab;

// The largest size kmalloc serves.
constexpr size_t KMALLOC_MAX_SIZE = 131072;
typedef void (*kmem_ctor_t)(void* obj, kmem_cache* cachep, unsigned long flags);

// Cache flags.
constexpr unsigned long SLAB_NO_REAP = 0x1000;         // never reaped (creator's choice)
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;   // objects aligned to 16 bytes
constexpr unsigned long SLAB_CFLGS_OFF_SLAB = 0x10000; // descriptor in "slab_cache"
constexpr unsigned long SLAB_CFLGS_BUFCTL = 0x20000;   // index arrays instead of control words
constexpr unsigned long SLAB_CFLGS_GENERAL = 0x80000;  // one of the kmalloc caches
// Allocation flags of the slab layer above the page allocator's.
constexpr unsigned SLAB_NO_GROW = 0x1000;   // fail rather than add a slab
constexpr unsigned SLAB_LEVEL_MASK = 0x10FF;
// Constructor flags.
constexpr unsigned long SLAB_CTOR_CONSTRUCTOR = 1;
constexpr unsigned long SLAB_CTOR_ATOMIC = 2;

// A slab descriptor: 32 bytes, at the end of its slab or in "slab_cache".
struct kmem_slab {
    void* free;             // control word of the first free object; null when full
    void** index;           // index array (SLAB_CFLGS_BUFCTL caches), else null
    unsigned long magic;
    unsigned long in_use;   // objects handed out
    kmem_slab* next;
    kmem_slab* prev;
    char* mem;              // first object
    unsigned long colour_dma;  // colour offset in bits 0-15, DMA flag in bit 16
};
static_assert(sizeof(kmem_slab) == 32 || sizeof(void*) != 4);

// Locking key: (c) cache_chain_sem, (l) the cache's lock, (i) fixed at
// creation.
struct kmem_cache {
    kmem_slab* first_free;      // (l) first slab with a free object; the head when none
    unsigned long flags;        // (i)
    // The next six fields stand where a slab keeps free, index, magic,
    // in_use, next and prev: the cache is the head of its own slab ring.
    unsigned long obj_offset;   // (i) object start to control word
    unsigned long per_slab;     // (i)
    unsigned long magic;        // (i) CACHE_MAGIC while valid
    unsigned long in_use;       // always 0
    kmem_slab* first_slab;      // (l)
    kmem_slab* last_slab;       // (l)
    spinlock_t lock;
    unsigned long growing;      // (l) slab additions under way
    unsigned long dyn_flags;    // (l) 2: grown since the last reap scan
    unsigned long asked_size;   // (i)
    unsigned long page_order;   // (i)
    kmem_ctor_t constructor;    // (i)
    kmem_ctor_t destructor;     // (i)
    unsigned long colour_step;  // (i)
    unsigned long colours;      // (i)
    unsigned long next_colour;  // (l)
    unsigned long failures;     // (l)
    const char* name;           // (i)
    kmem_cache* next_cache;     // (c)
    kmem_cache* index_cache;    // (i)
};
static_assert(sizeof(kmem_cache) == 88 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(kmem_cache, obj_offset) + __builtin_offsetof(kmem_slab, next) ==
              __builtin_offsetof(kmem_cache, first_slab));
static_assert(__builtin_offsetof(kmem_cache, magic) - __builtin_offsetof(kmem_cache, obj_offset) ==
              __builtin_offsetof(kmem_slab, magic));
static_assert(__builtin_offsetof(kmem_cache, in_use) - __builtin_offsetof(kmem_cache, obj_offset) ==
              __builtin_offsetof(kmem_slab, in_use));

extern "C" {
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                              kmem_ctor_t ctor, kmem_ctor_t dtor);
void* kmem_cache_alloc(kmem_cache* cachep, int flags);
void kmem_cache_free(kmem_cache* cachep, void* objp);
// 0: no slab left; 1: slabs remain; 2: null or unknown cache, or called
// from interrupt context. May sleep.
int kmem_cache_shrink(kmem_cache* cachep);
// 0: the cache is gone; 1: it could not be (objects in use, or a bad call).
int kmem_cache_destroy(kmem_cache* cachep);
void* kmalloc(size_t size, int flags);
void kfree(const void* objp);
void kfree_s(const void* objp, size_t size);
kmem_cache* kmem_find_general_cachep(size_t size);
}
// Releases the free slabs of one cache chosen by the clock policy. May sleep.
void kmem_cache_reap(int gfp_mask);
// The /proc/slabinfo text, at most one page; its length.
int get_slabinfo(char* buf);

// The layout kmem_cache_create chooses for an object size: what the
// cache record ends up holding.
struct slab_layout {
    unsigned long flags;
    unsigned long size;        // slot stride
    unsigned long obj_offset;
    unsigned long per_slab;
    unsigned long page_order;
    unsigned long left_over;
    unsigned long colour_step;
    unsigned long colours;
};
// size is the asked size rounded up to 4; flags the creator's allowed ones.
slab_layout kmem_cache_layout(unsigned long size, unsigned long offset, unsigned long flags,
                              unsigned long break_order, unsigned long bufctl_limit);

// The general caches, smallest first, closed by a {0, null} entry.
struct cache_sizes_t {
    size_t cs_size;
    kmem_cache* cs_cachep;
};
extern cache_sizes_t cache_sizes[];
