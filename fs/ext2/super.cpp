// ext2 super blocks: mounting with its checks, mount options, error
// reporting, write-back, remount, status and the file-system type.
//
// Every value read from the volume is checked before it is used as a shift
// or a divisor: a crafted super block is refused, never a crash.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <stdarg.h>
#include <uapi/errno.h>

fs_type ext2_fs_type = {"ext2", FS_REQUIRES_DEV, ext2_read_super, nullptr};

super_operations ext2_sops = {
    ext2_read_inode,
    ext2_write_inode,
    ext2_put_inode,
    ext2_delete_inode,
    ext2_notify_change,
    ext2_put_super,
    ext2_write_super,
    ext2_statfs,
    ext2_remount,
    nullptr,
    nullptr,
};

long ext2_now() { return long(xtime.tv_sec); }

void ext2_lock_super(super_block* sb) { lock_super(sb); }

void ext2_unlock_super(super_block* sb) { unlock_super(sb); }

namespace {

char error_buf[1024];

void mark_error(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (sb->s_flags & MS_RDONLY)
        return;
    sbi->s_mount_state |= EXT2_ERROR_FS;
    sbi->s_es->s_state |= EXT2_ERROR_FS;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
}

// A damaged volume can make one check fail for every block or entry it
// meets: each kind of message (its format) is limited on the volume, and
// the number left out is printed when its window ends or at the end of the
// operation (ext2_report_suppressed).
void say_suppressed(void* owner, const message_kind* kind)
{
    auto* sb = static_cast<super_block*>(owner);
    printk(KERN_WARNING "EXT2-fs (device %s): %lu more messages like \"%s\" suppressed\n", bdevname(sb->s_dev),
           static_cast<unsigned long>(kind->suppressed), kind->what);
}

bool message_allowed(super_block* sb, const char* fmt)
{
    return ::message_allowed(EXT2_SB(sb)->s_messages, EXT2_MESSAGE_KINDS, fmt, 0, ext2_now(), say_suppressed, sb);
}

}  // namespace

void ext2_report_suppressed(super_block* sb)
{
    message_kinds_report(EXT2_SB(sb)->s_messages, EXT2_MESSAGE_KINDS, say_suppressed, sb);
}

void ext2_error(super_block* sb, const char* function, const char* fmt, ...)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    mark_error(sb);
    u32 opt = sbi->s_mount_opt;
    u16 behaviour = sbi->s_es->s_errors;
    bool fatal = (opt & EXT2_MOUNT_ERRORS_PANIC) ||
                 (behaviour == EXT2_ERRORS_PANIC && !(opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO)));
    bool say = fatal || message_allowed(sb, fmt);
    if (say) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(error_buf, sizeof(error_buf), fmt, args);
        va_end(args);
    }
    if (fatal)
        panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
    if (say)
        printk(KERN_CRIT "EXT2-fs error (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
    if ((opt & EXT2_MOUNT_ERRORS_RO) ||
        (behaviour == EXT2_ERRORS_RO && !(opt & (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_PANIC)))) {
        if (say)
            printk("Remounting filesystem read-only\n");
        sb->s_flags |= MS_RDONLY;
    }
}

void ext2_panic(super_block* sb, const char* function, const char* fmt, ...)
{
    mark_error(sb);
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_buf, sizeof(error_buf), fmt, args);
    va_end(args);
    // Release the lock so that the sync on the way down does not wait for it.
    if (sb->s_lock)
        ext2_unlock_super(sb);
    sb->s_flags |= MS_RDONLY;
    panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

void ext2_warning(super_block* sb, const char* function, const char* fmt, ...)
{
    if (!message_allowed(sb, fmt))
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(error_buf, sizeof(error_buf), fmt, args);
    va_end(args);
    printk(KERN_WARNING "EXT2-fs warning (device %s): %s: %s\n", bdevname(sb->s_dev), function, error_buf);
}

