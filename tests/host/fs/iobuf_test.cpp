// Kernel I/O vectors on fake memory and a fake block layer: a vector's
// lists growing beyond the built-in arrays, and the bytes a batch of block
// I/O reports when some of its blocks fail.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/iobuf.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>

int do_kio(int rw, int nr, buffer_head* bh[], int size);

namespace {
int live_allocations;
std::set<int> failing;          // block numbers the fake disk fails
std::vector<buffer_head*> returned;
int started;
}

kmem_cache* kmem_cache_create(const char*, size_t size, size_t, unsigned long, kmem_ctor_t, kmem_ctor_t)
{
    return reinterpret_cast<kmem_cache*>(size);
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    live_allocations++;
    return malloc(reinterpret_cast<size_t>(c));
}
void kmem_cache_free(kmem_cache*, void* p)
{
    live_allocations--;
    free(p);
}
void* kmalloc(size_t size, int)
{
    live_allocations++;
    return malloc(size);
}
void kfree(const void* p)
{
    live_allocations--;
    free(const_cast<void*>(p));
}
unsigned long __get_free_pages(unsigned, unsigned long) { return 0; }
void free_pages(unsigned long, unsigned long) {}
void panic(const char* fmt, ...)
{
    throw std::runtime_error(fmt);
}
// Completes every buffer at once: up to date unless its block fails.
void ll_rw_block(int, int nr, buffer_head* bh[])
{
    for (int i = 0; i < nr; i++) {
        started++;
        if (failing.count(int(bh[i]->b_blocknr)))
            bh[i]->b_state &= ~(1ul << BH_Uptodate);
        else
            bh[i]->b_state |= 1ul << BH_Uptodate;
    }
}
void __wait_on_buffer(buffer_head*) {}
buffer_head* get_unused_buffer_head(int) { return static_cast<buffer_head*>(calloc(1, sizeof(buffer_head))); }
void put_unused_buffer_ring(buffer_head* bh)
{
    EXPECT_EQ(bh->b_this_page, bh);
    returned.push_back(bh);
    free(bh);
}
void init_buffer(buffer_head* bh, kdev_t dev, int block, void (*handler)(buffer_head*, int), void* dev_id)
{
    bh->b_dev = dev;
    bh->b_blocknr = unsigned(block);
    bh->b_end_io = handler;
    bh->b_dev_id = dev_id;
}
void end_buffer_io_sync(buffer_head*, int) {}

namespace {

std::vector<buffer_head*> batch(int n, int first_block)
{
    std::vector<buffer_head*> v;
    for (int i = 0; i < n; i++) {
        buffer_head* bh = get_unused_buffer_head(0);
        bh->b_blocknr = unsigned(first_block + i);
        v.push_back(bh);
    }
    return v;
}

TEST(Kio, PartialResults)
{
    struct {
        std::set<int> failing;
        int result;
    } cases[] = {
        {{}, 8 * 512},
        {{0}, -5},                 // the first block failed: nothing counts
        {{3}, 3 * 512},            // the blocks before the first failure
        {{5, 2}, 2 * 512},
        {{7}, 7 * 512},
    };
    for (auto& c : cases) {
        failing = c.failing;
        returned.clear();
        auto v = batch(8, 0);
        EXPECT_EQ(do_kio(0, 8, v.data(), 512), c.result);
        EXPECT_EQ(returned.size(), 8u);   // every head goes back, failed or not
    }
    failing.clear();
}

TEST(Kio, ExpandKeepsTheListsAndOwnsItsBlock)
{
    kiobuf_init();
    kiobuf* iobuf;
    ASSERT_EQ(alloc_kiovec(1, &iobuf), 0);
    EXPECT_EQ(iobuf->array_len, KIO_STATIC_PAGES);
    EXPECT_EQ(iobuf->pagelist, iobuf->page_array);
    for (int i = 0; i < KIO_STATIC_PAGES; i++) {
        iobuf->pagelist[i] = 0x1000ul * unsigned(i + 1);
        iobuf->maplist[i] = reinterpret_cast<page*>(0x100ul + unsigned(i));
        iobuf->bouncelist[i] = 0;
    }
    iobuf->nr_pages = KIO_STATIC_PAGES;
    EXPECT_EQ(expand_kiobuf(iobuf, 8), 0);          // room enough already
    EXPECT_EQ(iobuf->array_len, KIO_STATIC_PAGES);
    int before = live_allocations;
    EXPECT_EQ(expand_kiobuf(iobuf, 40), 0);
    EXPECT_EQ(live_allocations, before + 1);
    EXPECT_EQ(iobuf->array_len, 40);
    // One block: addresses, then page records, then bounces.
    EXPECT_EQ(reinterpret_cast<unsigned long*>(iobuf->maplist), iobuf->pagelist + 40);
    EXPECT_EQ(iobuf->bouncelist, iobuf->pagelist + 80);
    for (int i = 0; i < KIO_STATIC_PAGES; i++) {
        EXPECT_EQ(iobuf->pagelist[i], 0x1000ul * unsigned(i + 1));
        EXPECT_EQ(iobuf->maplist[i], reinterpret_cast<page*>(0x100ul + unsigned(i)));
    }
    // Growing again frees the previous grown block.
    EXPECT_EQ(expand_kiobuf(iobuf, 100), 0);
    EXPECT_EQ(live_allocations, before + 1);
    EXPECT_EQ(iobuf->pagelist[KIO_STATIC_PAGES - 1], 0x1000ul * KIO_STATIC_PAGES);
    iobuf->nr_pages = 0;
    free_kiovec(1, &iobuf);
    EXPECT_EQ(live_allocations, before - 1);   // the record and its block
}

TEST(Kio, BrwRefusesMisalignedVectorsBeforeAnyIo)
{
    kiobuf_init();
    kiobuf* iobuf;
    ASSERT_EQ(alloc_kiovec(1, &iobuf), 0);
    iobuf->offset = 100;
    iobuf->length = 512;
    iobuf->nr_pages = 1;
    started = 0;
    unsigned long blocks[1] = {0};
    EXPECT_EQ(brw_kiovec(0, 1, &iobuf, 0x0341, blocks, 512), -22);
    EXPECT_EQ(started, 0);
    // A vector that was never pinned is a programming error.
    iobuf->offset = 0;
    EXPECT_THROW(brw_kiovec(0, 1, &iobuf, 0x0341, blocks, 512), std::runtime_error);
    iobuf->nr_pages = 0;
    free_kiovec(1, &iobuf);
}

}  // namespace
