// Host fakes for the ext2 units: a buffer cache whose buffers are windows
// onto an in-memory volume, a small inode cache, the directory-entry calls
// ext2 makes, and a kernel log the tests can read.
#pragma once
#include <set>
#include <string>
#include "../fakes/klog.h"
#include <vector>

struct super_block;
struct inode;
struct dentry;

namespace fake {

struct volume {
    std::vector<unsigned char> bytes;
    std::set<unsigned long> unreadable;  // (block, size) read failures by block number
};

// Loads the volume from a fixture file; false when it cannot be read.
bool load_volume(const char* path);
volume& the_volume();

// Times the scheduler was entered (truncation yields through it).
extern int schedules;

// A super block for the volume, mounted through ext2_read_super; null when
// the mount was refused.
super_block* mount(const char* options, bool read_only = false);
void unmount(super_block* sb);

// A directory entry named name under parent (unhashed, negative).
dentry* new_dentry(dentry* parent, const char* name);

// Drops every cached buffer and inode between tests.
void reset_caches();
// Buffers still in use (other than the super block's own).
int buffers_in_use();

}  // namespace fake