namespace {

// Fills the option word and values from the option text; 1 when every
// option was understood, else 0 after a message.
int parse_options(char* options, unsigned long* sb_block, unsigned short* resuid, unsigned short* resgid,
                  u32* mount_options)
{
    if (!options)
        return 1;
    char* next = options;
    while (next) {
        char* this_char = next;
        char* comma = strchr(this_char, ',');
        if (comma) {
            *comma = 0;
            next = comma + 1;
        } else {
            next = nullptr;
        }
        if (!*this_char)
            continue;
        char* value = strchr(this_char, '=');
        if (value)
            *value++ = 0;
        unsigned long v;
        char* end;
        if (!strcmp(this_char, "bsddf")) {
            *mount_options &= ~EXT2_MOUNT_MINIX_DF;
        } else if (!strcmp(this_char, "minixdf")) {
            *mount_options |= EXT2_MOUNT_MINIX_DF;
        } else if (!strcmp(this_char, "check")) {
            if (!value || !*value || !strcmp(value, "normal")) {
                *mount_options |= EXT2_MOUNT_CHECK_NORMAL;
            } else if (!strcmp(value, "strict")) {
                *mount_options |= EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT;
            } else if (!strcmp(value, "none")) {
                *mount_options &= ~(EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT);
            } else {
                printk("EXT2-fs: Invalid check option: %s\n", value);
                return 0;
            }
        } else if (!strcmp(this_char, "nocheck")) {
            *mount_options &= ~(EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT);
        } else if (!strcmp(this_char, "debug")) {
            *mount_options |= EXT2_MOUNT_DEBUG;
        } else if (!strcmp(this_char, "errors")) {
            if (!value || !*value) {
                printk("EXT2-fs: the errors option requires an argument");
                return 0;
            }
            u32 bits = EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO | EXT2_MOUNT_ERRORS_PANIC;
            if (!strcmp(value, "continue")) {
                *mount_options = (*mount_options & ~bits) | EXT2_MOUNT_ERRORS_CONT;
            } else if (!strcmp(value, "remount-ro")) {
                *mount_options = (*mount_options & ~bits) | EXT2_MOUNT_ERRORS_RO;
            } else if (!strcmp(value, "panic")) {
                *mount_options = (*mount_options & ~bits) | EXT2_MOUNT_ERRORS_PANIC;
            } else {
                printk("EXT2-fs: Invalid errors option: %s\n", value);
                return 0;
            }
        } else if (!strcmp(this_char, "grpid") || !strcmp(this_char, "bsdgroups")) {
            *mount_options |= EXT2_MOUNT_GRPID;
        } else if (!strcmp(this_char, "nogrpid") || !strcmp(this_char, "sysvgroups")) {
            *mount_options &= ~EXT2_MOUNT_GRPID;
        } else if (!strcmp(this_char, "resgid")) {
            if (!value || !*value) {
                printk("EXT2-fs: the resgid option requires an argument");
                return 0;
            }
            v = simple_strtoul(value, &end, 0);
            if (*end) {
                printk("EXT2-fs: Invalid resgid option: %s\n", end);
                return 0;
            }
            *resgid = static_cast<unsigned short>(v);
        } else if (!strcmp(this_char, "resuid")) {
            if (!value || !*value) {
                printk("EXT2-fs: the resuid option requires an argument");
                return 0;
            }
            v = simple_strtoul(value, &end, 0);
            if (*end) {
                printk("EXT2-fs: Invalid resuid option: %s\n", end);
                return 0;
            }
            *resuid = static_cast<unsigned short>(v);
        } else if (!strcmp(this_char, "sb")) {
            if (!value || !*value) {
                printk("EXT2-fs: the sb option requires an argument");
                return 0;
            }
            v = simple_strtoul(value, &end, 0);
            if (*end) {
                printk("EXT2-fs: Invalid sb option: %s\n", end);
                return 0;
            }
            *sb_block = v;
        } else if (!strcmp(this_char, "grpquota") || !strcmp(this_char, "noquota") ||
                   !strcmp(this_char, "quota") || !strcmp(this_char, "usrquota")) {
            // Accepted for compatibility; quotas are switched on elsewhere.
        } else {
            printk("EXT2-fs: Unrecognized mount option %s\n", this_char);
            return 0;
        }
    }
    return 1;
}

// a is 0, 1 or an integral power of b.
int test_root(int a, int b)
{
    if (a == 0 || a == 1)
        return 1;
    for (;;) {
        if (a % b)
            return 0;
        a /= b;
        if (a == 1)
            return 1;
    }
}

// Group count from the sizes, in 64 bits: a blocks count near 2^32 with
// small groups must not wrap the rounding up.
u64 group_count(const ext2_superblock* es)
{
    return (u64(es->s_blocks_count) - es->s_first_data_block + es->s_blocks_per_group - 1) / es->s_blocks_per_group;
}

// The device's size in blocks of the given size, or 0 when the device does
// not publish one.
u64 device_blocks(kdev_t dev, unsigned blocksize_bits)
{
    unsigned major = MAJOR(dev);
    if (major >= unsigned(MAX_BLKDEV) || !blk_size[major])
        return 0;
    return u64(unsigned(blk_size[major][MINOR(dev)])) >> (blocksize_bits - BLOCK_SIZE_BITS);
}

// A blocks count beyond the end of the device marks a super block no mount
// can trust: the group and descriptor counts drawn from it would send the
// descriptor reads and checks far past the volume.
bool fits_device(super_block* sb, const ext2_superblock* es)
{
    u64 on_device = device_blocks(sb->s_dev, sb->s_blocksize_bits);
    if (on_device && es->s_blocks_count > on_device) {
        printk("EXT2-fs: bad geometry: block count %lu exceeds size of device (%lu blocks)\n",
               static_cast<unsigned long>(es->s_blocks_count), static_cast<unsigned long>(on_device));
        return false;
    }
    return true;
}

// The inodes of a group must fill whole inode-table blocks that fit in the
// group, and the groups' inodes must make the inodes count: otherwise inode
// numbers map to blocks past the inode tables, and the mount's bitmap check
// reports data blocks as parts of them.
bool inodes_fit_groups(const ext2_sb_part* sbi, const ext2_superblock* es)
{
    if (u64(sbi->s_inodes_per_group) * sbi->s_groups_count != es->s_inodes_count) {
        printk("EXT2-fs: bad geometry: inodes count %lu is not %lu groups of %lu inodes\n",
               static_cast<unsigned long>(es->s_inodes_count), static_cast<unsigned long>(sbi->s_groups_count),
               static_cast<unsigned long>(sbi->s_inodes_per_group));
        return false;
    }
    if (sbi->s_inodes_per_group % sbi->s_inodes_per_block) {
        printk("EXT2-fs: bad geometry: %lu inodes per group do not fill whole blocks of %lu inodes\n",
               static_cast<unsigned long>(sbi->s_inodes_per_group), static_cast<unsigned long>(sbi->s_inodes_per_block));
        return false;
    }
    if (u64(sbi->s_itb_per_group) + 2 > sbi->s_blocks_per_group) {
        printk("EXT2-fs: bad geometry: inode table of %lu blocks does not fit a group of %lu blocks\n",
               static_cast<unsigned long>(sbi->s_itb_per_group), static_cast<unsigned long>(sbi->s_blocks_per_group));
        return false;
    }
    return true;
}

// A group's block bitmap, inode bitmap and inode table lie on no block
// holding a super block and descriptor copy (at the start of each group
// that has one, and the primary where the mount read it, from block primary
// on): the allocators would set bits in the super block or the descriptors,
// the next write of those undoes the bits, and a file can be given the
// blocks of the super block and of others' metadata.
//
// Within a group they are also three separate places. Were the inode bitmap
// the block bitmap, freeing an inode would clear a block's bit and a block
// another file owns could be handed out again; a bitmap inside the table
// would have the allocators write bits over inodes, and each write of those
// inodes undoes the bits. The descriptor check has put each of them inside
// its group, and the table's size is known to fit one. The first overlap is
// reported; nothing is read.
bool group_metadata_apart(super_block* sb, u32 primary)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    const u32 itb = sbi->s_itb_per_group;
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        const ext2_group_desc* gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp)
            return false;
        const u32 table = gdp->bg_inode_table;
        const auto group = static_cast<unsigned long>(g);
        const u64 group_start = u64(sbi->s_es->s_first_data_block) + u64(g) * sbi->s_blocks_per_group;
        const u64 copies[2] = {primary, group_start};
        const int n_copies = ext2_group_has_copy(sbi, g) ? 2 : 1;
        const struct {
            const char* what;
            u32 start, count;
        } places[3] = {{"block bitmap", gdp->bg_block_bitmap, 1},
                       {"inode bitmap", gdp->bg_inode_bitmap, 1},
                       {"inode table", table, itb}};
        for (int c = 0; c < n_copies; c++) {
            const u64 copy = copies[c], copy_end = copy + sbi->s_gdb_count;  // last block of the copy
            for (const auto& p : places) {
                if (p.start > copy_end || copy > u64(p.start) + p.count - 1)
                    continue;
                const auto at = static_cast<unsigned long>(p.start);
                const auto from = static_cast<unsigned long>(copy), to = static_cast<unsigned long>(copy_end);
                if (p.count == 1)
                    printk("EXT2-fs: bad geometry: the %s of group %lu (block %lu) lies on the super block and "
                           "group descriptors in blocks %lu-%lu\n",
                           p.what, group, at, from, to);
                else
                    printk("EXT2-fs: bad geometry: the %s of group %lu (blocks %lu-%lu) lies on the super block "
                           "and group descriptors in blocks %lu-%lu\n",
                           p.what, group, at, static_cast<unsigned long>(u64(p.start) + p.count - 1), from, to);
                return false;
            }
        }
        auto in_table = [&](u32 block) { return block >= table && block - table < itb; };
        const auto first = static_cast<unsigned long>(table), last = static_cast<unsigned long>(table + itb - 1);
        if (gdp->bg_inode_bitmap == gdp->bg_block_bitmap) {
            printk("EXT2-fs: bad geometry: the inode bitmap of group %lu is its block bitmap (block %lu)\n", group,
                   static_cast<unsigned long>(gdp->bg_block_bitmap));
            return false;
        }
        if (in_table(gdp->bg_block_bitmap)) {
            printk("EXT2-fs: bad geometry: the block bitmap of group %lu (block %lu) lies in its inode table "
                   "(blocks %lu-%lu)\n",
                   group, static_cast<unsigned long>(gdp->bg_block_bitmap), first, last);
            return false;
        }
        if (in_table(gdp->bg_inode_bitmap)) {
            printk("EXT2-fs: bad geometry: the inode bitmap of group %lu (block %lu) lies in its inode table "
                   "(blocks %lu-%lu)\n",
                   group, static_cast<unsigned long>(gdp->bg_inode_bitmap), first, last);
            return false;
        }
    }
    return true;
}

