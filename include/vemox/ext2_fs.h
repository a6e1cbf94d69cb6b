// The ext2 file system: on-disk records, the ext2 parts of the VFS super
// block and inode, and the functions its files share.
//
// All on-disk numbers are little-endian, as the processor's own, so the
// records are read and written in place. Bytes the kernel does not
// interpret are kept in the records as read and written back unchanged.
//
// Locking key: (k) the big kernel lock held by the VFS around every entry
// point; (S) the super block's own sleeping lock (s_lock), which serialises
// every change to bitmaps, bitmap caches and free counts; (a) atomic bit
// operations on bitmap buffers.
#pragma once
#include <vemox/fs.h>
#include <vemox/message_limit.h>
#include <vemox/types.h>

// ---------------------------------------------------------------------------
// Constants

constexpr u16 EXT2_SUPER_MAGIC = 0xEF53;
constexpr unsigned long EXT2_BAD_INO = 1;
constexpr unsigned long EXT2_ROOT_INO = 2;
constexpr unsigned long EXT2_ACL_IDX_INO = 3;   // readable, never written
constexpr unsigned long EXT2_ACL_DATA_INO = 4;  // nor deleted
constexpr unsigned long EXT2_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned EXT2_GOOD_OLD_INODE_SIZE = 128;
constexpr unsigned EXT2_GOOD_OLD_REV = 0;
constexpr unsigned EXT2_DYNAMIC_REV = 1;

constexpr int EXT2_MIN_BLOCK_SIZE = 1024;
constexpr int EXT2_MAX_BLOCK_SIZE = 4096;
constexpr int EXT2_MIN_BLOCK_LOG_SIZE = 10;

// Block pointers of an inode.
constexpr int EXT2_NDIR_BLOCKS = 12;
constexpr int EXT2_IND_BLOCK = 12;
constexpr int EXT2_DIND_BLOCK = 13;
constexpr int EXT2_TIND_BLOCK = 14;
constexpr int EXT2_N_BLOCKS = 15;

constexpr int EXT2_NAME_LEN = 255;
constexpr int EXT2_LINK_MAX = 32000;
constexpr unsigned EXT2_FAST_LINK_MAX = 60;  // the pointer area holds a text shorter than this
// Minimal record length for a name of n bytes: 8 + n rounded up to 4.
constexpr unsigned EXT2_DIR_REC_LEN(unsigned n) { return (n + 8 + 3) & ~3u; }

// Super-block state bits.
constexpr u16 EXT2_VALID_FS = 0x1;
constexpr u16 EXT2_ERROR_FS = 0x2;

// On-disk errors behaviour.
constexpr u16 EXT2_ERRORS_CONTINUE = 1;
constexpr u16 EXT2_ERRORS_RO = 2;
constexpr u16 EXT2_ERRORS_PANIC = 3;

// Feature words.
constexpr u32 EXT2_FEATURE_COMPAT_DIR_PREALLOC = 0x1;
constexpr u32 EXT2_FEATURE_INCOMPAT_FILETYPE = 0x2;
constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = EXT2_FEATURE_INCOMPAT_FILETYPE;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x1;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP = 0x1 | 0x2 | 0x4;
// A volume holding a file of 2 GB or more: kernels that keep 32-bit sizes
// must not write to it.
constexpr u32 EXT2_FEATURE_RO_COMPAT_LARGE_FILE = 0x2;

// The largest file an ext2 volume holds, by block-size bits: what twelve
// direct pointers and the single, double and triple indirect trees reach,
// less one byte. Only 1 to 8 KB blocks (bits 10 to 13) exist.
constexpr s64 ext2_max_size_of(int bits)
{
    if (bits < 10)
        return 0;
    s64 bs = s64(1) << bits, n = bs / 4;
    return (12 + n + n * n + n * n * n) * bs - 1;
}
constexpr s64 ext2_max_sizes[14] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    ext2_max_size_of(10), ext2_max_size_of(11), ext2_max_size_of(12), ext2_max_size_of(13),
};
static_assert(ext2_max_sizes[10] == 17247252479ll && ext2_max_sizes[11] == 275415851007ll);
static_assert(ext2_max_sizes[12] == 4402345721855ll && ext2_max_sizes[13] == 70403120791551ll);

