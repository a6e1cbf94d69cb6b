// The read-ahead window of an open file.
//
// A file read sequentially gets ever larger batches read ahead of the
// reader: the maximum starts at three pages and doubles after every batch
// up to the device's maximum. A read outside the last window starts over.
// While the reader is inside the batch it started last, the next batch is
// queued and pushed to the disk at once, so that it runs while the reader
// copies.
#include <vemox/blkdev.h>
#include <vemox/pagemap.h>
#include <vemox/tqueue.h>

unsigned long get_max_readahead(inode* i)
{
    if (!i->i_dev || !max_readahead[MAJOR(i->i_dev)])
        return MAX_READAHEAD;
    return static_cast<unsigned long>(max_readahead[MAJOR(i->i_dev)][MINOR(i->i_dev)]) << PAGE_SHIFT;
}

int readahead_begin(file* f, foff_t pos, size_t count, unsigned long max_ra)
{
    foff_t pgpos = pos & ~foff_t(PAGE_SIZE - 1);
    int reada_ok;
    if (pgpos > f->f_raend || pgpos + f->f_rawin < f->f_raend) {
        reada_ok = 0;
        f->f_raend = 0;
        f->f_ralen = 0;
        f->f_ramax = 0;
        f->f_rawin = 0;
    } else {
        reada_ok = 1;
    }
    // A read within the first half page wants nothing ahead; otherwise at
    // least what this read needs, at least the minimum when the window
    // continues, and never more than the device allows.
    if (pos + count <= (PAGE_SIZE >> 1)) {
        f->f_ramax = 0;
    } else {
        foff_t needed = ((pos + count) & ~foff_t(PAGE_SIZE - 1)) - pgpos;
        if (f->f_ramax < needed)
            f->f_ramax = needed;
        if (reada_ok && f->f_ramax < MIN_READAHEAD)
            f->f_ramax = MIN_READAHEAD;
        if (f->f_ramax > max_ra)
            f->f_ramax = max_ra;
    }
    return reada_ok;
}

unsigned long generic_file_readahead(int reada_ok, file* f, inode* i, foff_t pgpos, page* p,
                                     unsigned long spare)
{
    unsigned long max_ra = get_max_readahead(i);
    foff_t raend = f->f_raend & ~foff_t(PAGE_SIZE - 1);
    foff_t max_ahead = 0;

    if (PageLocked(p)) {
        // Its read is still running. Inside the batch read last nothing is
        // asked again; elsewhere a new window starts at this page.
        if (!f->f_ralen || pgpos >= raend || pgpos + f->f_ralen < raend) {
            raend = pgpos;
            if (raend < static_cast<foff_t>(i->i_size))
                max_ahead = f->f_ramax;
            f->f_rawin = 0;
            f->f_ralen = PAGE_SIZE;
            if (!max_ahead) {
                f->f_raend = pgpos + f->f_ralen;
                f->f_rawin += f->f_ralen;
            }
        }
    } else if (reada_ok && f->f_ramax && raend >= PAGE_SIZE && pgpos <= raend &&
               pgpos + f->f_ralen >= raend) {
        // The reader is inside the last batch: start the next one now,
        // one page longer so that it matches a synchronous batch.
        raend -= PAGE_SIZE;
        if (raend < static_cast<foff_t>(i->i_size))
            max_ahead = f->f_ramax + PAGE_SIZE;
        if (max_ahead) {
            f->f_rawin = f->f_ralen;
            f->f_ralen = 0;
            reada_ok = 2;
        }
    }

    foff_t ahead = 0;
    while (ahead < max_ahead) {
        ahead += PAGE_SIZE;
        spare = try_to_read_ahead(f, raend + ahead, spare);
    }
    if (ahead) {
        if (reada_ok == 2)
            run_task_queue(&tq_disk);
        f->f_ralen += ahead;
        f->f_rawin += f->f_ralen;
        f->f_raend = raend + ahead + PAGE_SIZE;
        f->f_ramax += f->f_ramax;
        if (f->f_ramax > max_ra)
            f->f_ramax = max_ra;
    }
    return spare;
}
