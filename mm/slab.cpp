// The slab allocator and general allocation.
//
// A cache hands out objects of one size from slabs: blocks of 2^order
// pages carved into equal slots. The slabs of a cache sit on one ring whose
// head is the cache record itself, ordered full, then partly used, then
// completely free; first_free names the first slab that is not full, so
// allocation takes from the front and reclaim releases from the back.
// Each object is followed by a control word (or, for large objects, has an
// entry in its slab's index array) that links it on the slab's free chain
// while free and names its slab (or itself) while handed out.
//
// Locking: each cache's lock (taken with interrupts off) guards its ring,
// free chains, colour and growth counters; it is never held across page
// allocation, constructors, destructors or slab release. The ring of all
// caches is guarded by cache_chain_sem, so creation, destruction,
// shrinking, reaping and /proc/slabinfo are for process context only.
#include <vemox/slab.h>
#include <vemox/slab_reclaim.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/timer.h>
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <vemox/export.h>

namespace {

constexpr unsigned long CACHE_MAGIC = 0x4F17A36D;
constexpr unsigned long SLAB_MAGIC_ALLOC = 0xA5C32F2B;
constexpr unsigned long SLAB_MAGIC_DESTROYED = 0xB2F23C5A;
constexpr unsigned long SLAB_DESC_SIZE = 32;     // an on-slab descriptor's share of the slab
constexpr unsigned long BUFCTL_SIZE = 4;         // control word
constexpr unsigned long SLAB_MAX_ORDER = 5;
constexpr unsigned long SLAB_MIN_OBJS = 4;
constexpr unsigned long MAX_OBJ_SIZE = 131072;
constexpr unsigned long SLAB_DMA = 1ul << 16;    // in kmem_slab::colour_dma
constexpr unsigned long DYN_GROWN = 2;
constexpr unsigned REAP_SCANLEN = 10;
constexpr unsigned REAP_PERFECT = 10;

// The guard of the cache ring: creation, destruction, shrinking and
// reaping sleep on it in turn.
semaphore cache_chain_sem = MUTEX;

kmem_cache cache_cache;       // the cache of cache records, head of the cache ring
kmem_cache* cache_slabp;      // "slab_cache": off-slab descriptors
kmem_cache* clock_searchp = &cache_cache;
unsigned long slab_break_gfp_order = 1;
unsigned long bufctl_limit;

// The cache as the head of its own slab ring.
kmem_slab* ring_head(kmem_cache* c) { return reinterpret_cast<kmem_slab*>(&c->obj_offset); }

void slab_unlink(kmem_slab* s)
{
    s->prev->next = s->next;
    s->next->prev = s->prev;
}

void slab_link_before(kmem_slab* s, kmem_slab* where)
{
    s->next = where;
    s->prev = where->prev;
    where->prev->next = s;
    where->prev = s;
}

bool cache_uses_index(const kmem_cache* c) { return c->flags & SLAB_CFLGS_BUFCTL; }
unsigned long slot_stride(const kmem_cache* c)
{
    return c->obj_offset + (cache_uses_index(c) ? 0 : BUFCTL_SIZE);
}

void report_alloc_err(const char* what, const kmem_cache* c)
{
    printk(KERN_ERR "kmem_alloc: %s (name=%s)\n", what, c ? c->name : "unknown");
}

void report_free_err(const char* what, const void* objp, const kmem_cache* c)
{
    printk(KERN_ERR "kmem_free: %s (objp=%p, name=%s)\n", what, objp, c ? c->name : "unknown");
}

// A corrupt free is a kernel fault in the freeing task: the oops report
// shows who did it.
[[noreturn]] void force_kernel_fault()
{
    for (;;)
        *reinterpret_cast<volatile int*>(0) = 0;
}

// Debugging aid, off unless the boot option "slab_poison" is given: every
// free object of a cache without a constructor is filled with a pattern,
// which allocation checks. A write into a freed object then oopses the
// next allocation of its slot, a read of a pointer from one faults at the
// pattern's address, and a second free oopses where it happens.
bool slab_poison;
constexpr unsigned char POISON_FREE = 0x6B;

bool poisoned(const kmem_cache* c) { return slab_poison && !c->constructor; }

void poison(const kmem_cache* c, void* obj) { memset(obj, POISON_FREE, c->asked_size); }

// Allocation: an object whose pattern was written over is reported with
// the first altered word, as a fault.
void check_poison(const kmem_cache* c, void* obj)
{
    const auto* p = static_cast<const unsigned char*>(obj);
    for (unsigned long i = 0; i < c->asked_size; i++)
        if (p[i] != POISON_FREE) {
            unsigned long at = i & ~3ul;
            printk(KERN_ERR "kmem_alloc: object %p of %s written after its free: word %lu is %08lx\n", obj, c->name,
                   at, *reinterpret_cast<const unsigned long*>(p + at));
            force_kernel_fault();
        }
}

}  // namespace

