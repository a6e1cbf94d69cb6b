// Host fakes for the ext2 units (see ext2_fakes.h).
#include "ext2_fakes.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vemox/ext2_fs.h>
#include <vemox/fork.h>
#include <vemox/string.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>

namespace fake {
task_struct* current_task;
int this_cpu;
int schedules;
namespace {
volume vol;
std::map<std::pair<unsigned long, unsigned long>, buffer_head*> buffers;
std::map<unsigned long, inode*> inodes;
task_struct the_task;
}  // namespace

volume& the_volume() { return vol; }

bool load_volume(const char* path)
{
    reset_caches();
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    vol.bytes.clear();
    vol.unreadable.clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        vol.bytes.insert(vol.bytes.end(), buf, buf + n);
    std::fclose(f);
    // The volume's device (3:0) publishes its size, as a disk does.
    static int sizes_kb[256];
    sizes_kb[0] = int(vol.bytes.size() / 1024);
    blk_size[3] = sizes_kb;
    current_task = &the_task;
    the_task.rlim[RLIMIT_FSIZE].rlim_cur = -1;
    return true;
}

void reset_caches()
{
    for (auto& [k, bh] : buffers)
        delete bh;
    buffers.clear();
    for (auto& [k, i] : inodes)
        delete i;
    inodes.clear();
    fake::messages.clear();
    schedules = 0;
}

int buffers_in_use()
{
    int n = 0;
    for (auto& [k, bh] : buffers)
        n += bh->b_count ? 1 : 0;
    return n;
}

super_block* mount(const char* options, bool read_only)
{
    auto* sb = new super_block();
    sb->s_dev = 0x0300;
    sb->s_flags = read_only ? MS_RDONLY : 0;
    INIT_LIST_HEAD(&sb->s_dirty);
    char* opts = options ? strdup(options) : nullptr;
    super_block* r = ext2_read_super(sb, opts, 0);
    std::free(opts);
    if (!r) {
        delete sb;
        return nullptr;
    }
    return r;
}

void unmount(super_block* sb)
{
    if (sb->s_root) {
        inode* root = sb->s_root->d_inode;
        delete sb->s_root;
        if (root)
            root->i_count--;
    }
    ext2_put_super(sb);
    delete sb;
}

dentry* new_dentry(dentry* parent, const char* name)
{
    auto* d = new dentry();
    d->d_parent = parent ? parent : d;
    size_t len = strlen(name);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    memcpy(copy, name, len + 1);
    d->d_name.name = reinterpret_cast<const unsigned char*>(copy);
    d->d_name.len = unsigned(len);
    return d;
}

}  // namespace fake

using fake::buffers;
using fake::inodes;
using fake::vol;

timeval xtime = {1000000, 0};
unsigned long global_event;
u32 inode_generation_count;
inode_operations chrdev_inode_operations, blkdev_inode_operations;
task_queue tq_disk;

extern "C" void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fake::messages += buf;
    throw std::runtime_error(buf);
}

// As the kernel's: nothing above its largest size class.
void* kmalloc(size_t size, int) { return size > 131072 ? nullptr : std::malloc(size ? size : 1); }
void kfree(const void* p) { std::free(const_cast<void*>(p)); }

// --- Buffer cache: buffers are windows onto the volume's bytes.

namespace {
buffer_head* lookup(kdev_t dev, int block, int size, bool create)
{
    auto key = std::make_pair(static_cast<unsigned long>(block), static_cast<unsigned long>(size));
    auto it = buffers.find(key);
    if (it != buffers.end())
        return it->second;
    if (!create)
        return nullptr;
    if ((unsigned long)(block + 1) * unsigned(size) > vol.bytes.size())
        return nullptr;
    auto* bh = new buffer_head();
    bh->b_blocknr = unsigned(block);
    bh->b_size = unsigned(size);
    bh->b_dev = dev;
    bh->b_data = reinterpret_cast<char*>(vol.bytes.data()) + size_t(block) * unsigned(size);
    buffers[key] = bh;
    return bh;
}
}  // namespace

