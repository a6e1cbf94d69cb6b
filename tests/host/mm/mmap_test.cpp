// Address-space areas on the host: the list and the tree agree through
// inserts, splits and merges; look-ups; free-range search; mapping,
// unmapping and brk on a fake current task; the commitment test.
#include <gtest/gtest.h>
#include <cstdlib>
#include <random>
#include <vector>

#include <vemox/init_entries.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <asm/pgtable.h>
#include <uapi/errno.h>

#include "area_fakes.h"
#include "areas_fixture.h"

using area_fakes::cleared_tables;
using area_fakes::zapped;

extern "C" long sys_munmap(unsigned long addr, size_t len);
extern "C" unsigned long sys_brk(unsigned long brk);

namespace {

TEST_F(Areas, TreeAndListAgreeThroughInsertsInAnyOrder)
{
    // Read-only and writable areas alternate so that neighbours never merge.
    std::vector<unsigned long> slots;
    for (unsigned long i = 0; i < 100; i++)
        slots.push_back(i);
    std::mt19937 rng(7);
    std::shuffle(slots.begin(), slots.end(), rng);
    for (unsigned long s : slots) {
        unsigned long prot = (s & 1) ? PROT_READ : PROT_READ | PROT_WRITE;
        ASSERT_EQ(map(0x10000000 + s * 2 * P, P, prot), long(0x10000000 + s * 2 * P));
        expect_consistent();
        if (mm.area_count == AVL_MIN_MAP_COUNT - 1) {
            EXPECT_EQ(mm.area_tree, nullptr) << "31 areas are walked as a list";
        }
        if (mm.area_count == AVL_MIN_MAP_COUNT) {
            EXPECT_NE(mm.area_tree, nullptr) << "the 32nd area builds the tree";
        }
    }
    for (unsigned long a = 0x0FFFF000; a < 0x10000000 + 202 * P; a += P / 2)
        expect_lookups(a);
    expect_lookups(0);
    expect_lookups(0xBFFFF000);
}

TEST_F(Areas, LookupsWithoutTree)
{
    ASSERT_EQ(map(0x20000000, 2 * P), 0x20000000);
    ASSERT_EQ(map(0x20005000, P, PROT_READ), 0x20005000);
    EXPECT_EQ(mm.area_tree, nullptr);
    for (unsigned long a : {0ul, 0x1FFFFFFFul, 0x20000000ul, 0x20001FFFul, 0x20002000ul, 0x20005000ul,
                            0x20006000ul, 0xBFFFFFFFul})
        expect_lookups(a);
    vm_area_struct* prev;
    EXPECT_EQ(find_vma(nullptr, 0), nullptr);
    EXPECT_EQ(find_vma_prev(nullptr, 0, &prev), nullptr);
}

TEST_F(Areas, SplitsAndMergesKeepTreeListAndOffsets)
{
    // Many random maps and unmaps with the tree built, checking after each.
    std::mt19937 rng(11);
    for (unsigned long s = 0; s < 40; s++)
        ASSERT_EQ(map(0x30000000 + s * 4 * P, 3 * P, (s & 1) ? PROT_READ : PROT_READ | PROT_WRITE),
                  long(0x30000000 + s * 4 * P));
    for (int i = 0; i < 300; i++) {
        unsigned long page = rng() % 170;
        unsigned long n = 1 + rng() % 6;
        if (rng() % 2)
            ASSERT_EQ(do_munmap(0x30000000 + page * P, n * P), 0);
        else
            ASSERT_EQ(map(0x30000000 + page * P, n * P, (rng() % 2) ? PROT_READ : PROT_READ | PROT_WRITE),
                      long(0x30000000 + page * P));
        expect_consistent();
        // Anonymous areas carry the offset of their start: it moves with
        // every cut, so start - offset is the same for pieces of one area.
        unsigned long total = 0;
        for (vm_area_struct* a : list())
            total += (a->end - a->start) / P;
        EXPECT_EQ(mm.total_pages, total);
    }
    for (unsigned long a = 0x30000000; a < 0x30000000 + 180 * P; a += P)
        expect_lookups(a);
}

TEST_F(Areas, UnmapMiddleLeavesTwoAreasWithContinuousOffsets)
{
    ASSERT_EQ(map(0x40000000, 5 * P), 0x40000000);
    vm_area_struct* a = mm.area_list;
    a->offset = 0x7000;  // as a file area would have
    ASSERT_EQ(do_munmap(0x40001000, 2 * P), 0);
    auto v = list();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->start, 0x40000000ul);
    EXPECT_EQ(v[0]->end, 0x40001000ul);
    EXPECT_EQ(v[0]->offset, 0x7000ul);
    EXPECT_EQ(v[1]->start, 0x40003000ul);
    EXPECT_EQ(v[1]->end, 0x40005000ul);
    EXPECT_EQ(v[1]->offset, 0x7000ul + 3 * P);
    EXPECT_EQ(mm.total_pages, 3ul);
    ASSERT_EQ(zapped.size(), 1u);
    EXPECT_EQ(zapped[0].start, 0x40001000ul);
    EXPECT_EQ(zapped[0].len, 2 * P);

