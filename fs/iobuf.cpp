// Kernel I/O vectors: allocation, growth and release of kiobuf records, the
// bounce pages for pages the block layer cannot reach, and brw_kiovec,
// synchronous block I/O on a set of vectors through temporary buffer heads.
//
// The pages are pinned by map_user_kiobuf (mm/memory.cpp). A vector belongs
// to one caller at a time. The temporary heads never enter the buffer hash
// or lists: they go back to the pool through reuse_list once their I/O is
// done.
#include <vemox/bigmem.h>
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/iobuf.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/bitops.h>
#include <uapi/errno.h>

kmem_cache* kiobuf_cachep;

void kiobuf_init()
{
    kiobuf_cachep = kmem_cache_create("kiobuf", sizeof(kiobuf), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!kiobuf_cachep)
        panic("Cannot create kernel iobuf cache\n");
}

int alloc_kiovec(int nr, kiobuf** bufp)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = static_cast<kiobuf*>(kmem_cache_alloc(kiobuf_cachep, GFP_KERNEL));
        if (!iobuf) {
            free_kiovec(i, bufp);
            return -ENOMEM;
        }
        memset(iobuf, 0, sizeof(*iobuf));
        iobuf->array_len = KIO_STATIC_PAGES;
        iobuf->pagelist = iobuf->page_array;
        iobuf->maplist = iobuf->map_array;
        iobuf->bouncelist = iobuf->bounce_array;
        bufp[i] = iobuf;
    }
    return 0;
}

void free_kiovec(int nr, kiobuf** bufp)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = bufp[i];
        clear_kiobuf_bounce_pages(iobuf);
        if (iobuf->array_len > KIO_STATIC_PAGES)
            kfree(iobuf->pagelist);
        kmem_cache_free(kiobuf_cachep, iobuf);
    }
}

int expand_kiobuf(kiobuf* iobuf, int wanted)
{
    if (iobuf->array_len >= wanted)
        return 0;
    // One block for the three lists: addresses, page records, bounces.
    unsigned long* block = static_cast<unsigned long*>(kmalloc(3 * unsigned(wanted) * sizeof(unsigned long), GFP_KERNEL));
    if (!block)
        return -ENOMEM;
    // The allocation may have slept while another caller grew the vector.
    if (iobuf->array_len >= wanted) {
        kfree(block);
        return 0;
    }
    page** maps = reinterpret_cast<page**>(block + wanted);
    unsigned long* bounces = block + 2 * wanted;
    int old = iobuf->array_len;
    memcpy(block, iobuf->pagelist, unsigned(old) * sizeof(unsigned long));
    memcpy(maps, iobuf->maplist, unsigned(old) * sizeof(page*));
    memcpy(bounces, iobuf->bouncelist, unsigned(old) * sizeof(unsigned long));
    if (old > KIO_STATIC_PAGES)
        kfree(iobuf->pagelist);
    iobuf->pagelist = block;
    iobuf->maplist = maps;
    iobuf->bouncelist = bounces;
    iobuf->array_len = wanted;
    return 0;
}

void clear_kiobuf_bounce_pages(kiobuf* iobuf)
{
    if (!test_bit(KIO_BOUNCED, &iobuf->flags))
        return;
    for (int i = 0; i < iobuf->nr_pages; i++)
        if (iobuf->bouncelist[i])
            free_page(iobuf->bouncelist[i]);
    clear_bit(KIO_BOUNCED, &iobuf->flags);
}

int setup_kiobuf_bounce_pages(kiobuf* iobuf, int gfp_mask)
{
    clear_kiobuf_bounce_pages(iobuf);
    for (int i = 0; i < iobuf->nr_pages; i++) {
        page* p = iobuf->maplist[i];
        // The disk reaches only directly mapped pages: a big page needs a
        // low bounce page unless the transfer may itself use big pages.
        bool needed = !p || (PageBIGMEM(p) && !(gfp_mask & __GFP_BIGMEM)) ||
                      (!PageBIGMEM(p) && (gfp_mask & GFP_DMA) && !test_bit(PG_DMA, &p->flags));
        iobuf->bouncelist[i] = 0;
        if (!needed)
            continue;
        unsigned long bounce = __get_free_page(unsigned(gfp_mask));
        if (!bounce) {
            clear_kiobuf_bounce_pages(iobuf);
            return -ENOMEM;
        }
        iobuf->bouncelist[i] = bounce;
        set_bit(KIO_BOUNCED, &iobuf->flags);
    }
    return 0;
}

