// Changing existing areas from a program: access rights split an area and
// faults follow the new rights, restoring them merges it again; rights a
// file opened read-only cannot give are refused; locking as root and as an
// ordinary user, within and beyond the limits; resizing in place, moving
// with the data, shrinking; a change that fails part-way keeps what it did.
//
// Whether an area is split is seen through mremap: growing a range that
// one area does not cover whole fails with EFAULT.
#include "child_probe.h"
#include "vfs_common.h"
#include <uapi/mman.h>

using vfs::sys;

namespace {

constexpr unsigned long P = 4096;
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr long RLIM_INFINITY = 0x7FFFFFFF;
constexpr int SIGSEGV = 11;
constexpr const char* DATA = "/tmp/areas.data";  // four pages, page i filled with 'a' + i
constexpr unsigned long DATA_PAGES = 4;

bool segv(int status) { return killed_by(status, SIGSEGV); }
bool can_write(unsigned long a) { return in_child(write_word, a) == 0; }
bool can_read(unsigned long a) { return in_child(read_word, a) == 0; }

unsigned long anon(unsigned long pages, int prot = PROT_READ | PROT_WRITE)
{
    void* m = mmap(nullptr, pages * P, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == (void*)-1 ? 0 : (unsigned long)m;
}
// pages pages at addr exactly.
unsigned long anon_at(unsigned long addr, unsigned long pages, int prot = PROT_READ | PROT_WRITE)
{
    void* m = mmap((void*)addr, pages * P, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return m == (void*)-1 ? 0 : (unsigned long)m;
}
// A free range of pages pages: mapped and unmapped again.
unsigned long free_range(unsigned long pages)
{
    unsigned long a = anon(pages);
    if (a)
        munmap((void*)a, pages * P);
    return a;
}

// True when one area covers [a, a + pages): growing the range by a page
// in place either works (and is undone) or finds no room, but never
// reports a range that is not one area's.
bool one_area(unsigned long a, unsigned long pages)
{
    long r = sys(NR_sys_mremap, a, pages * P, (pages + 1) * P, 0);
    if (r == long(a))
        sys(NR_sys_mremap, a, (pages + 1) * P, pages * P, 0);
    return r != -EFAULT;
}

long mlock(unsigned long a, unsigned long len) { return sys(NR_sys_mlock, a, len); }
long munlock(unsigned long a, unsigned long len) { return sys(NR_sys_munlock, a, len); }
long mprotect(unsigned long a, unsigned long len, int prot) { return sys(NR_sys_mprotect, a, len, prot); }
long set_memlock(long bytes)
{
    long lim[2] = {bytes, RLIM_INFINITY};
    return sys(NR_sys_setrlimit, RLIMIT_MEMLOCK, lim);
}

void make_data_file()
{
    long fd = sys(NR_sys_open, DATA, vfs::O_CREAT | vfs::O_TRUNC | vfs::O_WRONLY, 0644);
    static char page[P];
    for (unsigned long i = 0; i < DATA_PAGES; i++) {
        memset(page, 'a' + int(i), P);
        sys(NR_sys_write, fd, page, P);
    }
    sys(NR_sys_close, fd);
}

}  // namespace

TEST(mprotect_splits_and_merges_a_private_file_area)
{
    make_data_file();
    long fd = sys(NR_sys_open, DATA, vfs::O_RDWR);
    EXPECT_TRUE(fd >= 0);
    unsigned long a = (unsigned long)mmap(nullptr, 3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, int(fd), 0);
    EXPECT_TRUE(a != (unsigned long)-1);
    if (a == (unsigned long)-1)
        return;
    volatile char* m = (volatile char*)a;
    m[P + 1] = 'X';  // a private copy of the middle page
    EXPECT_TRUE(one_area(a, 3));

    EXPECT_EQ(mprotect(a + P, P, PROT_READ), 0);
    EXPECT_TRUE(!one_area(a, 3));
    EXPECT_TRUE(one_area(a + P, 1));
    EXPECT_TRUE(segv(in_child(write_word, a + P)));
    EXPECT_TRUE(can_write(a));
    EXPECT_TRUE(can_write(a + 2 * P));
    // The page keeps its contents under the new rights.
    EXPECT_EQ(m[P + 1], 'X');
    EXPECT_EQ(m[P], 'b');
    EXPECT_EQ(m[2 * P], 'c');

    EXPECT_EQ(mprotect(a + P, P, PROT_READ | PROT_WRITE), 0);
    EXPECT_TRUE(one_area(a, 3));
    EXPECT_TRUE(can_write(a + P));
    m[P + 2] = 'Y';
    EXPECT_EQ(m[P + 1], 'X');

    // Head and tail pieces, then nothing at all.
    EXPECT_EQ(mprotect(a, P, PROT_NONE), 0);
    EXPECT_EQ(mprotect(a + 2 * P, P, PROT_READ), 0);
    EXPECT_TRUE(segv(in_child(read_word, a)));
    EXPECT_TRUE(can_read(a + 2 * P) && !can_write(a + 2 * P));
    EXPECT_TRUE(can_write(a + P));
    EXPECT_EQ(mprotect(a, 3 * P, PROT_READ | PROT_WRITE), 0);
    EXPECT_TRUE(one_area(a, 3));
    EXPECT_EQ(m[0], 'a');
    EXPECT_EQ(m[P + 2], 'Y');
    munmap((void*)a, 3 * P);
    sys(NR_sys_close, fd);
}

TEST(mprotect_refusals)
{
    unsigned long a = anon(2);
    EXPECT_EQ(mprotect(a + 1, P, PROT_READ), -EINVAL);
    EXPECT_EQ(mprotect(a, P, 8), -EINVAL);
    EXPECT_EQ(mprotect(a, 0xFFFFFFFFul, PROT_READ), -EINVAL);
    EXPECT_EQ(mprotect(a, 0, PROT_READ), 0);
    EXPECT_EQ(mprotect(0xC0000000ul, P, PROT_READ), -EFAULT);
    munmap((void*)a, 2 * P);
    EXPECT_EQ(mprotect(a, P, PROT_READ), -EFAULT);

    // A shared mapping of a file opened read-only may never be written.
    long fd = sys(NR_sys_open, DATA, vfs::O_RDONLY);
    void* m = mmap(nullptr, P, PROT_READ, MAP_SHARED, int(fd), 0);
    EXPECT_TRUE(m != (void*)-1);
    EXPECT_EQ(mprotect((unsigned long)m, P, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_EQ(mprotect((unsigned long)m, P, PROT_READ | PROT_EXEC), 0);
    EXPECT_TRUE(segv(in_child(write_word, (unsigned long)m)));
    EXPECT_EQ(*(volatile char*)m, 'a');
    munmap(m, P);
    sys(NR_sys_close, fd);
}

TEST(mprotect_failing_part_way_keeps_what_it_changed)
{
    // Two pages, then a hole: the pages become read-only, the call fails.
    unsigned long a = anon(3);
    munmap((void*)(a + 2 * P), P);
    EXPECT_EQ(mprotect(a, 3 * P, PROT_READ), -EFAULT);
    EXPECT_TRUE(segv(in_child(write_word, a)));
    EXPECT_TRUE(segv(in_child(write_word, a + P)));
    munmap((void*)a, 2 * P);

    // A read-only anonymous page right below a read-only shared file
    // mapping: the first becomes writable, the second refuses.
    long fd = sys(NR_sys_open, DATA, vfs::O_RDONLY);
    unsigned long b = free_range(2);
    EXPECT_EQ(anon_at(b, 1, PROT_READ), b);
    EXPECT_EQ((unsigned long)mmap((void*)(b + P), P, PROT_READ, MAP_SHARED | MAP_FIXED, int(fd), 0), b + P);
    EXPECT_TRUE(!can_write(b));
    EXPECT_EQ(mprotect(b, 2 * P, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_TRUE(can_write(b));
    EXPECT_TRUE(!can_write(b + P));
    munmap((void*)b, 2 * P);
    sys(NR_sys_close, fd);
}

TEST(mlock_as_root_splits_faults_in_and_merges)
{
    unsigned long a = anon(3);
    EXPECT_EQ(mlock(a + P + 100, 10), 0);  // widened to the whole middle page
    EXPECT_TRUE(!one_area(a, 3));
    EXPECT_EQ(munlock(a + P, P), 0);
    EXPECT_TRUE(one_area(a, 3));

    // Locking faults every page in: writing them afterwards costs no fault.
    unsigned long b = anon(8);
    EXPECT_EQ(mlock(b, 8 * P), 0);
    long ru[18] = {};
    sys(NR_sys_getrusage, 0, ru);
    long before = ru[8];
    for (unsigned long i = 0; i < 8; i++)
        *(volatile char*)(b + i * P) = 1;
    sys(NR_sys_getrusage, 0, ru);
    EXPECT_EQ(ru[8] - before, 0);
    EXPECT_EQ(munlock(b, 8 * P), 0);

    EXPECT_EQ(sys(NR_sys_mlockall, MCL_CURRENT), 0);
    EXPECT_EQ(sys(NR_sys_munlockall), 0);
    EXPECT_EQ(sys(NR_sys_mlockall, 0), -EINVAL);
    EXPECT_EQ(sys(NR_sys_mlockall, 4), -EINVAL);
    EXPECT_EQ(mlock(a, 0xFFFFFFFFul), -EINVAL);
    munmap((void*)a, 3 * P);
    munmap((void*)b, 8 * P);
    EXPECT_EQ(mlock(a, P), -ENOMEM);  // nothing mapped there
}

namespace {
// As uid 500: locking is refused, unlocking a range is not, unlocking all
// is. The exit status has a bit for each wrong answer.
void locks_as_ordinary_user(unsigned long a)
{
    int bad = 0;
    if (sys(NR_sys_setuid, 500) != 0)
        _exit(0x80);
    bad |= (mlock(a, P) != -EPERM) << 0;
    bad |= (munlock(a, P) != 0) << 1;
    bad |= (sys(NR_sys_mlockall, MCL_CURRENT) != -EPERM) << 2;
    bad |= (sys(NR_sys_munlockall) != -EPERM) << 3;
    bad |= (sys(NR_sys_mlockall, MCL_FUTURE) != -EPERM) << 4;
    _exit(bad);
}
}  // namespace

TEST(mlock_needs_the_capability_munlock_does_not)
{
    unsigned long a = anon(1);
    EXPECT_EQ(in_child(locks_as_ordinary_user, a), 0);
    munmap((void*)a, P);
}

TEST(mlock_limits)
{
    unsigned long a = anon(4);
    EXPECT_EQ(set_memlock(2 * P), 0);
    EXPECT_EQ(mlock(a, 3 * P), -ENOMEM);
    EXPECT_EQ(mlock(a, 2 * P), 0);
    EXPECT_EQ(mlock(a + 2 * P, P), -ENOMEM);
    EXPECT_EQ(sys(NR_sys_mlockall, MCL_CURRENT), -ENOMEM);  // more mapped than the limit
    // Growing a locked area past the limit.
    EXPECT_EQ(sys(NR_sys_mremap, a, 2 * P, 3 * P, MREMAP_MAYMOVE), -EAGAIN);
    EXPECT_EQ(munlock(a, 4 * P), 0);

    // Locking every future mapping: each new one counts against the limit.
    EXPECT_EQ(set_memlock(RLIM_INFINITY), 0);
    EXPECT_EQ(sys(NR_sys_mlockall, MCL_FUTURE), 0);
    EXPECT_EQ(set_memlock(P), 0);
    EXPECT_EQ(mmap(nullptr, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), (void*)-1);
    EXPECT_EQ(errno, EAGAIN);
    unsigned long b = anon(1);
    EXPECT_TRUE(b != 0);
    EXPECT_EQ(sys(NR_sys_munlockall), 0);
    EXPECT_EQ(set_memlock(RLIM_INFINITY), 0);
    if (b)
        munmap((void*)b, P);

    // Half of memory is the most any space may lock.
    EXPECT_EQ(mlock(a, 0x40000000), -ENOMEM);
    munmap((void*)a, 4 * P);
}

TEST(mlock_failing_at_a_hole_keeps_the_part_before_it)
{
    unsigned long a = anon(3);
    unsigned long b = anon(2);
    munmap((void*)(a + 2 * P), P);
    EXPECT_EQ(mlock(a, 3 * P), -ENOMEM);
    // The two pages before the hole count as locked: with room for three,
    // two more do not fit and one does.
    EXPECT_EQ(set_memlock(3 * P), 0);
    EXPECT_EQ(mlock(b, 2 * P), -ENOMEM);
    EXPECT_EQ(mlock(b, P), 0);
    EXPECT_EQ(set_memlock(RLIM_INFINITY), 0);
    EXPECT_EQ(munlock(a, 2 * P), 0);
    EXPECT_EQ(munlock(b, 2 * P), 0);
    munmap((void*)a, 2 * P);
    munmap((void*)b, 2 * P);
}

namespace {
// A child starts with nothing locked whatever its parent locked.
void lock_within_a_small_limit(unsigned long a)
{
    _exit(mlock(a, P) == 0 ? 0 : 1);
}
}  // namespace

TEST(a_child_inherits_no_locked_pages)
{
    unsigned long a = anon(3);
    EXPECT_EQ(mlock(a, 2 * P), 0);
    EXPECT_EQ(set_memlock(2 * P), 0);
    EXPECT_EQ(in_child(lock_within_a_small_limit, a + 2 * P), 0);
    EXPECT_EQ(set_memlock(RLIM_INFINITY), 0);
    EXPECT_EQ(munlock(a, 3 * P), 0);
    munmap((void*)a, 3 * P);
}

TEST(mremap_shrinks_grows_in_place_and_moves_with_the_data)
{
    // Shrinking keeps the address and unmaps the tail.
    unsigned long a = anon(3);
    *(volatile int*)a = 7;
    EXPECT_EQ(sys(NR_sys_mremap, a, 3 * P, P, 0), long(a));
    EXPECT_EQ(*(volatile int*)a, 7);
    EXPECT_TRUE(segv(in_child(read_word, a + P)));
    EXPECT_EQ(sys(NR_sys_mremap, a, P, P, 0), long(a));

    // In place, into the free addresses after it.
    unsigned long room = free_range(4);
    EXPECT_EQ(anon_at(room, 1), room);
    *(volatile int*)room = 8;
    EXPECT_EQ(sys(NR_sys_mremap, room, P, 4 * P, 0), long(room));
    EXPECT_EQ(*(volatile int*)room, 8);
    EXPECT_EQ(*(volatile int*)(room + 3 * P), 0);
    *(volatile int*)(room + 3 * P) = 9;
    munmap((void*)room, 4 * P);

    // Boxed in by another area: refused without leave to move, moved with
    // its pages when allowed.
    unsigned long box = free_range(3);
    EXPECT_EQ(anon_at(box, 2), box);
    EXPECT_EQ(anon_at(box + 2 * P, 1, PROT_READ), box + 2 * P);
    for (unsigned long i = 0; i < 2; i++)
        *(volatile unsigned long*)(box + i * P + 8) = 0x1000 + i;
    EXPECT_EQ(sys(NR_sys_mremap, box, 2 * P, 4 * P, 0), -ENOMEM);
    long moved = sys(NR_sys_mremap, box, 2 * P, 4 * P, MREMAP_MAYMOVE);
    EXPECT_TRUE(moved > 0 && moved != long(box));
    if (moved > 0 && moved != long(box)) {
        for (unsigned long i = 0; i < 2; i++)
            EXPECT_EQ(*(volatile unsigned long*)(moved + i * P + 8), 0x1000 + i);
        EXPECT_EQ(*(volatile unsigned long*)(moved + 3 * P + 8), 0ul);
        *(volatile unsigned long*)(moved + 3 * P) = 1;
        EXPECT_TRUE(segv(in_child(read_word, box)));
        EXPECT_TRUE(one_area(moved, 4));
        munmap((void*)moved, 4 * P);
    }
    munmap((void*)(box + 2 * P), P);
}

TEST(mremap_moves_a_file_mapping_with_its_offsets)
{
    long fd = sys(NR_sys_open, DATA, vfs::O_RDONLY);
    unsigned long box = free_range(2);
    EXPECT_EQ((unsigned long)mmap((void*)box, P, PROT_READ, MAP_SHARED | MAP_FIXED, int(fd), P), box);
    EXPECT_EQ(anon_at(box + P, 1), box + P);
    EXPECT_EQ(*(volatile char*)box, 'b');
    long moved = sys(NR_sys_mremap, box, P, 3 * P, MREMAP_MAYMOVE);
    EXPECT_TRUE(moved > 0 && moved != long(box));
    if (moved > 0) {
        EXPECT_EQ(*(volatile char*)moved, 'b');
        EXPECT_EQ(*(volatile char*)(moved + P), 'c');
        EXPECT_EQ(*(volatile char*)(moved + 2 * P + 5), 'd');
        munmap((void*)moved, 3 * P);
    }
    munmap((void*)(box + P), P);
    sys(NR_sys_close, fd);
}

TEST(mremap_refusals)
{
    unsigned long a = anon(2, PROT_READ);  // merges with no writable neighbour
    EXPECT_EQ(sys(NR_sys_mremap, a + 1, P, 2 * P, 0), -EINVAL);
    EXPECT_EQ(sys(NR_sys_mremap, a, 0xFFFFFFFFul, P, 0), -EINVAL);
    // Beyond the area, or nothing there.
    EXPECT_EQ(sys(NR_sys_mremap, a, 3 * P, 4 * P, MREMAP_MAYMOVE), -EFAULT);
    munmap((void*)a, 2 * P);
    EXPECT_EQ(sys(NR_sys_mremap, a, P, 2 * P, MREMAP_MAYMOVE), -EFAULT);
}

// An old range that runs past the top of the address space would wrap
// round to low addresses: shrinking it is refused, and what the caller has
// mapped there stays.
TEST(mremap_refuses_an_old_range_that_wraps)
{
    unsigned long low = anon(2);
    REQUIRE(low != 0);
    *(volatile char*)low = 'w';
    const unsigned long high = 0xB0000000ul;
    unsigned long new_len = low - high;  // high + new_len wraps to low
    EXPECT_EQ(sys(NR_sys_mremap, high, new_len + 2 * P, new_len, 0), -EINVAL);
    EXPECT_TRUE(can_read(low + P));
    EXPECT_TRUE(can_read(low));
    if (can_read(low))
        EXPECT_EQ(*(volatile char*)low, 'w');
    munmap((void*)low, 2 * P);
}

int main(int, char**, char**)
{
    int failed = run_tests();
    sys(NR_sys_unlink, DATA);
    return failed ? 1 : 0;
}
