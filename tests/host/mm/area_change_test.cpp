// Changing areas on the host: access rights and locking split an area at
// the range's ends (head, tail, middle, whole) with offsets, file
// references and open operations following the pieces, merge again when
// undone, keep what a walk changed before it failed, and count locked
// pages; resizing grows in place or moves, within the limits.
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include <vemox/fs.h>
#include <vemox/mm.h>
#include <uapi/errno.h>
#include <uapi/mman.h>

#include "../fakes/kernel_fakes.h"
#include "area_fakes.h"
#include "areas_fixture.h"

using area_fakes::made_present;
using area_fakes::moves;
using area_fakes::protections;

namespace {

constexpr unsigned long BASE = 0x10000000;

int opens, closes;
void count_open(vm_area_struct*) { opens++; }
void count_close(vm_area_struct*) { closes++; }
vm_operations counting_ops;  // open and close set by the fixture

struct piece {
    unsigned long start, end;
    unsigned short flags;
    unsigned long offset;
    bool operator==(const piece&) const = default;
};
std::ostream& operator<<(std::ostream& o, const piece& p)
{
    return o << std::hex << "[" << p.start << "," << p.end << ") flags " << p.flags << " offset "
             << p.offset;
}

class AreaChange : public Areas {
protected:
    void SetUp() override
    {
        Areas::SetUp();
        num_physpages = 1 << 16;
        fake::has_capability = 1;
        opens = closes = 0;
        counting_ops.open = count_open;
        counting_ops.close = count_close;
    }
    void TearDown() override
    {
        fake::has_capability = 1;
        Areas::TearDown();
    }