    // Head and tail cuts move the offset only at the head.
    ASSERT_EQ(do_munmap(0x40003000, P), 0);
    v = list();
    EXPECT_EQ(v[1]->start, 0x40004000ul);
    EXPECT_EQ(v[1]->offset, 0x7000ul + 4 * P);
    expect_consistent();
}

TEST_F(Areas, AdjacentCompatibleAreasMerge)
{
    ASSERT_EQ(map(0x50000000, 2 * P), 0x50000000);
    ASSERT_EQ(map(0x50002000, 2 * P), 0x50002000);
    EXPECT_EQ(mm.area_count, 1);
    EXPECT_EQ(mm.area_list->end, 0x50004000ul);
    ASSERT_EQ(map(0x50004000, P, PROT_READ), 0x50004000);
    EXPECT_EQ(mm.area_count, 2) << "different rights do not merge";
    // Refilling a hole joins the three pieces again.
    ASSERT_EQ(do_munmap(0x50001000, P), 0);
    EXPECT_EQ(mm.area_count, 3);
    ASSERT_EQ(map(0x50001000, P), 0x50001000);
    EXPECT_EQ(mm.area_count, 2);
    expect_consistent();
}

TEST_F(Areas, MappingArgumentsAndEdgeCases)
{
    struct {
        unsigned long addr, len, prot, flags;
        long want;
    } cases[] = {
        {0x60000000, 0, 3, MAP_PRIVATE | MAP_FIXED, 0x60000000},  // length 0 maps nothing
        {0x60000000, P, 3, MAP_SHARED, -EINVAL},                  // anonymous shared
        {0x60000000, P, 3, 3, -EINVAL},                           // bad type
        {0x60000800, P, 3, MAP_PRIVATE | MAP_FIXED, -EINVAL},     // unaligned fixed
        {0xBFFFF000, 2 * P, 3, MAP_PRIVATE | MAP_FIXED, -EINVAL}, // past user space
        {0, 0xC0001000, 3, MAP_PRIVATE, -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(long(do_mmap(nullptr, c.addr, c.len, c.prot, c.flags, 0)), c.want) << std::hex << c.addr;
    EXPECT_EQ(mm.area_count, 0);

    EXPECT_EQ(do_munmap(0x60000800, P), -EINVAL);
    EXPECT_EQ(do_munmap(0x60000000, 0), -EINVAL);
    EXPECT_EQ(do_munmap(0xBFFFF000, 2 * P), -EINVAL);
    EXPECT_EQ(do_munmap(0x60000000, P), 0) << "nothing mapped there";
}

TEST_F(Areas, FixedMappingReplacesOldAreas)
{
    ASSERT_EQ(map(0x70000000, 2 * P, PROT_READ), 0x70000000);
    ASSERT_EQ(map(0x70003000, 2 * P, PROT_READ), 0x70003000);
    ASSERT_EQ(map(0x70001000, 3 * P), 0x70001000);
    auto v = list();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->end, 0x70001000ul);
    EXPECT_EQ(v[1]->start, 0x70001000ul);
    EXPECT_EQ(v[1]->end, 0x70004000ul);
    EXPECT_EQ(v[1]->flags & VM_WRITE, VM_WRITE);
    EXPECT_EQ(v[2]->start, 0x70004000ul);
    EXPECT_EQ(mm.total_pages, 5ul);
}

TEST_F(Areas, RefusedFixedMappingLeavesOldMappingAlone)
{
    ASSERT_EQ(map(0x70000000, 4 * P), 0x70000000);
    // Address-space limit: replacing 4 pages by 8 needs 8, allowed 6.
    mmap_test_set_limit(RLIMIT_AS, 6 * P);
    EXPECT_EQ(map(0x70000000, 8 * P), -ENOMEM);
    ASSERT_EQ(mm.area_count, 1);
    EXPECT_EQ(mm.area_list->end, 0x70004000ul);
    EXPECT_TRUE(zapped.empty());
    // Replacing within the limit works.
    EXPECT_EQ(map(0x70000000, 6 * P), 0x70000000);
    mmap_test_set_limit(RLIMIT_AS, RLIM_INFINITY);

    // Commitment refused.
    sysctl_overcommit_memory = 0;
    nr_free_pages = 0;
    num_physpages = 0;
    zapped.clear();
    EXPECT_EQ(map(0x70000000, 2 * P), -ENOMEM);
    EXPECT_EQ(mm.area_list->end, 0x70006000ul);
    EXPECT_TRUE(zapped.empty());
}

TEST_F(Areas, UnmappedAreaSearch)
{
    EXPECT_EQ(get_unmapped_area(0, P), TASK_UNMAPPED_BASE);
    ASSERT_EQ(map(0x40000000, 2 * P), 0x40000000);
    ASSERT_EQ(map(0x40003000, P, PROT_READ), 0x40003000);
    EXPECT_EQ(get_unmapped_area(0, P), 0x40002000ul) << "the one-page hole fits";
    EXPECT_EQ(get_unmapped_area(0, 2 * P), 0x40004000ul) << "too small for two pages";
    EXPECT_EQ(get_unmapped_area(0x40000800, P), 0x40002000ul) << "hints are rounded up";
    EXPECT_EQ(get_unmapped_area(0x10000000, P), 0x10000000ul);
    EXPECT_EQ(get_unmapped_area(0xBFFFF000, P), 0xBFFFF000ul);
    EXPECT_EQ(get_unmapped_area(0xBFFFF000, 2 * P), 0ul);
    EXPECT_EQ(get_unmapped_area(0, 0xC0000001), 0ul);
    // Without a hint and with no fixed address, do_mmap uses the search.
    EXPECT_EQ(map(0, P, PROT_READ, MAP_PRIVATE), 0x40002000);
}

TEST_F(Areas, CommitmentTest)
{
    struct {
        int overcommit;
        int free_pages;
        unsigned long physpages;
        long ask;
        int want;
    } cases[] = {
        {1, 0, 1000, 1 << 20, 1},  // overcommit lets everything through
        {0, 100, 0, 99, 1},
        {0, 100, 0, 100, 0},       // strictly more than asked
        // The reserve is (2 + 2 + 2)% of physical memory: 100 - 60 = 40.
        {0, 100, 1000, 39, 1},
        {0, 100, 1000, 40, 0},
    };
    for (auto& c : cases) {
        sysctl_overcommit_memory = c.overcommit;
        nr_free_pages = c.free_pages;
        num_physpages = c.physpages;
        EXPECT_EQ(vm_enough_memory(c.ask), c.want) << c.free_pages << " " << c.ask;
    }
}

TEST_F(Areas, BrkGrowsAndShrinks)
{
    mm.code_end = 0x08050000;
    mm.brk_start = mm.brk = 0x08060000;
    EXPECT_EQ(sys_brk(0x08040000), 0x08060000ul) << "below the code: no change";
    EXPECT_EQ(sys_brk(0x08062100), 0x08062100ul);
    ASSERT_EQ(mm.area_count, 1);
    EXPECT_EQ(mm.area_list->start, 0x08060000ul);
    EXPECT_EQ(mm.area_list->end, 0x08063000ul);
    EXPECT_EQ(sys_brk(0x08062800), 0x08062800ul) << "same page: only the end moves";
    EXPECT_EQ(mm.area_list->end, 0x08063000ul);
    EXPECT_EQ(sys_brk(0x08061000), 0x08061000ul);
    EXPECT_EQ(mm.area_list->end, 0x08061000ul);

    // Another area above: the page just below it stays a guard page.
    ASSERT_EQ(map(0x08064000, P, PROT_READ), 0x08064000);
    EXPECT_EQ(sys_brk(0x08063001), 0x08061000ul);
    EXPECT_EQ(sys_brk(0x08063000), 0x08063000ul);
    EXPECT_EQ(sys_brk(0x08062000), 0x08062000ul);

    // Data limit.
    mmap_test_set_limit(RLIMIT_DATA, 0x10000);
    EXPECT_EQ(sys_brk(0x08070000), 0x08062000ul);
    expect_consistent();
}

TEST_F(Areas, ExitAndCopyOfWholeSpaces)
{
    for (unsigned long s = 0; s < 40; s++)
        ASSERT_EQ(map(0x30000000 + s * 2 * P, P), long(0x30000000 + s * 2 * P));
    mm_struct* child = mm_alloc();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->users, 1);
    EXPECT_EQ(child->area_sem.count, 0);
    ASSERT_EQ(dup_mmap(child), 0);
    EXPECT_EQ(child->area_count, 40);
    ASSERT_NE(child->area_tree, nullptr);
    int n = 0;
    for (vm_area_struct *a = mm.area_list, *b = child->area_list; a; a = a->next, b = b->next, n++) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->start, b->start);
        EXPECT_EQ(b->owner, child);
    }
    EXPECT_EQ(n, 40);
    EXPECT_EQ(find_vma(child, 0x30000000 + 20 * P + 100)->start, 0x30000000 + 20 * P);
    EXPECT_EQ(find_vma(child, 0x30000000 + 21 * P)->start, 0x30000000 + 22 * P);
    mmput(child);

    zapped.clear();
    cleared_tables.clear();
    exit_mmap(&mm);
    EXPECT_EQ(zapped.size(), 40u);
    EXPECT_EQ(mm.area_count, 0);
    EXPECT_EQ(mm.area_list, nullptr);
    EXPECT_EQ(mm.total_pages, 0ul);
    // All 40 areas lie in one directory region.
    ASSERT_EQ(cleared_tables.size(), 1u);
    EXPECT_EQ(cleared_tables[0].start, 0x30000000ul >> PGDIR_SHIFT);
    EXPECT_EQ(cleared_tables[0].len, 1ul);
}

