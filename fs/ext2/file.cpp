// ext2 regular files: seeking, writing through the buffer cache, and the
// open and release hooks. Reads and mappings go through the page cache.
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/ext2_fs.h>
#include <vemox/fork.h>
#include <vemox/kernel.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>


file_operations ext2_file_operations = {
    ext2_file_lseek,    // llseek
    generic_file_read,  // read
    ext2_file_write,    // write
    nullptr,            // readdir
    nullptr,            // poll
    ext2_ioctl,         // ioctl
    generic_file_mmap,  // mmap
    config::bigmem ? nullptr : ext2_open_file,  // open: where sizes are 64-bit every file opens
    nullptr,            // close
    ext2_release_file,  // release
    ext2_sync_file,     // fsync
    nullptr,            // fasync
    nullptr,            // check_media_change
    nullptr,            // revalidate
    nullptr,            // lock
};

namespace {

constexpr int NBUF = 32;  // synchronous writes submitted together
constexpr u32 MAX_POS = 0x7fffffff;

// Writes the batch, waits for each buffer and releases it; -EIO when one
// did not come back up to date.
int flush_batch(buffer_head** bufs, int* n)
{
    int err = 0;
    if (!*n)
        return 0;
    ll_rw_block(WRITE, *n, bufs);
    for (int k = 0; k < *n; k++) {
        wait_on_buffer(bufs[k]);
        if (!buffer_uptodate(bufs[k]))
            err = -EIO;
        brelse(bufs[k]);
    }
    *n = 0;
    return err;
}

// Where files reach past 2 GB: the limits of a write at pos of count bytes.
// 0 or the error; count may be cut.
int large_write_limits(file* f, inode* i, s64 pos, size_t* count)
{
    super_block* sb = i->i_sb;
    if (small_file_reader(f)) {
        if (pos > 0x7FFFFFFD)
            return -EFBIG;
        if (pos + s64(*count) > 0x7FFFFFFE)
            *count = size_t(0x7FFFFFFF - pos);
    }
    s64 max = ext2_max_sizes[sb->s_blocksize_bits];
    if (pos >= max)
        return -EFBIG;
    if (pos + s64(*count) > max)
        *count = size_t(max - pos);
    if (pos + s64(*count) >= (s64(1) << 31))
        ext2_mark_large_file(sb);
    // The file-size limit, when one is set, is compared on the whole
    // position: a write at 4 GB or beyond is not let through by its low
    // word falling below the limit.
    unsigned long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if (limit <= 0x7ffffffeul && pos + s64(*count) >= s64(limit)) {
        *count = pos < s64(limit) ? size_t(s64(limit) - pos) : 0;
        if (!*count) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
    }
    return 0;
}

// The 32-bit sizes of the small builds: nothing is written at or past
// 0x7FFFFFFF.
int small_write_limits(s64 pos, size_t* count)
{
    if (s64(s32(pos)) != pos)
        return -EINVAL;
    if (u32(pos) > MAX_POS - 1)
        return -EFBIG;
    if (*count > MAX_POS - u32(pos))
        *count = MAX_POS - u32(pos);
    long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if ((unsigned long)(limit) <= 0x7ffffffeul && u64(pos) + *count >= u64(limit)) {
        *count = u32(pos) < u32(limit) ? u32(limit) - u32(pos) : 0;
        if (!*count) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
    }
    return 0;
}

}  // namespace

void ext2_mark_large_file(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (sbi->s_es->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE)
        return;
    sbi->s_es->s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    sbi->s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
}

s64 ext2_file_lseek(file* f, s64 offset, int origin)
{
    inode* i = f->f_dentry->d_inode;
    s64 end = i->i_size;
    if (!llseek_position(f, origin, &end, &offset))
        return -EINVAL;
    if constexpr (config::bigmem) {
        if (offset < 0 || ((u64(offset) >> 32) && offset > ext2_max_sizes[i->i_sb->s_blocksize_bits]))
            return -EINVAL;
    } else if (u64(offset) >> 32) {
        return -EINVAL;
    }
    llseek_move(f, offset);
    return offset;
}