    std::vector<piece> pieces() const
    {
        std::vector<piece> v;
        for (vm_area_struct* a : list()) {
            v.push_back({a->start, a->end, a->flags, a->offset});
            EXPECT_EQ(a->page_prot, protection_map[a->flags & 0xf]) << std::hex << a->start;
        }
        return v;
    }
};

// Anonymous private read-write flags and the same made read-only or locked.
constexpr unsigned short RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned short RO = RW & ~VM_WRITE;
constexpr unsigned short LK = RW | VM_LOCKED;

struct split_case {
    const char* name;
    unsigned long first, pages;  // the range, in pages from BASE
    int areas;
};
const split_case split_cases[] = {
    {"whole", 0, 4, 1},
    {"head", 0, 1, 2},
    {"tail", 3, 1, 2},
    {"middle", 1, 2, 3},
};

// Pieces the range [first, first + pages) cuts from a four-page area at
// offset 0x7000, the range with flags inside.
std::vector<piece> expected_split(const split_case& c, unsigned short inside)
{
    std::vector<piece> v;
    unsigned long s = BASE + c.first * P, e = s + c.pages * P;
    if (s > BASE)
        v.push_back({BASE, s, RW, 0x7000});
    v.push_back({s, e, inside, 0x7000 + (s - BASE)});
    if (e < BASE + 4 * P)
        v.push_back({e, BASE + 4 * P, RW, 0x7000 + (e - BASE)});
    return v;
}

TEST_F(AreaChange, MprotectAndMlockSplitEveryWayAndMergeBack)
{
    for (const split_case& c : split_cases) {
        for (int locking = 0; locking < 2; locking++) {
            SCOPED_TRACE(std::string(c.name) + (locking ? " mlock" : " mprotect"));
            ASSERT_EQ(map(BASE, 4 * P), long(BASE));
            mm.area_list->offset = 0x7000;
            mm.area_list->ops = &counting_ops;
            opens = closes = 0;
            area_fakes::reset();
            unsigned long s = BASE + c.first * P, len = c.pages * P;

            if (locking)
                ASSERT_EQ(sys_mlock(s, len), 0);
            else
                ASSERT_EQ(sys_mprotect(s, len, PROT_READ), 0);
            EXPECT_EQ(pieces(), expected_split(c, locking ? LK : RO));
            EXPECT_EQ(mm.area_count, c.areas);
            EXPECT_EQ(opens, c.areas - 1) << "every new piece is opened";
            EXPECT_EQ(mm.total_pages, 4ul);
            expect_consistent();
            if (locking) {
                EXPECT_EQ(mm.locked_pages, c.pages);
                ASSERT_EQ(made_present.size(), 1u);
                EXPECT_EQ(made_present[0].start, s);
                EXPECT_EQ(made_present[0].len, len);
                EXPECT_TRUE(protections.empty());
            } else {
                ASSERT_EQ(protections.size(), 1u);
                EXPECT_EQ(protections[0].start, s);
                EXPECT_EQ(protections[0].end, s + len);
                EXPECT_EQ(protections[0].prot, 0x25ul);
            }

            // Undone, the pieces merge into the area as it was.
            if (locking)
                ASSERT_EQ(sys_munlock(s, len), 0);
            else
                ASSERT_EQ(sys_mprotect(s, len, PROT_READ | PROT_WRITE), 0);
            EXPECT_EQ(pieces(), (std::vector<piece>{{BASE, BASE + 4 * P, RW, 0x7000}}));
            EXPECT_EQ(closes, c.areas - 1);
            EXPECT_EQ(mm.locked_pages, 0ul);
            ASSERT_EQ(do_munmap(BASE, 4 * P), 0);
        }
    }
}

TEST_F(AreaChange, PiecesOfAFileAreaHoldTheFileAndItsRing)
{
    file* f = mmap_test_file(FMODE_READ | FMODE_WRITE, true, 0, 0);
    ASSERT_EQ(long(do_mmap(f, BASE, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0x3000)),
              long(BASE));
    EXPECT_EQ(mmap_test_file_count(), 2);
    ASSERT_EQ(sys_mprotect(BASE + P, P, PROT_READ), 0);
    EXPECT_EQ(mm.area_count, 3);
    EXPECT_EQ(mmap_test_file_count(), 4) << "each piece holds the file";
    EXPECT_EQ(mmap_test_ring_length(), 3);
    auto v = pieces();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].offset, 0x4000ul);
    EXPECT_EQ(v[2].offset, 0x5000ul);
    EXPECT_EQ(protections.back().prot, 0x25ul);
    ASSERT_EQ(sys_mprotect(BASE + P, P, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(protections.back().prot, 0x27ul) << "shared writable pages are writable";
    EXPECT_EQ(mm.area_count, 1);
    EXPECT_EQ(mmap_test_file_count(), 2);
    EXPECT_EQ(mmap_test_ring_length(), 1);
    expect_consistent();
}

TEST_F(AreaChange, RightsTheAreaMayNotHaveAreRefused)
{
    // Shared, file open only for reading: neither write nor shared write.
    file* f = mmap_test_file(FMODE_READ, true, 0, 0);
    ASSERT_EQ(long(do_mmap(f, BASE, 2 * P, PROT_READ, MAP_SHARED | MAP_FIXED, 0)), long(BASE));
    EXPECT_EQ(sys_mprotect(BASE, P, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_EQ(mm.area_count, 1);
    EXPECT_TRUE(protections.empty());
    EXPECT_EQ(sys_mprotect(BASE, P, PROT_READ | PROT_EXEC), 0);
    EXPECT_EQ(mm.area_count, 2);

    struct arg_case {
        unsigned long start, len, prot;
        long result;
    } cases[] = {
        {BASE + 1, P, PROT_READ, -EINVAL},
        {BASE, P, 8, -EINVAL},
        {BASE, 0xFFFFFFFF, PROT_READ, -EINVAL},
        {0xFFFFF000, 2 * P, PROT_READ, -EINVAL},
        {BASE, 0, PROT_READ, 0},
        {BASE - P, P, PROT_READ, -EFAULT},
        {BASE + 2 * P, P, PROT_READ, -EFAULT},
    };
    for (const arg_case& c : cases)
        EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.result) << std::hex << c.start << " " << c.len;
}

TEST_F(AreaChange, AWalkThatFailsKeepsWhatItChanged)
{
    // Two areas of different rights, then a hole.
    ASSERT_EQ(map(BASE, 2 * P, PROT_READ), long(BASE));
    ASSERT_EQ(map(BASE + 2 * P, 2 * P, PROT_READ | PROT_EXEC), long(BASE + 2 * P));
    ASSERT_EQ(map(BASE + 5 * P, P), long(BASE + 5 * P));
    EXPECT_EQ(sys_mprotect(BASE + P, 5 * P, PROT_READ | PROT_WRITE), -EFAULT);
    auto v = pieces();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], (piece{BASE, BASE + P, RO, 0}));
    EXPECT_EQ(v[1].start, BASE + P) << "changed pieces merged with each other";
    EXPECT_EQ(v[1].end, BASE + 4 * P);
    EXPECT_EQ(v[1].flags, RW);
    EXPECT_EQ(v[2].start, BASE + 5 * P);
    expect_consistent();

    // Locking meets the same hole after locking what lies before it.
    EXPECT_EQ(sys_mlock(BASE, 6 * P), -ENOMEM);
    EXPECT_EQ(mm.locked_pages, 4ul);
    for (vm_area_struct* a : list())
        EXPECT_EQ((a->flags & VM_LOCKED) != 0, a->start < BASE + 4 * P) << std::hex << a->start;
    EXPECT_EQ(sys_munlock(BASE, 4 * P), 0);
    EXPECT_EQ(mm.locked_pages, 0ul);
}