// Exit frees the tables of the regions the areas span, each once, and a
// region's table only after every area over it was emptied. A mapping
// that fails frees the tables it may have made.
TEST_F(Areas, PageTablesFreedOnlyUnderAreas)
{
    ASSERT_EQ(map(0x00400000, P), 0x00400000);                             // region 1
    ASSERT_EQ(map(0x007FF000, 0x00401000, PROT_READ), 0x007FF000);         // regions 1-2
    ASSERT_EQ(map(0x00F00000, P), 0x00F00000);                             // region 3
    ASSERT_EQ(map(0xBFFFE000, 2 * P), long(0xBFFFE000));                   // region 767
    file* f = mmap_test_file(3, true, 0, -ENODEV);
    cleared_tables.clear();
    EXPECT_EQ(long(do_mmap(f, 0x01800000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0)), -ENODEV);
    ASSERT_EQ(cleared_tables.size(), 1u);
    EXPECT_EQ(cleared_tables[0].start, 6ul);
    EXPECT_EQ(cleared_tables[0].len, 1ul);

    cleared_tables.clear();
    zapped.clear();
    area_fakes::zaps_at_clear.clear();
    exit_mmap(&mm);
    struct {
        unsigned long start, len;
        size_t zaps;
    } const want[] = {{1, 2, 3}, {3, 1, 4}, {767, 1, 4}};
    ASSERT_EQ(cleared_tables.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(cleared_tables[i].start, want[i].start) << i;
        EXPECT_EQ(cleared_tables[i].len, want[i].len) << i;
        EXPECT_EQ(area_fakes::zaps_at_clear[i], want[i].zaps) << i;
    }
}