void slab_poison_setup(char*, int*) { slab_poison = true; }

cache_sizes_t cache_sizes[] = {
    {32, nullptr},    {64, nullptr},    {128, nullptr},   {256, nullptr},   {512, nullptr},
    {1024, nullptr},  {2048, nullptr},  {4096, nullptr},  {8192, nullptr},  {16384, nullptr},
    {32768, nullptr}, {65536, nullptr}, {131072, nullptr}, {0, nullptr}};

namespace {
const char* const cache_size_names[] = {
    "size-32",   "size-64",   "size-128",   "size-256",   "size-512",   "size-1024",   "size-2048",
    "size-4096", "size-8192", "size-16384", "size-32768", "size-65536", "size-131072"};
static_assert(ARRAY_SIZE(cache_size_names) + 1 == ARRAY_SIZE(cache_sizes));
}  // namespace

// ---- Layout -------------------------------------------------------------

slab_layout kmem_cache_layout(unsigned long size, unsigned long offset, unsigned long flags,
                              unsigned long break_order, unsigned long limit)
{
    slab_layout l = {};
    unsigned long align = (flags & SLAB_HWCACHE_ALIGN) ? 16 : 4;
    unsigned long extra = BUFCTL_SIZE;
    if (size >= 512) {
        flags |= SLAB_CFLGS_OFF_SLAB;
        if (size % PAGE_SIZE == 0 || size == 512 || size == 1024 || size == 2048) {
            flags |= SLAB_CFLGS_BUFCTL;
            extra = 0;
        }
    }
    size += extra;

    if (flags & SLAB_HWCACHE_ALIGN) {
        if (size > 8) {
            size = (size + 15) & ~15ul;
        } else {
            // Widen small objects so a whole number of them fills 16 bytes.
            unsigned long n = 16 / size;
            unsigned long waste = 16 - n * size;
            if (waste && waste % n) {
                n--;
                waste += size;
            }
            size += waste / n;
        }
    } else if (size % 16 == 0) {
        flags |= SLAB_HWCACHE_ALIGN;
        align = 16;
    }

    // Grow the slab until the objects fit with acceptable waste.
    unsigned long order = 0, num = 0, left_over = 0;
    bool stop_next = false;
    for (;;) {
        unsigned long slab_bytes = PAGE_SIZE << order;
        unsigned long desc = (flags & SLAB_CFLGS_OFF_SLAB) ? 0 : SLAB_DESC_SIZE;
        num = (slab_bytes - desc) / size;
        left_over = slab_bytes - desc - num * size;
        unsigned long waste = left_over + desc + extra * num;
        if (num == 0 && order < SLAB_MAX_ORDER) {
            order++;
            continue;
        }
        if (stop_next || num == 0)
            break;
        if ((flags & SLAB_CFLGS_BUFCTL) && num > limit && order > 0) {
            // Too many objects for an index array from the general caches.
            order--;
            stop_next = true;
            continue;
        }
        if (order == SLAB_MAX_ORDER)
            break;
        if (num <= SLAB_MIN_OBJS && order < break_order) {
            order++;
            continue;
        }
        if (left_over <= SLAB_DESC_SIZE)
            break;
        if (waste * 8 <= slab_bytes)
            break;
        order++;
    }

    // Room for the descriptor after all: keep it on the slab.
    if ((flags & SLAB_CFLGS_OFF_SLAB) && !(flags & SLAB_CFLGS_BUFCTL) && left_over >= SLAB_DESC_SIZE) {
        flags &= ~SLAB_CFLGS_OFF_SLAB;
        left_over -= SLAB_DESC_SIZE;
    }

    // Colouring: spread the first objects of successive slabs.
    offset = (offset + align - 1) & ~(align - 1);
    unsigned long step;
    if (!left_over) {
        step = 0;
    } else if (left_over < offset) {
        step = align;
        if (flags & SLAB_HWCACHE_ALIGN) {
            if (left_over < step)
                step = 0;
        } else if (left_over >= 2 * BUFCTL_SIZE) {
            step >>= 1;
            if (left_over >= 4 * BUFCTL_SIZE)
                step >>= 1;
        }
    } else if (!offset) {
        unsigned long n = left_over / align;
        if (flags & SLAB_HWCACHE_ALIGN) {
            if (n >= 8)
                align <<= 1;
        } else if (n >= 10) {
            align <<= 1;
            if (n >= 16)
                align <<= 1;
        }
        step = align;
    } else {
        step = offset;
    }

    l.flags = flags;
    l.size = size;
    l.obj_offset = (flags & SLAB_CFLGS_BUFCTL) ? size : size - BUFCTL_SIZE;
    l.per_slab = num;
    l.page_order = order;
    l.left_over = left_over;
    l.colour_step = step;
    l.colours = step ? left_over / step : 0;
    return l;
}