TEST_F(AreaChange, SplitsKeepTheTreeInOrder)
{
    // Enough areas for the tree, then random changes of rights and locks.
    for (unsigned long s = 0; s < 40; s++)
        ASSERT_EQ(map(BASE + s * 4 * P, 3 * P, (s & 1) ? PROT_READ : PROT_READ | PROT_WRITE),
                  long(BASE + s * 4 * P));
    std::mt19937 rng(5);
    for (int i = 0; i < 400; i++) {
        unsigned long area = rng() % 40, page = rng() % 3;
        unsigned long n = 1 + rng() % (3 - page);
        unsigned long s = BASE + (area * 4 + page) * P;
        switch (rng() % 4) {
        case 0: ASSERT_EQ(sys_mprotect(s, n * P, PROT_READ), 0); break;
        case 1: ASSERT_EQ(sys_mprotect(s, n * P, PROT_READ | PROT_WRITE), 0); break;
        case 2: ASSERT_EQ(sys_mlock(s, n * P), 0); break;
        default: ASSERT_EQ(sys_munlock(s, n * P), 0); break;
        }
        expect_consistent();
        unsigned long locked = 0;
        for (vm_area_struct* a : list())
            if (a->flags & VM_LOCKED)
                locked += (a->end - a->start) / P;
        ASSERT_EQ(mm.locked_pages, locked);
        // Neighbours that agree were merged.
        auto v = list();
        for (size_t k = 1; k < v.size(); k++)
            ASSERT_FALSE(v[k - 1]->end == v[k]->start && v[k - 1]->flags == v[k]->flags);
    }
    for (unsigned long a = BASE; a < BASE + 160 * P; a += P)
        expect_lookups(a);
}

TEST_F(AreaChange, NoRecordLeavesTheAreaAsItWas)
{
    ASSERT_EQ(map(BASE, 3 * P), long(BASE));
    // The middle needs two records: the first is given back when the
    // second cannot be had.
    for (int have = 0; have < 2; have++) {
        area_fakes::records_left = have;
        EXPECT_EQ(sys_mprotect(BASE + P, P, PROT_READ), -ENOMEM);
        area_fakes::records_left = have;
        EXPECT_EQ(sys_mlock(BASE + P, P), -EAGAIN);
        EXPECT_EQ(pieces(), (std::vector<piece>{{BASE, BASE + 3 * P, RW, 0}}));
        EXPECT_EQ(mm.locked_pages, 0ul);
    }
    area_fakes::records_left = 0;
    EXPECT_EQ(sys_mprotect(BASE, 3 * P, PROT_READ), 0) << "the whole area needs no record";
    area_fakes::records_left = -1;
}

