// Reading, writing and syncing block-device files through the buffer cache.
// Reads issue read-ahead in one request and keep up to 64 buffers in
// flight; partial-block writes read the block first; synchronous writes are
// batched by 64.
//
// Runs under the big kernel lock of the calling system call; sleeps on
// buffer I/O.
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

static constexpr int NBUF = 64;

static inline int block_size_of(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    int bs = BLOCK_SIZE;
    if (major < MAX_BLKDEV && blksize_size[major] && blksize_size[major][MINOR(dev)])
        bs = blksize_size[major][MINOR(dev)];
    return bs;
}

static inline int bits_of(int blocksize)
{
    int bits = 0;
    while ((1 << bits) < blocksize)
        bits++;
    return bits;
}

// Writes n held buffers of a synchronous file, waits for them and releases
// them: false when one of them failed.
static bool write_batch(buffer_head** list, int n)
{
    bool ok = true;
    ll_rw_block(WRITE, n, list);
    for (int k = 0; k < n; k++) {
        wait_on_buffer(list[k]);
        if (!buffer_uptodate(list[k]))
            ok = false;
        brelse(list[k]);
    }
    return ok;
}

extern "C" ssize_t block_write(file* f, const char* buf, size_t count, s64* ppos)
{
    inode* i = f->f_dentry->d_inode;
    kdev_t dev = i->i_rdev;
    if (is_read_only(dev))
        return -EPERM;
    int blocksize = block_size_of(dev);
    int blocksize_bits = bits_of(blocksize);
    unsigned int major = MAJOR(dev);
    long block = static_cast<long>(*ppos >> blocksize_bits);
    int offset = *ppos & (blocksize - 1);
    long size = 0x7FFFFFFF;
    if (major < MAX_BLKDEV && blk_size[major])
        size = (static_cast<long long>(blk_size[major][MINOR(dev)]) << BLOCK_SIZE_BITS) >> blocksize_bits;

    ssize_t written = 0;
    int write_error = 0;
    buffer_head* buflist[NBUF];
    int buffercount = 0;

    while (count > 0) {
        if (block >= size)
            return written ? written : -ENOSPC;
        int chars = blocksize - offset;
        if (static_cast<size_t>(chars) > count)
            chars = count;

        buffer_head* bh = getblk(dev, block, blocksize);
        if (!buffer_uptodate(bh)) {
            if (chars == blocksize) {
                wait_on_buffer(bh);
            } else {
                // A partial block: its other bytes come from the device,
                // with half the read-ahead window behind it.
                buffer_head* bhlist[NBUF];
                bhlist[0] = bh;
                int blocks = 1;
                if (f->f_reada && major < MAX_BLKDEV && read_ahead[major]) {
                    blocks = read_ahead[major] / (blocksize >> 9) / 2;
                    if (block + blocks > size)
                        blocks = size - block;
                    if (blocks > NBUF)
                        blocks = NBUF;
                    if (blocks < 1)
                        blocks = 1;
                    for (int k = 1; k < blocks; k++) {
                        bhlist[k] = getblk(dev, block + k, blocksize);
                        if (!bhlist[k]) {
                            blocks = k;
                            break;
                        }
                    }
                }
                ll_rw_block(READ, blocks, bhlist);
                for (int k = 1; k < blocks; k++)
                    brelse(bhlist[k]);
                wait_on_buffer(bh);
                if (!buffer_uptodate(bh)) {
                    brelse(bh);
                    return written ? written : -EIO;
                }
            }
        }
        block++;
        char* p = offset + bh->b_data;
        offset = 0;
        *ppos += chars;
        written += chars;
        count -= chars;
        unsigned long left = copy_from_user(p, buf, chars);
        buf += chars;
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh, 0);
        if (left) {
            // The caller's memory ended: what was copied counts, no more.
            written -= left;
            *ppos -= left;
            count = 0;
            if (written == 0)
                write_error = -EFAULT;
        }
        if (f->f_flags & O_SYNC) {
            buflist[buffercount++] = bh;
        } else {
            brelse(bh);
        }
        if (buffercount == NBUF) {
            if (!write_batch(buflist, buffercount))
                write_error = -EIO;
            buffercount = 0;
        }
        if (write_error)
            break;
    }
    if (buffercount && !write_batch(buflist, buffercount))
        write_error = -EIO;
    f->f_reada = 1;
    if (write_error)
        return write_error;
    return written;
}