// The root inode as group 0's inode table holds it: its buffer, with *raw
// pointing into it, or null when it cannot be read.
buffer_head* read_root_inode(super_block* sb, const ext2_disk_inode** raw)
{
    const ext2_group_desc* gdp = ext2_get_group_desc(sb, 0, nullptr);
    unsigned long offset = (EXT2_ROOT_INO - 1) * EXT2_SB(sb)->s_inode_size;
    buffer_head* bh =
        gdp ? bread(sb->s_dev, int(gdp->bg_inode_table + (offset >> sb->s_blocksize_bits)), int(sb->s_blocksize))
            : nullptr;
    if (bh)
        *raw = reinterpret_cast<const ext2_disk_inode*>(bh->b_data + (offset & (sb->s_blocksize - 1)));
    return bh;
}

// Inodes per group that are too many for the volume's real layout stretch
// every inode table over the blocks after it: new inodes would be written
// over files' data and the allocator would refuse the free blocks the
// tables now cover. Such tables show by running over the root directory,
// or over blocks the bitmap calls free after a first block it calls in
// use (a table the bitmap calls free from its start is bitmap damage,
// which the mount's bitmap check reports). Costs one read for the root
// inode and one per group's bitmap; the first overlap is reported.
bool inode_tables_clear(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    const ext2_superblock* es = sbi->s_es;
    const unsigned long ipg = sbi->s_inodes_per_group;
    // The line's common part: inodes per group, group, the table's blocks.
#define EXT2_TABLE_OVERLAP \
    "EXT2-fs: bad geometry: %lu inodes per group make the inode table of group %lu (blocks %lu-%lu) run over "
    auto table = [](const ext2_group_desc* gdp, unsigned long k) {
        return static_cast<unsigned long>(gdp->bg_inode_table + k);
    };
    {
        const ext2_disk_inode* root;
        buffer_head* bh = read_root_inode(sb, &root);
        if (bh) {
            for (int k = 0; k < EXT2_NDIR_BLOCKS; k++) {
                u32 block = root->i_block[k];
                if (block < es->s_first_data_block || block >= es->s_blocks_count)
                    continue;
                unsigned long g = (block - es->s_first_data_block) / sbi->s_blocks_per_group;
                const ext2_group_desc* in = ext2_get_group_desc(sb, unsigned(g), nullptr);
                if (in && block - in->bg_inode_table < sbi->s_itb_per_group) {
                    printk(EXT2_TABLE_OVERLAP "the root directory (block %lu)\n", ipg, g,
                           table(in, 0), table(in, sbi->s_itb_per_group - 1), static_cast<unsigned long>(block));
                    brelse(bh);
                    return false;
                }
            }
            brelse(bh);
        }
    }
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        const ext2_group_desc* gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp)
            continue;
        buffer_head* bh = bread(sb->s_dev, int(gdp->bg_block_bitmap), int(sb->s_blocksize));
        if (!bh)
            continue;  // the bitmap's own reader reports it
        // The descriptor check keeps the table inside its group.
        int first = int(gdp->bg_inode_table - es->s_first_data_block - g * sbi->s_blocks_per_group);
        for (u32 k = 1; test_bit(first, bh->b_data) && k < sbi->s_itb_per_group; k++) {
            if (!test_bit(first + int(k), bh->b_data)) {
                printk(EXT2_TABLE_OVERLAP "block %lu, which the block bitmap calls free\n", ipg,
                       static_cast<unsigned long>(g), table(gdp, 0),
                       table(gdp, sbi->s_itb_per_group - 1), table(gdp, k));
                brelse(bh);
                return false;
            }
        }
        brelse(bh);
    }
