// ext2 truncation: frees the blocks of a file beyond its size.
//
// No lock of its own: pointers are read again after every possible sleep,
// a block whose buffer someone else still uses is left for another pass
// (after yielding the processor), and an indirect block is judged empty
// only after its buffer and its parent's are unlocked. The passes are
// bounded, so a buffer that never comes free cannot hang the caller.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>

namespace {

// Passes before truncation gives up on blocks that stay in use; the blocks
// left are still allocated to the file and nothing is lost. The first
// passes only yield; later ones sleep a tick each, so the bound is seconds
// of waiting, long enough for any write in flight to finish.
constexpr int MAX_TRUNCATE_PASSES = 1000;
constexpr int YIELDING_PASSES = 16;

// A run of contiguous blocks waiting to be freed with one call.
struct free_run {
    inode* owner;
    unsigned long start = 0;
    unsigned long count = 0;

    void flush()
    {
        if (count)
            ext2_free_blocks(owner, start, count);
        count = 0;
    }
    void add(unsigned long block)
    {
        if (count && block == start + count) {
            count++;
            return;
        }
        flush();
        start = block;
        count = 1;
    }
};

// First file block wholly beyond the size.
unsigned long first_free_block(inode* i)
{
    unsigned long bs = i->i_sb->s_blocksize;
    return static_cast<unsigned long>((static_cast<foff_t>(i->i_size) + bs - 1) >> i->i_sb->s_blocksize_bits);
}

void write_and_wait(buffer_head* bh)
{
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}

// Clears the pointer *p held by holder (null: the inode) without freeing
// what it names.
void drop_pointer(inode* i, u32* p, buffer_head* holder)
{
    *p = 0;
    if (holder)
        mark_buffer_dirty(holder, 1);
    else
        mark_inode_dirty(i);
}

// Frees the block *p points at (in the inode or in holder) unless its
// buffer is busy; 1 asks for another pass. above[0..depth) are the indirect
// blocks over *p. A pointer naming no data block of the volume is reported
// and dropped: the block it names belongs to someone else.
int free_pointer(inode* i, u32* p, buffer_head* holder, const u32* above, int depth, free_run& run)
{
    unsigned long bs = i->i_sb->s_blocksize;
    u32 tmp = *p;
    if (!tmp)
        return 0;
    if (!ext2_pointer_ok(i, depth ? "trunc_indirect" : "trunc_direct", tmp, above, depth)) {
        drop_pointer(i, p, holder);
        return 0;
    }
    buffer_head* bh = get_hash_table(i->i_dev, int(tmp), int(bs));
    if (tmp != *p) {
        brelse(bh);
        return 1;
    }
    if (bh && (bh->b_count != 1 || buffer_locked(bh))) {
        brelse(bh);
        return 1;
    }
    *p = 0;
    i->i_blocks -= bs / 512;
    mark_inode_dirty(i);
    if (holder)
        mark_buffer_dirty(holder, 1);
    bforget(bh);
    run.add(tmp);
    return 0;
}

int trunc_direct(inode* i, free_run& run)
{
    ext2_inode_part* ei = EXT2_I(i);
    int retry = 0;
    for (unsigned long k = first_free_block(i); k < EXT2_NDIR_BLOCKS; k++)
        retry |= free_pointer(i, &ei->i_data[k], nullptr, nullptr, 0, run);
    return retry;
}

// Frees the indirect block at *p when all its entries are zero and nobody
// else holds it; releases ind_bh. 1 asks for another pass.
int check_block_empty(inode* i, buffer_head* ind_bh, u32* p, buffer_head* parent)
{
    while (buffer_locked(ind_bh) || (parent && buffer_locked(parent))) {
        wait_on_buffer(ind_bh);
        if (parent)
            wait_on_buffer(parent);
    }
    unsigned long bs = i->i_sb->s_blocksize;
    const u32* entry = reinterpret_cast<const u32*>(ind_bh->b_data);
    for (unsigned long k = 0; k < bs / 4; k++) {
        if (entry[k]) {
            if (IS_SYNC(i) && buffer_dirty(ind_bh))
                write_and_wait(ind_bh);
            brelse(ind_bh);
            return 0;
        }
    }
    if (ind_bh->b_count != 1) {
        brelse(ind_bh);
        return 1;
    }
    u32 tmp = *p;
    *p = 0;
    i->i_blocks -= bs / 512;
    mark_inode_dirty(i);
    bforget(ind_bh);
    if (parent)
        mark_buffer_dirty(parent, 1);
    if (tmp)
        ext2_free_blocks(i, tmp, 1);
    return 0;
}

// The tree of level l (1 single, 2 double, 3 triple indirect) under *p,
// whose first file block is f; parent holds *p (null: the inode), and
// above[0..depth) are the indirect blocks over it.
int trunc_tree(inode* i, unsigned long f, u32* p, buffer_head* parent, int level, free_run& run, const u32* above,
               int depth)
{
    static const char* const names[] = {"", "trunc_indirect", "trunc_dindirect", "trunc_tindirect"};
    super_block* sb = i->i_sb;
    unsigned long bs = sb->s_blocksize;
    u32 tmp = *p;
    if (!tmp)
        return 0;
    unsigned long d = first_free_block(i);
    if (!ext2_pointer_ok(i, names[level], tmp, above, depth)) {
        // Nothing is read or freed through it; a tree wholly past the end
        // is given up.
        if (f >= d)
            drop_pointer(i, p, parent);
        return 0;
    }
    buffer_head* ind_bh = bread(i->i_dev, int(tmp), int(bs));
    if (tmp != *p) {
        brelse(ind_bh);
        return 1;
    }
    if (!ind_bh) {
        ext2_error(sb, names[level], "Read failure, inode=%ld, block=%d", long(i->i_ino), int(tmp));
        drop_pointer(i, p, parent);
        return 0;
    }
    unsigned bits = EXT2_SB(sb)->s_addr_per_block_bits;
    u64 span = u64(1) << (bits * unsigned(level - 1));
    unsigned long entries = bs / 4;
    unsigned long start = d > f ? static_cast<unsigned long>((d - f) / span) : 0;
    u32* entry = reinterpret_cast<u32*>(ind_bh->b_data);
    u32 chain[3];
    for (int k = 0; k < depth; k++)
        chain[k] = above[k];
    chain[depth] = tmp;
    int retry = 0;
    for (unsigned long k = start; k < entries; k++) {
        if (level == 1) {
            wait_on_buffer(ind_bh);
            retry |= free_pointer(i, &entry[k], ind_bh, chain, depth + 1, run);
        } else {
            retry |= trunc_tree(i, static_cast<unsigned long>(f + k * span), &entry[k], ind_bh, level - 1, run, chain,
                                depth + 1);
        }
    }
    run.flush();
    retry |= check_block_empty(i, ind_bh, p, parent);
    return retry;
}

}  // namespace