// ---- Creating caches -----------------------------------------------------

namespace {

// The general class of a size: the classes are the powers of two from 32
// up, so the smallest that holds it follows from the highest bit of
// size - 1, without a walk. Past the last class, the end mark.
cache_sizes_t* general_class(size_t size)
{
    constexpr unsigned classes = ARRAY_SIZE(cache_sizes) - 1;
    if (size > (size_t(32) << (classes - 1)))
        return &cache_sizes[classes];
    return &cache_sizes[size <= 32 ? 0 : unsigned(31 - __builtin_clz(unsigned(size - 1))) - 4];
}

}  // namespace

kmem_cache* kmem_find_general_cachep(size_t size)
{
    cache_sizes_t* cs = general_class(size);
    return cs->cs_size ? cs->cs_cachep : nullptr;
}

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                              kmem_ctor_t ctor, kmem_ctor_t dtor)
{
    const char* func_nm = KERN_ERR "kmem_create: ";
    if (!name) {
        printk("%sNULL ptr\n", func_nm);
        return nullptr;
    }
    if (in_interrupt()) {
        printk("%sCalled during int - %s\n", func_nm, name);
        return nullptr;
    }
    if (size < BUFCTL_SIZE) {
        printk("%sSize too small %d - %s\n", func_nm, int(size), name);
        size = BUFCTL_SIZE;
    }
    if (size > MAX_OBJ_SIZE) {
        printk("%sSize too large %d - %s\n", func_nm, int(size), name);
        return nullptr;
    }
    if (dtor && !ctor) {
        printk("%sDecon but no con - %s\n", func_nm, name);
        return nullptr;
    }
    if (offset > size) {
        printk("%sOffset weird %d - %s\n", func_nm, int(offset), name);
        offset = 0;
    }
    const unsigned long allowed = SLAB_NO_REAP | SLAB_HWCACHE_ALIGN;
    if (flags & ~allowed) {
        printk("%sIllgl flg %lX - %s\n", func_nm, flags & ~allowed, name);
        flags &= allowed;
    }

    kmem_cache* c = static_cast<kmem_cache*>(kmem_cache_alloc(&cache_cache, GFP_KERNEL));
    if (!c)
        return nullptr;
    memset(c, 0, sizeof(*c));

    if (size & (BUFCTL_SIZE - 1)) {
        printk("%sForcing size word alignment - %s\n", func_nm, name);
        size = (size + BUFCTL_SIZE - 1) & ~(BUFCTL_SIZE - 1);
    }
    c->asked_size = size;

    slab_layout l = kmem_cache_layout(size, offset, flags, slab_break_gfp_order, bufctl_limit);
    c->flags = l.flags;
    c->obj_offset = l.obj_offset;
    c->per_slab = l.per_slab;
    c->page_order = l.page_order;
    c->colour_step = l.colour_step;
    c->colours = l.colours;
    c->next_colour = l.colours;
    if (l.flags & SLAB_CFLGS_BUFCTL) {
        c->index_cache = kmem_find_general_cachep(l.per_slab * sizeof(void*));
        if (!c->index_cache) {
            kmem_cache_free(&cache_cache, c);
            return nullptr;
        }
    }

    kmem_slab* head = ring_head(c);
    c->first_free = head;
    c->first_slab = c->last_slab = head;
    c->magic = CACHE_MAGIC;
    c->name = name;
    c->constructor = ctor;
    c->destructor = dtor;
    spin_lock_init(&c->lock);

    down(&cache_chain_sem);
    kmem_cache* searchp = &cache_cache;
    do {
        if (!strcmp(searchp->name, name)) {
            printk("%sDup name - %s\n", func_nm, name);
            break;
        }
        searchp = searchp->next_cache;
    } while (searchp != &cache_cache);
    c->next_cache = cache_cache.next_cache;
    cache_cache.next_cache = c;
    up(&cache_chain_sem);
    return c;
}

