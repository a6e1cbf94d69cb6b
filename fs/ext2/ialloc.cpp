// ext2 inode allocation: the inode-bitmap cache, the choice of group for a
// new inode (directories spread over groups with many free inodes and
// blocks, other inodes near their parent), freeing inode numbers and the
// consistency check of all inode bitmaps.
//
// Caller holds (k); (S) covers the group choice, the bitmap change and the
// counts. Bits change with atomic test-and-set and test-and-clear.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

void write_and_wait(buffer_head* bh)
{
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}

int read_inode_bitmap(super_block* sb, unsigned long block_group, unsigned int bitmap_nr)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    int retval = 0;
    buffer_head* bh = nullptr;
    ext2_group_desc* gdp = ext2_get_group_desc(sb, unsigned(block_group), nullptr);
    if (!gdp) {
        retval = -EIO;
    } else {
        bh = bread(sb->s_dev, int(gdp->bg_inode_bitmap), int(sb->s_blocksize));
        if (!bh) {
            ext2_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
                       block_group, static_cast<unsigned long>(gdp->bg_inode_bitmap));
            retval = -EIO;
        }
    }
    sbi->s_inode_bitmap_number[bitmap_nr] = u32(block_group);
    sbi->s_inode_bitmap[bitmap_nr] = bh;
    return retval;
}

// The slot holding group's inode bitmap, loading it as needed (the same
// cache rules as the block bitmaps).
int load_inode_bitmap(super_block* sb, unsigned int block_group)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (block_group >= sbi->s_groups_count)
        ext2_panic(sb, "load_inode_bitmap", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                   block_group, static_cast<unsigned long>(sbi->s_groups_count));
    if (sbi->s_loaded_inode_bitmaps > 0 && sbi->s_inode_bitmap_number[0] == block_group && sbi->s_inode_bitmap[0])
        return 0;
    if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
        if (sbi->s_inode_bitmap[block_group]) {
            if (sbi->s_inode_bitmap_number[block_group] != block_group)
                ext2_panic(sb, "load_inode_bitmap", "block_group != inode_bitmap_number");
            return int(block_group);
        }
        int retval = read_inode_bitmap(sb, block_group, block_group);
        if (retval < 0)
            return retval;
        return int(block_group);
    }
    int k;
    for (k = 0; k < sbi->s_loaded_inode_bitmaps && sbi->s_inode_bitmap_number[k] != block_group; k++)
        ;
    if (k < sbi->s_loaded_inode_bitmaps && sbi->s_inode_bitmap_number[k] == block_group) {
        u32 nr = sbi->s_inode_bitmap_number[k];
        buffer_head* bh = sbi->s_inode_bitmap[k];
        for (int j = k; j > 0; j--) {
            sbi->s_inode_bitmap_number[j] = sbi->s_inode_bitmap_number[j - 1];
            sbi->s_inode_bitmap[j] = sbi->s_inode_bitmap[j - 1];
        }
        sbi->s_inode_bitmap_number[0] = nr;
        sbi->s_inode_bitmap[0] = bh;
        if (!bh)
            return read_inode_bitmap(sb, block_group, 0);
        return 0;
    }
    if (sbi->s_loaded_inode_bitmaps < EXT2_MAX_GROUP_LOADED)
        sbi->s_loaded_inode_bitmaps++;
    else
        brelse(sbi->s_inode_bitmap[EXT2_MAX_GROUP_LOADED - 1]);
    for (int j = sbi->s_loaded_inode_bitmaps - 1; j > 0; j--) {
        sbi->s_inode_bitmap_number[j] = sbi->s_inode_bitmap_number[j - 1];
        sbi->s_inode_bitmap[j] = sbi->s_inode_bitmap[j - 1];
    }
    return read_inode_bitmap(sb, block_group, 0);
}

// A slot with a buffer, or a negative error.
int inode_bitmap_slot(super_block* sb, unsigned int block_group)
{
    int slot = load_inode_bitmap(sb, block_group);
    if (slot >= 0 && !EXT2_SB(sb)->s_inode_bitmap[slot])
        return -EIO;
    return slot;
}

}  // namespace

// Directory spreading: among the groups with at least the average of free
// inodes, the first with the most free blocks. -1 when none.
int ext2_find_group_dir(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    unsigned long avefreei = sbi->s_es->s_free_inodes_count / sbi->s_groups_count;
    int best = -1;
    ext2_group_desc* best_gdp = nullptr;
    for (unsigned int j = 0; j < sbi->s_groups_count; j++) {
        ext2_group_desc* gdp = ext2_get_group_desc(sb, j, nullptr);
        if (gdp && gdp->bg_free_inodes_count && gdp->bg_free_inodes_count >= avefreei) {
            if (!best_gdp || gdp->bg_free_blocks_count > best_gdp->bg_free_blocks_count) {
                best = int(j);
                best_gdp = gdp;
            }
        }
    }
    return best;
}

