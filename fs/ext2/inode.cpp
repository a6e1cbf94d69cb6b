// ext2 inodes and block mapping: file blocks to device blocks (allocating
// data and indirect blocks on demand), reading and writing inode-table
// entries, deletion, attribute changes and the permission check.
//
// Mapping may sleep in buffer reads; every pointer is compared again after
// a possible sleep, and a block allocated by a caller that lost the race for
// a pointer is freed again.
#include <vemox/config.h>
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/signal.h>
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/pipe.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <uapi/errno.h>

inode_operations ext2_file_inode_operations = {
    &ext2_file_operations,
    nullptr,           // create
    nullptr,           // lookup
    nullptr,           // link
    nullptr,           // unlink
    nullptr,           // symlink
    nullptr,           // mkdir
    nullptr,           // rmdir
    nullptr,           // mknod
    nullptr,           // rename
    nullptr,           // readlink
    nullptr,           // follow_link
    generic_readpage,  // readpage
    nullptr,           // writepage
    ext2_bmap,         // bmap
    ext2_truncate,     // truncate
    ext2_permission,   // permission
    nullptr,           // smap
    nullptr,           // updatepage
    nullptr,           // revalidate
};

namespace {

inline bool synchronous(inode* i) { return IS_SYNC(i) || EXT2_I(i)->i_osync; }

void write_and_wait(buffer_head* bh)
{
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
}

// Last block past the triple-indirect range, as a 64-bit count.
u64 block_limit(super_block* sb)
{
    u64 a = EXT2_ADDR_PER_BLOCK(sb);
    return EXT2_NDIR_BLOCKS + a + a * a + a * a * a;
}

// The path to a file block: offsets[0] is the pointer in the inode, the
// others are entries of the indirect blocks below it. Returns the number of
// offsets, or 0 after a warning under function's name for a block out of
// range.
int block_path(inode* i, long block, int offsets[4], const char* function)
{
    super_block* sb = i->i_sb;
    long a = long(EXT2_ADDR_PER_BLOCK(sb));
    int bits = int(EXT2_SB(sb)->s_addr_per_block_bits);
    if (block < 0) {
        ext2_warning(sb, function, "block < 0");
        return 0;
    }
    if (u64(block) >= block_limit(sb)) {
        ext2_warning(sb, function, "block > big");
        return 0;
    }
    if (block < EXT2_NDIR_BLOCKS) {
        offsets[0] = int(block);
        return 1;
    }
    block -= EXT2_NDIR_BLOCKS;
    if (block < a) {
        offsets[0] = EXT2_IND_BLOCK;
        offsets[1] = int(block);
        return 2;
    }
    block -= a;
    if (block < (1l << (bits * 2))) {
        offsets[0] = EXT2_DIND_BLOCK;
        offsets[1] = int(block >> bits);
        offsets[2] = int(block & (a - 1));
        return 3;
    }
    block -= 1l << (bits * 2);
    offsets[0] = EXT2_TIND_BLOCK;
    offsets[1] = int(block >> (bits * 2));
    offsets[2] = int((block >> bits) & (a - 1));
    offsets[3] = int(block & (a - 1));
    return 4;
}

// Entry nr of an indirect block, or 0 on a read failure or a hole.
int block_bmap(super_block* sb, int block, int nr)
{
    if (!block)
        return 0;
    buffer_head* bh = bread(sb->s_dev, block, int(sb->s_blocksize));
    if (!bh)
        return 0;
    int tmp = int(reinterpret_cast<u32*>(bh->b_data)[nr]);
    brelse(bh);
    return tmp;
}

buffer_head* inode_getblk(inode* i, int nr, int create, int new_block, int* err)
{
    ext2_inode_part* ei = EXT2_I(i);
    super_block* sb = i->i_sb;
    u32* p = ei->i_data + nr;
    buffer_head* result;
    unsigned long goal = 0;
    int tmp;
repeat:
    tmp = int(*p);
    if (tmp) {
        if (!ext2_pointer_ok(i, "ext2_getblk", u32(tmp), nullptr, 0)) {
            *err = -EIO;
            return nullptr;
        }
        result = getblk(i->i_dev, tmp, int(sb->s_blocksize));
        if (tmp == int(*p))
            return result;
        brelse(result);
        goto repeat;
    }
    *err = -EFBIG;
    if (!create)
        return nullptr;
    if (ei->i_next_alloc_block == u32(new_block))
        goal = ei->i_next_alloc_goal;
    if (!goal) {
        for (int k = nr - 1; k >= 0; k--) {
            if (ei->i_data[k]) {
                goal = ei->i_data[k];
                break;
            }
        }
    }
    if (!goal)
        goal = ei->i_block_group * EXT2_SB(sb)->s_blocks_per_group + EXT2_SB(sb)->s_es->s_first_data_block;
    tmp = ext2_alloc_block(i, goal, err);
    if (!tmp)
        return nullptr;
    result = getblk(i->i_dev, tmp, int(sb->s_blocksize));
    if (*p) {
        ext2_free_blocks(i, unsigned(tmp), 1);
        brelse(result);
        goto repeat;
    }
    *p = u32(tmp);
    ei->i_next_alloc_block = u32(new_block);
    ei->i_next_alloc_goal = u32(tmp);
    i->i_ctime = ext2_now();
    i->i_blocks += sb->s_blocksize / 512;
    if (synchronous(i))
        ext2_sync_inode(i);
    else
        mark_inode_dirty(i);
    return result;
}

// above[0..depth) are the indirect blocks that led here, bh's own last.
buffer_head* block_getblk(inode* i, buffer_head* bh, int nr, int create, int blocksize, int new_block, int* err,
                          const u32* above, int depth)
{
    ext2_inode_part* ei = EXT2_I(i);
    buffer_head* result;
    unsigned long goal = 0;
    int tmp;
    u32* p;
    if (!bh)
        return nullptr;
    if (!buffer_uptodate(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            brelse(bh);
            return nullptr;
        }
    }
    p = reinterpret_cast<u32*>(bh->b_data) + nr;
repeat:
    tmp = int(*p);
    if (tmp) {
        if (!ext2_pointer_ok(i, "ext2_getblk", u32(tmp), above, depth)) {
            brelse(bh);
            *err = -EIO;
            return nullptr;
        }
        result = getblk(bh->b_dev, tmp, blocksize);
        if (tmp == int(*p)) {
            brelse(bh);
            return result;
        }
        brelse(result);
        goto repeat;
    }
    *err = -EFBIG;
    if (!create) {
        brelse(bh);
        return nullptr;
    }
    if (ei->i_next_alloc_block == u32(new_block))
        goal = ei->i_next_alloc_goal;
    if (!goal) {
        u32* base = reinterpret_cast<u32*>(bh->b_data);
        for (int k = nr - 1; k >= 0; k--) {
            if (base[k]) {
                goal = base[k];
                break;
            }
        }
        if (!goal)
            goal = bh->b_blocknr;
    }
    tmp = ext2_alloc_block(i, goal, err);
    if (!tmp) {
        brelse(bh);
        return nullptr;
    }
    result = getblk(bh->b_dev, tmp, blocksize);
    if (*p) {
        ext2_free_blocks(i, unsigned(tmp), 1);
        brelse(result);
        goto repeat;
    }
    *p = u32(tmp);
    mark_buffer_dirty(bh, 1);
    if (synchronous(i))
        write_and_wait(bh);
    i->i_ctime = ext2_now();
    i->i_blocks += unsigned(blocksize) / 512;
    mark_inode_dirty(i);
    ei->i_next_alloc_block = u32(new_block);
    ei->i_next_alloc_goal = u32(tmp);
    brelse(bh);
    return result;
}

}  // namespace

