// The buddy allocator's bookkeeping on a host copy of mem_map: splitting
// and merging with the pair bitmaps, the two zones, the watermarks.
// Addresses are kernel addresses computed, never touched.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include "../../../mm/page_alloc.h"
#include <vemox/mm.h>
// What the allocator asks of the current task (vemox/sched.h, which the
// host's own headers clash with).
int current_memalloc();
void set_current_memalloc(int on);
void current_yield();
int current_killed();

namespace {

int reclaim_calls;
int reclaim_result;
int reclaim_saw_memalloc;

}  // namespace

// The buffer cache's byte count (fs/buffer.cpp).
long buffermem;
extern "C" void show_swap_cache_info() {}

// Called by reclaim when set: what the reclaim pass frees.
void (*reclaim_frees)(int call);

int try_to_free_pages(unsigned int)
{
    reclaim_calls++;
    reclaim_saw_memalloc = current_memalloc();
    if (reclaim_frees)
        reclaim_frees(reclaim_calls);
    return reclaim_result;
}

namespace {

constexpr unsigned long DMA_PAGES = (16ul << 20) >> PAGE_SHIFT;

unsigned long addr_of(unsigned long nr) { return PAGE_OFFSET + (nr << PAGE_SHIFT); }
unsigned long nr_of(unsigned long addr) { return MAP_NR(addr); }

// A machine of npages pages: mem_map and the bitmaps in host memory, every
// page given to the allocator except those listed as kept.
class Buddy : public ::testing::Test {
protected:
    std::vector<unsigned char> area;

    void boot(unsigned long npages, const std::vector<unsigned long>& kept = {})
    {
        fake::reset();
        reclaim_calls = reclaim_result = reclaim_saw_memalloc = 0;
        reclaim_frees = nullptr;
        nr_free_pages = 0;
        low_on_memory = 0;
        area.assign(npages * sizeof(page) + 64 * 1024, 0);
        unsigned long end = addr_of(npages);
        unsigned long start = reinterpret_cast<unsigned long>(area.data());
        unsigned long used = free_area_init(start, end) - start;
        ASSERT_LE(used, area.size());
        max_mapnr = npages;
        std::vector<bool> keep_page(npages);
        for (unsigned long k : kept)
            keep_page[k] = true;
        for (unsigned long nr = 0; nr < npages; nr++) {
            page* p = mem_map + nr;
            ASSERT_TRUE(PageReserved(p) && PageDMA(p));
            if (nr >= DMA_PAGES)
                p->flags &= ~(1ul << PG_DMA);
            if (keep_page[nr])
                continue;
            p->flags &= ~(1ul << PG_reserved);
            p->count = 1;
            free_pages(addr_of(nr), 0);
        }
    }

    static unsigned long count(int zone, unsigned order) { return free_area[zone][order].count; }

    // Set bits of one zone's bitmap at one order.
    static int bits(int zone, unsigned order, unsigned long npages)
    {
        int n = 0;
        unsigned long pairs = (npages >> (order + 1)) + 1;
        for (unsigned long i = 0; i < pairs; i++)
            n += (free_area[zone][order].map[i / 32] >> (i % 32)) & 1;
        return n;
    }