// Inode flags.
constexpr u32 EXT2_SYNC_FL = 0x08;
constexpr u32 EXT2_IMMUTABLE_FL = 0x10;
constexpr u32 EXT2_APPEND_FL = 0x20;
constexpr u32 EXT2_NOATIME_FL = 0x80;
constexpr u32 EXT2_INDEX_FL = 0x1000;  // cleared whenever a directory's entries change

// Attribute flags of inode_attr::ia_attr_flags and inode::i_attr_flags.
constexpr unsigned ATTR_FLAG_SYNCRONOUS = 1;
constexpr unsigned ATTR_FLAG_NOATIME = 2;
constexpr unsigned ATTR_FLAG_APPEND = 4;
constexpr unsigned ATTR_FLAG_IMMUTABLE = 8;

// Mount option word.
constexpr u32 EXT2_MOUNT_CHECK_NORMAL = 0x1;
constexpr u32 EXT2_MOUNT_CHECK_STRICT = 0x2;
constexpr u32 EXT2_MOUNT_GRPID = 0x4;
constexpr u32 EXT2_MOUNT_DEBUG = 0x8;
constexpr u32 EXT2_MOUNT_ERRORS_CONT = 0x10;
constexpr u32 EXT2_MOUNT_ERRORS_RO = 0x20;
constexpr u32 EXT2_MOUNT_ERRORS_PANIC = 0x40;
constexpr u32 EXT2_MOUNT_MINIX_DF = 0x80;

// Directory record file types.
constexpr u8 EXT2_FT_UNKNOWN = 0;
constexpr u8 EXT2_FT_REG_FILE = 1;
constexpr u8 EXT2_FT_DIR = 2;
constexpr u8 EXT2_FT_CHRDEV = 3;
constexpr u8 EXT2_FT_BLKDEV = 4;
constexpr u8 EXT2_FT_FIFO = 5;
constexpr u8 EXT2_FT_SYMLINK = 7;

// Ioctl commands.
constexpr unsigned EXT2_IOC_GETFLAGS = 0x80046601;
constexpr unsigned EXT2_IOC_SETFLAGS = 0x40046602;
constexpr unsigned EXT2_IOC_GETVERSION = 0x80047601;
constexpr unsigned EXT2_IOC_SETVERSION = 0x40047602;

// The capability to change the immutable and append-only flags.
constexpr int EXT2_CAP_IMMUTABLE = 9;

constexpr int EXT2_DEFAULT_PREALLOC_BLOCKS = 8;
constexpr int EXT2_MAX_GROUP_LOADED = 8;

// ---------------------------------------------------------------------------
// On-disk records

struct ext2_superblock {
    u32 s_inodes_count;
    u32 s_blocks_count;
    u32 s_r_blocks_count;
    u32 s_free_blocks_count;
    u32 s_free_inodes_count;
    u32 s_first_data_block;
    u32 s_log_block_size;
    u32 s_log_frag_size;
    u32 s_blocks_per_group;
    u32 s_frags_per_group;
    u32 s_inodes_per_group;
    u32 s_mtime;
    u32 s_wtime;
    u16 s_mnt_count;
    s16 s_max_mnt_count;
    u16 s_magic;
    u16 s_state;
    u16 s_errors;
    u8 s_pad62[2];
    u32 s_lastcheck;
    u32 s_checkinterval;
    u8 s_pad72[4];
    u32 s_rev_level;
    u16 s_def_resuid;
    u16 s_def_resgid;
    u32 s_first_ino;
    u16 s_inode_size;
    u8 s_pad90[2];
    u32 s_feature_compat;
    u32 s_feature_incompat;
    u32 s_feature_ro_compat;
    u8 s_pad104[100];
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    u8 s_pad206[818];
};
static_assert(sizeof(ext2_superblock) == 1024);
static_assert(__builtin_offsetof(ext2_superblock, s_mtime) == 44);
static_assert(__builtin_offsetof(ext2_superblock, s_mnt_count) == 52);
static_assert(__builtin_offsetof(ext2_superblock, s_magic) == 56);
static_assert(__builtin_offsetof(ext2_superblock, s_errors) == 60);
static_assert(__builtin_offsetof(ext2_superblock, s_lastcheck) == 64);
static_assert(__builtin_offsetof(ext2_superblock, s_rev_level) == 76);
static_assert(__builtin_offsetof(ext2_superblock, s_first_ino) == 84);
static_assert(__builtin_offsetof(ext2_superblock, s_inode_size) == 88);
static_assert(__builtin_offsetof(ext2_superblock, s_feature_compat) == 92);
static_assert(__builtin_offsetof(ext2_superblock, s_feature_ro_compat) == 100);
static_assert(__builtin_offsetof(ext2_superblock, s_prealloc_blocks) == 204);