void ext2_truncate(inode* i)
{
    if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
        return;
    // A fast symbolic link keeps its text where the pointers would be.
    if (S_ISLNK(i->i_mode) && !i->i_blocks)
        return;
    if (IS_APPEND(i) || IS_IMMUTABLE(i))
        return;
    ext2_discard_prealloc(i);
    ext2_inode_part* ei = EXT2_I(i);
    super_block* sb = i->i_sb;
    unsigned long a = EXT2_ADDR_PER_BLOCK(sb);
    for (int pass = 0;; pass++) {
        free_run run{i};
        int retry = trunc_direct(i, run);
        run.flush();
        retry |= trunc_tree(i, EXT2_NDIR_BLOCKS, &ei->i_data[EXT2_IND_BLOCK], nullptr, 1, run, nullptr, 0);
        retry |= trunc_tree(i, EXT2_NDIR_BLOCKS + a, &ei->i_data[EXT2_DIND_BLOCK], nullptr, 2, run, nullptr, 0);
        retry |= trunc_tree(i, EXT2_NDIR_BLOCKS + a + a * a, &ei->i_data[EXT2_TIND_BLOCK], nullptr, 3, run, nullptr,
                            0);
        run.flush();
        if (!retry)
            break;
        if (pass == MAX_TRUNCATE_PASSES) {
            ext2_warning(sb, "ext2_truncate", "blocks still in use, left allocated - inode=%lu", i->i_ino);
            break;
        }
        if (IS_SYNC(i) && (i->i_state & I_DIRTY))
            ext2_sync_inode(i);
        run_task_queue(&tq_disk);
        if (pass < YIELDING_PASSES) {
            current->policy |= SCHED_YIELD;
            schedule();
        } else {
            // A buffer under write stays busy for as long as the disk
            // takes: yielding alone would use the passes up in no time.
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
        }
    }
    unsigned long offset = static_cast<unsigned long>(i->i_size) & (sb->s_blocksize - 1);
    if (offset) {
        int err;
        buffer_head* bh = ext2_bread(i, int(static_cast<foff_t>(i->i_size) >> sb->s_blocksize_bits), 0, &err);
        if (bh) {
            memset(bh->b_data + offset, 0, sb->s_blocksize - offset);
            mark_buffer_dirty(bh, 0);
            brelse(bh);
        }
    }
    i->i_mtime = i->i_ctime = ext2_now();
    mark_inode_dirty(i);
    ext2_report_suppressed(sb);
}