    static void expect_bitmaps_clear(unsigned long npages)
    {
        // The top order has no buddies: its bit is not kept.
        for (int zone = 0; zone < NR_ZONES; zone++)
            for (unsigned order = 0; order + 1 < NR_MEM_LISTS; order++)
                EXPECT_EQ(bits(zone, order, npages), 0) << "zone " << zone << " order " << order;
    }
};

TEST_F(Buddy, FreeingEveryPageMergesIntoTopOrderBlocks)
{
    boot(2 * DMA_PAGES);  // 32 MB: 16 MB in each zone
    EXPECT_EQ(nr_free_pages, int(2 * DMA_PAGES));
    EXPECT_EQ(count(ZONE_DMA, 9), DMA_PAGES / 512);
    EXPECT_EQ(count(ZONE_NORMAL, 9), DMA_PAGES / 512);
    for (unsigned order = 0; order < 9; order++)
        EXPECT_EQ(count(ZONE_DMA, order) + count(ZONE_NORMAL, order), 0u);
    expect_bitmaps_clear(2 * DMA_PAGES);
}

TEST_F(Buddy, SplitLeavesOneBlockPerOrderAndFreeingMergesBack)
{
    boot(2 * DMA_PAGES);
    int start = nr_free_pages;
    unsigned long a = __get_free_pages(GFP_KERNEL, 0);
    ASSERT_NE(a, 0u);
    EXPECT_GE(nr_of(a), DMA_PAGES);  // the normal zone first
    EXPECT_EQ(mem_map[nr_of(a)].count, 1);
    EXPECT_EQ(nr_free_pages, start - 1);
    for (unsigned order = 0; order < 9; order++) {
        EXPECT_EQ(count(ZONE_NORMAL, order), 1u) << order;
        EXPECT_EQ(bits(ZONE_NORMAL, order, 2 * DMA_PAGES), 1) << order;
    }
    // The upper half is handed out: the lower halves stay on the lists.
    EXPECT_EQ(nr_of(a) % 512, 511u);

    free_pages(a, 0);
    EXPECT_EQ(nr_free_pages, start);
    EXPECT_EQ(count(ZONE_NORMAL, 9), DMA_PAGES / 512);
    expect_bitmaps_clear(2 * DMA_PAGES);
}

TEST_F(Buddy, BothHalvesOfASplitTopBlockMergeBack)
{
    boot(1024);  // 4 MB: two order-9 blocks, all DMA
    unsigned long a = __get_free_pages(GFP_KERNEL, 8);
    unsigned long b = __get_free_pages(GFP_KERNEL, 8);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(nr_of(a) >> 9, nr_of(b) >> 9);  // halves of one block
    EXPECT_EQ(nr_of(a) % 256, 0u);
    EXPECT_EQ(bits(ZONE_DMA, 8, 1024), 0);  // both halves out: pair bit clear
    free_pages(a, 8);
    EXPECT_EQ(bits(ZONE_DMA, 8, 1024), 1);
    free_pages(b, 8);
    EXPECT_EQ(bits(ZONE_DMA, 8, 1024), 0);
    EXPECT_EQ(count(ZONE_DMA, 9), 2u);
    EXPECT_EQ(count(ZONE_DMA, 8), 0u);
}

TEST_F(Buddy, BlocksAreAlignedToTheirSizeAtEveryOrder)
{
    boot(2 * DMA_PAGES);
    int start = nr_free_pages;
    std::vector<std::pair<unsigned long, unsigned>> got;
    for (unsigned order = 0; order < NR_MEM_LISTS; order++)
        for (int i = 0; i < 3; i++) {
            unsigned long a = __get_free_pages(GFP_KERNEL, order);
            ASSERT_NE(a, 0u);
            EXPECT_EQ(nr_of(a) % (1ul << order), 0u);
            got.push_back({a, order});
        }
    // Given back in a different order from the one they were taken in.
    for (size_t i = 0; i < got.size(); i += 2)
        free_pages(got[i].first, got[i].second);
    for (size_t i = 1; i < got.size(); i += 2)
        free_pages(got[i].first, got[i].second);
    EXPECT_EQ(nr_free_pages, start);
    expect_bitmaps_clear(2 * DMA_PAGES);
}

TEST_F(Buddy, OrderLimitAndIgnoredFrees)
{
    boot(1024, {5});
    int start = nr_free_pages;
    EXPECT_EQ(__get_free_pages(GFP_KERNEL, 10), 0u);
    EXPECT_EQ(reclaim_calls, 0);
    // A reserved page and an address beyond mem_map change nothing.
    free_pages(addr_of(5), 0);
    EXPECT_EQ(mem_map[5].count, 0);
    EXPECT_TRUE(PageReserved(mem_map + 5));
    free_pages(addr_of(4096), 0);
    EXPECT_EQ(nr_free_pages, start);
    // A page with two users returns on its second free.
    unsigned long a = __get_free_page(GFP_KERNEL);
    page_count_inc(mem_map + nr_of(a));
    free_page(a);
    EXPECT_EQ(nr_free_pages, start - 1);
    free_page(a);
    EXPECT_EQ(nr_free_pages, start);
    // The referenced bit goes when the page is freed.
    a = __get_free_page(GFP_KERNEL);
    mem_map[nr_of(a)].flags |= 1ul << PG_referenced;
    free_page(a);
    EXPECT_FALSE(mem_map[nr_of(a)].flags & (1ul << PG_referenced));
}

TEST_F(Buddy, NormalRequestsFallThroughToTheDmaZone)
{
    // Zone 0 holds only isolated single pages: every other page kept.
    std::vector<unsigned long> kept;
    for (unsigned long nr = DMA_PAGES; nr < DMA_PAGES + 20; nr += 2)
        kept.push_back(nr);
    for (unsigned long nr = DMA_PAGES + 20; nr < 2 * DMA_PAGES; nr++)
        kept.push_back(nr);
    boot(2 * DMA_PAGES, kept);
    EXPECT_EQ(count(ZONE_NORMAL, 0), 10u);
    unsigned long a = __get_free_pages(GFP_KERNEL, 1);
    ASSERT_NE(a, 0u);
    EXPECT_LT(nr_of(a), DMA_PAGES);
    EXPECT_EQ(count(ZONE_NORMAL, 0), 10u);
    // An order-0 request is served from zone 0 still.
    unsigned long b = __get_free_page(GFP_KERNEL);
    EXPECT_GE(nr_of(b), DMA_PAGES);
}

TEST_F(Buddy, DmaRequestsUseOnlyTheDmaZone)
{
    std::vector<unsigned long> kept;
    for (unsigned long nr = 0; nr < DMA_PAGES; nr++)
        kept.push_back(nr);
    boot(2 * DMA_PAGES, kept);
    EXPECT_GT(nr_free_pages, 0);
    EXPECT_EQ(__get_free_pages(GFP_KERNEL | GFP_DMA, 0), 0u);
    EXPECT_EQ(fake::yields, 1);  // a sleeping request yields once before failing
    EXPECT_EQ(__get_free_pages(GFP_ATOMIC | GFP_DMA, 0), 0u);
    EXPECT_EQ(fake::yields, 1);

    boot(2 * DMA_PAGES);
    unsigned long d = __get_free_pages(GFP_KERNEL | GFP_DMA, 3);
    EXPECT_LT(nr_of(d) + 8, DMA_PAGES + 1);
    EXPECT_TRUE(PageDMA(mem_map + nr_of(d)));
}

// Reclaim that reports success may only have started the writes that free
// pages: a sleeping request finding the lists empty reclaims again while
// reclaim succeeds, and fails once it does not (or after a bounded number
// of rounds); an atomic request, or a task already reclaiming, does not.
TEST_F(Buddy, EmptyListsAfterSuccessfulReclaimReclaimAgain)
{
    static std::vector<unsigned long> held;
    held.clear();
    boot(1024);
    while (unsigned long a = __get_free_page(GFP_ATOMIC))
        held.push_back(a);
    ASSERT_EQ(nr_free_pages, 0);
    reclaim_calls = 0;

    // The third pass's writes end: a page comes back.
    reclaim_result = 1;
    reclaim_frees = [](int call) {
        if (call == 3)
            free_page(held.back()), held.pop_back();
    };
    int calls = reclaim_calls;
    unsigned long a = __get_free_page(GFP_USER);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(reclaim_calls - calls, 3);
    EXPECT_EQ(current_memalloc(), 0);
    held.push_back(a);

    // Reclaim stops succeeding: the request fails, yielding once per pass.
    reclaim_frees = [](int call) {
        if (call > 6)  // the fourth of this request
            reclaim_result = 0;
    };
    calls = reclaim_calls;
    int yields = fake::yields;
    EXPECT_EQ(__get_free_page(GFP_USER), 0u);
    EXPECT_EQ(reclaim_calls - calls, 4);  // the first pass, two retries that succeed, one that fails
    EXPECT_EQ(fake::yields - yields, 3);

    // Reclaim that always succeeds and never frees: a bounded number of passes.
    reclaim_result = 1;
    reclaim_frees = nullptr;
    calls = reclaim_calls;
    EXPECT_EQ(__get_free_page(GFP_USER), 0u);
    EXPECT_GT(reclaim_calls - calls, 2);
    EXPECT_LT(reclaim_calls - calls, 100);

    // Neither an atomic request nor a reclaiming task tries again.
    calls = reclaim_calls;
    EXPECT_EQ(__get_free_page(GFP_ATOMIC), 0u);
    EXPECT_EQ(reclaim_calls - calls, 1);
    set_current_memalloc(1);
    EXPECT_EQ(__get_free_page(GFP_KERNEL), 0u);
    EXPECT_EQ(reclaim_calls - calls, 1);
    set_current_memalloc(0);

    // Nor a killed task: its death gives memory back, not more passes.
    fake::killed = 1;
    calls = reclaim_calls;
    EXPECT_EQ(__get_free_page(GFP_USER), 0u);
    EXPECT_EQ(reclaim_calls - calls, 1);
    fake::killed = 0;
}

// The memory words of the system-information record: total, free, shared
// and buffer memory in bytes, the big-memory words zero.
TEST_F(Buddy, SystemInformationRecordHasTheBufferMemory)
{
    boot(64, {0, 1});
    unsigned long a = __get_free_pages(GFP_KERNEL, 0);
    ASSERT_NE(a, 0ul);
    page* shared = mem_map + (nr_of(a) == 10 ? 11 : 10);
    shared->count = 3;  // a page in use by three
    buffermem = 12 * 4096;
    u32 rec[16];
    memset(rec, 0xff, sizeof(rec));
    si_meminfo(reinterpret_cast<struct sysinfo*>(rec));
    EXPECT_EQ(rec[4], 62u * 4096);
    EXPECT_EQ(rec[5], u32(nr_free_pages) * 4096);
    EXPECT_EQ(rec[6], 2u * 4096);
    EXPECT_EQ(rec[7], 12u * 4096);
    EXPECT_EQ(rec[11], 0u);
    EXPECT_EQ(rec[12], 0u);
    shared->count = 0;
    buffermem = 0;
}

TEST(Watermarks, FollowTheSizeOfLowMemory)
{
    struct Case {
        unsigned long mb;
        int min;
    } cases[] = {{4, 10}, {5, 10}, {6, 12}, {16, 32}, {64, 128}, {128, 256}, {256, 256}, {896, 256}};
    for (const Case& c : cases) {
        set_watermarks(c.mb << 20);
        EXPECT_EQ(freepages.min, c.min) << c.mb << " MB";
        EXPECT_EQ(freepages.low, 2 * c.min) << c.mb << " MB";
        EXPECT_EQ(freepages.high, 3 * c.min) << c.mb << " MB";
    }
}

TEST_F(Buddy, ReclaimRunsFromMinUntilHighIsReached)
{
    boot(1024);  // min 10, low 20, high 30
    ASSERT_EQ(freepages.min, 10);
    std::vector<unsigned long> held;
    while (nr_free_pages > freepages.min)
        held.push_back(__get_free_page(GFP_KERNEL));
    EXPECT_EQ(reclaim_calls, 0);

    // At min: reclaim runs, with the task marked as freeing memory; an
    // ordinary kernel request goes on even though nothing was freed.
    held.push_back(__get_free_page(GFP_KERNEL));
    EXPECT_NE(held.back(), 0u);
    EXPECT_EQ(reclaim_calls, 1);
    EXPECT_EQ(reclaim_saw_memalloc, 1);
    EXPECT_EQ(current_memalloc(), 0);
    EXPECT_EQ(low_on_memory, 1);

    // A user request without the medium or high bit fails when reclaim
    // freed nothing, and takes nothing from the lists.
    int before = nr_free_pages;
    EXPECT_EQ(__get_free_page(GFP_USER), 0u);
    EXPECT_EQ(nr_free_pages, before);
    EXPECT_EQ(reclaim_calls, 2);

    // Between min and high every allocation still reclaims.
    for (int i = 0; i < 5; i++)
        free_page(held[i]);
    ASSERT_GT(nr_free_pages, freepages.min);
    ASSERT_LT(nr_free_pages, freepages.high);
    held[0] = __get_free_page(GFP_KERNEL);
    EXPECT_EQ(reclaim_calls, 3);
    // Atomic requests reclaim too and go on.
    held[1] = __get_free_page(GFP_ATOMIC);
    EXPECT_NE(held[1], 0u);
    EXPECT_EQ(reclaim_calls, 4);

    // At high the state clears and no reclaim runs.
    for (size_t i = 5; nr_free_pages < freepages.high; i++)
        free_page(held[i]);
    int calls = reclaim_calls;
    EXPECT_NE(__get_free_page(GFP_USER), 0u);
    EXPECT_EQ(reclaim_calls, calls);
    EXPECT_EQ(low_on_memory, 0);

    // A task already reclaiming never reclaims again.
    set_current_memalloc(1);
    while (nr_free_pages > 0)
        __get_free_page(GFP_KERNEL);
    EXPECT_EQ(reclaim_calls, calls);
    set_current_memalloc(0);
}

}  // namespace