void ext2_discard_prealloc(inode* i)
{
    ext2_inode_part* ei = EXT2_I(i);
    if (ei->i_prealloc_count) {
        u32 total = ei->i_prealloc_count;
        ei->i_prealloc_count = 0;
        ext2_free_blocks(i, ei->i_prealloc_block, total);
    }
}

int ext2_alloc_block(inode* i, unsigned long goal, int* err)
{
    ext2_inode_part* ei = EXT2_I(i);
    super_block* sb = i->i_sb;
    wait_on_super(sb);
    if (ei->i_prealloc_count && (goal == ei->i_prealloc_block || goal + 1 == ei->i_prealloc_block)) {
        unsigned long result = ei->i_prealloc_block++;
        ei->i_prealloc_count--;
        buffer_head* bh = getblk(sb->s_dev, int(result), int(sb->s_blocksize));
        if (!bh) {
            ext2_error(sb, "ext2_alloc_block", "cannot get block %lu", result);
            return 0;
        }
        if (!buffer_uptodate(bh))
            wait_on_buffer(bh);
        memset(bh->b_data, 0, sb->s_blocksize);
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh, 1);
        brelse(bh);
        return int(result);
    }
    ext2_discard_prealloc(i);
    if (S_ISREG(i->i_mode))
        return ext2_new_block(i, goal, &ei->i_prealloc_count, &ei->i_prealloc_block, err);
    return ext2_new_block(i, goal, nullptr, nullptr, err);
}