TEST_F(Areas, UnmapFreesPageTablesOfEmptiedRegions)
{
    ASSERT_EQ(map(0x00400000, P), 0x00400000);          // region 1
    ASSERT_EQ(map(0x00800000, 0x00800000), 0x00800000);  // regions 2-3
    ASSERT_EQ(map(0x01000000, P), 0x01000000);          // region 4
    cleared_tables.clear();
    ASSERT_EQ(do_munmap(0x00800000, 0x00800000), 0);
    ASSERT_EQ(cleared_tables.size(), 1u);
    EXPECT_EQ(cleared_tables[0].start, 2ul);
    EXPECT_EQ(cleared_tables[0].len, 2ul);

    // A region still partly used keeps its table.
    ASSERT_EQ(map(0x01001000, 2 * P, PROT_READ), 0x01001000);
    cleared_tables.clear();
    ASSERT_EQ(do_munmap(0x01001000, 2 * P), 0);
    EXPECT_TRUE(cleared_tables.empty());
}

TEST_F(Areas, FileMappingChecks)
{
    struct {
        unsigned f_mode;
        bool can_map;
        int writecount;
        unsigned long prot, flags;
        long want;
    } cases[] = {
        {1, false, 0, PROT_READ, MAP_PRIVATE, -ENODEV},           // no mapping operation
        {1, true, 0, PROT_READ | PROT_WRITE, MAP_SHARED, -EACCES}, // shared write, read-only file
        {2, true, 0, PROT_READ, MAP_PRIVATE, -EACCES},            // not open for reading
        {2, true, 0, PROT_READ, MAP_SHARED, -EACCES},
        {1, true, 0, PROT_READ, 3, -EINVAL},                      // bad type
        {1, true, 1, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, -ETXTBSY},  // open for writing
    };
    for (auto& c : cases) {
        struct file* f = mmap_test_file(c.f_mode, c.can_map, c.writecount, 0);
        EXPECT_EQ(long(do_mmap(f, 0x20000000, P, c.prot, c.flags | MAP_FIXED, 0)), c.want) << c.f_mode;
        EXPECT_EQ(mmap_test_file_count(), 1);
        EXPECT_EQ(mmap_test_writecount(), c.writecount);
    }
    EXPECT_EQ(mm.area_count, 0);
    // The mapping operation's error is returned and nothing stays.
    struct file* f = mmap_test_file(3, true, 0, -EIO);
    EXPECT_EQ(long(do_mmap(f, 0x20000000, P, PROT_READ, MAP_SHARED | MAP_FIXED, 0)), -EIO);
    EXPECT_EQ(mm.area_count, 0);
    EXPECT_EQ(mmap_test_file_count(), 1);
    EXPECT_EQ(mmap_test_ring_length(), 0);
}

