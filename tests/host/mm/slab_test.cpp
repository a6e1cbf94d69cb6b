// The slab allocator on host memory: the layout calculator against the
// figures the design fixes, the general caches, and a cache's slab ring as
// objects come and go. A small page allocator over a host arena stands in
// for the buddy allocator; mem_map is placed so that the page records of
// the arena's pages are found the kernel's way, by MAP_NR.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include <vemox/slab.h>
#include <vemox/slab_reclaim.h>
#include <asm/semaphore.h>
#include <vemox/init_entries.h>
#include <vemox/string.h>
#include <vemox/kernel.h>
#include <vemox/timer.h>

namespace {

constexpr unsigned ARENA_PAGES = 2048;  // 8 MB; the first half is DMA memory
alignas(1 << 17) unsigned char arena[ARENA_PAGES * PAGE_SIZE];
page arena_pages[ARENA_PAGES];
unsigned char arena_used[ARENA_PAGES];
int pages_out;
int fail_allocations;

unsigned long arena_base() { return reinterpret_cast<unsigned long>(arena); }

void reset_arena()
{
    memset(arena_used, 0, sizeof(arena_used));
    memset(arena_pages, 0, sizeof(arena_pages));
    for (unsigned i = 0; i < ARENA_PAGES / 2; i++)
        arena_pages[i].flags = 1ul << PG_DMA;
    pages_out = 0;
    fail_allocations = 0;
    // mem_map + MAP_NR(address) lands on arena_pages for arena addresses.
    mem_map = reinterpret_cast<page*>(reinterpret_cast<uintptr_t>(arena_pages) -
                                      MAP_NR(arena_base()) * sizeof(page));
    max_mapnr = ~0ul;
}

}  // namespace

volatile unsigned long jiffies;

extern "C" {
// One task: the cache ring's guard is never contended, so its slow paths
// must never run.
void __down(semaphore*) { ADD_FAILURE() << "cache ring guard contended"; }
void __up(semaphore*) { ADD_FAILURE() << "cache ring guard released twice"; }
page* mem_map;
unsigned long max_mapnr;

unsigned long __get_free_pages(unsigned gfp_mask, unsigned long order)
{
    if (fail_allocations)
        return 0;
    unsigned n = 1u << order;
    // Normal requests take the upper (non-DMA) half first, as the zones do.
    unsigned first = (gfp_mask & GFP_DMA) ? 0 : ARENA_PAGES / 2;
    for (int pass = 0; pass < 2; pass++) {
        unsigned limit = (gfp_mask & GFP_DMA) ? ARENA_PAGES / 2 : ARENA_PAGES;
        for (unsigned i = first; i + n <= limit; i += n) {
            bool free = true;
            for (unsigned j = 0; j < n; j++)
                free &= !arena_used[i + j];
            if (!free)
                continue;
            for (unsigned j = 0; j < n; j++)
                arena_used[i + j] = 1;
            arena_pages[i].count = 1;
            pages_out += n;
            return arena_base() + i * PAGE_SIZE;
        }
        first = 0;
    }
    return 0;
}

void free_pages(unsigned long addr, unsigned long order)
{
    unsigned i = (addr - arena_base()) / PAGE_SIZE;
    for (unsigned j = 0; j < (1u << order); j++) {
        EXPECT_TRUE(arena_used[i + j]) << "page freed twice";
        arena_used[i + j] = 0;
    }
    arena_pages[i].count = 0;
    pages_out -= 1 << order;
}
}

namespace {

// The general caches exist once for the whole program, as in the kernel.
void init_slab_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    reset_arena();
    kmem_cache_init(0, PAGE_OFFSET + (64ul << 20));  // more than 8192 pages: break order 2
    kmem_cache_sizes_init();
}

struct LayoutCase {
    const char* what;
    unsigned long size, offset, flags, break_order;
    unsigned long want_flags, want_size, want_obj_offset, want_per_slab, want_order, want_left,
        want_step, want_colours;
};

constexpr unsigned long HW = SLAB_HWCACHE_ALIGN;
constexpr unsigned long OFF = SLAB_CFLGS_OFF_SLAB;
constexpr unsigned long IDX = SLAB_CFLGS_BUFCTL;

