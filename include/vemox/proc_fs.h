// The proc file system: the tree of in-memory entries under /proc, the
// registration calls every subsystem publishes its files with, and the
// producer conventions of its text files.
//
// A get_info or read_proc producer gets a fresh 4096-byte page, a start
// pointer preset to null, the file offset and the count wanted (at most
// 3072), and returns the bytes produced or a negative error. It says where
// the bytes are in one of three ways: (a) start left null: the page holds
// the whole text from its beginning, the wanted bytes start at page +
// offset; (b) start set inside the page: the wanted bytes begin there;
// (c) start set to a small number below the page's address: the bytes are
// at the start of the page and the file position advances by that number.
// get_info signals the end by returning fewer bytes than asked, read_proc
// by setting *eof.
//
// Locking: registration, lookup and reads run under the big kernel lock;
// the dynamic-number map is changed with atomic bit operations.
#pragma once
#include <vemox/types.h>

struct inode;
struct file;
struct inode_operations;
struct super_block;
struct tty_driver;

typedef int(get_info_t)(char* page, char** start, off_t offset, int count, int rw);
typedef int(read_proc_t)(char* page, char** start, off_t offset, int count, int* eof, void* data);
typedef int(write_proc_t)(file* f, const char* buffer, unsigned long count, void* data);

struct proc_entry {
    unsigned short low_ino;  // 0: not numbered yet
    unsigned short namelen;
    const char* name;
    mode_t mode;
    unsigned short nlink;
    uid_t uid;
    gid_t gid;
    unsigned long size;
    inode_operations* ops;
    get_info_t* get_info;
    void (*fill_inode)(inode* i, int fill);
    proc_entry* next;
    proc_entry* parent;
    proc_entry* subdir;
    void* data;
    read_proc_t* read_proc;
    write_proc_t* write_proc;
    int (*readlink_proc)(proc_entry* de, char* page);
    unsigned int count;  // live inodes made from it
    int deleted;
};
typedef proc_entry proc_dir_entry;

// Inode numbers of the built-in root entries.
enum {
    PROC_ROOT_INO = 1,
    PROC_LOADAVG = 2,
    PROC_UPTIME,
    PROC_MEMINFO,
    PROC_KMSG,
    PROC_VERSION,
    PROC_CPUINFO,
    PROC_PCI,
    PROC_SELF = 11,
    PROC_KCORE = 15,
    PROC_MODULES,
    PROC_STAT,
    PROC_DEVICES,
    PROC_PARTITIONS,
    PROC_INTERRUPTS,
    PROC_FILESYSTEMS,
    PROC_KSYMS,
    PROC_DMA,
    PROC_IOPORTS,
    PROC_PROFILE,
    PROC_CMDLINE,
    PROC_SYS,
    PROC_MOUNTS,
    PROC_SWAP,
    PROC_MD,
    PROC_RTC,
    PROC_LOCKS,
    PROC_SLABINFO = 34,
    PROC_MTRR = 39,
    PROC_FS = 40,
};

constexpr unsigned PROC_DYNAMIC_FIRST = 4096;
constexpr unsigned PROC_NDYNAMIC = 4096;
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// A producer asks for at most this much at a time, so its text fits a page.
constexpr int PROC_BLOCK_SIZE = 3072;

extern "C" {
extern proc_entry proc_root;
extern proc_entry *proc_net, *proc_scsi, *proc_bus, *proc_root_fs;
extern proc_entry proc_sys_root;
extern inode_operations proc_dir_inode_operations;
extern inode_operations proc_net_inode_operations;
extern inode_operations proc_file_inode_operations;
// One-page texts chosen by inode number: the root files and the per-process
// ones (a root entry registered with it and without get_info has its text
// produced by the producer its fixed number names).
extern inode_operations proc_array_inode_operations;

int proc_register(proc_entry* dir, proc_entry* dp);
int proc_unregister(proc_entry* dir, int ino);
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent);
void remove_proc_entry(const char* name, proc_entry* parent);
inode* proc_get_inode(super_block* sb, int ino, proc_entry* de);
int proc_match(int len, const char* name, proc_entry* de);
void de_get(proc_entry* de);
void de_put(proc_entry* de);
int init_proc_fs();
void proc_tty_init();
// Permission of the /proc files that reach into another process: the
// permission bits, then its root directory must lie inside the caller's.
int proc_permission(inode* i, int mask);
// A terminal driver's file under /proc/tty/driver, made when the driver
// offers /proc callbacks (terminal core: at registration and removal).
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);
}

// /proc/scsi: the hook the SCSI layer installs for every read and write of
// its files (a write has inout 1), and the operations of those files.
extern "C" int (*dispatch_scsi_info_ptr)(int ino, char* buffer, char** start, off_t offset,
                                         int length, int inout);
extern inode_operations proc_scsi_inode_operations;

// Producers of root files whose data other subsystems own: the PCI device
// list (drivers/pci) and the RAID status, registered in the root by their
// owners (numbers PROC_PCI and PROC_MD, proc_array_inode_operations). The module list and exported symbols come
// from the module code (vemox/module.h).
int get_pci_list(char* page);
int get_md_status(char* page);

// The ordinary read path of an entry's text: asks the producer for the
// bytes at *ppos (through get_info or read_proc), copies at most nbytes to
// the user buffer and advances *ppos. rw is the "opened for reading and
// writing" flag handed to get_info. Returns the bytes delivered or a
// negative error.
ssize_t proc_read_entry(proc_entry* dp, int rw, char* buf, size_t nbytes, s64* ppos);

// Collects a read_proc producer's lines into the page so that the window
// [offset, offset + length) of the whole text is returned: lines wholly
// before the window are dropped as they come, and production stops once
// the window is covered (add returns false).
struct proc_window {
    char* buf;
    off_t offset;
    int length;
    int len = 0;
    off_t begin = 0;

    proc_window(char* page, off_t off, int count) : buf(page), offset(off), length(count) {}

    bool add(const char* line, int n)
    {
        if (begin + len > offset + length || len + n > 4096)
            return false;
        for (int i = 0; i < n; i++)
            buf[len + i] = line[i];
        len += n;
        if (begin + len <= offset) {
            begin += len;
            len = 0;
        }
        return true;
    }
    int finish(char** start, int*)
    {
        *start = buf + (offset - begin);
        int n = len - int(offset - begin);
        if (n > length)
            n = length;
        return n < 0 ? 0 : n;
    }
};