int ext2_bmap(inode* i, int block)
{
    int offsets[4];
    int depth = block_path(i, block, offsets, "ext2_bmap");
    if (!depth)
        return 0;
    // A pointer that is refused reads as a hole: nothing of another file
    // or of the metadata reaches the reader.
    u32 above[3];
    u32 p = EXT2_I(i)->i_data[offsets[0]];
    for (int k = 0;; k++) {
        if (!p || !ext2_pointer_ok(i, "ext2_bmap", p, above, k))
            return 0;
        if (k + 1 == depth)
            return int(p);
        above[k] = p;
        p = u32(block_bmap(i->i_sb, int(p), offsets[k + 1]));
    }
}

namespace {

buffer_head* getblk_mapped(inode* i, long block, int create, int* err)
{
    ext2_inode_part* ei = EXT2_I(i);
    *err = -EIO;
    int offsets[4];
    int depth = block_path(i, block, offsets, "ext2_getblk");
    if (!depth)
        return nullptr;
    // A sequential writer's indirect and data blocks share one goal.
    if (u32(block) == ei->i_next_alloc_block + 1) {
        ei->i_next_alloc_block++;
        ei->i_next_alloc_goal++;
    }
    *err = -ENOSPC;
    int b = int(block);
    buffer_head* bh = inode_getblk(i, offsets[0], create, b, err);
    u32 above[3];
    for (int k = 1; k < depth && bh; k++) {
        above[k - 1] = u32(bh->b_blocknr);
        bh = block_getblk(i, bh, offsets[k], create, int(i->i_sb->s_blocksize), b, err, above, k);
    }
    return bh;
}

}  // namespace

buffer_head* ext2_getblk(inode* i, long block, int create, int* err)
{
    buffer_head* bh = getblk_mapped(i, block, create, err);
    if (bh)
        *err = 0;
    return bh;
}

buffer_head* ext2_bread(inode* i, int block, int create, int* err)
{
    super_block* sb = i->i_sb;
    unsigned long prev_blocks = i->i_blocks;
    buffer_head* bh = ext2_getblk(i, block, create, err);
    if (!bh)
        return nullptr;
    // A growing directory takes its following blocks with it.
    if (create && S_ISDIR(i->i_mode) && i->i_blocks != prev_blocks &&
        (EXT2_SB(sb)->s_feature_compat & EXT2_FEATURE_COMPAT_DIR_PREALLOC)) {
        int n = EXT2_SB(sb)->s_es->s_prealloc_dir_blocks;
        for (int k = 1; k < n; k++) {
            buffer_head* pre = ext2_getblk(i, block + k, 1, err);
            if (!pre) {
                brelse(bh);
                return nullptr;
            }
            brelse(pre);
        }
    }
    bh = bread_fill(bh);
    if (!bh)
        *err = -EIO;
    return bh;
}