// Other inodes: the parent's group, else a quadratic probe, else a linear
// scan. -1 when no group has a free inode.
int ext2_find_group_other(super_block* sb, unsigned int parent_group)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    unsigned int count = sbi->s_groups_count;
    unsigned int i = parent_group;
    ext2_group_desc* gdp = ext2_get_group_desc(sb, i, nullptr);
    if (gdp && gdp->bg_free_inodes_count)
        return int(i);
    for (unsigned int j = 1; j < count; j <<= 1) {
        i += j;
        if (i >= count)
            i -= count;
        gdp = ext2_get_group_desc(sb, i, nullptr);
        if (gdp && gdp->bg_free_inodes_count)
            return int(i);
    }
    i = parent_group + 1;
    for (unsigned int j = 2; j < count; j++) {
        if (++i >= count)
            i = 0;
        gdp = ext2_get_group_desc(sb, i, nullptr);
        if (gdp && gdp->bg_free_inodes_count)
            return int(i);
    }
    return -1;
}

inode* ext2_new_inode(const inode* dir, int mode, int* err)
{
    if (!dir || !dir->i_nlink) {
        *err = -EPERM;
        return nullptr;
    }
    super_block* sb = dir->i_sb;
    inode* i = get_empty_inode();
    if (!i) {
        *err = -ENOMEM;
        return nullptr;
    }
    ext2_sb_part* sbi = EXT2_SB(sb);
    i->i_sb = sb;
    i->i_flags = 0;
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    int group;
    int bit;
    buffer_head* bh;
    buffer_head* bh2;
    ext2_group_desc* gdp;
    unsigned long ino;
    const ext2_inode_part* dei = EXT2_I(const_cast<inode*>(dir));

repeat:
    *err = -ENOSPC;
    if (S_ISDIR(unsigned(mode)))
        group = ext2_find_group_dir(sb);
    else
        group = ext2_find_group_other(sb, dei->i_block_group);
    if (group < 0) {
        ext2_unlock_super(sb);
        iput(i);
        return nullptr;
    }
    {
        int slot = inode_bitmap_slot(sb, unsigned(group));
        if (slot < 0) {
            ext2_unlock_super(sb);
            iput(i);
            *err = -EIO;
            return nullptr;
        }
        bh = sbi->s_inode_bitmap[slot];
    }
    gdp = ext2_get_group_desc(sb, unsigned(group), &bh2);
    if (!gdp) {
        ext2_unlock_super(sb);
        iput(i);
        *err = -EIO;
        return nullptr;
    }
    bit = find_first_zero_bit(bh->b_data, int(sbi->s_inodes_per_group));
    if (bit < int(sbi->s_inodes_per_group)) {
        if (test_and_set_bit(bit, bh->b_data)) {
            ext2_warning(sb, "ext2_new_inode", "bit already set for inode %d", bit);
            goto repeat;
        }
        mark_buffer_dirty(bh, 1);
        if (sb->s_flags & MS_SYNCHRONOUS)
            write_and_wait(bh);
    } else {
        if (gdp->bg_free_inodes_count != 0) {
            ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d", group);
            ext2_unlock_super(sb);
            iput(i);
            return nullptr;
        }
        goto repeat;
    }
    ino = static_cast<unsigned long>(bit) + unsigned(group) * sbi->s_inodes_per_group + 1;
    if (ino < EXT2_FIRST_INO(sb) || ino > es->s_inodes_count) {
        ext2_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%d", group,
                   int(ino));
        // The bit was never a usable inode: leave the bitmap as it was.
        clear_bit(bit, bh->b_data);
        ext2_unlock_super(sb);
        iput(i);
        return nullptr;
    }
    gdp->bg_free_inodes_count--;
    if (S_ISDIR(unsigned(mode)))
        gdp->bg_used_dirs_count++;
    mark_buffer_dirty(bh2, 1);
    es->s_free_inodes_count--;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;

    i->i_mode = u16(mode);
    i->i_nlink = 1;
    i->i_dev = sb->s_dev;
    i->i_uid = current->fsuid;
    if (sbi->s_mount_opt & EXT2_MOUNT_GRPID)
        i->i_gid = dir->i_gid;
    else if (dir->i_mode & S_ISGID)
        i->i_gid = dir->i_gid;
    else
        i->i_gid = current->fsgid;
    i->i_ino = ino;
    i->i_blksize = PAGE_SIZE;
    i->i_blocks = 0;
    i->i_size = 0;
    i->i_rdev = 0;
    i->i_mtime = i->i_atime = i->i_ctime = ext2_now();
    {
        ext2_inode_part* ei = EXT2_I(i);
        memset(ei, 0, sizeof(*ei));
        ei->i_new_inode = 1;
        ei->i_flags = dei->i_flags;
        if (S_ISLNK(unsigned(mode)))
            ei->i_flags &= ~(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
        ei->i_block_group = u32(group);
        if (ei->i_flags & EXT2_SYNC_FL)
            i->i_flags |= S_SYNC;
        ei->i_version = inode_generation_count++;
        i->i_generation = ei->i_version;
    }
    i->i_op = nullptr;
    insert_inode_hash(i);
    mark_inode_dirty(i);
    ext2_unlock_super(sb);

    ext2_dquot_slots* dq = ext2_dquot(sb);
    if (dq) {
        ext2_dquot_init(i);
        if (dq->alloc_inode && dq->alloc_inode(i, 1, current->fsuid)) {
            ext2_dquot_drop(i);
            i->i_nlink = 0;
            iput(i);
            *err = -EDQUOT;
            return nullptr;
        }
        i->i_flags |= S_QUOTA;
    }
    *err = 0;
    return i;
}