TEST(SlabLayout, MatchesTheFixedFigures)
{
    const LayoutCase cases[] = {
        // The cache of cache records: 96-byte slots, 42 a page, 32 bytes
        // left, two colours 16 bytes apart.
        {"kmem_cache", 88, 0, HW, 1, HW, 96, 92, 42, 0, 32, 16, 2},
        {"20 bytes aligned", 20, 0, HW, 1, HW, 32, 28, 127, 0, 0, 0, 0},
        {"4 bytes aligned", 4, 0, HW, 1, HW, 8, 4, 508, 0, 0, 0, 0},
        // On the slab: 304-byte slots become 16-aligned by themselves.
        {"300 bytes", 300, 0, 0, 1, HW, 304, 300, 13, 0, 112, 16, 7},
        {"512 bytes", 512, 0, HW, 1, HW | OFF | IDX, 512, 512, 8, 0, 0, 0, 0},
        // Off the slab at first, back on it since 472 bytes are left.
        {"600 bytes", 600, 0, 0, 1, 0, 604, 600, 6, 0, 440, 16, 27},
        {"size-32", 32, 0, HW, 1, HW, 48, 44, 84, 0, 32, 16, 2},
        {"24 bytes", 24, 0, 0, 1, 0, 28, 24, 145, 0, 4, 4, 1},
        {"offset past the left-over", 100, 40, 0, 1, 0, 104, 100, 39, 0, 8, 2, 4},
        {"2048 bytes", 2048, 0, HW, 1, HW | OFF | IDX, 2048, 2048, 4, 1, 0, 0, 0},
        {"4096 bytes, break 1", 4096, 0, HW, 1, HW | OFF | IDX, 4096, 4096, 2, 1, 0, 0, 0},
        {"4096 bytes, break 2", 4096, 0, HW, 2, HW | OFF | IDX, 4096, 4096, 4, 2, 0, 0, 0},
        {"131072 bytes", 131072, 0, HW, 2, HW | OFF | IDX, 131072, 131072, 1, 5, 0, 0, 0},
    };
    for (const LayoutCase& c : cases) {
        slab_layout l = kmem_cache_layout(c.size, c.offset, c.flags, c.break_order, 64);
        EXPECT_EQ(l.flags, c.want_flags) << c.what;
        EXPECT_EQ(l.size, c.want_size) << c.what;
        EXPECT_EQ(l.obj_offset, c.want_obj_offset) << c.what;
        EXPECT_EQ(l.per_slab, c.want_per_slab) << c.what;
        EXPECT_EQ(l.page_order, c.want_order) << c.what;
        EXPECT_EQ(l.left_over, c.want_left) << c.what;
        EXPECT_EQ(l.colour_step, c.want_step) << c.what;
        EXPECT_EQ(l.colours, c.want_colours) << c.what;
    }
}

TEST(SlabLayout, EverySlabFitsItsObjectsDescriptorAndColours)
{
    for (unsigned long size = 4; size <= 131072; size += (size < 1024 ? 4 : size / 16)) {
        for (unsigned long flags : {0ul, HW}) {
            slab_layout l = kmem_cache_layout(size, 0, flags, 2, 64);
            unsigned long slab = PAGE_SIZE << l.page_order;
            unsigned long desc = (l.flags & OFF) ? 0 : 32;
            ASSERT_GE(l.per_slab, 1u) << size;
            ASSERT_LE(l.page_order, 5u) << size;
            ASSERT_GE(l.obj_offset, size) << size;
            ASSERT_EQ(l.per_slab * l.size + desc + l.left_over, slab) << size;
            ASSERT_LE(l.colours * l.colour_step, l.left_over) << size;
            if (l.flags & IDX) {
                ASSERT_LE(l.per_slab, 64u) << size;
            }
        }
    }
}

