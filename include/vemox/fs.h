// The virtual file system's records and the functions other subsystems call.
//
// Records: inode (with inode_operations and inode_attr), dentry (with
// hashed_name and dentry_operations), file (the open-file record `filp`, with
// file_operations), files_table and fs_context (per task), super_block (with
// super_operations), fs_type, vfsmnt, buffer_head.
//
// Locking key: (k) the big kernel lock; (i) inode_lock; (s) the inode's
// semaphore; (a) atomic operations; (b) the buffer's own state bits.
// Descriptor tables, file records, the directory-entry cache, the device
// tables and the buffer lists rely on the big kernel lock alone.
#pragma once
#include <uapi/errno.h>
#include <uapi/mode.h>
#include <uapi/statfs.h>
#include <vemox/err.h>
#include <vemox/genhd.h>
#include <vemox/list.h>
#include <vemox/mm.h>
#include <vemox/types.h>
#include <asm/bitops.h>
#include <vemox/wait.h>
#include <asm/semaphore.h>

struct page;
struct vm_area_struct;
struct file_lock;
struct dquot;
struct poll_table_struct;
struct quota_operations;
struct task_struct;

// ---------------------------------------------------------------------------
// Constants

// Host unit tests include the host's headers first; their macros of the
// same names would turn these constants into numbers.
#ifdef VEMOX_HOST_TEST
#undef O_ACCMODE
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_EXCL
#undef O_NOCTTY
#undef O_TRUNC
#undef O_APPEND
#undef O_NONBLOCK
#undef O_SYNC
#undef FASYNC
#undef O_LARGEFILE
#undef O_DIRECTORY
#undef O_NOFOLLOW
#undef MS_RDONLY
#undef MS_NOSUID
#undef MS_NODEV
#undef MS_NOEXEC
#undef MS_SYNCHRONOUS
#undef MS_REMOUNT
#undef MS_MANDLOCK
#undef MS_NOATIME
#undef MS_NODIRATIME
#undef MS_RMT_MASK
#undef MS_MGC_VAL
#undef MS_MGC_MSK
#undef S_APPEND
#undef S_IMMUTABLE
#undef S_NOATIME
#undef S_NODIRATIME
#undef BLOCK_SIZE
#undef BLOCK_SIZE_BITS
#undef PATH_MAX
#undef NAME_MAX
#undef NR_OPEN
#undef READ
#undef WRITE
#undef S_SYNC
#undef S_QUOTA
#endif


constexpr int BLOCK_SIZE_BITS = 10;
constexpr int BLOCK_SIZE = 1 << BLOCK_SIZE_BITS;
constexpr int PATH_MAX = 4095;  // longest path; the copy page holds it and a NUL
constexpr int NAME_MAX = 255;
constexpr int NR_OPEN = 1024 * 1024;  // most descriptors one table may grow to
constexpr int NR_FILE = 4096;         // initial max_files
constexpr int NR_RESERVED_FILES = 10; // free records kept for the superuser
constexpr int NR_SUPER = 256;
constexpr int MAX_CHRDEV = 255;
constexpr int MAX_SYMLINK_NESTING = 5;

// Block-layer request types.
constexpr int READ = 0;
constexpr int WRITE = 1;
constexpr int READA = 2;
constexpr int WRITEA = 3;

// Open flags (open, fcntl, file::flags).
constexpr unsigned O_ACCMODE = 0x3;
constexpr unsigned O_RDONLY = 0x0;
constexpr unsigned O_WRONLY = 0x1;
constexpr unsigned O_RDWR = 0x2;
constexpr unsigned O_CREAT = 0x40;
constexpr unsigned O_EXCL = 0x80;
constexpr unsigned O_NOCTTY = 0x100;
constexpr unsigned O_TRUNC = 0x200;
constexpr unsigned O_APPEND = 0x400;
constexpr unsigned O_NONBLOCK = 0x800;
constexpr unsigned O_SYNC = 0x1000;
constexpr unsigned FASYNC = 0x2000;
constexpr unsigned O_LARGEFILE = 0x8000;
constexpr unsigned O_DIRECTORY = 0x10000;
constexpr unsigned O_NOFOLLOW = 0x20000;

// file::mode bits: the access mode of an open file.
constexpr unsigned FMODE_READ = 1;
constexpr unsigned FMODE_WRITE = 2;

