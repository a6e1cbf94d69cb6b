// Shared memory under memory pressure: a segment larger than the machine's
// 16 MB keeps its bytes while reclaim writes its pages to swap, while they
// are faulted back, and while swapoff moves the pages of one of the two
// swap areas (hda, hdb: whole disks made by mkswap) back into the segment.
#include "syscall.h"
#include "test.h"
#include <uapi/ipc.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr unsigned long SEG_PAGES = 5120;  // 20 MB
constexpr unsigned long ANON_PAGES = 3072;  // 12 MB
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;

long ipc(unsigned call, long first, long second, long third, const void* ptr)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, long(ptr), 0);
}

unsigned* attach(long id)
{
    unsigned long where = 0;
    return ipc(SHMAT, id, 0, long(&where), nullptr) < 0 ? nullptr : reinterpret_cast<unsigned*>(where);
}

shm_usage usage()
{
    shm_usage u = {};
    ipc(SHMCTL, 0, SHM_INFO, 0, &u);
    return u;
}

inline unsigned word_for(unsigned long page, unsigned k) { return (page * 2654435761u) ^ (k << 20) ^ 0x5eed; }

void fill(unsigned* seg)
{
    for (unsigned long pg = 0; pg < SEG_PAGES; pg++)
        for (unsigned k = 0; k < PAGE / 4; k += 128)
            seg[pg * (PAGE / 4) + k] = word_for(pg, k);
}

long bad_pages(const unsigned* seg)
{
    long bad = 0;
    for (unsigned long pg = 0; pg < SEG_PAGES; pg++)
        for (unsigned k = 0; k < PAGE / 4; k += 128)
            if (seg[pg * (PAGE / 4) + k] != word_for(pg, k)) {
                if (!bad)
                    printf("  page %lu word %u: %08x\n", pg, k, seg[pg * (PAGE / 4) + k]);
                bad++;
                break;
            }
    return bad;
}

// Touches anonymous memory so that reclaim must take segment pages.
void press()
{
    auto* anon = static_cast<char*>(mmap(nullptr, ANON_PAGES * PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0));
    for (unsigned long pg = 0; pg < ANON_PAGES; pg++)
        anon[pg * PAGE] = char(pg);
    munmap(anon, ANON_PAGES * PAGE);
}

TEST(segment_larger_than_memory_survives_swap)
{
    EXPECT_EQ(__syscall(NR_sys_swapon, long("/dev/hda"), 0), 0);
    EXPECT_EQ(__syscall(NR_sys_swapon, long("/dev/hdb"), 0), 0);
    long id = ipc(SHMGET, IPC_PRIVATE, long(SEG_PAGES * PAGE), 0600, nullptr);
    EXPECT_TRUE(id >= 0);
    unsigned* seg = attach(id);
    EXPECT_TRUE(seg != nullptr);
    if (!seg)
        return;
    fill(seg);
    shm_usage u = usage();
    printf("  filled: rss %u swapped %u\n", u.shm_rss, u.shm_swp);
    EXPECT_EQ(u.shm_tot, SEG_PAGES);
    EXPECT_TRUE(u.shm_swp > 0);
    EXPECT_EQ(u.shm_rss + u.shm_swp, SEG_PAGES);
    EXPECT_EQ(bad_pages(seg), 0);
    // Detached, every page may go.
    EXPECT_EQ(ipc(SHMDT, 0, 0, 0, seg), 0);
    press();
    u = usage();
    printf("  pressed: rss %u swapped %u attempts %u successes %u\n", u.shm_rss, u.shm_swp, u.swap_attempts,
           u.swap_successes);
    EXPECT_TRUE(u.shm_swp > 0);
    EXPECT_EQ(u.shm_rss + u.shm_swp, SEG_PAGES);
    // swapoff of one area brings its pages back; the other takes what
    // memory cannot hold.
    EXPECT_EQ(__syscall(NR_sys_swapoff, long("/dev/hda")), 0);
    u = usage();
    printf("  after swapoff: rss %u swapped %u\n", u.shm_rss, u.shm_swp);
    EXPECT_EQ(u.shm_rss + u.shm_swp, SEG_PAGES);
    seg = attach(id);
    EXPECT_TRUE(seg != nullptr);
    if (seg) {
        EXPECT_EQ(bad_pages(seg), 0);
        EXPECT_EQ(ipc(SHMDT, 0, 0, 0, seg), 0);
    }
    EXPECT_EQ(ipc(SHMCTL, id, IPC_RMID, 0, nullptr), 0);
    u = usage();
    EXPECT_EQ(u.shm_tot, 0u);
    EXPECT_EQ(u.shm_swp, 0u);
    EXPECT_EQ(u.shm_rss, 0u);
    EXPECT_EQ(__syscall(NR_sys_swapoff, long("/dev/hdb")), 0);
}

}  // namespace

int main(int, char**, char**)
{
    return run_tests();
}
