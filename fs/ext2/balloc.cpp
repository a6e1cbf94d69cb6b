// ext2 block allocation: the block-bitmap cache, the search near a goal,
// the reserve, quota charges, preallocation for sequential writers, freeing
// and the consistency check of all block bitmaps.
//
// Caller holds (k). Every function here takes (S) around its changes to
// bitmaps, the bitmap cache and the free counts; bits are set and cleared
// with atomic operations so that a set bit is never taken twice.
#include <vemox/capability.h>
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <uapi/errno.h>

namespace {

inline bool in_range(unsigned long b, unsigned long first, unsigned long count)
{
    return b >= first && b < first + count;
}

void write_and_wait(buffer_head* bh)
{
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}

// Quota charges of one block, in 1 KB units.
int quota_alloc(inode* i, unsigned long n, bool warn)
{
    ext2_dquot_slots* dq = ext2_dquot(i->i_sb);
    if (!dq || !dq->alloc_block)
        return 0;
    return dq->alloc_block(i, n * (i->i_sb->s_blocksize >> 10), current->fsuid, warn ? 1 : 0);
}

void quota_free(inode* i, unsigned long n)
{
    ext2_dquot_slots* dq = ext2_dquot(i->i_sb);
    if (dq && dq->free_block)
        dq->free_block(i, n * (i->i_sb->s_blocksize >> 10));
}

// Reads group's block bitmap into slot.
int read_block_bitmap(super_block* sb, unsigned int block_group, unsigned long bitmap_nr)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    int retval = 0;
    buffer_head* bh = nullptr;
    ext2_group_desc* gdp = ext2_get_group_desc(sb, block_group, nullptr);
    if (!gdp) {
        retval = -EIO;
    } else {
        bh = bread(sb->s_dev, int(gdp->bg_block_bitmap), int(sb->s_blocksize));
        if (!bh) {
            ext2_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %lu",
                       block_group, static_cast<unsigned long>(gdp->bg_block_bitmap));
            retval = -EIO;
        }
    }
    sbi->s_block_bitmap_number[bitmap_nr] = block_group;
    sbi->s_block_bitmap[bitmap_nr] = bh;
    return retval;
}

// The slot holding group's block bitmap, loading it as needed; on volumes
// of at most 8 groups slot g holds group g, on larger ones the slots are a
// most-recently-used list with slot 0 the latest.
int load__block_bitmap(super_block* sb, unsigned int block_group)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (block_group >= sbi->s_groups_count)
        ext2_panic(sb, "load_block_bitmap", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                   block_group, static_cast<unsigned long>(sbi->s_groups_count));
    if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
        if (sbi->s_block_bitmap[block_group]) {
            if (sbi->s_block_bitmap_number[block_group] == block_group)
                return int(block_group);
            ext2_error(sb, "load_block_bitmap", "block_group != block_bitmap_number");
        }
        int retval = read_block_bitmap(sb, block_group, block_group);
        if (retval < 0)
            return retval;
        return int(block_group);
    }
    int k;
    for (k = 0; k < sbi->s_loaded_block_bitmaps && sbi->s_block_bitmap_number[k] != block_group; k++)
        ;
    if (k < sbi->s_loaded_block_bitmaps && sbi->s_block_bitmap_number[k] == block_group) {
        u32 nr = sbi->s_block_bitmap_number[k];
        buffer_head* bh = sbi->s_block_bitmap[k];
        for (int j = k; j > 0; j--) {
            sbi->s_block_bitmap_number[j] = sbi->s_block_bitmap_number[j - 1];
            sbi->s_block_bitmap[j] = sbi->s_block_bitmap[j - 1];
        }
        sbi->s_block_bitmap_number[0] = nr;
        sbi->s_block_bitmap[0] = bh;
        if (!bh)
            return read_block_bitmap(sb, block_group, 0);
        return 0;
    }
    if (sbi->s_loaded_block_bitmaps < EXT2_MAX_GROUP_LOADED)
        sbi->s_loaded_block_bitmaps++;
    else
        brelse(sbi->s_block_bitmap[EXT2_MAX_GROUP_LOADED - 1]);
    for (int j = sbi->s_loaded_block_bitmaps - 1; j > 0; j--) {
        sbi->s_block_bitmap_number[j] = sbi->s_block_bitmap_number[j - 1];
        sbi->s_block_bitmap[j] = sbi->s_block_bitmap[j - 1];
    }
    return read_block_bitmap(sb, block_group, 0);
}

