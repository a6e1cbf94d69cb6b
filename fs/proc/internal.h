// What the proc file system's own files share.
#pragma once
#include <vemox/fs.h>
#include <vemox/proc_fs.h>

int proc_lookup(inode* dir, dentry* d);
int proc_readdir(file* f, void* dirent, filldir_t filldir);
// The read slot of every /proc directory: reading one as a file fails with
// EISDIR, as it does on a disk.
ssize_t proc_dir_read(file* f, char* buf, size_t count, s64* ppos);
extern file_operations proc_dir_operations;
extern inode_operations proc_dyna_dir_inode_operations;
extern dentry_operations proc_dentry_operations;
extern inode_operations proc_root_inode_operations;
extern fs_type proc_fs_type;
extern inode_operations proc_self_inode_operations;
extern inode_operations proc_mem_inode_operations;
extern inode_operations proc_arraylong_inode_operations;
extern inode_operations proc_kcore_inode_operations;
extern inode_operations proc_profile_inode_operations;

// Entries of every /proc/<pid> directory, numbered in the low 16 bits of
// their inodes (the directory itself is 2).
enum {
    PROC_PID_STATUS = 3,
    PROC_PID_MEM,
    PROC_PID_CWD,
    PROC_PID_ROOT,
    PROC_PID_EXE,
    PROC_PID_FD,
    PROC_PID_ENVIRON,
    PROC_PID_CMDLINE,
    PROC_PID_STAT,
    PROC_PID_STATM,
    PROC_PID_MAPS,
    PROC_PID_CPU,
};

// Origin 0 sets the position, 1 adds to it, others give -EINVAL; any
// position is accepted (the SCSI files and the mem file).
s64 proc_scsilseek(file* f, s64 offset, int orig);

// A static entry: name, number, mode and operations; link count 2 for a
// directory, else 1.
proc_entry proc_static_entry(unsigned short ino, const char* name, mode_t mode, inode_operations* ops);

// Registers the template entries of the per-process directories.
void proc_base_init();
// Owner, and for fd links mode and operations, of a fresh per-process
// inode (number 65536 and up).
void proc_pid_read_inode(inode* i);

struct task_struct;
struct mm_struct;
// The address space of p with one more user, or null when p has none of
// its own (kernel threads, exited processes); release it with mmput.
// Caller holds tasklist_lock and the big kernel lock.
mm_struct* task_mm_get(task_struct* p);
// The kernel address of the byte at addr in mm, or 0 when it is not
// mapped (or lies in the kernel's part).
unsigned long mm_phys_addr(mm_struct* mm, unsigned long addr, const char* bad_dir_msg);

static inline proc_entry* proc_entry_of(inode* i) { return static_cast<proc_entry*>(i->u.generic_ip); }