TEST(GeneralCaches, SizeClassesFrom32To131072)
{
    init_slab_once();
    size_t size = 32;
    for (int i = 0; i < 13; i++, size *= 2) {
        kmem_cache* c = cache_sizes[i].cs_cachep;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(cache_sizes[i].cs_size, size);
        EXPECT_EQ(std::string(c->name), "size-" + std::to_string(size));
        EXPECT_TRUE(c->flags & SLAB_CFLGS_GENERAL);
        EXPECT_EQ(c->asked_size, size);
        EXPECT_EQ(kmem_find_general_cachep(size), c);
        EXPECT_EQ(kmem_find_general_cachep(size / 2 + 1), c);
        // Index arrays from 512 bytes on, never above 64 entries.
        EXPECT_EQ(bool(c->flags & IDX), size >= 512) << size;
        if (c->flags & IDX) {
            ASSERT_NE(c->index_cache, nullptr);
            EXPECT_GE(c->index_cache->asked_size, c->per_slab * 4);
            EXPECT_LE(c->per_slab, 64u);
        }
    }
    EXPECT_EQ(cache_sizes[13].cs_size, 0u);
    EXPECT_EQ(kmem_find_general_cachep(131073), nullptr);
    EXPECT_EQ(kmalloc(131073, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmem_find_general_cachep(1), cache_sizes[0].cs_cachep);
}

// A size gets the smallest class that holds it: at and around every class
// boundary, and past the last one none.
TEST(GeneralCaches, EverySizeGetsTheSmallestClassThatHoldsIt)
{
    init_slab_once();
    auto walk = [](size_t size) -> kmem_cache* {
        for (cache_sizes_t* cs = cache_sizes; cs->cs_size; cs++)
            if (cs->cs_size >= size)
                return cs->cs_cachep;
        return nullptr;
    };
    std::vector<size_t> sizes = {0, 1, 2, 31, ~size_t(0), ~size_t(0) >> 1, (~size_t(0) >> 1) + 2};
    for (cache_sizes_t* cs = cache_sizes; cs->cs_size; cs++)
        for (size_t d : {size_t(0), size_t(1), cs->cs_size / 2 + 1})
            sizes.insert(sizes.end(), {cs->cs_size - d, cs->cs_size + 1, cs->cs_size + d});
    for (size_t size : sizes)
        EXPECT_EQ(kmem_find_general_cachep(size), walk(size)) << size;
    EXPECT_EQ(kmem_find_general_cachep(131072), cache_sizes[12].cs_cachep);
    EXPECT_EQ(kmem_find_general_cachep(131073), nullptr);
    EXPECT_EQ(kmem_find_general_cachep(4097), cache_sizes[8].cs_cachep);
    // kmalloc takes its object from the same class (a slab page names its
    // cache).
    for (size_t size : {33u, 2048u, 2049u}) {
        void* p = kmalloc(size, GFP_KERNEL);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<kmem_cache*>(mem_map[MAP_NR(reinterpret_cast<unsigned long>(p))].next),
                  kmem_find_general_cachep(size))
            << size;
        kfree(p);
    }
}

TEST(GeneralCaches, KmallocServesEveryClassAndKfreeReturnsIt)
{
    init_slab_once();
    std::vector<void*> objs;
    for (size_t size : {1u, 32u, 33u, 100u, 512u, 513u, 4096u, 5000u, 65536u, 131072u}) {
        void* p = kmalloc(size, GFP_KERNEL);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_GE(kmem_find_general_cachep(size)->asked_size, size);
        memset(p, 0x5a, size);
        objs.push_back(p);
    }
    for (void* p : objs)
        kfree(p);
    kfree(nullptr);

    // kfree_s refuses a size beyond the object's cache: it stays out.
    void* p = kmalloc(40, GFP_KERNEL);
    kfree_s(p, 65);
    void* q = kmalloc(40, GFP_KERNEL);
    EXPECT_NE(p, q);
    kfree_s(p, 64);
    kfree(q);
}

class SlabRing : public ::testing::Test {
protected:
    kmem_cache* c = nullptr;

    void SetUp() override { init_slab_once(); }
    void TearDown() override
    {
        if (c) {
            EXPECT_EQ(kmem_cache_destroy(c), 0);
        }
    }

    kmem_slab* head() const { return reinterpret_cast<kmem_slab*>(&c->obj_offset); }
    std::vector<kmem_slab*> ring() const
    {
        std::vector<kmem_slab*> r;
        for (kmem_slab* s = c->first_slab; s != head(); s = s->next) {
            EXPECT_EQ(s->next->prev, s);
            r.push_back(s);
        }
        return r;
    }
    static kmem_slab* slab_of(const kmem_cache* c, void* obj)
    {
        return *reinterpret_cast<kmem_slab**>(static_cast<char*>(obj) + c->obj_offset);
    }
};