#undef EXT2_TABLE_OVERLAP
    return true;
}

// The root must be a directory in use. A volume whose root is not is
// refused here, before the mount counts itself and marks the volume in use
// on it: read through the inode cache, a deleted root would also be
// reported as an error of the volume, which this refusal must leave as it
// was.
bool root_usable(super_block* sb)
{
    const ext2_disk_inode* raw;
    buffer_head* bh = read_root_inode(sb, &raw);
    if (!bh) {
        printk("EXT2-fs: unable to read the root inode\n");
        return false;
    }
    const char* unused = ext2_disk_inode_unused(raw);
    const bool dir = !unused && S_ISDIR(raw->i_mode);
    if (unused)
        printk("EXT2-fs: the root inode is not in use (%s)\n", unused);
    else if (!dir)
        printk("EXT2-fs: the root inode is not a directory (mode %#o)\n", unsigned(raw->i_mode));
    brelse(bh);
    return dir;
}

void release_descriptors(ext2_sb_part* sbi, u32 count)
{
    for (u32 i = 0; i < count; i++)
        brelse(sbi->s_group_desc[i]);
    kfree(sbi->s_group_desc);
    sbi->s_group_desc = nullptr;
}

}  // namespace

int ext2_group_sparse(int group)
{
    return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

bool ext2_group_has_copy(const ext2_sb_part* sbi, u32 group)
{
    return !(sbi->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) || ext2_group_sparse(int(group));
}

ext2_group_desc* ext2_get_group_desc(super_block* sb, unsigned int block_group, buffer_head** bh)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (block_group >= sbi->s_groups_count) {
        ext2_error(sb, "ext2_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                   block_group, static_cast<unsigned long>(sbi->s_groups_count));
        return nullptr;
    }
    unsigned long group_desc = block_group >> sbi->s_desc_per_block_bits;
    unsigned long desc = block_group & (sbi->s_desc_per_block - 1);
    if (!sbi->s_group_desc[group_desc]) {
        ext2_error(sb, "ext2_get_group_desc", "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
                   block_group, group_desc, desc);
        return nullptr;
    }
    ext2_group_desc* gdp = reinterpret_cast<ext2_group_desc*>(sbi->s_group_desc[group_desc]->b_data);
    if (bh)
        *bh = sbi->s_group_desc[group_desc];
    return gdp + desc;
}

int ext2_check_descriptors(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    unsigned long block = sbi->s_es->s_first_data_block;
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext2_group_desc* gdp = ext2_get_group_desc(sb, i, nullptr);
        if (!gdp)
            return 0;
        unsigned long end = block + sbi->s_blocks_per_group;
        if (gdp->bg_block_bitmap < block || gdp->bg_block_bitmap >= end) {
            ext2_error(sb, "ext2_check_descriptors", "Block bitmap for group %d not in group (block %lu)!", int(i),
                       static_cast<unsigned long>(gdp->bg_block_bitmap));
            return 0;
        }
        if (gdp->bg_inode_bitmap < block || gdp->bg_inode_bitmap >= end) {
            ext2_error(sb, "ext2_check_descriptors", "Inode bitmap for group %d not in group (block %lu)!", int(i),
                       static_cast<unsigned long>(gdp->bg_inode_bitmap));
            return 0;
        }
        if (gdp->bg_inode_table < block || gdp->bg_inode_table + u64(sbi->s_itb_per_group) >= end) {
            ext2_error(sb, "ext2_check_descriptors", "Inode table for group %d not in group (block %lu)!", int(i),
                       static_cast<unsigned long>(gdp->bg_inode_table));
            return 0;
        }
        block += sbi->s_blocks_per_group;
    }
    return 1;
}