struct ext2_group_desc {
    u32 bg_block_bitmap;
    u32 bg_inode_bitmap;
    u32 bg_inode_table;
    u16 bg_free_blocks_count;
    u16 bg_free_inodes_count;
    u16 bg_used_dirs_count;
    u8 bg_rest[14];
};
static_assert(sizeof(ext2_group_desc) == 32);
static_assert(__builtin_offsetof(ext2_group_desc, bg_used_dirs_count) == 16);

struct ext2_disk_inode {
    u16 i_mode;
    u16 i_uid;
    u32 i_size;
    u32 i_atime;
    u32 i_ctime;
    u32 i_mtime;
    u32 i_dtime;
    u16 i_gid;
    u16 i_links_count;
    u32 i_blocks;
    u32 i_flags;
    u32 i_reserved1;
    u32 i_block[EXT2_N_BLOCKS];
    u32 i_generation;
    u32 i_extra_a;
    u32 i_size_high;  // extra word B of a directory
    u32 i_faddr;
    u8 i_frag;
    u8 i_fsize;
    u8 i_rest[10];
};
static_assert(sizeof(ext2_disk_inode) == 128);
static_assert(__builtin_offsetof(ext2_disk_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext2_disk_inode, i_generation) == 100);
static_assert(__builtin_offsetof(ext2_disk_inode, i_size_high) == 108);
static_assert(__builtin_offsetof(ext2_disk_inode, i_frag) == 116);

struct ext2_dir_entry {
    u32 inode;
    u16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT2_NAME_LEN];
};
static_assert(__builtin_offsetof(ext2_dir_entry, rec_len) == 4);
static_assert(__builtin_offsetof(ext2_dir_entry, name) == 8);

// ---------------------------------------------------------------------------
// In-memory parts

// The kinds of message (their formats) limited on the volume; see ext2_error.
constexpr int EXT2_MESSAGE_KINDS = 4;

// The ext2 part of a super block. It does not fit the VFS record's private
// words (it holds two 8-slot bitmap caches), so the record is allocated at
// mount and reached through super_block::u.generic_sbp.
struct ext2_sb_part {
    u32 s_frag_size;
    u32 s_frags_per_block;
    u32 s_inodes_per_block;
    u32 s_frags_per_group;
    u32 s_blocks_per_group;
    u32 s_inodes_per_group;
    u32 s_itb_per_group;
    u32 s_gdb_count;
    u32 s_desc_per_block;
    u32 s_groups_count;
    buffer_head* s_sbh;
    ext2_superblock* s_es;
    buffer_head** s_group_desc;
    u16 s_loaded_inode_bitmaps;               // (S)
    u16 s_loaded_block_bitmaps;               // (S)
    u32 s_inode_bitmap_number[EXT2_MAX_GROUP_LOADED];   // (S)
    buffer_head* s_inode_bitmap[EXT2_MAX_GROUP_LOADED]; // (S)
    u32 s_block_bitmap_number[EXT2_MAX_GROUP_LOADED];   // (S)
    buffer_head* s_block_bitmap[EXT2_MAX_GROUP_LOADED]; // (S)
    u32 s_mount_opt;
    u16 s_resuid;
    u16 s_resgid;
    u16 s_mount_state;
    u32 s_addr_per_block_bits;
    u32 s_desc_per_block_bits;
    u32 s_inode_size;
    u32 s_first_ino;
    u32 s_feature_compat;
    u32 s_feature_incompat;
    u32 s_feature_ro_compat;
    message_kind s_messages[EXT2_MESSAGE_KINDS];
};

// The ext2 part of an inode, overlaid on inode::u.
struct ext2_inode_part {
    u32 i_data[EXT2_N_BLOCKS];
    u32 i_flags;
    u32 i_faddr;
    u8 i_frag_no;
    u8 i_frag_size;
    u16 i_osync;            // writers through synchronous descriptors
    u32 i_extra_a;
    u32 i_extra_b;
    u32 i_dtime;
    u32 i_version;
    u32 i_block_group;
    u32 i_next_alloc_block;
    u32 i_next_alloc_goal;
    u32 i_prealloc_block;
    u32 i_prealloc_count;
    u32 i_high_size;
    u32 i_new_inode : 1;
    u32 i_bad_pointer_reported : 1;  // a refused block pointer was reported
};
static_assert(sizeof(ext2_inode_part) <= sizeof(static_cast<inode*>(nullptr)->u));