// ---- Growing ---------------------------------------------------------------

namespace {

// Adds one slab to the cache; 1 on success, 0 when no memory (or
// SLAB_NO_GROW). Takes and drops the cache's lock itself.
int kmem_cache_grow(kmem_cache* c, unsigned flags)
{
    if (flags & ~SLAB_LEVEL_MASK) {
        printk(KERN_WARNING "kmem_grow: Illegal flgs %X (correcting) - %s\n", flags, c->name);
        flags &= SLAB_LEVEL_MASK;
    }
    if (flags & SLAB_NO_GROW)
        return 0;
    if (in_interrupt() && (flags & 0x7F) != GFP_ATOMIC) {
        printk(KERN_ERR "kmem_grow: Called nonatomically from int - %s\n", c->name);
        flags = (flags & ~0x7Fu) | GFP_ATOMIC;
    }
    unsigned long ctor_flags = SLAB_CTOR_CONSTRUCTOR;
    if ((flags & 0x7F) == GFP_ATOMIC)
        ctor_flags |= SLAB_CTOR_ATOMIC;

    unsigned long irq;
    spin_lock_irqsave(&c->lock, irq);
    unsigned long colour = c->next_colour;
    if (!c->next_colour--)
        c->next_colour = c->colours;
    unsigned long colour_off = colour * c->colour_step;
    c->dyn_flags |= DYN_GROWN;
    c->growing++;
    spin_unlock_irqrestore(&c->lock, irq);

    const unsigned long npages = 1ul << c->page_order;
    unsigned long block = __get_free_pages(flags, c->page_order);
    kmem_slab* s = nullptr;
    char* mem = reinterpret_cast<char*>(block) + colour_off;
    const unsigned long n = c->per_slab;
    const unsigned long stride = slot_stride(c);
    bool dma = false;
    if (!block)
        goto failed;

    dma = flags & GFP_DMA;
    if (!dma) {
        dma = true;
        for (unsigned long i = 0; i < npages; i++)
            if (!PageDMA(mem_map + MAP_NR(block) + i))
                dma = false;
    }

    if (c->flags & SLAB_CFLGS_OFF_SLAB) {
        s = static_cast<kmem_slab*>(kmem_cache_alloc(cache_slabp, flags & 0x7F));
        if (!s)
            goto failed;
    } else {
        // After the last slot; on a 16-byte boundary when that still fits.
        unsigned long end = reinterpret_cast<unsigned long>(mem + n * stride);
        unsigned long aligned = (end + 15) & ~15ul;
        if (aligned + sizeof(kmem_slab) <= block + (PAGE_SIZE << c->page_order))
            end = aligned;
        s = reinterpret_cast<kmem_slab*>(end);
    }
    s->in_use = 0;
    s->index = nullptr;
    s->colour_dma = colour_off | (dma ? SLAB_DMA : 0);
    s->mem = mem;
    if (cache_uses_index(c)) {
        s->index = static_cast<void**>(kmem_cache_alloc(c->index_cache, flags & 0x7F));
        if (!s->index)
            goto failed;
    }

    for (unsigned long i = 0; i < npages; i++) {
        page* p = mem_map + MAP_NR(block) + i;
        set_page_bit(PG_Slab, p);
        p->next = reinterpret_cast<page*>(c);
        p->prev = reinterpret_cast<page*>(s);
    }

    for (unsigned long i = 0; i < n; i++) {
        char* obj = mem + i * stride;
        if (c->constructor)
            c->constructor(obj, c, ctor_flags);
        else if (poisoned(c))
            poison(c, obj);
        if (!cache_uses_index(c))
            *reinterpret_cast<void**>(obj + c->obj_offset) =
                i + 1 < n ? static_cast<void*>(obj + stride + c->obj_offset) : nullptr;
    }
    if (cache_uses_index(c)) {
        // Entry i links to entry i - 1: the last object goes out first.
        for (unsigned long i = 0; i < n; i++)
            s->index[i] = i ? static_cast<void*>(&s->index[i - 1]) : nullptr;
        s->free = &s->index[n - 1];
    } else {
        s->free = mem + c->obj_offset;
    }

    spin_lock_irqsave(&c->lock, irq);
    s->magic = SLAB_MAGIC_ALLOC;
    slab_link_before(s, ring_head(c));
    if (c->first_free == ring_head(c))
        c->first_free = s;
    c->failures = 0;
    c->growing--;
    spin_unlock_irqrestore(&c->lock, irq);
    return 1;

failed:
    if (s && s->index)
        kmem_cache_free(c->index_cache, s->index);
    if (s && (c->flags & SLAB_CFLGS_OFF_SLAB))
        kmem_cache_free(cache_slabp, s);
    if (block)
        free_pages(block, c->page_order);
    spin_lock_irqsave(&c->lock, irq);
    c->growing--;
    spin_unlock_irqrestore(&c->lock, irq);
    return 0;
}

// Gives a completely free, unlinked slab back to the page allocator.
// Caller holds no lock.
void kmem_slab_destroy(kmem_cache* c, kmem_slab* s)
{
    if (c->destructor) {
        const unsigned long stride = slot_stride(c);
        for (unsigned long i = 0; i < c->per_slab; i++)
            c->destructor(s->mem + i * stride, c, 0);
    }
    s->magic = SLAB_MAGIC_DESTROYED;
    if (s->index)
        kmem_cache_free(c->index_cache, s->index);
    unsigned long block = reinterpret_cast<unsigned long>(s->mem) - (s->colour_dma & 0xFFFF);
    for (unsigned long i = 0; i < (1ul << c->page_order); i++)
        clear_page_bit(PG_Slab, mem_map + MAP_NR(block) + i);
    free_pages(block, c->page_order);
    if (c->flags & SLAB_CFLGS_OFF_SLAB)
        kmem_cache_free(cache_slabp, s);
}

// Releases the completely free slabs at the end of the ring; for a DMA
// request only DMA slabs (walking back over non-DMA free ones). Caller
// holds the lock with interrupts off; it is dropped around each release.
// Returns the number released.
int release_free_slabs_locked(kmem_cache* c, bool dma_only)
{
    int released = 0;
    kmem_slab* head = ring_head(c);
    while (!c->growing) {
        kmem_slab* s = c->last_slab;
        if (s == head || s->in_use)
            break;
        if (dma_only) {
            while (s != head && !s->in_use && !(s->colour_dma & SLAB_DMA))
                s = s->prev;
            if (s == head || s->in_use)
                break;
        }
        if (c->first_free == s)
            c->first_free = s->next;
        slab_unlink(s);
        spin_unlock_irq(&c->lock);
        kmem_slab_destroy(c, s);
        released++;
        spin_lock_irq(&c->lock);
    }
    return released;
}

}  // namespace