// Mount flags (super_block::flags, vfsmnt::flags); the same values are the
// inode flags (inode::flags) with the same effect for one inode.
constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_NOSUID = 0x2;
constexpr unsigned long MS_NODEV = 0x4;
constexpr unsigned long MS_NOEXEC = 0x8;
constexpr unsigned long MS_SYNCHRONOUS = 0x10;
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned long MS_NOATIME = 0x400;
constexpr unsigned long MS_NODIRATIME = 0x800;
constexpr unsigned long MS_ODD_RENAME = 0x8000;
constexpr unsigned long MS_RMT_MASK = 0xC5F;  // what a remount may change
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_MGC_MSK = 0xFFFF0000;
constexpr unsigned long S_SYNC = 0x1;
constexpr unsigned long S_QUOTA = 0x80;
constexpr unsigned long S_APPEND = 0x100;
constexpr unsigned long S_IMMUTABLE = 0x200;
constexpr unsigned long S_NOATIME = 0x400;
constexpr unsigned long S_NODIRATIME = 0x800;

// fs_type::flags.
constexpr int FS_REQUIRES_DEV = 0x1;

// permission() masks.
constexpr int MAY_EXEC = 1;
constexpr int MAY_WRITE = 2;
constexpr int MAY_READ = 4;

// Path-walk flags.
constexpr unsigned LOOKUP_FOLLOW = 0x1;
constexpr unsigned LOOKUP_DIRECTORY = 0x2;
constexpr unsigned LOOKUP_SLASHOK = 0x4;
constexpr unsigned LOOKUP_CONTINUE = 0x8;

// inode_attr::valid.
constexpr unsigned ATTR_MODE = 0x1;
constexpr unsigned ATTR_UID = 0x2;
constexpr unsigned ATTR_GID = 0x4;
constexpr unsigned ATTR_SIZE = 0x8;
constexpr unsigned ATTR_ATIME = 0x10;
constexpr unsigned ATTR_MTIME = 0x20;
constexpr unsigned ATTR_CTIME = 0x40;
constexpr unsigned ATTR_ATIME_SET = 0x80;
constexpr unsigned ATTR_MTIME_SET = 0x100;
constexpr unsigned ATTR_FORCE = 0x200;
constexpr unsigned ATTR_ATTR_FLAG = 0x400;

// inode::state.
constexpr unsigned long I_DIRTY = 0x1;
constexpr unsigned long I_LOCK = 0x2;
constexpr unsigned long I_FREEING = 0x4;

// ---------------------------------------------------------------------------
// Forward declarations of the records.

struct inode;
struct dentry;
struct file;
struct super_block;
struct buffer_head;
struct file_operations;
struct inode_operations;
struct super_operations;
struct dentry_operations;

typedef file filp;
typedef super_block superblock;

// Directory fill function handed to a readdir operation: once per entry with
// (cookie, name, name length, offset of the entry, inode number); 0 goes on,
// negative stops.
typedef int (*filldir_t)(void* cookie, const char* name, int namelen, off_t offset, unsigned long ino);

// ---------------------------------------------------------------------------
// Operation tables. An empty slot means "not supported" or the caller's
// default, as each caller says.

struct file_operations {
    s64 (*llseek)(file* f, s64 offset, int whence);
    ssize_t (*read)(file* f, char* buf, size_t count, s64* ppos);
    ssize_t (*write)(file* f, const char* buf, size_t count, s64* ppos);
    int (*readdir)(file* f, void* cookie, filldir_t filldir);
    unsigned int (*poll)(file* f, poll_table_struct* wait);
    int (*ioctl)(inode* i, file* f, unsigned int cmd, unsigned long arg);
    int (*mmap)(file* f, vm_area_struct* vma);
    int (*open)(inode* i, file* f);
    int (*close)(file* f);  // at every descriptor close
    int (*release)(inode* i, file* f);  // at the last reference; block devices also with a null file
    int (*fsync)(file* f, dentry* d);
    int (*fasync)(int fd, file* f, int on);
    int (*check_media_change)(kdev_t dev);
    int (*revalidate)(kdev_t dev);
    int (*lock)(file* f, int cmd, file_lock* fl);
};
static_assert(sizeof(file_operations) == 15 * sizeof(void*));

