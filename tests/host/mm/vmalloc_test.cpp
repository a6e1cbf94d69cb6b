// Placement of kernel virtual areas in the window above low memory, with
// their guard pages and the window's end, vread over ranges and gaps, and
// which page directories a new kernel page table is entered in (host pages
// stand for the tables; the test image maps and unmaps real ones).
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include <vemox/vmalloc.h>
#include <vemox/slab.h>
#include <vemox/sched.h>
#include <asm/pgtable.h>

namespace {
int kmalloc_fails;
int kmalloc_live;
// Pages are handed out only by the tests that map areas.
bool pages_on;
int pages_live;

unsigned long host_page()
{
    void* p = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    std::memset(p, 0, PAGE_SIZE);
    pages_live++;
    return reinterpret_cast<unsigned long>(p);
}
}  // namespace

extern "C" {
page* mem_map;
unsigned long max_mapnr;
unsigned long high_memory;
pgd_t swapper_pg_dir[PTRS_PER_PGD];
cpu_info boot_cpu_data;
cpu_info cpu_data[NR_CPUS];
// No task but the first: new kernel page tables have no directory to reach.
task_union init_task_union;

void* kmalloc(size_t size, int)
{
    if (kmalloc_fails)
        return nullptr;
    kmalloc_live++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    if (p)
        kmalloc_live--;
    std::free(const_cast<void*>(p));
}
unsigned long __get_free_pages(unsigned, unsigned long order)
{
    return pages_on && order == 0 ? host_page() : 0;
}
void free_pages(unsigned long addr, unsigned long)
{
    pages_live--;
    std::free(reinterpret_cast<void*>(addr));
}
}
rwlock_t tasklist_lock;
void __flush_tlb() {}
namespace {
int all_flushes;
}
extern "C" void smp_flush_tlb() { all_flushes++; }
pte_t* get_pte_kernel_slow(pgd_t* pgd, unsigned long offset)
{
    unsigned long table = host_page();
    *pgd = __pa(table) | _KERNPG_TABLE;
    return reinterpret_cast<pte_t*>(table) + offset;
}
void __bad_pte_kernel(pgd_t*) {}

namespace {

class VmArea : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        init_task.next_task = &init_task;
        high_memory = PAGE_OFFSET + (64ul << 20);
        max_mapnr = 16384;
        kmalloc_fails = 0;
    }
    void TearDown() override
    {
        while (vmlist)
            vfree(reinterpret_cast<void*>(vmlist->addr));
        EXPECT_EQ(kmalloc_live, 0);
    }
    // Gives back the kernel page table a mapping test made for the window
    // entry at index; every host page is then back.
    static void drop_window_table(unsigned long index)
    {
        pages_on = false;
        free_pages(__va(swapper_pg_dir[index] & PAGE_MASK), 0);
        swapper_pg_dir[index] = 0;
        EXPECT_EQ(pages_live, 0);
    }
    static std::vector<std::pair<unsigned long, unsigned long>> ranges()
    {
        std::vector<std::pair<unsigned long, unsigned long>> r;
        for (vm_struct* p = vmlist; p; p = p->next)
            r.push_back({p->addr, p->size});
        return r;
    }
};

TEST_F(VmArea, WindowStartsEightMegabytesAboveLowMemory)
{
    // Rounded down to 8 MB after adding 8 MB.
    struct Case {
        unsigned long kb, start;
    } cases[] = {{4096 - 128, 0xC0800000}, {4096, 0xC0800000},       {16384 - 128, 0xC1000000},
                 {16384, 0xC1800000},      {65536, 0xC4800000},      {65536 - 128, 0xC4000000},
                 {917504, 0xF8800000}};
    for (const Case& c : cases) {
        high_memory = PAGE_OFFSET + (c.kb << 10);
        EXPECT_EQ(vmalloc_start(), c.start) << c.kb << " KB";
    }
}

TEST_F(VmArea, RangesFollowEachOtherWithAGuardPage)
{
    vm_struct* a = get_vm_area(4096);
    vm_struct* b = get_vm_area(4096);
    vm_struct* c = get_vm_area(3 * 4096);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->addr, 0xC4800000u);
    EXPECT_EQ(a->size, 8192u);
    EXPECT_EQ(b->addr, a->addr + 8192);
    EXPECT_EQ(c->addr, b->addr + 8192);
    EXPECT_EQ(c->size, 4 * 4096u);

    // A hole is taken only when the range and its guard page fit with room
    // to spare; otherwise the search goes on past the next range.
    vfree(reinterpret_cast<void*>(b->addr));
    vm_struct* same = get_vm_area(4096);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->addr, c->addr + c->size);
    vfree(reinterpret_cast<void*>(a->addr));
    vm_struct* small = get_vm_area(4096);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->addr, 0xC4800000u);
    // The list stays sorted by address.
    auto r = ranges();
    for (size_t i = 1; i < r.size(); i++)
        EXPECT_GE(r[i].first, r[i - 1].first + r[i - 1].second);
}

TEST_F(VmArea, TheWindowEndHoldsForTheFirstRangeToo)
{
    unsigned long window = VMALLOC_END - vmalloc_start();
    EXPECT_EQ(get_vm_area(window), nullptr);  // no room for the guard page
    EXPECT_EQ(get_vm_area(0xFFFFF000), nullptr);
    EXPECT_EQ(get_vm_area(~0ul), nullptr);
    EXPECT_EQ(vmlist, nullptr);
    vm_struct* all = get_vm_area(window - PAGE_SIZE);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->addr + all->size, VMALLOC_END);
    EXPECT_EQ(get_vm_area(PAGE_SIZE), nullptr);

    // Large-memory machines leave a small window.
    vfree(reinterpret_cast<void*>(all->addr));
    high_memory = PAGE_OFFSET + (896ul << 20);
    EXPECT_EQ(get_vm_area(128ul << 20), nullptr);
    vm_struct* fits = get_vm_area(100ul << 20);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->addr, 0xF8800000u);
    EXPECT_EQ(get_vm_area(20ul << 20), nullptr);
}