TEST_F(SlabRing, FullSlabsFirstThenPartialThenFree)
{
    c = kmem_cache_create("ring-300", 300, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->per_slab, 13u);
    std::vector<void*> objs;
    for (int i = 0; i < 39; i++)
        objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
    auto r = ring();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(c->first_free, head());
    kmem_slab* s1 = r[0];
    kmem_slab* s2 = r[1];
    kmem_slab* s3 = r[2];
    EXPECT_EQ(slab_of(c, objs[0]), s1);
    // Successive slabs start at successive colours.
    EXPECT_NE(s1->mem - reinterpret_cast<char*>(reinterpret_cast<unsigned long>(s1->mem) & PAGE_MASK),
              s2->mem - reinterpret_cast<char*>(reinterpret_cast<unsigned long>(s2->mem) & PAGE_MASK));

    // A full slab followed by a full one moves in front of first_free.
    kmem_cache_free(c, objs[0]);
    EXPECT_EQ(ring(), (std::vector<kmem_slab*>{s2, s3, s1}));
    EXPECT_EQ(c->first_free, s1);
    // Emptied at the end of the ring, it stays there.
    for (int i = 1; i < 13; i++)
        kmem_cache_free(c, objs[i]);
    EXPECT_EQ(s1->in_use, 0u);
    EXPECT_EQ(ring(), (std::vector<kmem_slab*>{s2, s3, s1}));
    // Another full slab freed into: in front of the partly used ones.
    kmem_cache_free(c, objs[13]);
    EXPECT_EQ(ring(), (std::vector<kmem_slab*>{s3, s2, s1}));
    EXPECT_EQ(c->first_free, s2);
    // An emptied slab followed by a used one goes to the end.
    kmem_cache_free(c, objs[26]);  // s3 becomes partly used, in front of s2
    EXPECT_EQ(c->first_free, s3);
    for (int i = 27; i < 39; i++)
        kmem_cache_free(c, objs[i]);
    EXPECT_EQ(ring(), (std::vector<kmem_slab*>{s2, s1, s3}));
    EXPECT_EQ(c->first_free, s2);

    // Shrinking releases the free slabs at the end only.
    EXPECT_EQ(kmem_cache_shrink(c), 1);
    EXPECT_EQ(ring(), (std::vector<kmem_slab*>{s2}));
    for (int i = 14; i < 26; i++)
        kmem_cache_free(c, objs[i]);
    EXPECT_EQ(kmem_cache_shrink(c), 0);
    EXPECT_EQ(c->first_free, head());
    // A fresh slab after the shrink.
    void* again = kmem_cache_alloc(c, GFP_KERNEL);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(ring().size(), 1u);
    kmem_cache_free(c, again);
}

TEST_F(SlabRing, IndexArraySlabsHandOutTheirLastObjectFirst)
{
    c = kmem_cache_create("ring-1024", 1024, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->flags & IDX);
    void* a = kmem_cache_alloc(c, GFP_KERNEL);
    kmem_slab* s = ring().front();
    EXPECT_EQ(static_cast<char*>(a), s->mem + (c->per_slab - 1) * 1024);
    EXPECT_EQ(s->index[c->per_slab - 1], a);
    // A double free is reported and leaves the free chain intact.
    kmem_cache_free(c, a);
    kmem_cache_free(c, a);
    EXPECT_EQ(s->in_use, 0u);
    void* x = kmem_cache_alloc(c, GFP_KERNEL);
    void* y = kmem_cache_alloc(c, GFP_KERNEL);
    EXPECT_EQ(x, a);
    EXPECT_EQ(static_cast<char*>(y), s->mem + (c->per_slab - 2) * 1024);
    kmem_cache_free(c, x);
    kmem_cache_free(c, y);
}

int ctor_flags_seen;
int ctor_calls;
int dtor_calls;
void ctor(void*, kmem_cache*, unsigned long flags)
{
    ctor_calls++;
    ctor_flags_seen = flags;
}
void dtor(void*, kmem_cache*, unsigned long) { dtor_calls++; }