// ---- Allocating and freeing ----------------------------------------------

void* kmem_cache_alloc(kmem_cache* c, int flags)
{
    if (!c) {
        report_alloc_err("NULL ptr", c);
        return nullptr;
    }
    kmem_slab* head = ring_head(c);
    unsigned long irq;
    spin_lock_irqsave(&c->lock, irq);
    for (;;) {
        kmem_slab* s = c->first_free;
        if (s != head) {
            if (s->magic != SLAB_MAGIC_ALLOC) {
                spin_unlock_irqrestore(&c->lock, irq);
                report_alloc_err("Bad slab magic (corrupt)", c);
                return nullptr;
            }
            if ((flags & GFP_DMA) && !(s->colour_dma & SLAB_DMA)) {
                // Bring a DMA slab with room to the front, if there is one.
                kmem_slab* d = s->next;
                while (d != head && !(d->colour_dma & SLAB_DMA))
                    d = d->next;
                if (d != head) {
                    slab_unlink(d);
                    slab_link_before(d, s);
                    c->first_free = d;
                    s = d;
                } else {
                    s = head;
                }
            }
        }
        if (s != head) {
            void** bufp = static_cast<void**>(s->free);
            s->free = *bufp;
            s->in_use++;
            if (!s->free)
                c->first_free = s->next;
            void* obj;
            if (cache_uses_index(c)) {
                obj = s->mem + (bufp - s->index) * c->obj_offset;
                *bufp = obj;
            } else {
                obj = reinterpret_cast<char*>(bufp) - c->obj_offset;
                *bufp = s;
            }
            spin_unlock_irqrestore(&c->lock, irq);
            if (poisoned(c))
                check_poison(c, obj);
            return obj;
        }

        // No slab with room: add one, with the lock dropped so that frees
        // can go on meanwhile.
        kmem_slab* seen = c->first_free;
        spin_unlock_irqrestore(&c->lock, irq);
        int grown = kmem_cache_grow(c, flags);
        spin_lock_irqsave(&c->lock, irq);
        if (grown)
            continue;
        if (c->first_free != seen && !(flags & GFP_ATOMIC))
            continue;
        spin_unlock_irqrestore(&c->lock, irq);
        return nullptr;
    }
}