void ext2_setup_super(super_block* sb, ext2_superblock* es)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    if (es->s_rev_level > EXT2_DYNAMIC_REV) {
        printk("EXT2-fs warning: revision level too high, forcing read/only mode\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (sb->s_flags & MS_RDONLY)
        return;
    if (!(sbi->s_mount_state & EXT2_VALID_FS))
        printk("EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
    else if (sbi->s_mount_state & EXT2_ERROR_FS)
        printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (es->s_max_mnt_count >= 0 && es->s_mnt_count >= u16(es->s_max_mnt_count))
        printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (es->s_checkinterval && u64(es->s_lastcheck) + es->s_checkinterval <= u64(ext2_now()))
        printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
    es->s_state &= ~EXT2_VALID_FS;
    if (!es->s_max_mnt_count)
        es->s_max_mnt_count = 20;
    es->s_mnt_count++;
    es->s_mtime = u32(ext2_now());
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
    if (sbi->s_mount_opt & EXT2_MOUNT_DEBUG)
        printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
               sb->s_blocksize, static_cast<unsigned long>(sbi->s_frag_size),
               static_cast<unsigned long>(sbi->s_groups_count), static_cast<unsigned long>(sbi->s_blocks_per_group),
               static_cast<unsigned long>(sbi->s_inodes_per_group), static_cast<unsigned long>(sbi->s_mount_opt));
    if (sbi->s_mount_opt & (EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT)) {
        ext2_check_blocks_bitmap(sb);
        ext2_check_inodes_bitmap(sb);
        ext2_report_suppressed(sb);
    }
}

super_block* ext2_read_super(super_block* sb, void* data, int silent)
{
    kdev_t dev = sb->s_dev;
    unsigned long sb_block = 1;
    unsigned short resuid = 0, resgid = 0;
    u32 mount_opt = EXT2_MOUNT_CHECK_NORMAL;
    buffer_head* bh = nullptr;
    ext2_superblock* es;
    unsigned long logic_sb_block, offset;
    u32 db_count = 0;

    int hblock = get_hardblocksize(dev);
    int blocksize = hblock < BLOCK_SIZE ? BLOCK_SIZE : hblock;

    if (!parse_options(static_cast<char*>(data), &sb_block, &resuid, &resgid, &mount_opt)) {
        sb->s_dev = 0;
        return nullptr;
    }
    ext2_sb_part* sbi = static_cast<ext2_sb_part*>(kmalloc(sizeof(ext2_sb_part), GFP_KERNEL));
    if (!sbi) {
        printk("EXT2-fs: not enough memory\n");
        sb->s_dev = 0;
        return nullptr;
    }
    memset(sbi, 0, sizeof(*sbi));
    sb->u.generic_sbp = sbi;
    sbi->s_mount_opt = mount_opt;

    ext2_lock_super(sb);
    set_blocksize(dev, blocksize);
    logic_sb_block = sb_block * BLOCK_SIZE / blocksize;
    offset = sb_block * BLOCK_SIZE % blocksize;
    bh = bread(dev, int(logic_sb_block), blocksize);
    if (!bh) {
        printk("EXT2-fs: unable to read superblock\n");
        goto failed;
    }
    es = reinterpret_cast<ext2_superblock*>(bh->b_data + offset);
    sbi->s_es = es;
    sb->s_magic = es->s_magic;
    if (es->s_magic != EXT2_SUPER_MAGIC) {
        if (!silent)
            printk("VFS: Can't find an ext2 filesystem on dev %s.\n", bdevname(dev));
        goto failed;
    }
    if (es->s_rev_level > EXT2_GOOD_OLD_REV) {
        if (es->s_feature_incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) {
            printk("EXT2-fs: %s: couldn't mount because of unsupported optional features.\n", bdevname(dev));
            goto failed;
        }
        if (!(sb->s_flags & MS_RDONLY) && (es->s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP)) {
            printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features.\n", bdevname(dev));
            goto failed;
        }
    }
    // A log block size beyond 4096 bytes is refused before it is used as
    // a shift.
    if (es->s_log_block_size > 2) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
        goto failed;
    }
    sb->s_blocksize_bits = u8(es->s_log_block_size + EXT2_MIN_BLOCK_LOG_SIZE);
    sb->s_blocksize = 1ul << sb->s_blocksize_bits;
    if (sb->s_blocksize != BLOCK_SIZE &&
        (sb->s_blocksize == 1024 || sb->s_blocksize == 2048 || sb->s_blocksize == 4096)) {
        if (hblock > int(sb->s_blocksize)) {
            printk("EXT2-fs: blocksize too small for device.\n");
            goto failed;
        }
        if (int(sb->s_blocksize) != blocksize) {
            brelse(bh);
            bh = nullptr;
            set_blocksize(dev, int(sb->s_blocksize));
            logic_sb_block = sb_block * BLOCK_SIZE / sb->s_blocksize;
            offset = sb_block * BLOCK_SIZE % sb->s_blocksize;
            bh = bread(dev, int(logic_sb_block), int(sb->s_blocksize));
            if (!bh) {
                printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
                goto failed;
            }
            es = reinterpret_cast<ext2_superblock*>(bh->b_data + offset);
            sbi->s_es = es;
            if (es->s_magic != EXT2_SUPER_MAGIC) {
                printk("EXT2-fs: Magic mismatch, very weird !\n");
                goto failed;
            }
            // The copy read at the new size must pass the same shift check.
            if (es->s_log_block_size > 2 || (1024u << es->s_log_block_size) != sb->s_blocksize) {
                if (!silent)
                    printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
                goto failed;
            }
        }
    }
    if (es->s_rev_level == EXT2_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = es->s_inode_size;
        sbi->s_first_ino = es->s_first_ino;
        if (sbi->s_inode_size != EXT2_GOOD_OLD_INODE_SIZE) {
            printk("EXT2-fs: unsupported inode size: %d\n", int(sbi->s_inode_size));
            goto failed;
        }
    }
    sbi->s_feature_compat = es->s_feature_compat;
    sbi->s_feature_incompat = es->s_feature_incompat;
    sbi->s_feature_ro_compat = es->s_feature_ro_compat;

    sbi->s_frag_size = es->s_log_frag_size < 22 ? EXT2_MIN_BLOCK_SIZE << es->s_log_frag_size : 0;
    if (sbi->s_frag_size)
        sbi->s_frags_per_block = u32(sb->s_blocksize / sbi->s_frag_size);
    sbi->s_blocks_per_group = es->s_blocks_per_group;
    sbi->s_frags_per_group = es->s_frags_per_group;
    sbi->s_inodes_per_group = es->s_inodes_per_group;
    sbi->s_inodes_per_block = u32(sb->s_blocksize / sbi->s_inode_size);
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = u32(sb->s_blocksize / sizeof(ext2_group_desc));
    sbi->s_sbh = bh;
    sbi->s_resuid = resuid ? resuid : es->s_def_resuid;
    sbi->s_resgid = resgid ? resgid : es->s_def_resgid;
    sbi->s_mount_state = es->s_state;
    sbi->s_addr_per_block_bits = u32(__builtin_ctz(EXT2_ADDR_PER_BLOCK(sb)));
    sbi->s_desc_per_block_bits = u32(__builtin_ctz(sbi->s_desc_per_block));
    // Zero group sizes or a data zone that ends before it starts would
    // divide by zero or wrap below: such a volume is not usable ext2.
    if (!sbi->s_frag_size || !sbi->s_blocks_per_group || !sbi->s_frags_per_group || !sbi->s_inodes_per_group ||
        es->s_blocks_count <= es->s_first_data_block) {
        if (!silent)
            printk("VFS: Can't find an ext2 filesystem on dev %s.\n", bdevname(dev));
        goto failed;
    }
    if (bh->b_size != sb->s_blocksize) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(dev));
        goto failed;
    }
    if (sb->s_blocksize != sbi->s_frag_size) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n",
               static_cast<unsigned long>(sbi->s_frag_size), sb->s_blocksize);
        goto failed;
    }
    if (sbi->s_blocks_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #blocks per group too big: %lu\n", static_cast<unsigned long>(sbi->s_blocks_per_group));
        goto failed;
    }
    if (sbi->s_frags_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #fragments per group too big: %lu\n", static_cast<unsigned long>(sbi->s_frags_per_group));
        goto failed;
    }
    if (sbi->s_inodes_per_group > sb->s_blocksize * 8) {
        printk("EXT2-fs: #inodes per group too big: %lu\n", static_cast<unsigned long>(sbi->s_inodes_per_group));
        goto failed;
    }

    if (!fits_device(sb, es))
        goto failed;
    {
        // Both counts stay below 2^32: the group count is at most the
        // blocks count.
        u64 groups = group_count(es);
        sbi->s_groups_count = u32(groups);
        db_count = u32((groups + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block);
    }
    sbi->s_group_desc = static_cast<buffer_head**>(kmalloc(db_count * sizeof(buffer_head*), GFP_KERNEL));
    if (!sbi->s_group_desc) {
        printk("EXT2-fs: not enough memory\n");
        goto failed;
    }
    for (u32 i = 0; i < db_count; i++) {
        sbi->s_group_desc[i] = bread(dev, int(logic_sb_block + i + 1), int(sb->s_blocksize));
        if (!sbi->s_group_desc[i]) {
            release_descriptors(sbi, i);
            printk("EXT2-fs: unable to read group descriptors\n");
            goto failed;
        }
    }
    sbi->s_gdb_count = db_count;
    if (!ext2_check_descriptors(sb)) {
        release_descriptors(sbi, db_count);
        printk("EXT2-fs: group descriptors corrupted !\n");
        goto failed;
    }
    if (!inodes_fit_groups(sbi, es) || !group_metadata_apart(sb, u32(logic_sb_block)) || !inode_tables_clear(sb) ||
        !root_usable(sb)) {
        release_descriptors(sbi, db_count);
        goto failed;
    }
    for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
        sbi->s_inode_bitmap_number[i] = 0;
        sbi->s_inode_bitmap[i] = nullptr;
        sbi->s_block_bitmap_number[i] = 0;
        sbi->s_block_bitmap[i] = nullptr;
    }
    sbi->s_loaded_inode_bitmaps = 0;
    sbi->s_loaded_block_bitmaps = 0;
    ext2_unlock_super(sb);
    sb->s_dev = dev;
    sb->s_op = &ext2_sops;
    {
        inode* root = iget(sb, EXT2_ROOT_INO);
        sb->s_root = root ? d_alloc_root(root, nullptr) : nullptr;
        if (!sb->s_root) {
            if (root)
                iput(root);
            sb->s_dev = 0;
            release_descriptors(sbi, db_count);
            brelse(bh);
            kfree(sbi);
            sb->u.generic_sbp = nullptr;
            printk("EXT2-fs: get root inode failed\n");
            return nullptr;
        }
    }
    ext2_setup_super(sb, es);
    return sb;