// Front end: the common cases without a search. A slot left without a
// buffer counts as an unreadable bitmap.
int load_block_bitmap(super_block* sb, unsigned int block_group)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    int slot;
    if (sbi->s_loaded_block_bitmaps > 0 && sbi->s_block_bitmap_number[0] == block_group && sbi->s_block_bitmap[0])
        return 0;
    if (sbi->s_groups_count <= EXT2_MAX_GROUP_LOADED && sbi->s_block_bitmap_number[block_group] == block_group &&
        sbi->s_block_bitmap[block_group])
        slot = int(block_group);
    else
        slot = load__block_bitmap(sb, block_group);
    if (slot >= 0 && !sbi->s_block_bitmap[slot])
        return -EIO;
    return slot;
}

// First byte of the bitmap that is wholly free, from byte start over len
// bytes; -1 when none.
int find_free_byte(const unsigned char* map, int start, int len)
{
    for (int k = start; k < start + len; k++) {
        if (map[k] == 0)
            return k;
    }
    return -1;
}

// The block bitmap of a group, for ext2_new_block: null when it cannot be
// read, with -EIO in *err and the super block unlocked, as that function
// fails.
buffer_head* new_block_bitmap(super_block* sb, unsigned int group, int* err)
{
    int slot = load_block_bitmap(sb, group);
    if (slot < 0) {
        *err = -EIO;
        ext2_unlock_super(sb);
        return nullptr;
    }
    return EXT2_SB(sb)->s_block_bitmap[slot];
}

}  // namespace

void ext2_free_blocks(inode* i, unsigned long block, unsigned long count)
{
    super_block* sb = i ? i->i_sb : nullptr;
    if (!sb) {
        printk("ext2_free_blocks: nonexistent device");
        return;
    }
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    if (block < es->s_first_data_block || u64(block) + count > es->s_blocks_count) {
        ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu", block, count);
        ext2_unlock_super(sb);
        return;
    }
    while (count) {
        unsigned int block_group = unsigned((block - es->s_first_data_block) / sbi->s_blocks_per_group);
        unsigned long bit = (block - es->s_first_data_block) % sbi->s_blocks_per_group;
        unsigned long overflow = 0;
        unsigned long n = count;
        // A run crossing a group's end is split at the boundary.
        if (bit + n > sbi->s_blocks_per_group) {
            overflow = bit + n - sbi->s_blocks_per_group;
            n -= overflow;
        }
        int slot = load_block_bitmap(sb, block_group);
        if (slot < 0)
            break;
        buffer_head* bh = sbi->s_block_bitmap[slot];
        buffer_head* bh2;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, block_group, &bh2);
        if (!gdp)
            break;
        if ((sbi->s_mount_opt & EXT2_MOUNT_CHECK_STRICT) &&
            (in_range(gdp->bg_block_bitmap, block, n) || in_range(gdp->bg_inode_bitmap, block, n) ||
             in_range(block, gdp->bg_inode_table, sbi->s_itb_per_group) ||
             in_range(block + n - 1, gdp->bg_inode_table, sbi->s_itb_per_group)))
            ext2_panic(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu", block, n);
        for (unsigned long k = 0; k < n; k++) {
            if (!test_and_clear_bit(int(bit + k), bh->b_data)) {
                ext2_warning(sb, "ext2_free_blocks", "bit already cleared for block %lu", block + k);
            } else {
                quota_free(i, 1);
                gdp->bg_free_blocks_count++;
                es->s_free_blocks_count++;
            }
        }
        mark_buffer_dirty(bh2, 1);
        mark_buffer_dirty(sbi->s_sbh, 1);
        mark_buffer_dirty(bh, 1);
        if (sb->s_flags & MS_SYNCHRONOUS)
            write_and_wait(bh);
        block += n;
        count = overflow;
    }
    sb->s_dirt = 1;
    ext2_unlock_super(sb);
}