void kiobuf_copy_bounce(kiobuf* iobuf, int direction, int max)
{
    if (!test_bit(KIO_BOUNCED, &iobuf->flags))
        return;
    int length = iobuf->length;
    if (max >= 0 && max < length)
        length = max;
    int offset = iobuf->offset;
    int pageno = 0;
    if (offset > int(PAGE_SIZE)) {
        pageno = offset >> PAGE_SHIFT;
        offset &= int(PAGE_SIZE - 1);
    }
    for (; pageno < iobuf->nr_pages && length > 0; pageno++) {
        int portion = int(PAGE_SIZE) - offset;
        if (portion > length)
            portion = length;
        unsigned long bounce = iobuf->bouncelist[pageno];
        if (bounce) {
            unsigned long mem = iobuf->pagelist[pageno] + unsigned(offset);
            unsigned long b = bounce + unsigned(offset);
            if (direction == 0)
                memcpy(kmap_ptr<char>(b, kmap_slot::write), kmap_ptr<char>(mem, kmap_slot::read), unsigned(portion));
            else
                memcpy(kmap_ptr<char>(mem, kmap_slot::write), kmap_ptr<char>(b, kmap_slot::read), unsigned(portion));
        }
        length -= portion;
        offset = 0;
    }
}

namespace {

// Gives a temporary head back to the pool (its page ring is itself).
void put_kio_head(buffer_head* bh)
{
    bh->b_this_page = bh;
    put_unused_buffer_ring(bh);
}

}  // namespace

// The bytes a completed batch moved: all of them when every head is up to
// date, else those before the first failed head, or -EIO when that is the
// first one.
int kio_result(int nr, buffer_head* bh[], int size)
{
    for (int i = 0; i < nr; i++)
        if (!buffer_uptodate(bh[i]))
            return i ? i * size : -EIO;
    return nr * size;
}

// Starts a batch, waits for it and hands its heads back.
int do_kio(int rw, int nr, buffer_head* bh[], int size)
{
    ll_rw_block(rw, nr, bh);
    for (int i = nr - 1; i >= 0; i--) {
        if (buffer_locked(bh[i]))
            __wait_on_buffer(bh[i]);
    }
    int result = kio_result(nr, bh, size);
    for (int i = nr - 1; i >= 0; i--)
        put_kio_head(bh[i]);
    return result;
}

namespace {

void cleanup_bounce_buffers(int rw, int nr, kiobuf** iovec, int transferred)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        if (test_bit(KIO_BOUNCED, &iobuf->flags)) {
            if (!(rw & 1) && transferred > 0)
                kiobuf_copy_bounce(iobuf, 1, transferred);
            clear_kiobuf_bounce_pages(iobuf);
        }
        transferred -= iobuf->length;
    }
}

}  // namespace

int brw_kiovec(int rw, int nr, kiobuf** iovec, kdev_t dev, unsigned long* blocks, int size)
{
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        if ((iobuf->offset & (size - 1)) || (iobuf->length & (size - 1)))
            return -EINVAL;
        if (!test_bit(KIO_LOCKED, &iobuf->flags))
            panic("brw_kiovec: iobuf not locked for I/O");
        if (!iobuf->nr_pages)
            panic("brw_kiovec: iobuf not initialised");
    }
    int transferred = 0;
    int err = 0;
    int bhind = 0;
    int bufind = 0;
    buffer_head* bh[KIO_MAX_ATOMIC_IO];
    for (int i = 0; i < nr; i++) {
        kiobuf* iobuf = iovec[i];
        err = setup_kiobuf_bounce_pages(iobuf, GFP_USER);
        if (err)
            goto finished;
        if (rw & 1)
            kiobuf_copy_bounce(iobuf, 0, -1);
        int offset = iobuf->offset;
        int length = iobuf->length;
        for (int pageind = 0; pageind < iobuf->nr_pages && length > 0; pageind++) {
            unsigned long page_addr = iobuf->bouncelist[pageind];
            if (!page_addr)
                page_addr = iobuf->pagelist[pageind];
            while (length > 0) {
                unsigned long blocknr = blocks[bufind++];
                buffer_head* tmp = get_unused_buffer_head(0);
                if (!tmp) {
                    err = -ENOMEM;
                    for (int k = 0; k < bhind; k++)
                        put_kio_head(bh[k]);
                    bhind = 0;
                    clear_kiobuf_bounce_pages(iobuf);
                    goto finished;
                }
                tmp->b_size = unsigned(size);
                tmp->b_data = reinterpret_cast<char*>(page_addr + unsigned(offset));
                tmp->b_this_page = tmp;
                init_buffer(tmp, dev, int(blocknr), end_buffer_io_sync, nullptr);
                if (rw == WRITE) {
                    set_bit(BH_Uptodate, &tmp->b_state);
                    set_bit(BH_Dirty, &tmp->b_state);
                }
                bh[bhind++] = tmp;
                length -= size;
                offset += size;
                if (bhind >= KIO_MAX_ATOMIC_IO) {
                    int r = do_kio(rw, bhind, bh, size);
                    bhind = 0;
                    if (r < 0) {
                        err = r;
                        goto finished;
                    }
                    transferred += r;
                    // A short batch ends the run: what follows it did not
                    // land where the caller expects.
                    if (r != KIO_MAX_ATOMIC_IO * size)
                        goto finished;
                }
                if (offset >= int(PAGE_SIZE)) {
                    offset = 0;
                    break;
                }
            }
        }
    }
    if (bhind) {
        int r = do_kio(rw, bhind, bh, size);
        if (r >= 0)
            transferred += r;
        else
            err = r;
    }
finished:
    cleanup_bounce_buffers(rw, nr, iovec, transferred);
    return transferred ? transferred : err;
}