void kmem_cache_free(kmem_cache* c, void* objp)
{
    if (!c || !objp) {
        report_free_err("NULL ptr", objp, c);
        return;
    }
    unsigned long irq;
    spin_lock_irqsave(&c->lock, irq);
    kmem_slab* s;
    void** bufp;
    if (cache_uses_index(c)) {
        unsigned long nr = MAP_NR(reinterpret_cast<unsigned long>(objp));
        if (nr >= max_mapnr || !PageSlab(mem_map + nr)) {
            spin_unlock_irqrestore(&c->lock, irq);
            report_free_err("Bad obj addr", objp, c);
            force_kernel_fault();
        }
        s = reinterpret_cast<kmem_slab*>(mem_map[nr].prev);
        unsigned long delta = static_cast<char*>(objp) - s->mem;
        unsigned long i = delta / c->obj_offset;
        if (s->magic == SLAB_MAGIC_ALLOC &&
            (delta % c->obj_offset || i >= c->per_slab || s->index[i] != objp)) {
            spin_unlock_irqrestore(&c->lock, irq);
            report_free_err("Either bad obj addr or double free", objp, c);
            if (poisoned(c))
                force_kernel_fault();
            return;
        }
        bufp = &s->index[i];
    } else {
        bufp = reinterpret_cast<void**>(static_cast<char*>(objp) + c->obj_offset);
        s = static_cast<kmem_slab*>(*bufp);
    }

    if (s->magic != SLAB_MAGIC_ALLOC) {
        spin_unlock_irqrestore(&c->lock, irq);
        report_free_err(s->magic == SLAB_MAGIC_DESTROYED ? "free from inactive slab" : "Bad obj addr",
                        objp, c);
        force_kernel_fault();
    }
    if (!s->in_use) {
        spin_unlock_irqrestore(&c->lock, irq);
        report_free_err("free with no active objs", objp, c);
        return;
    }

    if (poisoned(c))
        poison(c, objp);
    s->in_use--;
    bool was_full = !s->free;
    *bufp = s->free;
    s->free = bufp;
    if (was_full) {
        if (s->next->in_use == c->per_slab) {
            slab_unlink(s);
            slab_link_before(s, c->first_free);
        }
        c->first_free = s;
    } else if (!s->in_use && s->next->in_use) {
        // Now completely free but followed by a used slab: to the end.
        if (c->first_free == s)
            c->first_free = s->next;
        slab_unlink(s);
        slab_link_before(s, ring_head(c));
    }
    spin_unlock_irqrestore(&c->lock, irq);
}

namespace {
// Sizes past the largest class mostly come from lengths that a program
// passed in: the refusal is reported at most once every few seconds, so
// that no program can fill the log with it.
constexpr unsigned long TOO_LARGE_REPORT_GAP = 5 * HZ;
unsigned long too_large_reported_at;
bool too_large_reported;

bool too_large_report_due()
{
    unsigned long now = jiffies;
    if (too_large_reported && now - too_large_reported_at < TOO_LARGE_REPORT_GAP)
        return false;
    too_large_reported = true;
    too_large_reported_at = now;
    return true;
}
}  // namespace

void* kmalloc(size_t size, int flags)
{
    cache_sizes_t* cs = general_class(size);
    if (cs->cs_size)
        return kmem_cache_alloc(cs->cs_cachep, flags);
    if (too_large_report_due())
        printk(KERN_ERR "kmalloc: Size (%lu) too large\n", (unsigned long)size);
    return nullptr;
}

namespace {
// The general cache an object belongs to, or null when it is none's.
[[gnu::always_inline]] inline kmem_cache* general_cache_of(const void* objp)
{
    unsigned long nr = MAP_NR(reinterpret_cast<unsigned long>(objp));
    if (nr >= max_mapnr)
        return nullptr;
    page* p = mem_map + nr;
    if (!PageSlab(p))
        return nullptr;
    kmem_cache* c = reinterpret_cast<kmem_cache*>(p->next);
    if (!c || !(c->flags & SLAB_CFLGS_GENERAL))
        return nullptr;
    return c;
}
}  // namespace