failed:
    sb->s_dev = 0;
    ext2_unlock_super(sb);
    brelse(bh);
    kfree(sbi);
    sb->u.generic_sbp = nullptr;
    return nullptr;
}

void ext2_put_super(super_block* sb)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_report_suppressed(sb);
    if (!(sb->s_flags & MS_RDONLY)) {
        sbi->s_es->s_state = sbi->s_mount_state;
        mark_buffer_dirty(sbi->s_sbh, 1);
    }
    release_descriptors(sbi, sbi->s_gdb_count);
    for (int i = 0; i < EXT2_MAX_GROUP_LOADED; i++) {
        brelse(sbi->s_inode_bitmap[i]);
        brelse(sbi->s_block_bitmap[i]);
    }
    brelse(sbi->s_sbh);
    kfree(sbi);
    sb->u.generic_sbp = nullptr;
    sb->s_dev = 0;
}

void ext2_commit_super(super_block* sb, ext2_superblock* es)
{
    es->s_wtime = u32(ext2_now());
    mark_buffer_dirty(EXT2_SB(sb)->s_sbh, 1);
    sb->s_dirt = 0;
}

void ext2_write_super(super_block* sb)
{
    ext2_report_suppressed(sb);
    if (!(sb->s_flags & MS_RDONLY)) {
        ext2_superblock* es = EXT2_SB(sb)->s_es;
        if (es->s_state & EXT2_VALID_FS) {
            es->s_state &= ~EXT2_VALID_FS;
            es->s_mtime = u32(ext2_now());
        }
        ext2_commit_super(sb, es);
    }
    sb->s_dirt = 0;
}

