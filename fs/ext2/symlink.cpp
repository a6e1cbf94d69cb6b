// ext2 symbolic links. A link with no allocated sectors keeps its text in
// the inode's 60-byte pointer area; a longer one in file block 0.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

inode_operations ext2_symlink_inode_operations = {
    nullptr,            // default_file_ops
    nullptr,            // create
    nullptr,            // lookup
    nullptr,            // link
    nullptr,            // unlink
    nullptr,            // symlink
    nullptr,            // mkdir
    nullptr,            // rmdir
    nullptr,            // mknod
    nullptr,            // rename
    ext2_readlink,      // readlink
    ext2_follow_link,   // follow_link
    nullptr,            // readpage
    nullptr,            // writepage
    nullptr,            // bmap
    nullptr,            // truncate
    nullptr,            // permission
    nullptr,            // smap
    nullptr,            // updatepage
    nullptr,            // revalidate
};

namespace {

// The link text, from the inode or from block 0 (returned in *bh to be
// released), or null with the error in *err.
const char* link_text(inode* i, buffer_head** bh, int* err)
{
    *bh = nullptr;
    if (!i->i_blocks)
        return reinterpret_cast<const char*>(EXT2_I(i)->i_data);
    *err = 0;
    *bh = ext2_bread(i, 0, 0, err);
    if (!*bh)
        return nullptr;
    return (*bh)->b_data;
}

}  // namespace

int ext2_readlink(dentry* d, char* buffer, int buflen)
{
    inode* i = d->d_inode;
    unsigned long max = i->i_sb->s_blocksize - 1;
    if (buflen < 0)
        return -EINVAL;
    if ((unsigned long)(buflen) > max)
        buflen = int(max);
    buffer_head* bh;
    int err = 0;
    const char* link = link_text(i, &bh, &err);
    if (!link)
        return err;
    // The fast text can fill the 60 bytes: never read past them.
    int limit = bh ? buflen : min(buflen, int(EXT2_FAST_LINK_MAX));
    int n = 0;
    while (n < limit && link[n])
        n++;
    if (copy_to_user(buffer, link, unsigned(n)))
        n = -EFAULT;
    update_atime(i);
    brelse(bh);
    return n;
}

dentry* ext2_follow_link(dentry* d, dentry* base, unsigned int follow)
{
    inode* i = d->d_inode;
    buffer_head* bh;
    int err = 0;
    const char* link = link_text(i, &bh, &err);
    if (!link) {
        dput(base);
        return ERR_PTR<dentry>(-EIO);
    }
    // The walk must never run past the text: a fast text is copied with its
    // end, a block-held one is ended within the block.
    char fast[EXT2_FAST_LINK_MAX + 1];
    if (bh) {
        bh->b_data[i->i_sb->s_blocksize - 1] = 0;
    } else {
        memcpy(fast, link, EXT2_FAST_LINK_MAX);
        fast[EXT2_FAST_LINK_MAX] = 0;
        link = fast;
    }
    update_atime(i);
    base = lookup_dentry(link, base, follow);
    brelse(bh);
    return base;
}
