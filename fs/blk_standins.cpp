// Stand-ins for the block layer's request entry and tables, used until the
// block layer is linked in (its definitions replace these weak ones). With
// no driver behind it every request fails at once, as a dead disk would.
#include <vemox/blkdev.h>
#include <vemox/fs.h>

extern "C" {
__attribute__((weak)) int* blk_size[MAX_BLKDEV];
__attribute__((weak)) int* blksize_size[MAX_BLKDEV];
__attribute__((weak)) int* hardsect_size[MAX_BLKDEV];
__attribute__((weak)) int read_ahead[MAX_BLKDEV];

__attribute__((weak)) int is_read_only(kdev_t) { return 0; }

__attribute__((weak)) void ll_rw_block(int rw, int nr, buffer_head* bh[])
{
    for (int i = 0; i < nr; i++) {
        buffer_head* b = bh[i];
        if (!b)
            continue;
        set_bit(BH_Req, &b->b_state);
        if (rw == WRITE || rw == WRITEA)
            continue;  // nothing can take it: the buffer stays dirty
        set_bit(BH_Lock, &b->b_state);
        if (b->b_end_io)
            b->b_end_io(b, 0);
    }
}
}
