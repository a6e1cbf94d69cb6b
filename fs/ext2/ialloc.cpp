// ext2 inode allocation (first stage: allocation refused, counts read).
#include <vemox/ext2_fs.h>
#include <uapi/errno.h>

inode* ext2_new_inode(const inode*, int, int* err)
{
    *err = -ENOSPC;
    return nullptr;
}

void ext2_free_inode(inode*) {}

unsigned long ext2_count_free_inodes(super_block* sb) { return EXT2_SB(sb)->s_es->s_free_inodes_count; }

void ext2_check_inodes_bitmap(super_block*) {}