int ext2_remount(super_block* sb, int* flags, char* data)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_superblock* es = sbi->s_es;
    unsigned short resuid = sbi->s_resuid, resgid = sbi->s_resgid;
    unsigned long tmp;
    u32 new_mount_opt = EXT2_MOUNT_CHECK_NORMAL;
    if (!parse_options(data, &tmp, &resuid, &resgid, &new_mount_opt))
        return -EINVAL;
    sbi->s_mount_opt = new_mount_opt;
    sbi->s_resuid = resuid;
    sbi->s_resgid = resgid;
    if ((unsigned long)(*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY))
        return 0;
    if (*flags & MS_RDONLY) {
        if ((es->s_state & EXT2_VALID_FS) || !(sbi->s_mount_state & EXT2_VALID_FS))
            return 0;
        es->s_state = sbi->s_mount_state;
        es->s_mtime = u32(ext2_now());
        mark_buffer_dirty(sbi->s_sbh, 1);
        sb->s_dirt = 1;
        ext2_commit_super(sb, es);
    } else {
        // A volume mounted read-only because of features this kernel cannot
        // keep up to date must stay read-only.
        if (es->s_rev_level > EXT2_GOOD_OLD_REV && (es->s_feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP)) {
            printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features.\n",
                   bdevname(sb->s_dev));
            return -EINVAL;
        }
        sbi->s_mount_state = es->s_state;
        sb->s_flags &= ~MS_RDONLY;
        ext2_setup_super(sb, es);
    }
    return 0;
}