int ext2_new_block(inode* i, unsigned long goal, u32* prealloc_count, u32* prealloc_block, int* err)
{
    *err = -ENOSPC;
    super_block* sb = i ? i->i_sb : nullptr;
    if (!sb) {
        printk("ext2_new_block: nonexistent device");
        return 0;
    }
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    if (es->s_free_blocks_count <= es->s_r_blocks_count && current->fsuid != sbi->s_resuid &&
        (sbi->s_resgid == 0 || !in_group_p(sbi->s_resgid)) && !capable(CAP_SYS_RESOURCE)) {
        ext2_unlock_super(sb);
        return 0;
    }

    const unsigned long bpg = sbi->s_blocks_per_group;
    unsigned int group;
    int j;
    buffer_head* bh;
    buffer_head* bh2;
    ext2_group_desc* gdp;
    unsigned char* map;
    unsigned long block;

repeat:
    if (goal < es->s_first_data_block || goal >= es->s_blocks_count)
        goal = es->s_first_data_block;
    group = unsigned((goal - es->s_first_data_block) / bpg);
    gdp = ext2_get_group_desc(sb, group, &bh2);
    if (!gdp) {
        *err = -EIO;
        ext2_unlock_super(sb);
        return 0;
    }
    if (gdp->bg_free_blocks_count > 0) {
        j = int((goal - es->s_first_data_block) % bpg);
        bh = new_block_bitmap(sb, group, err);
        if (!bh)
            return 0;
        map = reinterpret_cast<unsigned char*>(bh->b_data);
        if (!test_bit(j, bh->b_data))
            goto got_block;
        int end_goal = 0;
        if (j) {
            // Near the goal: up to the next 64-bit boundary.
            end_goal = (j + 63) & ~63;
            if (end_goal > int(bpg))
                end_goal = int(bpg);
            int k = find_next_zero_bit(bh->b_data, end_goal, j);
            if (k < end_goal) {
                j = k;
                goto got_block;
            }
        }
        int s = end_goal;
        int byte = find_free_byte(map, s >> 3, int((bpg - unsigned(s) + 7) >> 3));
        if (byte >= 0 && byte * 8 < int(bpg)) {
            j = byte * 8;
            goto search_back;
        }
        int k = find_next_zero_bit(bh->b_data, int(bpg), s);
        if (k < int(bpg)) {
            j = k;
            goto got_block;
        }
    }

    // The goal's group has nothing: the other groups in order.
    for (unsigned long n = 0; n < sbi->s_groups_count; n++) {
        group++;
        if (group >= sbi->s_groups_count)
            group = 0;
        gdp = ext2_get_group_desc(sb, group, &bh2);
        if (!gdp) {
            *err = -EIO;
            ext2_unlock_super(sb);
            return 0;
        }
        if (gdp->bg_free_blocks_count > 0)
            goto found_group;
    }
    ext2_unlock_super(sb);
    return 0;

found_group:
    bh = new_block_bitmap(sb, group, err);
    if (!bh)
        return 0;
    map = reinterpret_cast<unsigned char*>(bh->b_data);
    {
        int byte = find_free_byte(map, 0, int(bpg >> 3));
        if (byte >= 0) {
            j = byte * 8;
            goto search_back;
        }
        j = find_first_zero_bit(bh->b_data, int(bpg));
        if (j >= int(bpg)) {
            ext2_error(sb, "ext2_new_block", "Free blocks count corrupted for block group %d", group);
            ext2_unlock_super(sb);
            return 0;
        }
        goto got_block;
    }

search_back:
    // Enter a run of free blocks at its start.
    for (int k = 0; k < 7 && j > 0 && !test_bit(j - 1, bh->b_data); k++)
        j--;

got_block:
    if (quota_alloc(i, 1, true)) {
        ext2_unlock_super(sb);
        *err = -EDQUOT;
        return 0;
    }
    block = static_cast<unsigned long>(j) + group * bpg + es->s_first_data_block;
    if (block < es->s_blocks_count && ext2_block_fault(sb, u32(block))) {
        // A damaged bitmap calls the volume's own metadata free: handed out,
        // the block would be zeroed and filled with file data. It is marked
        // in use, so that no later search finds it, and the search goes on.
        ext2_error(sb, "ext2_new_block", "Allocating block in system zone - block = %u", unsigned(block));
        quota_free(i, 1);
        if (!test_and_set_bit(j, bh->b_data)) {
            mark_buffer_dirty(bh, 1);
            if (gdp->bg_free_blocks_count) {
                gdp->bg_free_blocks_count--;
                mark_buffer_dirty(bh2, 1);
            }
            if (es->s_free_blocks_count) {
                es->s_free_blocks_count--;
                mark_buffer_dirty(sbi->s_sbh, 1);
            }
            sb->s_dirt = 1;
        }
        goto repeat;
    }
    if (test_and_set_bit(j, bh->b_data)) {
        ext2_warning(sb, "ext2_new_block", "bit already set for block %d", j);
        quota_free(i, 1);
        goto repeat;
    }

    // The bitmap bit, the preallocation and the quota charges are undone
    // together if the block turns out to lie beyond the volume.
    u32 taken_prealloc = 0;
    if (prealloc_count && prealloc_block) {
        *prealloc_count = 0;
        *prealloc_block = u32(block + 1);
        int size = es->s_prealloc_blocks ? es->s_prealloc_blocks : EXT2_DEFAULT_PREALLOC_BLOCKS;
        for (int k = 1; k < size && j + k < int(bpg); k++) {
            if (quota_alloc(i, 1, false))
                break;
            if (test_and_set_bit(j + k, bh->b_data)) {
                quota_free(i, 1);
                break;
            }
            (*prealloc_count)++;
        }
        taken_prealloc = *prealloc_count;
        gdp->bg_free_blocks_count = u16(gdp->bg_free_blocks_count - taken_prealloc);
        es->s_free_blocks_count -= taken_prealloc;
    }

    if (block >= es->s_blocks_count) {
        // Bits past the volume's end in the last group's bitmap are not
        // blocks: give back everything this call took.
        for (u32 k = 0; k <= taken_prealloc; k++)
            clear_bit(j + int(k), bh->b_data);
        quota_free(i, 1 + taken_prealloc);
        if (taken_prealloc) {
            gdp->bg_free_blocks_count = u16(gdp->bg_free_blocks_count + taken_prealloc);
            es->s_free_blocks_count += taken_prealloc;
            *prealloc_count = 0;
        }
        ext2_error(sb, "ext2_new_block", "block >= blocks count - block_group = %d, block=%d", group, int(block));
        ext2_unlock_super(sb);
        return 0;
    }
    mark_buffer_dirty(bh, 1);
    if (sb->s_flags & MS_SYNCHRONOUS)
        write_and_wait(bh);

    buffer_head* nbh = getblk(sb->s_dev, int(block), int(sb->s_blocksize));
    if (!nbh) {
        ext2_error(sb, "ext2_new_block", "cannot get block %d", int(block));
        ext2_unlock_super(sb);
        return 0;
    }
    if (!buffer_uptodate(nbh))
        wait_on_buffer(nbh);
    memset(nbh->b_data, 0, sb->s_blocksize);
    mark_buffer_uptodate(nbh, 1);
    mark_buffer_dirty(nbh, 1);
    brelse(nbh);

    gdp->bg_free_blocks_count--;
    mark_buffer_dirty(bh2, 1);
    es->s_free_blocks_count--;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
    ext2_unlock_super(sb);
    *err = 0;
    return int(block);
}