namespace {

// The inode-table buffer and the entry of inode i, or null after a report
// under the name of function.
buffer_head* inode_entry(inode* i, const char* function, bool writing, ext2_disk_inode** raw)
{
    super_block* sb = i->i_sb;
    ext2_sb_part* sbi = EXT2_SB(sb);
    unsigned long ino = i->i_ino;
    bool special = ino == EXT2_ROOT_INO || (!writing && (ino == EXT2_ACL_IDX_INO || ino == EXT2_ACL_DATA_INO));
    if (!special && (ino < EXT2_FIRST_INO(sb) || ino > sbi->s_es->s_inodes_count)) {
        ext2_error(sb, function, "bad inode number: %lu", ino);
        return nullptr;
    }
    unsigned long block_group = (ino - 1) / sbi->s_inodes_per_group;
    if (block_group >= sbi->s_groups_count) {
        ext2_error(sb, function, "group >= groups count");
        return nullptr;
    }
    unsigned long group_desc = block_group >> sbi->s_desc_per_block_bits;
    unsigned long desc = block_group & (sbi->s_desc_per_block - 1);
    buffer_head* dbh = sbi->s_group_desc[group_desc];
    if (!dbh) {
        ext2_error(sb, function, "Descriptor not loaded");
        return nullptr;
    }
    ext2_group_desc* gdp = reinterpret_cast<ext2_group_desc*>(dbh->b_data) + desc;
    unsigned long offset = ((ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
    unsigned long block = gdp->bg_inode_table + (offset >> sb->s_blocksize_bits);
    buffer_head* bh = bread(i->i_dev, int(block), int(sb->s_blocksize));
    if (!bh) {
        ext2_error(sb, function, "unable to read inode block - inode=%lu, block=%lu", ino, block);
        return nullptr;
    }
    offset &= sb->s_blocksize - 1;
    *raw = reinterpret_cast<ext2_disk_inode*>(bh->b_data + offset);
    EXT2_I(i)->i_block_group = u32(block_group);
    return bh;
}

void set_attr_bits(inode* i)
{
    u32 fl = EXT2_I(i)->i_flags;
    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME);
    i->i_attr_flags = 0;
    if (fl & EXT2_SYNC_FL) {
        i->i_attr_flags |= ATTR_FLAG_SYNCRONOUS;
        i->i_flags |= S_SYNC;
    }
    if (fl & EXT2_APPEND_FL) {
        i->i_attr_flags |= ATTR_FLAG_APPEND;
        i->i_flags |= S_APPEND;
    }
    if (fl & EXT2_IMMUTABLE_FL) {
        i->i_attr_flags |= ATTR_FLAG_IMMUTABLE;
        i->i_flags |= S_IMMUTABLE;
    }
    if (fl & EXT2_NOATIME_FL) {
        i->i_attr_flags |= ATTR_FLAG_NOATIME;
        i->i_flags |= S_NOATIME;
    }
}

int update_inode(inode* i, int do_sync)
{
    ext2_inode_part* ei = EXT2_I(i);
    ext2_disk_inode* raw;
    buffer_head* bh = inode_entry(i, "ext2_write_inode", true, &raw);
    if (!bh)
        return -EIO;
    raw->i_mode = i->i_mode;
    raw->i_uid = i->i_uid;
    raw->i_gid = i->i_gid;
    raw->i_links_count = i->i_nlink;
    // A FIFO's in-memory size counts the bytes waiting in it; on disk a
    // special file has no size.
    bool sized = S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode);
    raw->i_size = sized ? u32(i->i_size) : 0;
    raw->i_atime = u32(i->i_atime);
    raw->i_ctime = u32(i->i_ctime);
    raw->i_mtime = u32(i->i_mtime);
    raw->i_blocks = u32(i->i_blocks);
    raw->i_dtime = ei->i_dtime;
    raw->i_flags = ei->i_flags;
    raw->i_faddr = ei->i_faddr;
    raw->i_frag = ei->i_frag_no;
    raw->i_fsize = ei->i_frag_size;
    raw->i_extra_a = ei->i_extra_a;
    if constexpr (config::bigmem)
        raw->i_size_high = S_ISDIR(i->i_mode) ? ei->i_extra_b : u32(u64(i->i_size) >> 32);
    else
        raw->i_size_high = S_ISDIR(i->i_mode) ? ei->i_extra_b : ei->i_high_size;
    raw->i_generation = ei->i_version;
    for (int k = 0; k < EXT2_N_BLOCKS; k++)
        raw->i_block[k] = ei->i_data[k];
    if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode))
        raw->i_block[0] = i->i_rdev;
    mark_buffer_dirty(bh, 1);
    int err = 0;
    if (do_sync) {
        write_and_wait(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            printk("IO error syncing ext2 inode [%s:%08lx]\n", bdevname(i->i_dev), i->i_ino);
            err = -EIO;
        }
    }
    brelse(bh);
    return err;
}