static inline ext2_sb_part* EXT2_SB(super_block* sb) { return static_cast<ext2_sb_part*>(sb->u.generic_sbp); }
static inline ext2_inode_part* EXT2_I(inode* i) { return reinterpret_cast<ext2_inode_part*>(&i->u); }

static inline unsigned long EXT2_BLOCK_SIZE(const super_block* sb) { return sb->s_blocksize; }
static inline unsigned long EXT2_ADDR_PER_BLOCK(const super_block* sb) { return sb->s_blocksize / sizeof(u32); }
static inline unsigned EXT2_FIRST_INO(super_block* sb) { return EXT2_SB(sb)->s_first_ino; }
static inline bool EXT2_HAS_FILETYPE(super_block* sb)
{
    return EXT2_SB(sb)->s_feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE;
}

// The quota operation table a super block carries while quotas are on,
// slot by slot as the quota code fills it.
struct ext2_dquot_slots {
    void (*initialize)(inode* i, short type);
    void (*drop)(inode* i);
    int (*alloc_block)(const inode* i, unsigned long count, uid_t initiator, char warn);  // 1: refused
    int (*alloc_inode)(const inode* i, unsigned long count, uid_t initiator);            // non-zero: refused
    void (*free_block)(const inode* i, unsigned long count);
    void (*free_inode)(const inode* i, unsigned long count);
};
static inline ext2_dquot_slots* ext2_dquot(const super_block* sb)
{
    return reinterpret_cast<ext2_dquot_slots*>(sb->dq_op);
}
static inline void ext2_dquot_init(inode* i)
{
    if (i->i_sb && ext2_dquot(i->i_sb) && ext2_dquot(i->i_sb)->initialize)
        ext2_dquot(i->i_sb)->initialize(i, -1);
}
static inline void ext2_dquot_drop(inode* i)
{
    if (i->i_sb && ext2_dquot(i->i_sb) && ext2_dquot(i->i_sb)->drop)
        ext2_dquot(i->i_sb)->drop(i);
}

// The super block's sleeping lock.
void ext2_lock_super(super_block* sb);
void ext2_unlock_super(super_block* sb);

// Seconds of the wall clock.
long ext2_now();

// ---------------------------------------------------------------------------
// Functions