struct inode_operations {
    file_operations* default_file_ops;
    int (*create)(inode* dir, dentry* d, int mode);
    int (*lookup)(inode* dir, dentry* d);  // non-zero: error
    int (*link)(dentry* old, inode* dir, dentry* d);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(inode* dir, dentry* d, const char* target);
    int (*mkdir)(inode* dir, dentry* d, int mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(inode* dir, dentry* d, int mode, int rdev);
    int (*rename)(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
    int (*readlink)(dentry* d, char* buf, int buflen);
    // Resolves the link found at d, relative to base (whose reference it
    // consumes); returns an entry with a reference or an error pointer.
    dentry* (*follow_link)(dentry* d, dentry* base, unsigned int flags);
    int (*readpage)(file* f, page* p);
    int (*writepage)(file* f, page* p);
    int (*bmap)(inode* i, int block);
    void (*truncate)(inode* i);
    int (*permission)(inode* i, int mask);
    int (*smap)(inode* i, int sector);
    int (*updatepage)(file* f, page* p, unsigned long offset, unsigned int count, int sync);
    int (*revalidate)(dentry* d);
};
static_assert(sizeof(inode_operations) == 20 * sizeof(void*));

struct super_operations {
    void (*read_inode)(inode* i);
    void (*write_inode)(inode* i);
    void (*put_inode)(inode* i);
    void (*delete_inode)(inode* i);
    int (*notify_change)(dentry* d, struct inode_attr* attr);
    void (*put_super)(super_block* sb);
    void (*write_super)(super_block* sb);
    int (*statfs)(super_block* sb, void* buf, int size);
    int (*remount_fs)(super_block* sb, int* flags, char* data);
    void (*clear_inode)(inode* i);
    void (*umount_begin)(super_block* sb);
};
static_assert(sizeof(super_operations) == 11 * sizeof(void*));

struct hashed_name {
    const unsigned char* name;  // in a walk: into the path, not NUL-terminated at len
    unsigned int len;
    unsigned int hash;
};

struct dentry_operations {
    int (*d_revalidate)(dentry* d, int flags);  // non-zero: still valid
    int (*d_hash)(dentry* parent, hashed_name* name);  // negative: error
    int (*d_compare)(dentry* parent, hashed_name* cached, hashed_name* wanted);  // 0: equal
    void (*d_delete)(dentry* d);
    void (*d_release)(dentry* d);
    void (*d_iput)(dentry* d, inode* i);
};
static_assert(sizeof(dentry_operations) == 6 * sizeof(void*));

// ---------------------------------------------------------------------------
// Inodes.

struct inode_attr {
    unsigned int ia_valid;
    unsigned short ia_mode;
    unsigned short ia_uid;
    unsigned short ia_gid;
    fsize_t ia_size;
    long ia_atime;
    long ia_mtime;
    long ia_ctime;
    unsigned int ia_attr_flags;
};
typedef inode_attr iattr;

// The pipe part of an inode's private union (all words).
struct pipe_inode_info {
    waitqueue* wait;
    char* base;
    unsigned int start;
    unsigned int lock;
    unsigned int rd_openers;
    unsigned int wr_openers;
    unsigned int readers;
    unsigned int writers;
};

constexpr int INODE_PRIVATE_WORDS = 32;

struct inode {
    list_head i_hash;           // (i)
    list_head i_list;           // (i)
    list_head i_dentry;         // (k) aliases
    unsigned long i_ino;
    unsigned int i_count;       // (i)
    kdev_t i_dev;
    unsigned short i_mode;
    unsigned short i_nlink;
    unsigned short i_uid;
    unsigned short i_gid;
    kdev_t i_rdev;
    fsize_t i_size;             // (s) for writes
    long i_atime;
    long i_mtime;
    long i_ctime;
    unsigned long i_blksize;
    unsigned long i_blocks;
    unsigned long i_version;
    unsigned long i_nrpages;
    semaphore i_sem;
    semaphore i_atomic_write;
    inode_operations* i_op;
    super_block* i_sb;
    waitqueue* i_wait;
    file_lock* i_flock;
    vm_area_struct* i_mmap;
    page* i_pages;
    dquot* i_dquot[2];
    unsigned long i_state;      // (i)
    unsigned int i_flags;
    unsigned char i_pipe;
    unsigned char i_sock;
    int i_writecount;
    unsigned int i_attr_flags;
    u32 i_generation;
    union {
        pipe_inode_info pipe_i;
        void* generic_ip;
        u32 raw[INODE_PRIVATE_WORDS];  // file systems overlay their own parts
    } u;
};

inline bool IS_RDONLY(const inode* i);
#define __IS_FLG(inode, flg) (((inode)->i_sb && ((inode)->i_sb->s_flags & (flg))) || ((inode)->i_flags & (flg)))
#define IS_NOSUID(inode) __IS_FLG(inode, MS_NOSUID)
#define IS_NODEV(inode) __IS_FLG(inode, MS_NODEV)
#define IS_NOEXEC(inode) __IS_FLG(inode, MS_NOEXEC)
#define IS_SYNC(inode) __IS_FLG(inode, MS_SYNCHRONOUS)
#define IS_MANDLOCK(inode) __IS_FLG(inode, MS_MANDLOCK)
#define IS_NOATIME(inode) __IS_FLG(inode, MS_NOATIME)
#define IS_NODIRATIME(inode) __IS_FLG(inode, MS_NODIRATIME)
#define IS_APPEND(inode) ((inode)->i_flags & S_APPEND)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
// Mandatory locking applies: enabled for the inode and set-group-id
// without group-execute.
#define MANDATORY_LOCK(inode) (IS_MANDLOCK(inode) && ((inode)->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)

// ---------------------------------------------------------------------------
// Directory entries.

constexpr int DNAME_INLINE_LEN = 16;

struct dentry {
    int d_count;
    unsigned int d_flags;
    inode* d_inode;          // null: negative entry
    dentry* d_parent;        // a root is its own parent
    dentry* d_mounts;        // root of what is mounted here; itself when nothing
    dentry* d_covers;        // for a mounted root: the mount point; itself otherwise
    list_head d_hash;        // linked to itself: unhashed
    list_head d_lru;         // on dentry_unused
    list_head d_child;       // in the parent's d_subdirs
    list_head d_subdirs;
    list_head d_alias;       // in the inode's i_dentry
    hashed_name d_name;
    unsigned long d_time;    // for file systems
    dentry_operations* d_op;
    super_block* d_sb;
    unsigned long d_reftime; // jiffies when last it became unused
    void* d_fsdata;
    unsigned char d_iname[DNAME_INLINE_LEN];
};

static inline int d_unhashed(const dentry* d) { return d->d_hash.next == &d->d_hash; }
static inline dentry* d_ref(dentry* d) { d->d_count++; return d; }
#define dget d_ref
static inline int IS_ROOT(const dentry* d) { return d == d->d_parent; }
static inline unsigned int name_hash_step(unsigned int hash, unsigned char c) { return ((hash << 4) | (hash >> 28)) ^ c; }
static inline unsigned int full_name_hash(const unsigned char* name, unsigned int len)
{
    unsigned int hash = 0;
    while (len--)
        hash = name_hash_step(hash, *name++);
    return hash;
}

// ---------------------------------------------------------------------------
// Open files and descriptor tables.

struct fown_struct {
    int pid;          // negative: process group
    unsigned short uid, euid;
    int signum;       // 0: SIGIO
};

struct file {
    file* f_next;
    file** f_pprev;
    dentry* f_dentry;
    file_operations* f_op;
    unsigned short f_mode;
    s64 f_pos;
    unsigned int f_count;
    unsigned int f_flags;
    foff_t f_reada, f_ramax, f_raend, f_ralen;
    unsigned long f_rawin;
    fown_struct f_owner;
    unsigned int f_uid, f_gid;
    int f_error;
    unsigned long f_version;
    void* private_data;
};

constexpr int NR_OPEN_DEFAULT = 32;  // built-in descriptor slots
constexpr int FDSET_DEFAULT = 1024;  // built-in bits per bitmap

struct kernel_fd_set {
    unsigned long fds_bits[FDSET_DEFAULT / 32];
};

struct files_table {
    int count;                 // (a) tasks sharing the table
    int max_fds;               // array size
    int max_fdset;             // bits per bitmap
    int next_fd;               // no descriptor below it is free
    file** fd;
    kernel_fd_set* close_on_exec;
    kernel_fd_set* open_fds;
    kernel_fd_set close_on_exec_init;
    kernel_fd_set open_fds_init;
    file* fd_array[NR_OPEN_DEFAULT];
};
static_assert(sizeof(files_table) == 412 || sizeof(void*) != 4);
typedef files_table files_struct;

struct fs_context {
    int count;  // (a)
    int umask;
    dentry* root;
    dentry* pwd;
};
static_assert(sizeof(fs_context) == 16 || sizeof(void*) != 4);
typedef fs_context fs_struct;

extern files_table init_files;
extern fs_context init_fs;


// ---------------------------------------------------------------------------
// Super blocks, file-system types and mounts.

constexpr int SB_PRIVATE_WORDS = 32;

struct super_block {
    list_head s_list;
    kdev_t s_dev;                // 0: record free
    unsigned long s_blocksize;
    unsigned char s_blocksize_bits;
    unsigned char s_lock;        // sleeping lock; waiters on s_wait
    unsigned char s_rd_only;
    unsigned char s_dirt;
    struct fs_type* s_type;
    super_operations* s_op;
    quota_operations* dq_op;
    unsigned long s_flags;
    unsigned long s_magic;
    unsigned long s_time;
    dentry* s_root;
    waitqueue* s_wait;
    void* s_spare_ptr;
    short s_spare_a, s_spare_b;
    list_head s_dirty;           // (i) dirty inodes
    union {
        void* generic_sbp;
        u32 raw[SB_PRIVATE_WORDS];  // file systems overlay their own parts
    } u;
    semaphore s_vfs_rename_sem;
};

inline bool IS_RDONLY(const inode* i) { return i->i_sb && (i->i_sb->s_flags & MS_RDONLY); }

// A regular file opened by a program that does not know large files: it
// cannot be positioned, read or (on ext2) written past 0x7FFFFFFF bytes,
// where its 32-bit positions would no longer hold the answer.
static inline bool small_file_reader(const file* f)
{
    return !(f->f_flags & O_LARGEFILE) && S_ISREG(f->f_dentry->d_inode->i_mode);
}

struct fs_type {
    const char* name;
    int fs_flags;
    super_block* (*read_super)(super_block* sb, void* data, int silent);
    fs_type* next;
};
typedef fs_type file_system_type;

struct dqop_options {
    unsigned int flags;
    semaphore dqio_sem;
    semaphore dqoff_sem;
    file* files[2];
    long inode_expire[2];
    long block_expire[2];
    unsigned char rsquash[2];
};

struct vfsmnt {
    kdev_t mnt_dev;
    char* mnt_devname;
    char* mnt_dirname;
    unsigned int mnt_flags;
    super_block* mnt_sb;
    dqop_options mnt_dquot;
    vfsmnt* mnt_next;
};

// ---------------------------------------------------------------------------
// Buffer cache.

// buffer_head::b_state bit numbers.
constexpr int BH_Uptodate = 0;
constexpr int BH_Dirty = 1;
constexpr int BH_Lock = 2;
constexpr int BH_Req = 3;
constexpr int BH_Protected = 6;
constexpr int BH_LowPrio = 7;

// buffer_head::b_list.
constexpr int BUF_CLEAN = 0;
constexpr int BUF_LOCKED = 1;
constexpr int BUF_DIRTY = 2;
constexpr int NR_LIST = 3;

constexpr kdev_t B_FREE = 0xFFFF;  // b_dev of a buffer on a free list

struct buffer_head {
    buffer_head* b_next;        // hash chain
    unsigned long b_blocknr;
    unsigned long b_size;
    kdev_t b_dev;
    kdev_t b_rdev;              // set by the block layer
    unsigned long b_rsector;    // set by the block layer
    buffer_head* b_this_page;   // ring of the page's buffers
    unsigned long b_state;      // (b)
    buffer_head* b_next_free;
    unsigned int b_count;
    char* b_data;
    unsigned int b_list;
    unsigned long b_flushtime;
    waitqueue* b_wait;
    buffer_head** b_pprev;      // hash chain; null: not hashed
    buffer_head* b_prev_free;
    buffer_head* b_reqnext;     // the block layer's
    void (*b_end_io)(buffer_head* bh, int uptodate);
    void* b_dev_id;
};
static_assert(__builtin_offsetof(buffer_head, b_dev) == 12 || sizeof(void*) != 4);
static_assert(sizeof(buffer_head) == 72 || sizeof(void*) != 4);

static inline int buffer_uptodate(const buffer_head* bh) { return (bh->b_state >> BH_Uptodate) & 1; }
static inline int buffer_dirty(const buffer_head* bh) { return (bh->b_state >> BH_Dirty) & 1; }
static inline int buffer_locked(const buffer_head* bh) { return (bh->b_state >> BH_Lock) & 1; }
static inline int buffer_req(const buffer_head* bh) { return (bh->b_state >> BH_Req) & 1; }
static inline int buffer_protected(const buffer_head* bh) { return (bh->b_state >> BH_Protected) & 1; }

// ---------------------------------------------------------------------------
// Functions. "Caller holds the big kernel lock" unless said otherwise.

extern "C" {

// Descriptor tables and open files (fs/file_table.cpp, fs/open.cpp).
extern file* inuse_filps;
extern file* free_filps;
// Records ever allocated (in use and free), the free list's length and the
// limit: one record, since fs/file-nr shows the three words together.
struct files_stat_struct {
    int nr_files;
    int nr_free_files;
    int max_files;
};
static_assert(sizeof(files_stat_struct) == 12 && __builtin_offsetof(files_stat_struct, max_files) == 8);
extern "C" files_stat_struct files_stat;
extern unsigned long global_event;

// The position an llseek names: offset from the start (whence 0), from the
// present position (1) or, for a file with an end (end not null), from its
// end (2). False for any other whence.
static inline bool llseek_position(const file* f, int whence, const s64* end, s64* offset)
{
    switch (whence) {
    case 0:
        return true;
    case 1:
        *offset += f->f_pos;
        return true;
    case 2:
        if (!end)
            return false;
        *offset += *end;
        return true;
    default:
        return false;
    }
}
// Moves f to pos; a real move also restarts read-ahead and changes the
// version that directory readers compare.
static inline void llseek_move(file* f, s64 pos)
{
    if (pos != f->f_pos) {
        f->f_pos = pos;
        f->f_reada = 0;
        f->f_version = ++global_event;
    }
}
file* get_empty_filp();
void put_filp(file* f);
void fput(file* f);
void __fput(file* f);
void insert_file_free(file* f);
int init_private_file(file* f, dentry* d, int mode);
file* filp_open(const char* name, int flags, int mode);
// The same for a path name in user memory; a name that cannot be copied is
// the error.
file* filp_open_user(const char* uname, int flags, int mode);
int filp_close(file* f, files_table* owner);
int get_unused_fd();
void put_unused_fd(unsigned int fd);
// A free descriptor and an empty file to install in it (*fp): the
// descriptor, or a negative error with neither held.
static inline int get_fd_and_filp(file** fp)
{
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    *fp = get_empty_filp();
    if (!*fp) {
        put_unused_fd(unsigned(fd));
        return -ENFILE;
    }
    return fd;
}
int expand_fd_array(files_table* files, int nr);
int expand_fdset(files_table* files, int nr);
file** alloc_fd_array(int num);
void free_fd_array(file** array, int num);
kernel_fd_set* alloc_fdset(int num);
void free_fdset(kernel_fd_set* set, int num);
int do_truncate(dentry* d, fsize_t length);

// Descriptor look-up: the file of descriptor fd with one more reference, or
// null. Drop it with fput.
file* fget(unsigned int fd);
// The file of descriptor fd of the current task without a reference.
file* fcheck(unsigned int fd);
// Installs f in reserved descriptor fd of the current task.
void fd_install(unsigned int fd, file* f);

// What process creation and exit use of descriptor tables and contexts:
// release a task's share (exit_files/exit_fs drop the table or context at
// its last user, closing every file; put_files_struct/put_fs_struct the same
// for a table or context not attached to a task).
void put_files_struct(files_table* files);
void exit_files(task_struct* tsk);
void put_fs_struct(fs_context* fs);
void exit_fs(task_struct* tsk);
// Closes the descriptors marked close-on-exec (program execution).
void close_on_exec(files_table* files);

// Directory-entry cache (fs/dcache.cpp).
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_root(inode* root_inode, dentry* old_root);
void d_instantiate(dentry* d, inode* i);
dentry* d_lookup(dentry* parent, hashed_name* name);
void d_rehash(dentry* d);
void d_delete(dentry* d);
int d_invalidate(dentry* d);
void d_move(dentry* d, dentry* target);
// The name of d from the process's root, or from root (from the top of the
// tree when root is null), written at the end of the buffer.
char* d_path(dentry* d, char* buffer, int buflen);
char* d_path_from(dentry* d, dentry* root, char* buffer, int buflen);
void dput(dentry* d);
int prune_dcache(int d_count, int i_count);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* parent);
int shrink_dcache_memory(int priority, unsigned int gfp_mask);
int is_root_busy(dentry* root);
int have_submounts(dentry* parent);
int d_validate(dentry* d, dentry* parent, unsigned int hash);
int is_subdir(dentry* d, dentry* ancestor);
unsigned long find_inode_number(dentry* dir, hashed_name* name);
void d_mount(dentry* mountpoint, dentry* root);
void d_umount(dentry* root);
static inline void d_add(dentry* d, inode* i)
{
    d_instantiate(d, i);
    d_rehash(d);
}

// Inode cache (fs/inode.cpp).
extern int max_inodes;
extern u32 inode_generation_count;
void __mark_inode_dirty(inode* i);
static inline void mark_inode_dirty(inode* i)
{
    if (!(i->i_state & I_DIRTY))
        __mark_inode_dirty(i);
}
void clear_inode(inode* i);
inode* get_empty_inode();
inode* iget(super_block* sb, unsigned long ino);
inode* iget_in_use(super_block* sb, unsigned long ino);
inode* igrab(inode* i);
void __wait_on_inode(inode* i);
unsigned long iunique(super_block* sb, unsigned long max_reserved);
void insert_inode_hash(inode* i);
void remove_inode_hash(inode* i);
int invalidate_inodes(super_block* sb);
void iput(inode* i);
int bmap(inode* i, int block);
void update_atime(inode* i);
void write_inode_now(inode* i);
void sync_inodes(kdev_t dev);
int free_inode_memory(int goal);
int fs_may_remount_ro(super_block* sb);
int inode_change_ok(inode* i, inode_attr* attr);
void inode_setattr(inode* i, inode_attr* attr);
int notify_change(dentry* d, inode_attr* attr);
void make_bad_inode(inode* i);
int is_bad_inode(inode* i);

// Path lookup and name operations (fs/namei.cpp).
char* getname(const char* filename);
int permission(inode* i, int mask);
extern "C" int standard_permission(inode* i, int mask);
int get_write_access(inode* i);
void put_write_access(inode* i);
dentry* lookup_dentry(const char* name, dentry* base, unsigned int lookup_flags);
dentry* __namei(const char* pathname, unsigned int lookup_flags);
dentry* open_namei(const char* pathname, int flag, int mode);
dentry* do_mknod(const char* filename, int mode, kdev_t dev);
int vfs_rmdir(inode* dir, dentry* d);
int vfs_unlink(inode* dir, dentry* d);
int vfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);

// Super blocks and mounting (fs/super.cpp).
extern list_head super_blocks;
extern int nr_super_blocks, max_super_blocks;
extern vfsmnt* vfsmntlist;
int register_filesystem(fs_type* fs);
int unregister_filesystem(fs_type* fs);
fs_type* get_fs_type(const char* name);
super_block* get_super(kdev_t dev);
void __wait_on_super(super_block* sb);
void sync_supers(kdev_t dev);
kdev_t get_unnamed_dev();
void put_unnamed_dev(kdev_t dev);
vfsmnt* lookup_vfsmnt(kdev_t dev);
int fs_may_mount(kdev_t dev);
int get_filesystem_info(char* page);
int get_filesystem_list(char* page);
int do_mount(kdev_t dev, const char* dev_name, const char* dir_name, const char* type, int flags, void* data);
int do_remount_sb(super_block* sb, int flags, char* data);
// The status record of a file system that counts no blocks or files.
int statfs_no_counts(unsigned long type, void* buf, int bufsiz);

// Device registry and block-device files (fs/devices.cpp, fs/block_dev.cpp).
extern file_operations def_chr_fops, def_blk_fops;
extern inode_operations chrdev_inode_operations, blkdev_inode_operations;
void init_fifo(inode* i);
// Gives an inode the operations of its type: the file system's own for
// regular files, directories and symbolic links (null where it has none),
// the device tables for devices, the pipe code for FIFOs, none otherwise.
static inline void set_inode_ops(inode* i, inode_operations* reg, inode_operations* dir,
                                 inode_operations* lnk)
{
    i->i_op = nullptr;
    if (S_ISREG(i->i_mode))
        i->i_op = reg;
    else if (S_ISDIR(i->i_mode))
        i->i_op = dir;
    else if (S_ISLNK(i->i_mode))
        i->i_op = lnk;
    else if (S_ISCHR(i->i_mode))
        i->i_op = &chrdev_inode_operations;
    else if (S_ISBLK(i->i_mode))
        i->i_op = &blkdev_inode_operations;
    else if (S_ISFIFO(i->i_mode))
        init_fifo(i);
}
int register_chrdev(unsigned int major, const char* name, file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);
int register_blkdev(unsigned int major, const char* name, file_operations* fops);
int unregister_blkdev(unsigned int major, const char* name);
file_operations* get_blkfops(unsigned int major);
int chrdev_open(inode* i, file* f);
int blkdev_open(inode* i, file* f);
int blkdev_release(inode* i);
int check_disk_change(kdev_t dev);
const char* kdevname(kdev_t dev);
const char* bdevname(kdev_t dev);
const char* cdevname(kdev_t dev);
int get_device_list(char* page);
ssize_t block_read(file* f, char* buf, size_t count, s64* ppos);
ssize_t block_write(file* f, const char* buf, size_t count, s64* ppos);
int block_fsync(file* f, dentry* d);

// Buffer cache and write-back (fs/buffer.cpp).
extern int nr_buffers;
extern long buffermem;
extern int bdf_prm[9];
// Bounds of each bdf_prm word (sysctl vm/bdflush and the bdflush call).
extern int bdflush_min[9], bdflush_max[9];
void __wait_on_buffer(buffer_head* bh);
buffer_head* find_buffer(kdev_t dev, int block, int size);
buffer_head* get_hash_table(kdev_t dev, int block, int size);
int get_hardblocksize(kdev_t dev);
void __invalidate_buffers(kdev_t dev, int destroy_dirty);
void set_blocksize(kdev_t dev, int size);
void init_buffer(buffer_head* bh, kdev_t dev, int block, void (*handler)(buffer_head*, int), void* dev_id);
buffer_head* getblk(kdev_t dev, int block, int size);
void set_writetime(buffer_head* bh, int flag);
void refile_buffer(buffer_head* bh);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
buffer_head* bread(kdev_t dev, int block, int size);
buffer_head* breada(kdev_t dev, int block, int size, unsigned int pos, unsigned int filesize);
int grow_buffers(int size);
int try_to_free_buffers(page* p);
void show_buffers();
void mark_buffer_uptodate(buffer_head* bh, int on);
void end_buffer_io_sync(buffer_head* bh, int uptodate);
void end_buffer_io_async(buffer_head* bh, int uptodate);
int sync_buffers(kdev_t dev, int wait);
int sync_dev(kdev_t dev);
int fsync_dev(kdev_t dev);
int file_fsync(file* f, dentry* d);
void wakeup_bdflush(int wait);
int brw_page(int rw, page* p, kdev_t dev, int b[], int size, int bmap);
int generic_readpage(file* f, page* p);

// Block layer (drivers/block): requests, per-major geometry tables and the
// read-only marks. Tables are indexed by major, then minor.
void ll_rw_block(int rw, int nr, buffer_head* bh[]);
int is_read_only(kdev_t dev);
extern int* blk_size[MAX_BLKDEV];      // device size in 1024-byte units
extern int* blksize_size[MAX_BLKDEV];  // soft block size; 0 means 1024
extern int* hardsect_size[MAX_BLKDEV];
extern int read_ahead[MAX_BLKDEV];     // in 512-byte sectors

}  // extern "C"

