// Big memory in the page allocator, built with the large-memory
// configuration: the third free-area set, which requests may take from it,
// the counts of free big pages, the reserve test that leaves big pages out
// for requests that cannot use them, the reports; and where each
// processor's kmap slots and their page-table entries lie. Addresses are
// computed, never touched.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../../../mm/page_alloc.h"
#include <vemox/bigmem.h>
#include <vemox/mm.h>
#include <uapi/resource.h>

static_assert(config::bigmem, "built with the large-memory configuration");

// What the allocator needs of the rest of the kernel.
namespace {
std::string printed;
int reclaim_calls;
int reclaim_result;
int memalloc;
}  // namespace

extern "C" {
int printk(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed += buf;
    return n;
}
void panic(const char* fmt, ...)
{
    printed += fmt;
    abort();
}
void spin_lock(spinlock_t*) {}
void spin_unlock(spinlock_t*) {}
int spin_trylock(spinlock_t*) { return 1; }
void show_swap_cache_info() {}
unsigned long __save_flags_fn() { return 0; }
void __restore_flags_fn(unsigned long) {}
void __cli() {}
}
long buffermem;
int current_memalloc() { return memalloc; }
void set_current_memalloc(int on) { memalloc = on; }
void current_yield() {}
int current_killed() { return 0; }
int try_to_free_pages(unsigned int)
{
    reclaim_calls++;
    return reclaim_result;
}

namespace {

constexpr unsigned long DMA_PAGES = 4096;   // 16 MB
constexpr unsigned long LOW_PAGES = 8192;   // 32 MB directly mapped
constexpr unsigned long BIG_PAGES = 4096;   // 16 MB above it

unsigned long addr_of(unsigned long nr) { return PAGE_OFFSET + (nr << PAGE_SHIFT); }

int zone_holding(unsigned long addr)
{
    unsigned long nr = MAP_NR(addr);
    return nr >= LOW_PAGES ? ZONE_BIGMEM : nr >= DMA_PAGES ? ZONE_NORMAL : ZONE_DMA;
}

// A machine of LOW_PAGES direct pages and BIG_PAGES big ones, every page
// given to the allocator the way start-up does it.
class BigBuddy : public ::testing::Test {
protected:
    std::vector<unsigned char> area;

    void SetUp() override
    {
        printed.clear();
        reclaim_calls = reclaim_result = memalloc = 0;
        nr_free_pages = nr_free_bigpages = 0;
        low_on_memory = low_on_bigmemory = 0;
        unsigned long npages = LOW_PAGES + BIG_PAGES;
        area.assign(npages * sizeof(page) + 64 * 1024, 0);
        unsigned long start = reinterpret_cast<unsigned long>(area.data());
        ASSERT_LE(free_area_init(start, addr_of(npages)) - start, area.size());
        max_mapnr = npages;
        bigmem_mapnr = LOW_PAGES;
        for (unsigned long nr = 0; nr < npages; nr++) {
            page* p = mem_map + nr;
            if (nr >= DMA_PAGES)
                p->flags &= ~(1ul << PG_DMA);
            if (nr >= LOW_PAGES)
                p->flags |= 1ul << PG_BIGMEM;
            p->flags &= ~(1ul << PG_reserved);
            p->count = 1;
            free_pages(addr_of(nr), 0);
        }
    }