extern "C" ssize_t block_read(file* f, char* buf, size_t count, s64* ppos)
{
    inode* i = f->f_dentry->d_inode;
    kdev_t dev = i->i_rdev;
    unsigned int major = MAJOR(dev);
    int blocksize = block_size_of(dev);
    int blocksize_bits = bits_of(blocksize);

    s64 offset = *ppos;
    s64 size;
    if (major < MAX_BLKDEV && blk_size[major])
        size = static_cast<s64>(blk_size[major][MINOR(dev)]) << BLOCK_SIZE_BITS;
    else
        size = 0x7FFFFFFF;

    s64 left64 = offset > size ? 0 : size - offset;
    if (left64 > 0x7FFFFFFF)
        left64 = 0x7FFFFFFF;
    if (left64 > static_cast<s64>(count))
        left64 = count;
    ssize_t left = static_cast<ssize_t>(left64);
    if (left <= 0)
        return 0;

    ssize_t read = 0;
    long block = static_cast<long>(offset >> blocksize_bits);
    offset &= blocksize - 1;
    size >>= blocksize_bits;
    long rblocks = (left + offset + blocksize - 1) >> blocksize_bits;
    long blocks = rblocks;
    buffer_head** bhb;
    buffer_head** bhe;
    buffer_head* buflist[NBUF];
    buffer_head* bhreq[NBUF];
    bhb = bhe = buflist;
    if (f->f_reada && major < MAX_BLKDEV) {
        long ra = read_ahead[major] / (blocksize >> 9);
        if (blocks < ra)
            blocks = ra;
        if (rblocks > blocks)
            blocks = rblocks;
    }
    if (block + blocks > size) {
        blocks = size - block;
        if (blocks <= 0)
            return 0;
    }

    bool error = false;
    do {
        int bhrequest = 0;
        int uptodate = 1;
        while (blocks) {
            --blocks;
            *bhb = getblk(dev, block++, blocksize);
            if (*bhb && !buffer_uptodate(*bhb)) {
                uptodate = 0;
                bhreq[bhrequest++] = *bhb;
            }
            if (++bhb == &buflist[NBUF])
                bhb = buflist;
            // The first up-to-date buffer ends the batch; so does a full ring.
            if (uptodate)
                break;
            if (bhb == bhe)
                break;
        }
        if (bhrequest)
            ll_rw_block(READ, bhrequest, bhreq);

        do {
            if (*bhe) {
                wait_on_buffer(*bhe);
                if (!buffer_uptodate(*bhe)) {
                    brelse(*bhe);
                    if (++bhe == &buflist[NBUF])
                        bhe = buflist;
                    left = 0;
                    error = true;
                    break;
                }
            }
            ssize_t chars = left < blocksize - offset ? left : blocksize - offset;
            left -= chars;
            read += chars;
            if (*bhe) {
                unsigned long not_copied = copy_to_user(buf, offset + (*bhe)->b_data, chars);
                buf += chars;
                *ppos += chars - not_copied;
                if (not_copied) {
                    read -= not_copied;
                    left = 0;
                    brelse(*bhe);
                    if (++bhe == &buflist[NBUF])
                        bhe = buflist;
                    break;
                }
                brelse(*bhe);
            } else {
                while (chars-- > 0) {
                    char zero = 0;
                    if (copy_to_user(buf++, &zero, 1)) {
                        read--;
                        left = 0;
                        break;
                    }
                    ++*ppos;
                }
            }
            offset = 0;
            if (++bhe == &buflist[NBUF])
                bhe = buflist;
        } while (left > 0 && bhe != bhb && (!*bhe || !buffer_locked(*bhe)));
        if (error || left <= 0)
            break;
    } while (left > 0);

    // Release what is still in the ring.
    while (bhe != bhb) {
        brelse(*bhe);
        if (++bhe == &buflist[NBUF])
            bhe = buflist;
    }
    if (!read)
        return -EIO;
    f->f_reada = 1;
    return read;
}

extern "C" int block_fsync(file* f, dentry*)
{
    return fsync_dev(f->f_dentry->d_inode->i_rdev);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(block_read);
EXPORT_SYMBOL(block_write);
EXPORT_SYMBOL(block_fsync);
}  // namespace