void kfree(const void* objp)
{
    if (!objp)
        return;
    kmem_cache* c = general_cache_of(objp);
    if (!c) {
        printk(KERN_ERR "kfree: Bad obj %p\n", objp);
        force_kernel_fault();
    }
    kmem_cache_free(c, const_cast<void*>(objp));
}

void kfree_s(const void* objp, size_t size)
{
    kmem_cache* c = objp ? general_cache_of(objp) : nullptr;
    if (!c || size > c->asked_size) {
        printk(KERN_ERR "kfree_s: Bad obj %p\n", objp);
        return;
    }
    kmem_cache_free(c, const_cast<void*>(objp));
}

// ---- Shrinking, destroying, reaping ---------------------------------------

namespace {
// True when c is on the cache ring. Caller holds cache_chain_sem.
bool cache_on_ring(const kmem_cache* c)
{
    const kmem_cache* p = &cache_cache;
    do {
        if (p == c)
            return true;
        p = p->next_cache;
    } while (p != &cache_cache);
    return false;
}
}  // namespace

int kmem_cache_shrink(kmem_cache* c)
{
    if (!c) {
        printk(KERN_ERR "kmem_shrink: NULL ptr\n");
        return 2;
    }
    if (in_interrupt()) {
        printk(KERN_ERR "kmem_shrink: Called during int - %s\n", c->name);
        return 2;
    }
    down(&cache_chain_sem);
    bool valid = cache_on_ring(c);
    up(&cache_chain_sem);
    if (!valid) {
        printk(KERN_ERR "kmem_shrink: Invalid cache addr %p\n", c);
        return 2;
    }
    spin_lock_irq(&c->lock);
    release_free_slabs_locked(c, false);
    int ret = c->first_slab != ring_head(c);
    spin_unlock_irq(&c->lock);
    return ret;
}

int kmem_cache_destroy(kmem_cache* c)
{
    if (!c) {
        printk(KERN_ERR "kmem_destroy: NULL ptr\n");
        return 1;
    }
    if (in_interrupt()) {
        printk(KERN_ERR "kmem_destroy: Called during int - %s\n", c->name);
        return 1;
    }
    down(&cache_chain_sem);
    kmem_cache* prev = &cache_cache;
    while (prev->next_cache != c && prev->next_cache != &cache_cache)
        prev = prev->next_cache;
    if (prev->next_cache != c || c == &cache_cache) {
        up(&cache_chain_sem);
        printk(KERN_ERR "kmem_destroy: Invalid cache addr %p\n", c);
        return 1;
    }
    prev->next_cache = c->next_cache;
    if (clock_searchp == c)
        clock_searchp = c->next_cache;
    up(&cache_chain_sem);

    spin_lock_irq(&c->lock);
    release_free_slabs_locked(c, false);
    bool empty = c->first_slab == ring_head(c);
    spin_unlock_irq(&c->lock);
    if (empty) {
        kmem_cache_free(&cache_cache, c);
        return 0;
    }
    printk(KERN_ERR "kmem_destroy: Can't free all objects %p\n", c);
    down(&cache_chain_sem);
    c->next_cache = cache_cache.next_cache;
    cache_cache.next_cache = c;
    up(&cache_chain_sem);
    return 1;
}

int kmem_cache_release_free(kmem_cache* c)
{
    if (in_interrupt())
        return 0;
    spin_lock_irq(&c->lock);
    int released = release_free_slabs_locked(c, false);
    spin_unlock_irq(&c->lock);
    return released << c->page_order;
}

void kmem_cache_reap(int gfp_mask) { kmem_cache_reap_pages(gfp_mask); }