TEST_F(VmArea, BadFreesAndFailuresChangeNothing)
{
    vm_struct* a = get_vm_area(2 * 4096);
    ASSERT_NE(a, nullptr);
    vfree(nullptr);
    vfree(reinterpret_cast<void*>(a->addr + 4096));  // inside, not the start
    vfree(reinterpret_cast<void*>(a->addr + 1));     // not page-aligned
    EXPECT_EQ(ranges().size(), 1u);
    kmalloc_fails = 1;
    EXPECT_EQ(get_vm_area(4096), nullptr);
    EXPECT_EQ(ranges().size(), 1u);
    kmalloc_fails = 0;
    EXPECT_EQ(vmalloc(0), nullptr);
    EXPECT_EQ(vmalloc((max_mapnr + 1) << PAGE_SHIFT), nullptr);
    EXPECT_EQ(ranges().size(), 1u);
}

TEST_F(VmArea, VreadGivesZerosForGapsAndSkipsGuardPages)
{
    // Two ranges of one usable page each over host memory, one page apart
    // beyond the first's guard page.
    static std::vector<unsigned char> mem(8 * PAGE_SIZE);
    unsigned long base = (reinterpret_cast<unsigned long>(mem.data()) + PAGE_SIZE - 1) & PAGE_MASK;
    for (unsigned long i = 0; i < PAGE_SIZE; i++) {
        reinterpret_cast<unsigned char*>(base)[i] = 'a';
        reinterpret_cast<unsigned char*>(base + 3 * PAGE_SIZE)[i] = 'b';
    }
    vm_struct second = {0, base + 3 * PAGE_SIZE, 2 * PAGE_SIZE, nullptr};
    vm_struct first = {0, base, 2 * PAGE_SIZE, &second};
    vmlist = &first;

    std::vector<char> buf(5 * PAGE_SIZE, 'x');
    long n = vread(buf.data(), reinterpret_cast<const char*>(base + PAGE_SIZE - 2), 2 * PAGE_SIZE + 4);
    vmlist = nullptr;
    ASSERT_EQ(n, long(2 * PAGE_SIZE + 4));
    // Two bytes of the first range, then the gap from its guard page on
    // (zeros), then the second range.
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'a');
    for (unsigned long i = 2; i < 2 + 2 * PAGE_SIZE; i++)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[2 + 2 * PAGE_SIZE], 'b');
    EXPECT_EQ(buf[3 + 2 * PAGE_SIZE], 'b');
    EXPECT_EQ(buf[4 + 2 * PAGE_SIZE], 'x');
}

TEST_F(VmArea, ANewKernelPageTableReachesTheDirectoriesInUseAndNoQuickListPage)
{
    // A process's directory, and a free directory on each processor's
    // quick list. A processor pops and frees the pages of its own list
    // with no lock, so nothing may be written into them from here: a
    // directory taken from a list gets the kernel part afresh instead.
    alignas(PAGE_SIZE) static unsigned long in_use[PTRS_PER_PGD];
    alignas(PAGE_SIZE) static unsigned long quick[3][PTRS_PER_PGD];
    std::memset(quick, 0x5a, sizeof(quick));
    for (auto& q : quick)
        q[0] = 0;  // each list holds one directory
    boot_cpu_data.pgd_quick = quick[0];
    cpu_data[0].pgd_quick = quick[1];
    cpu_data[1].pgd_quick = quick[2];
    static unsigned long before[3][PTRS_PER_PGD];
    std::memcpy(before, quick, sizeof(quick));
    static mm_struct mm;
    mm.page_dir = in_use;
    static task_struct task;
    task.mm = &mm;
    task.next_task = &init_task;
    init_task.next_task = &task;

    pages_on = true;
    void* area = vmalloc(2 * PAGE_SIZE);
    ASSERT_NE(area, nullptr);
    unsigned long index = reinterpret_cast<unsigned long>(area) >> PGDIR_SHIFT;
    EXPECT_NE(swapper_pg_dir[index], 0u);
    EXPECT_EQ(in_use[index], swapper_pg_dir[index]);
    EXPECT_EQ(std::memcmp(quick, before, sizeof(quick)), 0) << "a quick-list directory was written";

    vfree(area);
    init_task.next_task = &init_task;
    boot_cpu_data.pgd_quick = cpu_data[0].pgd_quick = cpu_data[1].pgd_quick = nullptr;
    drop_window_table(index);
}

TEST_F(VmArea, AFreedRangeLeavesNoProcessorsTranslationOfIt)
{
    // Another processor that read the range keeps its translation until
    // it flushes: the page, back in the allocator, would still be reached
    // through the window by that processor.
    pages_on = true;
    void* area = vmalloc(PAGE_SIZE);
    ASSERT_NE(area, nullptr);
    unsigned long index = reinterpret_cast<unsigned long>(area) >> PGDIR_SHIFT;
    all_flushes = 0;
    vfree(area);
    EXPECT_GE(all_flushes, 1);
    drop_window_table(index);
}

}  // namespace
