// ext2 block pointers as read from the volume: before a pointer is followed
// (mapped for reading or writing) or freed, it must name a data block of the
// volume. A damaged or crafted tree can name the super block, a descriptor
// block, a bitmap or an inode-table block, a block past the volume, or its
// own indirect block; following such a pointer would write file data over
// metadata or free other files' blocks.
//
// The allocator asks the same of a block its bitmap calls free.
//
// The check costs O(1): the descriptor checks at mount keep each group's
// bitmaps and inode table inside the group, so a block can only be the
// metadata of the group it lies in.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>

const char* ext2_block_fault(super_block* sb, u32 block)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    const ext2_superblock* es = sbi->s_es;
    if (block < es->s_first_data_block || block >= es->s_blocks_count)
        return "block pointer outside the data zone";
    u32 group = (block - es->s_first_data_block) / sbi->s_blocks_per_group;
    u32 offset = (block - es->s_first_data_block) % sbi->s_blocks_per_group;
    // A group carrying a super-block copy starts with it and the descriptor
    // blocks.
    if (ext2_group_has_copy(sbi, group) && offset <= sbi->s_gdb_count)
        return "block pointer names file system metadata";
    buffer_head* dbh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
    if (!dbh)
        return nullptr;
    const ext2_group_desc* gdp =
        reinterpret_cast<const ext2_group_desc*>(dbh->b_data) + (group & (sbi->s_desc_per_block - 1));
    if (block == gdp->bg_block_bitmap || block == gdp->bg_inode_bitmap ||
        block - gdp->bg_inode_table < sbi->s_itb_per_group)
        return "block pointer names file system metadata";
    return nullptr;
}

bool ext2_pointer_ok(inode* i, const char* function, u32 block, const u32* above, int depth)
{
    const char* fault = ext2_block_fault(i->i_sb, block);
    for (int k = 0; !fault && k < depth; k++) {
        if (block == above[k])
            fault = "block pointer names its own indirect block";
    }
    if (!fault)
        return true;
    ext2_inode_part* ei = EXT2_I(i);
    if (!ei->i_bad_pointer_reported) {
        ei->i_bad_pointer_reported = 1;
        ext2_error(i->i_sb, function, "%s - inode=%lu, block=%lu", fault, i->i_ino, static_cast<unsigned long>(block));
    }
    return false;
}
