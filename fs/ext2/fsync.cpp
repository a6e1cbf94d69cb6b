// ext2 fsync (first stage: the inode only).
#include <vemox/ext2_fs.h>
#include <uapi/errno.h>

int ext2_sync_file(file* f, dentry*) { return ext2_sync_inode(f->f_dentry->d_inode) ? -EIO : 0; }
