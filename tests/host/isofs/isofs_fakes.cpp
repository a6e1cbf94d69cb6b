// Host fakes for the CD-ROM file-system units: a volume in memory behind
// bread, a small inode cache that reads inodes through the super block's
// operation, allocation through the host's heap, and a kernel log.
#include "isofs_fakes.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/time.h>

namespace fake {

std::vector<unsigned char> disk;
int reads;

}  // namespace fake

time_zone sys_tz;

void* kmalloc(size_t size, int) { return std::malloc(size ? size : 1); }
void kfree(const void* p) { std::free(const_cast<void*>(p)); }

extern "C" buffer_head* bread(kdev_t dev, int block, int size)
{
    fake::reads++;
    unsigned long start = (unsigned long)(block) * unsigned(size);
    if (block < 0 || start + unsigned(size) > fake::disk.size())
        return nullptr;
    auto* bh = static_cast<buffer_head*>(std::calloc(1, sizeof(buffer_head)));
    // A copy of its own, so that the address sanitizer catches any read
    // past the block.
    bh->b_data = static_cast<char*>(std::malloc(size_t(size)));
    memcpy(bh->b_data, &fake::disk[start], size_t(size));
    bh->b_size = unsigned(size);
    bh->b_blocknr = unsigned(block);
    bh->b_dev = dev;
    bh->b_count = 1;
    return bh;
}

extern "C" void __brelse(buffer_head* bh)
{
    std::free(bh->b_data);
    std::free(bh);
}

namespace {
std::map<unsigned long, inode*> inodes;
}

extern "C" inode* iget(super_block* sb, unsigned long ino)
{
    auto it = inodes.find(ino);
    if (it != inodes.end()) {
        it->second->i_count++;
        return it->second;
    }
    auto* i = static_cast<inode*>(std::calloc(1, sizeof(inode)));
    i->i_sb = sb;
    i->i_ino = ino;
    i->i_dev = sb->s_dev;
    i->i_count = 1;
    inodes[ino] = i;
    sb->s_op->read_inode(i);
    return i;
}

extern "C" void iput(inode* i)
{
    if (i && !--i->i_count) {
        inodes.erase(i->i_ino);
        std::free(i);
    }
}

void fake::forget_inodes()
{
    for (auto& [k, i] : inodes)
        std::free(i);
    inodes.clear();
}

unsigned long __get_free_pages(unsigned, unsigned long) { return (unsigned long)(std::malloc(4096)); }
void free_pages(unsigned long addr, unsigned long) { std::free(reinterpret_cast<void*>(addr)); }

extern "C" {
int isofs_get_last_session(kdev_t) { return 0; }
int register_filesystem(fs_type*) { return 0; }
file_operations* get_blkfops(unsigned int) { return nullptr; }
int get_hardblocksize(kdev_t) { return 0; }
void set_blocksize(kdev_t, int) {}
void __wait_on_super(super_block*) {}
const char* kdevname(kdev_t) { return "fake"; }
dentry* d_alloc_root(inode* root_inode, dentry*)
{
    auto* d = static_cast<dentry*>(std::calloc(1, sizeof(dentry)));
    d->d_inode = root_inode;
    d->d_parent = d;
    return d;
}
void d_instantiate(dentry* d, inode* i) { d->d_inode = i; }
void d_rehash(dentry*) {}
void dput(dentry*) {}
dentry* lookup_dentry(const char*, dentry* base, unsigned int) { return base; }
ssize_t generic_file_read(file*, char*, size_t, s64*) { return -5; }
int generic_file_mmap(file*, vm_area_struct*) { return -5; }
int generic_readpage(file*, page*) { return -5; }
inode_operations chrdev_inode_operations, blkdev_inode_operations;
}
void init_fifo(inode*) {}