TEST_F(AreaChange, LockingNeedsTheCapabilityUnlockingARangeDoesNot)
{
    ASSERT_EQ(map(BASE, 2 * P), long(BASE));
    ASSERT_EQ(sys_mlock(BASE, 2 * P), 0);
    fake::has_capability = 0;
    EXPECT_EQ(sys_mlock(BASE, P), -EPERM);
    EXPECT_EQ(sys_munlock(BASE, P), 0);
    EXPECT_EQ(mm.locked_pages, 1ul);
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -EPERM);
    EXPECT_EQ(sys_munlockall(), -EPERM);
    EXPECT_EQ(mm.locked_pages, 1ul);
    fake::has_capability = 1;
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(mm.locked_pages, 0ul);
    // Locking a locked range again counts nothing twice.
    EXPECT_EQ(sys_mlock(BASE, 2 * P), 0);
    EXPECT_EQ(sys_mlock(BASE + 100, 10), 0);
    EXPECT_EQ(mm.locked_pages, 2ul);
    EXPECT_EQ(sys_munlock(BASE, 2 * P), 0);
    EXPECT_EQ(sys_munlock(BASE, 2 * P), 0);
    EXPECT_EQ(mm.locked_pages, 0ul);
}

TEST_F(AreaChange, LockLimits)
{
    ASSERT_EQ(map(BASE, 4 * P), long(BASE));
    mmap_test_set_limit(RLIMIT_MEMLOCK, 2 * P);
    EXPECT_EQ(sys_mlock(BASE, 3 * P), -ENOMEM);
    EXPECT_EQ(sys_mlock(BASE + P - 1, 2), 0) << "widened to two pages";
    EXPECT_EQ(mm.locked_pages, 2ul);
    EXPECT_EQ(sys_mlock(BASE + 2 * P, 1), -ENOMEM);
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -ENOMEM) << "four pages mapped";
    EXPECT_EQ(sys_mlock(BASE, 0xFFFFF001), -EINVAL);
    mmap_test_set_limit(RLIMIT_MEMLOCK, RLIM_INFINITY);
    num_physpages = 7;
    EXPECT_EQ(sys_mlock(BASE + 2 * P, 2 * P), -ENOMEM) << "more than half of memory";
    EXPECT_EQ(sys_mlock(BASE + 2 * P, P), 0);

    EXPECT_EQ(sys_mlockall(0), -EINVAL);
    EXPECT_EQ(sys_mlockall(4 | MCL_CURRENT), -EINVAL);
    num_physpages = 1 << 16;
    EXPECT_EQ(sys_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
    EXPECT_EQ(mm.locked_pages, 4ul);
    EXPECT_EQ(mm.default_flags, (unsigned long)VM_LOCKED);
    // A new mapping is locked, faulted in, and counted against the limit.
    ASSERT_EQ(map(BASE + 8 * P, P), long(BASE + 8 * P));
    EXPECT_EQ(mm.locked_pages, 5ul);
    mmap_test_set_limit(RLIMIT_MEMLOCK, 6 * P);
    EXPECT_EQ(map(BASE + 10 * P, 2 * P), -EAGAIN);
    mmap_test_set_limit(RLIMIT_MEMLOCK, RLIM_INFINITY);
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(mm.default_flags, 0ul);
    EXPECT_EQ(mm.locked_pages, 0ul);
    for (vm_area_struct* a : list())
        EXPECT_FALSE(a->flags & VM_LOCKED);
}

TEST_F(AreaChange, MremapShrinksGrowsInPlaceAndMoves)
{
    ASSERT_EQ(map(BASE, 3 * P), long(BASE));
    ASSERT_EQ(map(BASE + 5 * P, P, PROT_READ), long(BASE + 5 * P));

    // Shrinking answers the address, even where the tail was not mapped.
    EXPECT_EQ(sys_mremap(BASE, 3 * P, 2 * P, 0), BASE);
    EXPECT_EQ(list()[0]->end, BASE + 2 * P);
    EXPECT_EQ(sys_mremap(BASE + 3 * P, P, 0, 0), BASE + 3 * P);

    // In place up to the next area.
    EXPECT_EQ(sys_mremap(BASE, 2 * P, 5 * P, 0), BASE);
    EXPECT_EQ(list()[0]->end, BASE + 5 * P);
    EXPECT_EQ(mm.total_pages, 6ul);
    EXPECT_EQ(sys_mremap(BASE, 5 * P, 6 * P, 0), (unsigned long)-ENOMEM) << "no room, may not move";
    EXPECT_TRUE(moves.empty());

    // Moved: the entries go to a free range found from the old address,
    // the old range is unmapped.
    unsigned long moved = sys_mremap(BASE, 5 * P, 8 * P, MREMAP_MAYMOVE);
    EXPECT_EQ(moved, BASE + 6 * P);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].new_addr, moved);
    EXPECT_EQ(moves[0].old_addr, BASE);
    EXPECT_EQ(moves[0].len, 5 * P);
    auto v = pieces();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (piece{BASE + 5 * P, BASE + 6 * P, RO, 0}));
    EXPECT_EQ(v[1].start, moved);
    EXPECT_EQ(v[1].end, moved + 8 * P);
    EXPECT_EQ(mm.total_pages, 9ul);
    expect_consistent();

    // A failed move changes nothing.
    area_fakes::fail_moves = true;
    ASSERT_EQ(map(moved + 8 * P, P, PROT_READ), long(moved + 8 * P));
    EXPECT_EQ(sys_mremap(moved, 8 * P, 9 * P, MREMAP_MAYMOVE), (unsigned long)-ENOMEM);
    EXPECT_EQ(mm.area_count, 3);
    EXPECT_EQ(mm.total_pages, 10ul);
}