TEST_F(Areas, FileAreasHoldReferencesRingAndDenyWrite)
{
    struct file* f = mmap_test_file(1, true, 0, 0);
    ASSERT_EQ(long(do_mmap(f, 0x20000000, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE,
                           0x3000)),
              0x20000000);
    EXPECT_EQ(mmap_test_mmap_calls(), 1);
    EXPECT_EQ(mmap_test_file_count(), 2);
    EXPECT_EQ(mmap_test_ring_length(), 1);
    EXPECT_EQ(mmap_test_writecount(), -1);
    vm_area_struct* a = mm.area_list;
    EXPECT_EQ(a->file, f);
    EXPECT_EQ(a->flags & (VM_MAYREAD | VM_MAYSHARE | VM_SHARED), VM_MAYREAD);

    // A hole: the upper piece takes its own reference and deny-write.
    ASSERT_EQ(do_munmap(0x20001000, P), 0);
    EXPECT_EQ(mm.area_count, 2);
    EXPECT_EQ(mmap_test_file_count(), 3);
    EXPECT_EQ(mmap_test_ring_length(), 2);
    EXPECT_EQ(mmap_test_writecount(), -2);
    EXPECT_EQ(list()[1]->offset, 0x3000ul + 2 * P);

    // Refilled with continuous offsets the pieces merge back.
    ASSERT_EQ(long(do_mmap(f, 0x20001000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE,
                           0x4000)),
              0x20001000);
    EXPECT_EQ(mm.area_count, 1);
    EXPECT_EQ(mmap_test_file_count(), 2);
    EXPECT_EQ(mmap_test_ring_length(), 1);
    EXPECT_EQ(mmap_test_writecount(), -1);

    // A copy of the space shares the file.
    mm_struct* child = mm_alloc();
    ASSERT_EQ(dup_mmap(child), 0);
    EXPECT_EQ(mmap_test_file_count(), 3);
    EXPECT_EQ(mmap_test_ring_length(), 2);
    EXPECT_EQ(mmap_test_writecount(), -2);
    mmput(child);
    EXPECT_EQ(mmap_test_file_count(), 2);
    EXPECT_EQ(mmap_test_ring_length(), 1);

    ASSERT_EQ(do_munmap(0x20000000, 4 * P), 0);
    EXPECT_EQ(mmap_test_file_count(), 1);
    EXPECT_EQ(mmap_test_ring_length(), 0);
    EXPECT_EQ(mmap_test_writecount(), 0);
}

}  // namespace