extern "C" buffer_head* getblk(kdev_t dev, int block, int size)
{
    buffer_head* bh = lookup(dev, block, size, true);
    if (bh)
        bh->b_count++;
    return bh;
}
extern "C" buffer_head* bread(kdev_t dev, int block, int size)
{
    if (vol.unreadable.count(static_cast<unsigned long>(block)))
        return nullptr;
    buffer_head* bh = getblk(dev, block, size);
    if (bh)
        set_bit(BH_Uptodate, &bh->b_state);
    return bh;
}
extern "C" buffer_head* find_buffer(kdev_t dev, int block, int size) { return lookup(dev, block, size, false); }
extern "C" buffer_head* get_hash_table(kdev_t dev, int block, int size)
{
    buffer_head* bh = lookup(dev, block, size, false);
    if (bh)
        bh->b_count++;
    return bh;
}
extern "C" void __brelse(buffer_head* bh)
{
    if (!bh->b_count)
        throw std::runtime_error("brelse of a free buffer");
    bh->b_count--;
}
extern "C" void __bforget(buffer_head* bh) { __brelse(bh); }
extern "C" void __wait_on_buffer(buffer_head*) {}
extern "C" void ll_rw_block(int rw, int nr, buffer_head* bh[])
{
    for (int k = 0; k < nr; k++) {
        if (rw == READ || rw == READA) {
            if (!vol.unreadable.count(bh[k]->b_blocknr))
                set_bit(BH_Uptodate, &bh[k]->b_state);
        } else {
            clear_bit(BH_Dirty, &bh[k]->b_state);
        }
        set_bit(BH_Req, &bh[k]->b_state);
    }
}
extern "C" void mark_buffer_uptodate(buffer_head* bh, int on)
{
    if (on)
        set_bit(BH_Uptodate, &bh->b_state);
    else
        clear_bit(BH_Uptodate, &bh->b_state);
}
extern "C" void set_writetime(buffer_head*, int) {}
extern "C" void refile_buffer(buffer_head* bh) { bh->b_list = BUF_DIRTY; }
int* blk_size[MAX_BLKDEV];
extern "C" int get_hardblocksize(kdev_t) { return 0; }
extern "C" void set_blocksize(kdev_t, int) {}
extern "C" int generic_readpage(file*, page*) { return -5; }
extern "C" void __wait_on_super(super_block*) {}
extern "C" ssize_t generic_file_read(file*, char*, size_t, s64*) { return -5; }
extern "C" int generic_file_mmap(file*, vm_area_struct*) { return -5; }
extern "C" void update_vm_cache_conditional(inode*, unsigned long, const char*, int, unsigned long) {}

// --- Inodes and directory entries.

extern "C" inode* get_empty_inode()
{
    auto* i = new inode();
    i->i_count = 1;
    INIT_LIST_HEAD(&i->i_hash);
    INIT_LIST_HEAD(&i->i_list);
    INIT_LIST_HEAD(&i->i_dentry);
    return i;
}
extern "C" void insert_inode_hash(inode* i) { inodes[i->i_ino] = i; }
extern "C" inode* iget(super_block* sb, unsigned long ino)
{
    auto it = inodes.find(ino);
    if (it != inodes.end()) {
        it->second->i_count++;
        return it->second;
    }
    inode* i = get_empty_inode();
    i->i_sb = sb;
    i->i_dev = sb->s_dev;
    i->i_ino = ino;
    inodes[ino] = i;
    sb->s_op->read_inode(i);
    return i;
}
extern "C" void iput(inode* i)
{
    if (!i)
        return;
    if (i->i_sb && i->i_sb->s_op && i->i_sb->s_op->put_inode)
        i->i_sb->s_op->put_inode(i);
    if (--i->i_count)
        return;
    if (!i->i_nlink && i->i_sb && i->i_sb->s_op->delete_inode) {
        i->i_count = 1;
        i->i_sb->s_op->delete_inode(i);
        i->i_count = 0;
    }
}
extern "C" void clear_inode(inode* i)
{
    inodes.erase(i->i_ino);
    i->i_sb = nullptr;
    i->i_op = nullptr;
}
extern "C" void __mark_inode_dirty(inode* i) { i->i_state |= I_DIRTY; }
extern "C" void make_bad_inode(inode* i) { i->i_op = nullptr; i->i_mode = S_IFREG; }
extern "C" int is_bad_inode(inode*) { return 0; }
extern "C" void update_atime(inode*) {}
extern "C" int inode_change_ok(inode*, inode_attr*) { return 0; }
extern "C" void inode_setattr(inode* i, inode_attr* a)
{
    if (a->ia_valid & ATTR_SIZE)
        i->i_size = a->ia_size;
}
void init_fifo(inode*) {}
extern "C" dentry* d_alloc_root(inode* root, dentry*)
{
    dentry* d = fake::new_dentry(nullptr, "/");
    d->d_inode = root;
    return d;
}
extern "C" void d_instantiate(dentry* d, inode* i) { d->d_inode = i; }
extern "C" void d_rehash(dentry*) {}
extern "C" void d_delete(dentry* d) { d->d_inode = nullptr; }
extern "C" void dput(dentry*) {}
extern "C" dentry* lookup_dentry(const char*, dentry* base, unsigned int) { return base; }
extern "C" int register_filesystem(fs_type*) { return 0; }

// --- The current task and the scheduler.

extern "C" int in_group_p(gid_t) { return 0; }
extern "C" const char* bdevname(kdev_t) { return "hda"; }
spinlock_t tqueue_lock;
int send_sig(unsigned long, task_struct*, int) { return 0; }
extern "C" void schedule() { fake::schedules++; }
long schedule_timeout(long) { fake::schedules++; return 0; }
void __run_task_queue(task_queue*) {}
