// ext2 block allocation (first stage: allocation refused, counts read).
#include <vemox/ext2_fs.h>
#include <uapi/errno.h>

int ext2_new_block(inode*, unsigned long, u32*, u32*, int* err)
{
    *err = -ENOSPC;
    return 0;
}

void ext2_free_blocks(inode*, unsigned long, unsigned long) {}

unsigned long ext2_count_free_blocks(super_block* sb) { return EXT2_SB(sb)->s_es->s_free_blocks_count; }

void ext2_check_blocks_bitmap(super_block*) {}