int kmem_cache_reap_pages(int gfp_mask)
{
    if (in_interrupt()) {
        printk("kmem_cache_reap() called within int!\n");
        return 0;
    }
    const bool dma = gfp_mask & GFP_DMA;
    down(&cache_chain_sem);
    kmem_cache* searchp = clock_searchp;
    kmem_cache* best = nullptr;
    unsigned best_len = 0;
    unsigned scan = REAP_SCANLEN;
    do {
        kmem_cache* c = searchp;
        searchp = searchp->next_cache;
        if ((c->flags & SLAB_NO_REAP) || c->growing)
            continue;
        if (c->dyn_flags & DYN_GROWN) {
            c->dyn_flags &= ~DYN_GROWN;
            continue;
        }
        if (c->in_use || c->magic != CACHE_MAGIC) {
            printk(KERN_ERR "kmem_reap: Corrupted cache struct for %s\n", c->name);
            continue;
        }
        unsigned full_free = 0, dma_free = 0;
        spin_lock_irq(&c->lock);
        for (kmem_slab* s = c->last_slab; s != ring_head(c) && !s->in_use; s = s->prev) {
            full_free++;
            if (s->colour_dma & SLAB_DMA)
                dma_free++;
        }
        spin_unlock_irq(&c->lock);
        if (dma && !dma_free)
            continue;
        if (!full_free)
            continue;
        if (full_free >= REAP_PERFECT) {
            best = c;
            searchp = c;  // the scan ends on the cache it took
            break;
        }
        if (full_free >= best_len) {
            best = c;
            best_len = full_free;
        }
    } while (--scan && searchp != clock_searchp);
    clock_searchp = searchp;
    up(&cache_chain_sem);

    if (!best)
        return 0;
    spin_lock_irq(&best->lock);
    int released = release_free_slabs_locked(best, dma);
    spin_unlock_irq(&best->lock);
    return released << best->page_order;
}

int get_slabinfo(char* buf)
{
    constexpr int limit = int(PAGE_SIZE);
    int len = snprintf(buf, limit, "slabinfo - version: 1.0\n");
    down(&cache_chain_sem);
    kmem_cache* c = &cache_cache;
    do {
        unsigned long active = 0, slabs = 0;
        spin_lock_irq(&c->lock);
        for (kmem_slab* s = c->first_slab; s != ring_head(c); s = s->next) {
            active += s->in_use;
            slabs++;
        }
        spin_unlock_irq(&c->lock);
        char line[80];
        int n = snprintf(line, sizeof(line), "%-17s %6lu %6lu\n", c->name, active, slabs * c->per_slab);
        if (n >= int(sizeof(line)) || len + n >= limit)
            break;  // one page holds the whole file; the rest is left out
        memcpy(buf + len, line, n + 1);
        len += n;
        c = c->next_cache;
    } while (c != &cache_cache);
    up(&cache_chain_sem);
    return len;
}

// ---- Start-up --------------------------------------------------------------

unsigned long kmem_cache_init(unsigned long start, unsigned long end)
{
    kmem_cache* c = &cache_cache;
    // 88-byte records with their control word in 96-byte slots: 42 to a
    // page with 32 bytes left, two colours 16 bytes apart.
    c->flags = SLAB_NO_REAP;
    c->obj_offset = 92;
    c->per_slab = 42;
    c->magic = CACHE_MAGIC;
    c->first_free = c->first_slab = c->last_slab = ring_head(c);
    spin_lock_init(&c->lock);
    c->asked_size = sizeof(kmem_cache);
    c->page_order = 0;
    c->colour_step = 16;
    c->colours = c->next_colour = 2;
    c->name = "kmem_cache";
    c->next_cache = c;
    clock_searchp = c;
    if (MAP_NR(end) > 8192)
        slab_break_gfp_order = 2;
    return start;
}

void kmem_cache_sizes_init()
{
    cache_slabp = kmem_cache_create("slab_cache", sizeof(kmem_slab), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!cache_slabp)
        panic("kmem_cache_sizes_init: Error creating caches");
    bool found = false;
    for (unsigned i = 0; cache_sizes[i].cs_size; i++) {
        cache_sizes_t* cs = &cache_sizes[i];
        cs->cs_cachep = kmem_cache_create(cache_size_names[i], cs->cs_size, 0, SLAB_HWCACHE_ALIGN,
                                          nullptr, nullptr);
        if (!cs->cs_cachep)
            panic("kmem_cache_sizes_init: Error creating caches");
        if (!found) {
            // Index arrays come from the general caches below the first
            // that uses them: their size bounds an index array.
            if (cs->cs_cachep->flags & SLAB_CFLGS_BUFCTL)
                found = true;
            else
                bufctl_limit = cs->cs_size / sizeof(void*);
        }
        cs->cs_cachep->flags |= SLAB_CFLGS_GENERAL;
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(kmem_cache_create);
EXPORT_SYMBOL(kmem_cache_alloc);
EXPORT_SYMBOL(kmem_cache_free);
EXPORT_SYMBOL(kmem_cache_shrink);
EXPORT_SYMBOL(kmem_cache_destroy);
EXPORT_SYMBOL(kfree_s);
EXPORT_SYMBOL(kmem_find_general_cachep);
}  // namespace
