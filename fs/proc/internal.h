// What the proc file system's own files share.
#pragma once
#include <vemox/fs.h>
#include <vemox/proc_fs.h>

int proc_lookup(inode* dir, dentry* d);
int proc_readdir(file* f, void* dirent, filldir_t filldir);
extern file_operations proc_dir_operations;
extern inode_operations proc_dyna_dir_inode_operations;
extern dentry_operations proc_dentry_operations;
extern inode_operations proc_root_inode_operations;
extern fs_type proc_fs_type;

static inline proc_entry* proc_entry_of(inode* i) { return static_cast<proc_entry*>(i->u.generic_ip); }