TEST_F(SlabRing, ConstructorsAndDestructorsRunPerObject)
{
    c = kmem_cache_create("ctor-64", 64, 0, 0, ctor, dtor);
    ASSERT_NE(c, nullptr);
    ctor_calls = dtor_calls = 0;
    void* a = kmem_cache_alloc(c, GFP_ATOMIC);
    EXPECT_EQ(ctor_calls, int(c->per_slab));
    EXPECT_EQ(ctor_flags_seen, 3);
    kmem_cache_free(c, a);
    EXPECT_EQ(kmem_cache_shrink(c), 0);
    EXPECT_EQ(dtor_calls, int(c->per_slab));
    a = kmem_cache_alloc(c, GFP_KERNEL);
    EXPECT_EQ(ctor_flags_seen, 1);
    kmem_cache_free(c, a);
}

TEST_F(SlabRing, DmaRequestsGetDmaSlabs)
{
    c = kmem_cache_create("dma-128", 128, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    void* normal = kmem_cache_alloc(c, GFP_KERNEL);
    kmem_slab* s = ring().front();
    EXPECT_FALSE(s->colour_dma & (1u << 16));
    // The first free slab is not DMA: a DMA slab is grown and put first.
    void* dma = kmem_cache_alloc(c, GFP_KERNEL | GFP_DMA);
    ASSERT_NE(dma, nullptr);
    EXPECT_LT(reinterpret_cast<unsigned long>(dma), arena_base() + ARENA_PAGES / 2 * PAGE_SIZE);
    auto r = ring();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0]->colour_dma & (1u << 16));
    EXPECT_EQ(c->first_free, r[0]);
    kmem_cache_free(c, dma);
    kmem_cache_free(c, normal);
}

TEST_F(SlabRing, FailedGrowthReturnsNullAndLeavesNothingBehind)
{
    c = kmem_cache_create("nomem-2048", 2048, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    int out = pages_out;
    fail_allocations = 1;
    EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmem_cache_alloc(c, GFP_ATOMIC), nullptr);
    fail_allocations = 0;
    EXPECT_EQ(pages_out, out);
    EXPECT_EQ(c->growing, 0u);
    EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL | SLAB_NO_GROW), nullptr);
}