// super.cpp: mount, options, errors, write-back, remount, status.
extern fs_type ext2_fs_type;
extern super_operations ext2_sops;
int init_ext2_fs();
super_block* ext2_read_super(super_block* sb, void* data, int silent);
void ext2_setup_super(super_block* sb, ext2_superblock* es);
int ext2_check_descriptors(super_block* sb);
ext2_group_desc* ext2_get_group_desc(super_block* sb, unsigned int block_group, buffer_head** bh);
void ext2_put_super(super_block* sb);
void ext2_write_super(super_block* sb);
void ext2_commit_super(super_block* sb, ext2_superblock* es);
int ext2_remount(super_block* sb, int* flags, char* data);
int ext2_statfs(super_block* sb, void* buf, int bufsiz);
int ext2_group_sparse(int group);
// The group starts with a copy of the super block and the descriptors: every
// group, or with sparse_super groups 0, 1 and the powers of 3, 5 and 7.
bool ext2_group_has_copy(const ext2_sb_part* sbi, u32 group);
void ext2_error(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ext2_panic(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ext2_warning(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Prints how many messages of each kind were held back since the last time.
void ext2_report_suppressed(super_block* sb);

// pointer.cpp: block pointers read from the volume are checked before they
// are followed or freed. True when block may be followed from inode i below
// the indirect blocks above[0..depth) (the chain that led to it); else the
// fault is reported, once per inode, under the name of function.
bool ext2_pointer_ok(inode* i, const char* function, u32 block, const u32* above, int depth);
// Why block is no data block of the volume (outside the data zone, or the
// super block, a descriptor block, a bitmap or the inode table of its
// group), or null.
const char* ext2_block_fault(super_block* sb, u32 block);

// bitmap.cpp
unsigned long ext2_count_free(buffer_head* bh, unsigned numchars);

// balloc.cpp: block allocation. Caller holds (k); they take (S).
int ext2_new_block(inode* i, unsigned long goal, u32* prealloc_count, u32* prealloc_block, int* err);
void ext2_free_blocks(inode* i, unsigned long block, unsigned long count);
unsigned long ext2_count_free_blocks(super_block* sb);
void ext2_check_blocks_bitmap(super_block* sb);

// ialloc.cpp: inode allocation.
inode* ext2_new_inode(const inode* dir, int mode, int* err);
void ext2_free_inode(inode* i);
// True when the inode's group bitmap calls the inode free, reading the
// bitmap into the cache as needed (takes (S)); false when it cannot be read.
bool ext2_inode_marked_free(super_block* sb, unsigned long ino);
// The group policies of new inodes: -1 when no group has a free inode.
int ext2_find_group_dir(super_block* sb);
int ext2_find_group_other(super_block* sb, unsigned int parent_group);
unsigned long ext2_count_free_inodes(super_block* sb);
void ext2_check_inodes_bitmap(super_block* sb);

// inode.cpp: inodes and block mapping.
int ext2_bmap(inode* i, int block);
buffer_head* ext2_getblk(inode* i, long block, int create, int* err);
buffer_head* ext2_bread(inode* i, int block, int create, int* err);
void ext2_read_inode(inode* i);
// Why an inode's own fields say it is not in use (no mode; no links and a
// deletion time), or null.
const char* ext2_disk_inode_unused(const ext2_disk_inode* raw);
void ext2_write_inode(inode* i);
int ext2_sync_inode(inode* i);
void ext2_put_inode(inode* i);
void ext2_delete_inode(inode* i);
int ext2_notify_change(dentry* d, inode_attr* attr);
int ext2_permission(inode* i, int mask);
int ext2_alloc_block(inode* i, unsigned long goal, int* err);
void ext2_discard_prealloc(inode* i);

// Where a walk of a directory's records ends: at its size (an unsigned
// 32-bit value on disk), but never past the blocks it really holds, so a
// corrupted size neither wraps a walk's offset nor sends it through
// millions of holes.
inline u64 ext2_dir_end(const inode* dir)
{
    u64 size = u32(dir->i_size);
    u64 held = u64(dir->i_blocks) << 9;
    return size < held ? size : held;
}

// dir.cpp: listing and record checks.
extern file_operations ext2_dir_operations;
int ext2_check_dir_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh,
                         unsigned long offset);
int ext2_readdir(file* f, void* dirent, filldir_t filldir);

// namei.cpp: name operations.
extern inode_operations ext2_dir_inode_operations;
buffer_head* ext2_find_entry(inode* dir, const char* name, int namelen, ext2_dir_entry** res_dir);
buffer_head* ext2_add_entry(inode* dir, const char* name, int namelen, ext2_dir_entry** res_dir, int* err);
int ext2_delete_entry(ext2_dir_entry* dir, buffer_head* bh);
int empty_dir(inode* i);
int ext2_lookup(inode* dir, dentry* d);
int ext2_create(inode* dir, dentry* d, int mode);
int ext2_mknod(inode* dir, dentry* d, int mode, int rdev);
int ext2_mkdir(inode* dir, dentry* d, int mode);
int ext2_rmdir(inode* dir, dentry* d);
int ext2_unlink(inode* dir, dentry* d);
int ext2_symlink(inode* dir, dentry* d, const char* symname);
int ext2_link(dentry* old_dentry, inode* dir, dentry* d);
int ext2_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);

// file.cpp: regular files.
extern file_operations ext2_file_operations;
extern inode_operations ext2_file_inode_operations;
s64 ext2_file_lseek(file* f, s64 offset, int origin);
// Sets the large-file feature on the volume (once).
void ext2_mark_large_file(super_block* sb);
ssize_t ext2_file_write(file* f, const char* buf, size_t count, s64* ppos);
int ext2_open_file(inode* i, file* f);
int ext2_release_file(inode* i, file* f);

// fsync.cpp
int ext2_sync_file(file* f, dentry* d);

// truncate.cpp
void ext2_truncate(inode* i);

// symlink.cpp
extern inode_operations ext2_symlink_inode_operations;
int ext2_readlink(dentry* d, char* buffer, int buflen);
dentry* ext2_follow_link(dentry* d, dentry* base, unsigned int follow);

// ioctl.cpp
int ext2_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