int ext2_statfs(super_block* sb, void* buf, int bufsiz)
{
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_superblock* es = sbi->s_es;
    unsigned long overhead = 0;
    if (!(sbi->s_mount_opt & EXT2_MOUNT_MINIX_DF)) {
        unsigned long groups = sbi->s_groups_count;
        unsigned long copies = 0;
        for (u32 i = 0; i < groups; i++)
            copies += ext2_group_has_copy(sbi, i) ? 1 : 0;
        overhead = es->s_first_data_block + copies * (sbi->s_gdb_count + 1) + groups * (sbi->s_itb_per_group + 2);
    }
    kstatfs tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_type = EXT2_SUPER_MAGIC;
    tmp.f_bsize = long(sb->s_blocksize);
    tmp.f_blocks = long(es->s_blocks_count - overhead);
    tmp.f_bfree = long(ext2_count_free_blocks(sb));
    tmp.f_bavail = tmp.f_bfree - long(es->s_r_blocks_count);
    if (tmp.f_bfree < long(es->s_r_blocks_count))
        tmp.f_bavail = 0;
    tmp.f_files = long(es->s_inodes_count);
    tmp.f_ffree = long(ext2_count_free_inodes(sb));
    tmp.f_namelen = EXT2_NAME_LEN;
    if (bufsiz < 0)
        return -EINVAL;
    if (copy_to_user(buf, &tmp, min<unsigned long>(unsigned(bufsiz), sizeof(tmp))))
        return -EFAULT;
    return 0;
}

int init_ext2_fs() { return register_filesystem(&ext2_fs_type); }