TEST(SlabCaches, CreationChecksAndDuplicates)
{
    init_slab_once();
    EXPECT_EQ(kmem_cache_create(nullptr, 32, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kmem_cache_create("huge", 131073, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kmem_cache_create("dtor-only", 32, 0, 0, nullptr, dtor), nullptr);
    fake::interrupt_context = 1;
    EXPECT_EQ(kmem_cache_create("in-irq", 32, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kmem_cache_shrink(cache_sizes[0].cs_cachep), 2);
    EXPECT_EQ(kmem_cache_destroy(cache_sizes[0].cs_cachep), 1);
    fake::interrupt_context = 0;

    kmem_cache* tiny = kmem_cache_create("tiny", 1, 0, 0x4000 | SLAB_NO_REAP, nullptr, nullptr);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->asked_size, 4u);
    EXPECT_EQ(tiny->flags & 0x4000, 0u);
    EXPECT_TRUE(tiny->flags & SLAB_NO_REAP);
    kmem_cache* odd = kmem_cache_create("odd", 30, 0, 0, nullptr, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->asked_size, 32u);

    kmem_cache* d1 = kmem_cache_create("twice", 64, 0, 0, nullptr, nullptr);
    kmem_cache* d2 = kmem_cache_create("twice", 64, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(d1 && d2);
    EXPECT_NE(d1, d2);
    // Both appear in /proc/slabinfo.
    static char buf[PAGE_SIZE];
    int len = get_slabinfo(buf);
    std::string text(buf, len);
    EXPECT_EQ(text.rfind("slabinfo - version: 1.0\nkmem_cache ", 0), 0u);
    size_t first = text.find("twice ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("twice ", first + 1), std::string::npos);

    void* obj = kmem_cache_alloc(d1, GFP_KERNEL);
    EXPECT_EQ(kmem_cache_destroy(d1), 1);  // an object is still out: kept
    kmem_cache_free(d1, obj);
    for (kmem_cache* c : {d1, d2, tiny, odd})
        EXPECT_EQ(kmem_cache_destroy(c), 0);
    EXPECT_EQ(kmem_cache_destroy(d1), 1);  // gone from the ring
    EXPECT_EQ(kmem_cache_shrink(d1), 2);
}

TEST(SlabCaches, SlabinfoStaysWithinOnePage)
{
    init_slab_once();
    static char names[200][24];
    std::vector<kmem_cache*> made;
    for (int i = 0; i < 200; i++) {
        snprintf(names[i], sizeof(names[i]), "many-%03d", i);
        made.push_back(kmem_cache_create(names[i], 48, 0, 0, nullptr, nullptr));
        ASSERT_NE(made.back(), nullptr);
    }
    static char buf[PAGE_SIZE + 64];
    memset(buf, 0x7f, sizeof(buf));
    int len = get_slabinfo(buf);
    EXPECT_LT(len, int(PAGE_SIZE));
    EXPECT_EQ(buf[len - 1], '\n');
    EXPECT_EQ(buf[len], '\0');
    EXPECT_EQ(buf[PAGE_SIZE], 0x7f);
    for (kmem_cache* c : made)
        EXPECT_EQ(kmem_cache_destroy(c), 0);
}

TEST(SlabCaches, ReapReleasesTheFreeSlabsOfOneCache)
{
    init_slab_once();
    kmem_cache* c = kmem_cache_create("reap-256", 256, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<void*> objs;
    for (unsigned i = 0; i < 3 * c->per_slab; i++)
        objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
    for (void* p : objs)
        kmem_cache_free(c, p);
    int out = pages_out;
    // Grown since the last scan: spared once, then taken. Each reap tells
    // how many pages it gave back.
    int given = 0;
    for (int i = 0; i < 60 && c->first_slab != reinterpret_cast<kmem_slab*>(&c->obj_offset); i++)
        given += kmem_cache_reap_pages(GFP_KERNEL);
    EXPECT_EQ(c->first_slab, reinterpret_cast<kmem_slab*>(&c->obj_offset));
    EXPECT_LE(pages_out, out - 3);
    EXPECT_EQ(given, out - pages_out);
    EXPECT_EQ(kmem_cache_destroy(c), 0);
}

// A reclaimer that emptied its own cache gets every free slab of it back
// at once, though the cache grew a moment ago; slabs still in use stay.
TEST(SlabCaches, ReleaseFreeGivesBackEveryFreeSlabAtOnce)
{
    init_slab_once();
    kmem_cache* c = kmem_cache_create("names-like", 176, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<void*> objs;
    for (unsigned i = 0; i < 20 * c->per_slab; i++)
        objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
    void* kept = objs[0];
    for (void* p : objs)
        if (p != kept)
            kmem_cache_free(c, p);
    int out = pages_out;
    int given = kmem_cache_release_free(c);
    EXPECT_EQ(given, int(19u << c->page_order));
    EXPECT_EQ(out - pages_out, given);
    EXPECT_EQ(c->first_slab, c->last_slab);
    EXPECT_EQ(kmem_cache_release_free(c), 0);
    kmem_cache_free(c, kept);
    EXPECT_EQ(kmem_cache_release_free(c), int(1u << c->page_order));
    EXPECT_EQ(kmem_cache_destroy(c), 0);
}

// A size past the largest class is refused each time, but reported at most
// once in a while: a program choosing the size cannot fill the log.
TEST(GeneralCaches, TooLargeIsReportedAtMostOnceInAWhile)
{
    init_slab_once();
    static char log[16384];
    auto reports = [] {
        int n = do_syslog(3, log, sizeof(log) - 1);
        log[n > 0 ? n : 0] = 0;
        int found = 0;
        for (const char* p = log; (p = strstr(p, "kmalloc: Size (")) != nullptr; p++)
            found++;
        return found;
    };
    do_syslog(5, nullptr, 0);
    jiffies = jiffies + 100 * HZ;
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(kmalloc(200000 + size_t(i), GFP_KERNEL), nullptr);
    EXPECT_EQ(reports(), 1);
    EXPECT_NE(strstr(log, "kmalloc: Size (200000) too large\n"), nullptr);
    jiffies = jiffies + 5 * HZ - 1;
    EXPECT_EQ(kmalloc(131073, GFP_KERNEL), nullptr);
    EXPECT_EQ(reports(), 1);
    jiffies = jiffies + 1;
    EXPECT_EQ(kmalloc(131073, GFP_KERNEL), nullptr);
    EXPECT_EQ(reports(), 2);
}

}  // namespace