// Why the inode read from the table is not one in use (no links and a
// deletion time, no mode, or free in its group's inode bitmap), or null.
// The mount has refused a root that is not in use by its own fields, and a
// mount is not refused for the root's bit: that is left to e2fsck.
const char* not_in_use(inode* i, const ext2_disk_inode* raw)
{
    if (i->i_ino == EXT2_ACL_IDX_INO || i->i_ino == EXT2_ACL_DATA_INO)
        return nullptr;
    if (const char* why = ext2_disk_inode_unused(raw))
        return why;
    if (i->i_ino != EXT2_ROOT_INO && ext2_inode_marked_free(i->i_sb, i->i_ino))
        return "free in the inode bitmap";
    return nullptr;
}

}  // namespace

const char* ext2_disk_inode_unused(const ext2_disk_inode* raw)
{
    if (!raw->i_mode)
        return "no mode";
    if (!raw->i_links_count && raw->i_dtime)
        return "deleted";
    return nullptr;
}

void ext2_read_inode(inode* i)
{
    super_block* sb = i->i_sb;
    ext2_inode_part* ei = EXT2_I(i);
    ext2_disk_inode* raw;
    buffer_head* bh = inode_entry(i, "ext2_read_inode", false, &raw);
    if (!bh) {
        make_bad_inode(i);
        return;
    }
    if (const char* why = not_in_use(i, raw)) {
        // A deleted or never used inode still named by a directory entry:
        // its pointers may name blocks other files have since been given,
        // and a delete through it would free them. It is not handed out,
        // and with no links it leaves the cache at its release, which
        // deletes nothing.
        brelse(bh);
        ext2_error(sb, "ext2_read_inode", "inode not in use - inode=%lu, %s", i->i_ino, why);
        make_bad_inode(i);
        i->i_nlink = 0;
        return;
    }
    u32 group = ei->i_block_group;
    memset(ei, 0, sizeof(*ei));
    ei->i_block_group = group;
    i->i_mode = raw->i_mode;
    i->i_uid = raw->i_uid;
    i->i_gid = raw->i_gid;
    i->i_nlink = raw->i_links_count;
    i->i_size = fsize_t(raw->i_size);
    i->i_atime = long(raw->i_atime);
    i->i_ctime = long(raw->i_ctime);
    i->i_mtime = long(raw->i_mtime);
    ei->i_dtime = raw->i_dtime;
    i->i_blksize = PAGE_SIZE;
    i->i_blocks = raw->i_blocks;
    i->i_version = ++global_event;
    ei->i_flags = raw->i_flags;
    ei->i_faddr = raw->i_faddr;
    ei->i_frag_no = raw->i_frag;
    ei->i_frag_size = raw->i_fsize;
    ei->i_extra_a = raw->i_extra_a;
    if (S_ISDIR(i->i_mode)) {
        ei->i_extra_b = raw->i_size_high;
    } else if constexpr (config::bigmem) {
        // The word directories use for their ACL holds a file's high size.
        i->i_size = fsize_t(u64(raw->i_size_high) << 32 | raw->i_size);
    } else {
        ei->i_high_size = raw->i_size_high;
        // Sizes beyond 32 bits cannot be served here: show the largest.
        if (ei->i_high_size)
            i->i_size = fsize_t(0xFFFFFFFFul);
    }
    ei->i_version = raw->i_generation;
    i->i_generation = raw->i_generation;
    if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode))
        i->i_rdev = kdev_t(raw->i_block[0]);
    for (int k = 0; k < EXT2_N_BLOCKS; k++)
        ei->i_data[k] = raw->i_block[k];
    brelse(bh);

    if (i->i_ino == EXT2_ACL_IDX_INO || i->i_ino == EXT2_ACL_DATA_INO)
        i->i_op = nullptr;  // readable records without operations
    else
        set_inode_ops(i, &ext2_file_inode_operations, &ext2_dir_inode_operations,
                      &ext2_symlink_inode_operations);
    set_attr_bits(i);
}