    // Takes every free page a request of these flags can get.
    std::vector<unsigned long> drain(unsigned gfp)
    {
        std::vector<unsigned long> got;
        memalloc = 1;  // no reserve test: take everything
        while (unsigned long a = __get_free_page(gfp))
            got.push_back(a);
        memalloc = 0;
        return got;
    }
};

TEST_F(BigBuddy, StartUpFillsTheThirdSetAndCountsBigPagesTwice)
{
    EXPECT_EQ(nr_free_pages, int(LOW_PAGES + BIG_PAGES));
    EXPECT_EQ(nr_free_bigpages, int(BIG_PAGES));
    EXPECT_EQ(free_area[ZONE_BIGMEM][9].count, BIG_PAGES / 512);
    EXPECT_EQ(free_area[ZONE_NORMAL][9].count, (LOW_PAGES - DMA_PAGES) / 512);
    EXPECT_EQ(free_area[ZONE_DMA][9].count, DMA_PAGES / 512);
}

TEST_F(BigBuddy, OnlyRequestsThatAllowItGetBigPages)
{
    struct {
        unsigned gfp;
        int zone;
    } cases[] = {
        {GFP_BIGUSER, ZONE_BIGMEM},     {GFP_BIGATOMIC, ZONE_BIGMEM},
        {GFP_USER, ZONE_NORMAL},        {GFP_ATOMIC, ZONE_NORMAL},
        {GFP_KERNEL, ZONE_NORMAL},      {GFP_BIGUSER | GFP_DMA, ZONE_DMA},
    };
    for (auto& c : cases) {
        int free = nr_free_pages, big = nr_free_bigpages;
        unsigned long a = __get_free_page(c.gfp);
        ASSERT_NE(a, 0u) << std::hex << c.gfp;
        EXPECT_EQ(zone_holding(a), c.zone) << std::hex << c.gfp;
        EXPECT_EQ(nr_free_pages, free - 1);
        EXPECT_EQ(nr_free_bigpages, big - (c.zone == ZONE_BIGMEM)) << std::hex << c.gfp;
        EXPECT_EQ(PageBIGMEM(mem_map + MAP_NR(a)), c.zone == ZONE_BIGMEM);
    }
}

TEST_F(BigBuddy, BigRequestsFallBackToLowMemoryWhenBigMemoryIsGone)
{
    std::vector<unsigned long> big = drain(GFP_BIGUSER & ~__GFP_WAIT);
    // Everything, big pages first, then the normal and DMA zones.
    EXPECT_EQ(big.size(), LOW_PAGES + BIG_PAGES);
    EXPECT_EQ(zone_holding(big.front()), ZONE_BIGMEM);
    EXPECT_EQ(zone_holding(big[BIG_PAGES]), ZONE_NORMAL);
    EXPECT_EQ(zone_holding(big.back()), ZONE_DMA);
    EXPECT_EQ(nr_free_pages, 0);
    EXPECT_EQ(nr_free_bigpages, 0);
    // A big page comes back to the third set although its DMA flag is
    // clear; both counts grow.
    free_page(big.front());
    EXPECT_EQ(nr_free_pages, 1);
    EXPECT_EQ(nr_free_bigpages, 1);
    EXPECT_EQ(free_area[ZONE_BIGMEM][0].count, 1u);
    EXPECT_EQ(free_area[ZONE_NORMAL][0].count + free_area[ZONE_DMA][0].count, 0u);
    for (unsigned long a : big)
        if (a != big.front())
            free_page(a);
    EXPECT_EQ(nr_free_bigpages, int(BIG_PAGES));
    EXPECT_EQ(free_area[ZONE_BIGMEM][9].count, BIG_PAGES / 512);
}

TEST_F(BigBuddy, WithOnlyBigPagesFreeOrdinaryRequestsReclaimAndFail)
{
    std::vector<unsigned long> low = drain(GFP_USER & ~__GFP_WAIT);
    EXPECT_EQ(low.size(), LOW_PAGES);
    EXPECT_EQ(nr_free_pages, int(BIG_PAGES));
    // The reserve test sees no free page for a request without big memory.
    EXPECT_EQ(__get_free_page(GFP_USER), 0u);
    EXPECT_EQ(reclaim_calls, 1);
    EXPECT_EQ(low_on_memory, 1);
    // One that may use big memory sees them all and takes one at once.
    unsigned long a = __get_free_page(GFP_BIGUSER);
    EXPECT_EQ(zone_holding(a), ZONE_BIGMEM);
    EXPECT_EQ(reclaim_calls, 1);
    EXPECT_EQ(low_on_bigmemory, 0);
}

TEST_F(BigBuddy, ReportsShowTheBigSet)
{
    unsigned long a = __get_free_page(GFP_BIGUSER);
    ASSERT_NE(a, 0u);
    show_free_areas();
    EXPECT_NE(printed.find("kB BigMem)\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("( 16380kB BigMem)"), std::string::npos) << printed;
    size_t non = printed.find("NonDMA: "), dma = printed.find("\nDMA: "), big = printed.find("BIGMEM: ");
    ASSERT_NE(big, std::string::npos) << printed;
    EXPECT_TRUE(non < dma && dma < big) << printed;
    EXPECT_NE(printed.find("= 16380kB)", big), std::string::npos) << printed;

    sysinfo si = {};
    si_meminfo(&si);
    unsigned words[2];
    memcpy(words, reinterpret_cast<unsigned char*>(&si) + 44, 8);
    EXPECT_EQ(words[0], BIG_PAGES * PAGE_SIZE);
    EXPECT_EQ(words[1], (BIG_PAGES - 1) * PAGE_SIZE);
}

TEST(KmapSlots, AddressesAndEntriesOfEachProcessor)
{
    struct {
        unsigned cpu;
        unsigned long read, write;
        unsigned read_below, write_below;  // bytes below kmap_pte
    } cases[] = {
        {0, 0xFFFF9000, 0xFFFF8000, 0, 4},
        {1, 0xFFFF7000, 0xFFFF6000, 8, 12},
        {3, 0xFFFF3000, 0xFFFF2000, 24, 28},
        {31, 0xFFFBB000, 0xFFFBA000, 248, 252},
    };
    for (auto& c : cases) {
        EXPECT_EQ(kmap_slot_vaddr(c.cpu, kmap_slot::read), c.read) << c.cpu;
        EXPECT_EQ(kmap_slot_vaddr(c.cpu, kmap_slot::write), c.write) << c.cpu;
        EXPECT_EQ(kmap_pte_distance(c.cpu, kmap_slot::read), c.read_below) << c.cpu;
        EXPECT_EQ(kmap_pte_distance(c.cpu, kmap_slot::write), c.write_below) << c.cpu;
        // Counted down in pages from the first fixed-address page.
        EXPECT_EQ((0xFFFFE000 - c.read) >> PAGE_SHIFT, 5 + 2 * c.cpu);
        // The entry below kmap_pte is the one of that address in the last
        // page table.
        for (kmap_slot s : {kmap_slot::read, kmap_slot::write}) {
            unsigned long index = (kmap_slot_vaddr(c.cpu, s) >> PAGE_SHIFT) & 1023;
            EXPECT_EQ(index * 4, KMAP_PTE_INDEX * 4 - kmap_pte_distance(c.cpu, s));
        }
    }
    EXPECT_EQ(KMAP_BOTTOM, 0xFFFBA000u);
}

TEST(ZoneOrder, WhichSetsARequestSearches)
{
    struct {
        unsigned gfp;
        bool bigmem;
        std::vector<int> zones;
    } cases[] = {
        {0x53, true, {ZONE_BIGMEM, ZONE_NORMAL, ZONE_DMA}},
        {0x48, true, {ZONE_BIGMEM, ZONE_NORMAL, ZONE_DMA}},
        {0x13, true, {ZONE_NORMAL, ZONE_DMA}},
        {0xD3, true, {ZONE_DMA}},
        {0x53, false, {ZONE_NORMAL, ZONE_DMA}},
        {0x80, false, {ZONE_DMA}},
    };
    for (auto& c : cases) {
        zone_order z = zones_for(c.gfp, c.bigmem);
        EXPECT_EQ(std::vector<int>(z.zone, z.zone + z.n), c.zones) << std::hex << c.gfp << " " << c.bigmem;
    }
}

}  // namespace