unsigned long ext2_count_free_blocks(super_block* sb) { return EXT2_SB(sb)->s_es->s_free_blocks_count; }

void ext2_check_blocks_bitmap(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_lock_super(sb);
    ext2_superblock* es = sbi->s_es;
    unsigned long desc_count = 0, bitmap_count = 0;
    for (unsigned int g = 0; g < sbi->s_groups_count; g++) {
        ext2_group_desc* gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp)
            continue;
        desc_count += gdp->bg_free_blocks_count;
        int slot = load_block_bitmap(sb, g);
        if (slot < 0)
            continue;
        buffer_head* bh = sbi->s_block_bitmap[slot];
        if (ext2_group_has_copy(sbi, g)) {
            if (!test_bit(0, bh->b_data))
                ext2_error(sb, "ext2_check_blocks_bitmap", "Superblock in group %d is marked free", g);
            for (u32 k = 0; k < sbi->s_gdb_count; k++) {
                if (!test_bit(int(k + 1), bh->b_data))
                    ext2_error(sb, "ext2_check_blocks_bitmap", "Descriptor block #%d in group %d is marked free",
                               int(k), g);
            }
        }
        unsigned long base = g * sbi->s_blocks_per_group + es->s_first_data_block;
        // The descriptors were checked at mount, but the device can be
        // written under a mounted volume: a block outside the group is
        // reported, never looked up past the bitmap.
        auto in_group = [&](unsigned long block, unsigned long count) {
            return block >= base && block - base + count <= sbi->s_blocks_per_group;
        };
        if (!in_group(gdp->bg_block_bitmap, 1))
            ext2_error(sb, "ext2_check_blocks_bitmap", "Block bitmap for group %d not in group (block %lu)", g,
                       static_cast<unsigned long>(gdp->bg_block_bitmap));
        else if (!test_bit(int(gdp->bg_block_bitmap - base), bh->b_data))
            ext2_error(sb, "ext2_check_blocks_bitmap", "Block bitmap for group %d is marked free", g);
        if (!in_group(gdp->bg_inode_bitmap, 1))
            ext2_error(sb, "ext2_check_blocks_bitmap", "Inode bitmap for group %d not in group (block %lu)", g,
                       static_cast<unsigned long>(gdp->bg_inode_bitmap));
        else if (!test_bit(int(gdp->bg_inode_bitmap - base), bh->b_data))
            ext2_error(sb, "ext2_check_blocks_bitmap", "Inode bitmap for group %d is marked free", g);
        if (!in_group(gdp->bg_inode_table, sbi->s_itb_per_group)) {
            ext2_error(sb, "ext2_check_blocks_bitmap", "Inode table for group %d not in group (block %lu)", g,
                       static_cast<unsigned long>(gdp->bg_inode_table));
        } else {
            for (u32 k = 0; k < sbi->s_itb_per_group; k++) {
                if (!test_bit(int(gdp->bg_inode_table - base + k), bh->b_data))
                    ext2_error(sb, "ext2_check_blocks_bitmap",
                               "Block #%d of the inode table in group %d is marked free", int(k), g);
            }
        }
        unsigned long x = ext2_count_free(bh, unsigned(sb->s_blocksize));
        if (gdp->bg_free_blocks_count != x)
            ext2_error(sb, "ext2_check_blocks_bitmap", "Wrong free blocks count for group %d, stored = %d, counted = %lu",
                       g, int(gdp->bg_free_blocks_count), x);
        bitmap_count += x;
    }
    if (es->s_free_blocks_count != bitmap_count)
        ext2_error(sb, "ext2_check_blocks_bitmap", "Wrong free blocks count in super block, stored = %lu, counted = %lu",
                   static_cast<unsigned long>(es->s_free_blocks_count), bitmap_count);
    ext2_unlock_super(sb);
    (void)desc_count;
}
