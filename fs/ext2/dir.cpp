// ext2 directory listing and the check of directory records.
//
// A directory block is a chain of records that covers it exactly. A listing
// remembers the directory's version; when the records changed between two
// calls it finds the next record boundary again from the block's start.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>

namespace {

ssize_t ext2_dir_read(file*, char*, size_t, s64*) { return -EISDIR; }

}  // namespace

file_operations ext2_dir_operations = {
    nullptr,         // llseek
    ext2_dir_read,   // read
    nullptr,         // write
    ext2_readdir,    // readdir
    nullptr,         // poll
    ext2_ioctl,      // ioctl
    nullptr,         // mmap
    nullptr,         // open
    nullptr,         // close
    nullptr,         // release
    ext2_sync_file,  // fsync
    nullptr,         // fasync
    nullptr,         // check_media_change
    nullptr,         // revalidate
    nullptr,         // lock
};

int ext2_check_dir_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh,
                         unsigned long offset)
{
    const char* error_msg = nullptr;
    unsigned rlen = de->rec_len;
    if (rlen < EXT2_DIR_REC_LEN(1))
        error_msg = "rec_len is smaller than minimal";
    else if (rlen % 4 != 0)
        error_msg = "rec_len % 4 != 0";
    else if (rlen < EXT2_DIR_REC_LEN(de->name_len))
        error_msg = "rec_len is too small for name_len";
    else if (dir && (reinterpret_cast<char*>(de) - bh->b_data) + rlen > dir->i_sb->s_blocksize)
        error_msg = "directory entry across blocks";
    else if (dir && de->inode > EXT2_SB(dir->i_sb)->s_es->s_inodes_count)
        error_msg = "inode out of bounds";
    if (error_msg && dir)
        ext2_error(dir->i_sb, function,
                   "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d", dir->i_ino,
                   error_msg, offset, static_cast<unsigned long>(de->inode), int(rlen), int(de->name_len));
    return error_msg == nullptr;
}

int ext2_readdir(file* f, void* dirent, filldir_t filldir)
{
    inode* i = f->f_dentry->d_inode;
    if (!i || !S_ISDIR(i->i_mode))
        return -EBADF;
    super_block* sb = i->i_sb;
    unsigned long bs = sb->s_blocksize;
    int error = 0;
    int stored = 0;
    unsigned long offset = static_cast<unsigned long>(f->f_pos & (bs - 1));
    const s64 end = s64(ext2_dir_end(i));

    while (!error && !stored && f->f_pos < end) {
        int blk = int(f->f_pos >> sb->s_blocksize_bits);
        buffer_head* bh = ext2_bread(i, blk, 0, &error);
        if (!bh) {
            ext2_error(sb, "ext2_readdir", "directory #%lu contains a hole at offset %lu", i->i_ino,
                       static_cast<unsigned long>(f->f_pos));
            f->f_pos += s64(bs - offset);
            error = 0;
            offset = 0;
            continue;
        }
        // Read ahead the next blocks together at the start of a block.
        if (!offset) {
            int n = 16 >> (sb->s_blocksize_bits - 9);
            buffer_head* bha[16];
            int num = 0;
            for (int k = 0, b = blk + 1; k < n; k++, b++) {
                if (s64(b) << sb->s_blocksize_bits >= end)
                    break;
                int err;
                buffer_head* tmp = ext2_getblk(i, b, 0, &err);
                if (tmp && !buffer_uptodate(tmp) && !buffer_locked(tmp))
                    bha[num++] = tmp;
                else
                    brelse(tmp);
            }
            if (num) {
                ll_rw_block(READA, num, bha);
                for (int k = 0; k < num; k++)
                    brelse(bha[k]);
            }
        }
    revalidate:
        // The records changed since the last call: find the next record
        // boundary from the block's start.
        if (f->f_version != i->i_version) {
            unsigned long k;
            for (k = 0; k < bs && k < offset;) {
                ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + k);
                if (de->rec_len < EXT2_DIR_REC_LEN(1))
                    break;
                k += de->rec_len;
            }
            offset = k;
            f->f_pos = (f->f_pos & ~s64(bs - 1)) | s64(offset);
            f->f_version = i->i_version;
        }
        while (!error && f->f_pos < end && offset < bs) {
            ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + offset);
            if (!ext2_check_dir_entry("ext2_readdir", i, de, bh, offset)) {
                // Skip the rest of the block.
                f->f_pos = (f->f_pos | s64(bs - 1)) + 1;
                brelse(bh);
                return stored;
            }
            offset += de->rec_len;
            if (de->inode) {
                // The callback may sleep; a changed version afterwards
                // means a new scan of the block.
                unsigned long version = f->f_version;
                error = filldir(dirent, de->name, de->name_len, off_t(f->f_pos), de->inode);
                if (error)
                    break;
                if (version != f->f_version)
                    goto revalidate;
                stored++;
            }
            f->f_pos += de->rec_len;
        }
        offset = 0;
        brelse(bh);
    }
    update_atime(i);
    return 0;
}