TEST_F(AreaChange, MremapMovesAFileAreaWithItsOffset)
{
    file* f = mmap_test_file(FMODE_READ, true, 0, 0);
    ASSERT_EQ(long(do_mmap(f, BASE, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0x10000)), long(BASE));
    ASSERT_EQ(map(BASE + 4 * P, P), long(BASE + 4 * P));
    mm.area_list->ops = &counting_ops;
    // The last two pages of the area move, growing to three.
    unsigned long moved = sys_mremap(BASE + 2 * P, 2 * P, 3 * P, MREMAP_MAYMOVE);
    EXPECT_EQ(moved, BASE + 5 * P);
    auto v = pieces();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].end, BASE + 2 * P);
    EXPECT_EQ(v[2].start, moved);
    EXPECT_EQ(v[2].offset, 0x12000ul);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(mmap_test_file_count(), 3);
    EXPECT_EQ(mmap_test_ring_length(), 2);
}

TEST_F(AreaChange, MremapRefusals)
{
    ASSERT_EQ(map(BASE, 2 * P), long(BASE));
    struct remap_case {
        unsigned long addr, old_len, new_len, flags;
        long result;
    } cases[] = {
        {BASE + 1, P, 2 * P, 0, -EINVAL},
        {BASE, 0xFFFFFFFF, P, 0, -EINVAL},
        {BASE - P, P, 2 * P, MREMAP_MAYMOVE, -EFAULT},
        {BASE, 3 * P, 4 * P, MREMAP_MAYMOVE, -EFAULT},
        {BASE + 4 * P, P, 2 * P, MREMAP_MAYMOVE, -EFAULT},
    };
    for (const remap_case& c : cases)
        EXPECT_EQ(long(sys_mremap(c.addr, c.old_len, c.new_len, c.flags)), c.result) << std::hex << c.addr;

    // The limits of the growth.
    ASSERT_EQ(sys_mlock(BASE, 2 * P), 0);
    mmap_test_set_limit(RLIMIT_MEMLOCK, 3 * P);
    EXPECT_EQ(long(sys_mremap(BASE, 2 * P, 4 * P, 0)), -EAGAIN);
    EXPECT_EQ(sys_mremap(BASE, 2 * P, 3 * P, 0), BASE);
    EXPECT_EQ(mm.locked_pages, 3ul);
    EXPECT_EQ(made_present.back().start, BASE + 2 * P) << "the new locked page is faulted in";
    mmap_test_set_limit(RLIMIT_MEMLOCK, RLIM_INFINITY);
    mmap_test_set_limit(RLIMIT_AS, 4 * P);
    EXPECT_EQ(long(sys_mremap(BASE, 3 * P, 5 * P, 0)), -ENOMEM);
    mmap_test_set_limit(RLIMIT_AS, RLIM_INFINITY);
    // Private writable growth needs the commitment unless told otherwise.
    sysctl_overcommit_memory = 0;
    nr_free_pages = 0;
    EXPECT_EQ(long(sys_mremap(BASE, 3 * P, 4 * P, 0)), -ENOMEM);
    EXPECT_EQ(sys_mremap(BASE, 3 * P, 4 * P, MAP_NORESERVE), BASE);
}

}  // namespace
