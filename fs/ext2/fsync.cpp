// ext2 fsync of files and directories: two passes over the blocks of the
// file found in the buffer cache, the first starting writes of dirty
// buffers, the second waiting for them; then the inode is written.
#include <vemox/ext2_fs.h>
#include <uapi/errno.h>

namespace {

// One block: start its write (wait == 0) or wait for it (wait == 1).
// Returns -1 on an I/O error seen while waiting.
int sync_block(inode* i, u32 block, int wait)
{
    if (!block)
        return 0;
    buffer_head* bh = get_hash_table(i->i_dev, int(block), int(i->i_sb->s_blocksize));
    if (!bh)
        return 0;
    if (wait) {
        if (buffer_req(bh) || buffer_dirty(bh) || buffer_locked(bh)) {
            wait_on_buffer(bh);
            if (buffer_req(bh) && !buffer_uptodate(bh)) {
                brelse(bh);
                return -1;
            }
        }
        brelse(bh);
        return 0;
    }
    if (!buffer_uptodate(bh) || !buffer_dirty(bh)) {
        brelse(bh);
        return 0;
    }
    ll_rw_block(WRITE, 1, &bh);
    // The use is dropped without a release: the buffer is on its way out.
    bh->b_count--;
    return 0;
}

// The indirect tree of level under block: the block itself first, then its
// entries.
int sync_tree(inode* i, u32 block, int level, int wait)
{
    if (!block)
        return 0;
    int err = sync_block(i, block, wait);
    buffer_head* bh = bread(i->i_dev, int(block), int(i->i_sb->s_blocksize));
    if (!bh)
        return -1;
    const u32* entry = reinterpret_cast<const u32*>(bh->b_data);
    unsigned long n = i->i_sb->s_blocksize / 4;
    for (unsigned long k = 0; k < n; k++) {
        int r = level > 1 ? sync_tree(i, entry[k], level - 1, wait) : sync_block(i, entry[k], wait);
        if (r)
            err = r;
    }
    brelse(bh);
    return err;
}

}  // namespace

int ext2_sync_file(file* f, dentry* d)
{
    inode* i = d ? d->d_inode : f->f_dentry->d_inode;
    int err = 0;
    // A fast symbolic link is all in its inode.
    if (!(S_ISLNK(i->i_mode) && !i->i_blocks)) {
        ext2_inode_part* ei = EXT2_I(i);
        for (int wait = 0; wait <= 1; wait++) {
            for (int k = 0; k < EXT2_NDIR_BLOCKS; k++) {
                if (sync_block(i, ei->i_data[k], wait))
                    err = -1;
            }
            if (sync_tree(i, ei->i_data[EXT2_IND_BLOCK], 1, wait))
                err = -1;
            if (sync_tree(i, ei->i_data[EXT2_DIND_BLOCK], 2, wait))
                err = -1;
            if (sync_tree(i, ei->i_data[EXT2_TIND_BLOCK], 3, wait))
                err = -1;
        }
    }
    if (ext2_sync_inode(i))
        err = -1;
    return err ? -EIO : 0;
}