ssize_t ext2_file_write(file* f, const char* buf, size_t count, s64* ppos)
{
    inode* i = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    if (!count)
        return 0;
    if (ssize_t(count) < 0)
        return -EINVAL;
    if (!i) {
        printk("ext2_file_write: inode = NULL\n");
        return -EINVAL;
    }
    super_block* sb = i->i_sb;
    if (!S_ISREG(i->i_mode)) {
        ext2_warning(sb, "ext2_file_write", "mode = %07o", unsigned(i->i_mode));
        return -EINVAL;
    }
    // Only a mount made read-only after errors gets here.
    if (sb->s_flags & MS_RDONLY)
        return -ENOSPC;

    unsigned short mode = i->i_mode;
    if ((mode & S_ISUID) || ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))) {
        if (!capable(CAP_FSETID)) {
            i->i_mode &= u16(~(S_ISUID | ((mode & S_IXGRP) ? S_ISGID : 0)));
            mark_inode_dirty(i);
        }
    }

    s64 pos = (f->f_flags & O_APPEND) ? s64(i->i_size) : *ppos;
    int limit_err = config::bigmem ? large_write_limits(f, i, pos, &count) : small_write_limits(pos, &count);
    if (limit_err)
        return limit_err;

    ext2_inode_part* ei = EXT2_I(i);
    bool osync = f->f_flags & O_SYNC;
    if (osync)
        ei->i_osync++;

    unsigned long bs = sb->s_blocksize;
    long block = long(pos >> sb->s_blocksize_bits);
    unsigned long offset = static_cast<unsigned long>(pos) & (bs - 1);
    buffer_head* bufs[NBUF];
    int nbuf = 0;
    ssize_t written = 0;
    int err = 0;
    while (count) {
        buffer_head* bh = ext2_getblk(i, block, 1, &err);
        if (!bh) {
            if (!written && !err)
                err = -ENOSPC;
            break;
        }
        unsigned long c = bs - offset;
        if (c > count)
            c = count;
        bool new_buffer = !buffer_uptodate(bh) && !buffer_locked(bh) && c == bs;
        if (new_buffer) {
            // Lock it so that no read fills it while it is copied whole.
            set_bit(BH_Lock, &bh->b_state);
            unsigned long left = copy_from_user(bh->b_data, buf, c);
            if (left) {
                clear_bit(BH_Lock, &bh->b_state);
                wake_up(&bh->b_wait);
                brelse(bh);
                if (!written)
                    err = -EFAULT;
                break;
            }
            mark_buffer_uptodate(bh, 1);
            clear_bit(BH_Lock, &bh->b_state);
            wake_up(&bh->b_wait);
        } else {
            if (!buffer_uptodate(bh)) {
                ll_rw_block(READ, 1, &bh);
                wait_on_buffer(bh);
                if (!buffer_uptodate(bh)) {
                    brelse(bh);
                    if (!written)
                        err = -EIO;
                    break;
                }
            }
            unsigned long left = copy_from_user(bh->b_data + offset, buf, c);
            if (left) {
                // Keep what was copied of a partial copy.
                c -= left;
                if (!c) {
                    brelse(bh);
                    if (!written)
                        err = -EFAULT;
                    break;
                }
            }
        }
        mark_buffer_dirty(bh, 0);
        update_vm_cache_conditional(i, pos, bh->b_data + offset, int(c), reinterpret_cast<unsigned long>(buf));
        pos += s64(c);
        written += ssize_t(c);
        buf += c;
        count -= c;
        if (osync) {
            bufs[nbuf++] = bh;
            if (nbuf == NBUF && flush_batch(bufs, &nbuf)) {
                err = -EIO;
                break;
            }
        } else {
            brelse(bh);
        }
        if (c < bs - offset && count)
            break;  // a partial copy from user memory
        block++;
        offset = 0;
    }
    if (nbuf && flush_batch(bufs, &nbuf) && !err)
        err = -EIO;
    if (pos > s64(i->i_size))
        i->i_size = fsize_t(pos);
    if (osync)
        ei->i_osync--;
    i->i_ctime = i->i_mtime = ext2_now();
    *ppos = pos;
    mark_inode_dirty(i);
    return written ? written : err;
}

int ext2_open_file(inode* i, file* f)
{
    // Sizes beyond 32 bits cannot be written here.
    if (EXT2_I(i)->i_high_size && (f->f_mode & FMODE_WRITE))
        return -EFBIG;
    return 0;
}

int ext2_release_file(inode* i, file* f)
{
    if (f->f_mode & FMODE_WRITE)
        ext2_discard_prealloc(i);
    return 0;
}