void ext2_write_inode(inode* i) { update_inode(i, 0); }

int ext2_sync_inode(inode* i) { return update_inode(i, 1); }

void ext2_put_inode(inode* i) { ext2_discard_prealloc(i); }

void ext2_delete_inode(inode* i)
{
    if (i->i_ino == EXT2_ACL_IDX_INO || i->i_ino == EXT2_ACL_DATA_INO)
        return;
    // An inode that could not be read has nothing on disk to free.
    if (is_bad_inode(i))
        return;
    EXT2_I(i)->i_dtime = u32(ext2_now());
    EXT2_I(i)->i_version++;
    mark_inode_dirty(i);
    update_inode(i, IS_SYNC(i));
    i->i_size = 0;
    if (i->i_blocks)
        ext2_truncate(i);
    ext2_free_inode(i);
}

int ext2_notify_change(dentry* d, inode_attr* attr)
{
    inode* i = d->d_inode;
    int retval = -EPERM;
    if (attr->ia_valid & ATTR_ATTR_FLAG) {
        bool want_append = attr->ia_attr_flags & ATTR_FLAG_APPEND;
        bool want_immutable = attr->ia_attr_flags & ATTR_FLAG_IMMUTABLE;
        if (want_append != bool(IS_APPEND(i)) || want_immutable != bool(IS_IMMUTABLE(i))) {
            if (!capable(EXT2_CAP_IMMUTABLE))
                return retval;
        } else if (current->fsuid != i->i_uid && !capable(CAP_FOWNER)) {
            return retval;
        }
    }
    if (attr->ia_valid & ATTR_SIZE) {
        if (attr->ia_size < 0)
            return -EINVAL;
        if (config::bigmem && attr->ia_size > ext2_max_sizes[i->i_sb->s_blocksize_bits])
            return -EFBIG;
        long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
        if ((unsigned long)(limit) <= 0x7ffffffeul && attr->ia_size > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        // A file of 2 GB or more, however it got its size, needs the flag
        // that keeps kernels with 32-bit sizes from writing the volume.
        if (config::bigmem && attr->ia_size >= (fsize_t(1) << 31))
            ext2_mark_large_file(i->i_sb);
    }
    retval = inode_change_ok(i, attr);
    if (retval)
        return retval;
    inode_setattr(i, attr);
    if (attr->ia_valid & ATTR_ATTR_FLAG) {
        ext2_inode_part* ei = EXT2_I(i);
        struct {
            unsigned attr;
            u32 flag;
            unsigned long vfs;
        } const map[] = {
            {ATTR_FLAG_SYNCRONOUS, EXT2_SYNC_FL, S_SYNC},
            {ATTR_FLAG_NOATIME, EXT2_NOATIME_FL, S_NOATIME},
            {ATTR_FLAG_APPEND, EXT2_APPEND_FL, S_APPEND},
            {ATTR_FLAG_IMMUTABLE, EXT2_IMMUTABLE_FL, S_IMMUTABLE},
        };
        for (const auto& m : map) {
            if (attr->ia_attr_flags & m.attr) {
                i->i_attr_flags |= m.attr;
                i->i_flags |= unsigned(m.vfs);
                ei->i_flags |= m.flag;
            } else {
                i->i_attr_flags &= ~m.attr;
                i->i_flags &= ~unsigned(m.vfs);
                ei->i_flags &= ~m.flag;
            }
        }
    }
    mark_inode_dirty(i);
    return 0;
}

int ext2_permission(inode* i, int mask)
{
    unsigned short mode = i->i_mode;
    if ((mask & MAY_WRITE) && IS_RDONLY(i) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
        return -EROFS;
    if ((mask & MAY_WRITE) && IS_IMMUTABLE(i))
        return -EACCES;
    unsigned m = mode;
    if (current->fsuid == i->i_uid)
        m >>= 6;
    else if (in_group_p(i->i_gid))
        m >>= 3;
    if ((m & unsigned(mask) & 7) == unsigned(mask))
        return 0;
    if (capable(CAP_DAC_OVERRIDE))
        return 0;
    if ((mask == MAY_READ || (S_ISDIR(mode) && !(mask & MAY_WRITE))) && capable(CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}