// fs/inode-nr and fs/inode-state: allocated, free, five spare.
struct inodes_stat_t {
    int nr_inodes;
    int nr_free_inodes;
    int dummy[5];
};
extern inodes_stat_t inodes_stat;
// fs/dentry-state: entries (not kept), unused, age limit, pages wanted.
struct dentry_stat_t {
    int nr_dentry;
    int nr_unused;
    int age_limit;
    int want_pages;
    int dummy[2];
};
extern dentry_stat_t dentry_stat;

// Frees a name copied by getname.
// Gives back a page from getname.
void putname(char* name);

static inline void wait_on_buffer(buffer_head* bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
static inline void brelse(buffer_head* bh)
{
    if (bh)
        __brelse(bh);
}
// Fills bh from its device unless it holds the data already, waiting for
// the read: bh, or null with bh released when the read failed.
static inline buffer_head* bread_fill(buffer_head* bh)
{
    if (buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}
static inline void bforget(buffer_head* bh)
{
    if (bh)
        __bforget(bh);
}
static inline void invalidate_buffers(kdev_t dev) { __invalidate_buffers(dev, 0); }
static inline void destroy_buffers(kdev_t dev) { __invalidate_buffers(dev, 1); }
// Marks a buffer dirty; flag 1 ages it as super-block data.
static inline void mark_buffer_dirty(buffer_head* bh, int flag)
{
    if (!test_and_set_bit(BH_Dirty, &bh->b_state)) {
        set_writetime(bh, flag);
        if (bh->b_list != BUF_DIRTY)
            refile_buffer(bh);
    }
    clear_bit(BH_LowPrio, &bh->b_state);
}
static inline void mark_buffer_clean(buffer_head* bh)
{
    if (test_and_clear_bit(BH_Dirty, &bh->b_state)) {
        if (bh->b_list == BUF_DIRTY)
            refile_buffer(bh);
    }
}
static inline void wait_on_super(super_block* sb)
{
    if (sb->s_lock)
        __wait_on_super(sb);
}
// The super block's sleeping lock (mounts, remounts).
static inline void lock_super(super_block* sb)
{
    wait_on_super(sb);
    sb->s_lock = 1;
}
static inline void unlock_super(super_block* sb)
{
    sb->s_lock = 0;
    wake_up(&sb->s_wait);
}
static inline void wait_on_inode(inode* i)
{
    if (i->i_state & I_LOCK)
        __wait_on_inode(i);
}

// Inodes in use and the lock over the inode lists (fs/inode.cpp); the quota
// code walks them when quotas go off.
extern list_head inode_in_use;
extern spinlock_t inode_lock;

// Temporary buffer heads of direct block I/O (fs/buffer.cpp): a head from
// the unused pool (null when none; async takes the reserve too), and the
// hand-back of a head's page ring to the pool, waking buffer_wait.
buffer_head* get_unused_buffer_head(int async);
void put_unused_buffer_ring(buffer_head* bh);
