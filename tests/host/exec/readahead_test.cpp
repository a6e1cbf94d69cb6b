// The read-ahead window of one open file, driven the way the generic
// reader drives it: a sequential reader makes the batches grow 3, 6, 12 ...
// pages up to the device maximum, reads inside the window push the next
// batch early, and reads elsewhere start over.
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include <vemox/blkdev.h>
#include <vemox/pagemap.h>
#include <vemox/tqueue.h>

task_queue tq_timer, tq_immediate, tq_scheduler, tq_disk;
spinlock_t tqueue_lock;
int* max_readahead[MAX_BLKDEV];

namespace {

constexpr unsigned long PG = 4096;

// The page cache of one file: pages by offset; a page read ahead is up to
// date at once (the disk is fast), one read by the reader itself is locked
// until the reader waits for it.
std::map<unsigned long, page>* cache;
std::vector<unsigned long>* started;  // offsets read ahead, in order
inode* cached_inode;

}  // namespace

unsigned long try_to_read_ahead(file*, unsigned long offset, unsigned long spare)
{
    offset &= PAGE_MASK;
    if (offset >= (unsigned long)cached_inode->i_size || cache->count(offset))
        return spare;
    page& p = (*cache)[offset];
    p.flags = 1ul << PG_uptodate;
    started->push_back(offset);
    return 0;
}

namespace {

struct ReadaheadTest : ::testing::Test {
    std::map<unsigned long, page> pages;
    std::vector<unsigned long> ahead;
    inode ino{};
    file f{};
    int minor_max[256] = {};

    void SetUp() override
    {
        cache = &pages;
        started = &ahead;
        cached_inode = &ino;
        ino.i_size = 400 * PG;
        ino.i_dev = 0;
        for (auto& m : max_readahead)
            m = nullptr;
    }

    // One read of count bytes at pos, page by page, as the generic reader
    // does it: the batches started, in pages.
    std::vector<size_t> read(unsigned long pos, size_t count, std::vector<unsigned long>* ramax_after = nullptr)
    {
        std::vector<size_t> batches;
        int reada_ok = readahead_begin(&f, pos, count, get_max_readahead(&ino));
        for (unsigned long end = pos + count; pos < end && pos < (unsigned long)ino.i_size;
             pos = (pos & PAGE_MASK) + PG) {
            unsigned long pgpos = pos & PAGE_MASK;
            auto it = pages.find(pgpos);
            if (it == pages.end()) {
                page& p = pages[pgpos];
                p.flags = 1ul << PG_locked;  // the reader's own read runs
                if (reada_ok && f.f_ramax > MIN_READAHEAD)
                    f.f_ramax = MIN_READAHEAD;
                it = pages.find(pgpos);
            }
            size_t before = ahead.size();
            generic_file_readahead(reada_ok, &f, &ino, pgpos, &it->second, 0);
            if (ahead.size() != before) {
                batches.push_back(ahead.size() - before);
                if (ramax_after)
                    ramax_after->push_back(f.f_ramax / PG);
            }
            it->second.flags = 1ul << PG_uptodate;  // waited for
        }
        return batches;
    }
};

TEST_F(ReadaheadTest, SequentialReaderDoublesTheWindowUpToTheDefaultMaximum)
{
    std::vector<size_t> batches;
    std::vector<unsigned long> ramax;
    for (unsigned long pos = 0; pos < 200 * PG; pos += PG) {
        auto b = read(pos, PG, &ramax);
        batches.insert(batches.end(), b.begin(), b.end());
    }
    ASSERT_GE(batches.size(), 6u);
    // The first batch is the minimum of three pages; every later one is the
    // maximum at its start plus one page.
    EXPECT_EQ(batches[0], 3u);
    EXPECT_EQ(batches[1], 7u);
    EXPECT_EQ(batches[2], 13u);
    EXPECT_EQ(batches[3], 25u);
    EXPECT_EQ(batches[4], 32u);
    EXPECT_EQ(batches[5], 32u);
    std::vector<unsigned long> want = {6, 12, 24, 31, 31, 31};
    EXPECT_EQ(std::vector<unsigned long>(ramax.begin(), ramax.begin() + 6), want);
    // Batches follow each other without gaps or pages read twice.
    for (size_t i = 0; i < ahead.size(); i++)
        EXPECT_EQ(ahead[i], (i + 1) * PG) << i;
}

TEST_F(ReadaheadTest, DeviceMaximumCapsTheWindow)
{
    for (auto& m : minor_max)
        m = 8;  // pages
    max_readahead[3] = minor_max;
    ino.i_dev = MKDEV(3, 1);
    std::vector<unsigned long> ramax;
    for (unsigned long pos = 0; pos < 100 * PG; pos += PG)
        read(pos, PG, &ramax);
    ASSERT_GE(ramax.size(), 4u);
    EXPECT_EQ(ramax[0], 6u);
    EXPECT_EQ(ramax[1], 8u);
    EXPECT_EQ(ramax[2], 8u);
}

TEST_F(ReadaheadTest, SmallReadAtTheStartReadsNothingAhead)
{
    auto batches = read(0, 100);
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(f.f_ramax, 0u);
    EXPECT_TRUE(ahead.empty());
}

TEST_F(ReadaheadTest, ReadOutsideTheWindowStartsOver)
{
    for (unsigned long pos = 0; pos < 20 * PG; pos += PG)
        read(pos, PG);
    EXPECT_GT(f.f_ramax, 3 * PG);
    // Far beyond the window: the context is dropped and a fresh window of
    // what this read needs begins.
    EXPECT_EQ(readahead_begin(&f, 300 * PG, 2 * PG, MAX_READAHEAD), 0);
    EXPECT_EQ(f.f_ramax, 2 * PG);
    EXPECT_EQ(f.f_raend, 0u);
    EXPECT_EQ(f.f_rawin, 0u);
}

}  // namespace