void ext2_free_inode(inode* i)
{
    if (!i->i_dev) {
        printk("ext2_free_inode: inode has no device\n");
        return;
    }
    if (i->i_count > 1) {
        printk("ext2_free_inode: inode has count=%d\n", i->i_count);
        return;
    }
    if (i->i_nlink) {
        printk("ext2_free_inode: inode has nlink=%d\n", i->i_nlink);
        return;
    }
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext2_free_inode: inode on nonexistent device\n");
        return;
    }
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_dquot_slots* dq = ext2_dquot(sb);
    if (dq) {
        if (dq->free_inode)
            dq->free_inode(i, 1);
        if (i->i_flags & S_QUOTA)
            ext2_dquot_drop(i);
    }
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    unsigned long ino = i->i_ino;
    if (ino < EXT2_FIRST_INO(sb) || ino > es->s_inodes_count) {
        ext2_error(sb, "free_inode", "reserved inode or nonexistent inode");
        ext2_unlock_super(sb);
        return;
    }
    unsigned int block_group = unsigned((ino - 1) / sbi->s_inodes_per_group);
    int bit = int((ino - 1) % sbi->s_inodes_per_group);
    int slot = inode_bitmap_slot(sb, block_group);
    if (slot < 0) {
        ext2_unlock_super(sb);
        return;
    }
    buffer_head* bh = sbi->s_inode_bitmap[slot];
    bool is_directory = S_ISDIR(i->i_mode);
    clear_inode(i);
    if (!test_and_clear_bit(bit, bh->b_data)) {
        ext2_warning(sb, "ext2_free_inode", "bit already cleared for inode %lu", ino);
    } else {
        buffer_head* bh2;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, block_group, &bh2);
        if (gdp) {
            gdp->bg_free_inodes_count++;
            if (is_directory)
                gdp->bg_used_dirs_count--;
            mark_buffer_dirty(bh2, 1);
        }
        es->s_free_inodes_count++;
        mark_buffer_dirty(sbi->s_sbh, 1);
    }
    mark_buffer_dirty(bh, 1);
    if (sb->s_flags & MS_SYNCHRONOUS)
        write_and_wait(bh);
    sb->s_dirt = 1;
    ext2_unlock_super(sb);
}

bool ext2_inode_marked_free(super_block* sb, unsigned long ino)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (!ino || ino > sbi->s_es->s_inodes_count)
        return false;
    u32 group = u32((ino - 1) / sbi->s_inodes_per_group);
    int bit = int((ino - 1) % sbi->s_inodes_per_group);
    // The group's bitmap is read into the cache when it is not there: a
    // volume can have more groups than the cache holds, and an inode whose
    // bitmap no call had read yet passed for one in use.
    ext2_lock_super(sb);
    int slot = inode_bitmap_slot(sb, group);
    bool marked_free = slot >= 0 && !test_bit(bit, sbi->s_inode_bitmap[slot]->b_data);
    ext2_unlock_super(sb);
    return marked_free;
}

unsigned long ext2_count_free_inodes(super_block* sb) { return EXT2_SB(sb)->s_es->s_free_inodes_count; }

void ext2_check_inodes_bitmap(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    unsigned long bitmap_count = 0;
    for (unsigned int g = 0; g < sbi->s_groups_count; g++) {
        ext2_group_desc* gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp)
            continue;
        int slot = inode_bitmap_slot(sb, g);
        if (slot < 0)
            continue;
        unsigned long x = ext2_count_free(sbi->s_inode_bitmap[slot], sbi->s_inodes_per_group / 8);
        if (gdp->bg_free_inodes_count != x)
            ext2_error(sb, "ext2_check_inodes_bitmap", "Wrong free inodes count in group %d, stored = %d, counted = %lu",
                       g, int(gdp->bg_free_inodes_count), x);
        bitmap_count += x;
    }
    if (es->s_free_inodes_count != bitmap_count)
        ext2_error(sb, "ext2_check_inodes_bitmap", "Wrong free inodes count in super block, stored = %lu, counted = %lu",
                   static_cast<unsigned long>(es->s_free_inodes_count), bitmap_count);
    ext2_unlock_super(sb);
}
