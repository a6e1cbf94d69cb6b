// The /proc entry tree: dynamic inode numbers, registration and removal,
// path resolution for created entries, use counts, and the file, directory
// and link operations that work through an inode's entry.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Link entries' operations; the per-process links have their own table of
// the same name, so this one stays in this file.
extern inode_operations proc_link_inode_operations;

// Bit i stands for inode number PROC_DYNAMIC_FIRST + i.
unsigned long proc_alloc_map[PROC_NDYNAMIC / 32];

int make_inode_number()
{
    for (unsigned w = 0; w < PROC_NDYNAMIC / 32; w++) {
        if (proc_alloc_map[w] == ~0ul)
            continue;
        for (unsigned b = 0; b < 32; b++) {
            if (!(proc_alloc_map[w] & (1ul << b))) {
                set_bit(int(w * 32 + b), proc_alloc_map);
                return int(PROC_DYNAMIC_FIRST + w * 32 + b);
            }
        }
    }
    return -1;
}

bool dynamic_number(unsigned ino) { return ino >= PROC_DYNAMIC_FIRST && ino < PROC_DYNAMIC_FIRST + PROC_NDYNAMIC; }

proc_entry* entry_of(inode* i) { return proc_entry_of(i); }

// Files still open on a removed entry lose their operations, so that later
// reads and writes fail instead of reaching the gone entry.
void proc_kill_inodes(int ino);

ssize_t proc_file_read(file* f, char* buf, size_t nbytes, s64* ppos)
{
    inode* i = f->f_dentry->d_inode;
    proc_entry* dp = entry_of(i);
    if (!dp)
        return -EIO;
    int rw = (f->f_mode & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE);
    return proc_read_entry(dp, rw, buf, nbytes, ppos);
}

ssize_t proc_file_write(file* f, const char* buf, size_t count, s64*)
{
    proc_entry* dp = entry_of(f->f_dentry->d_inode);
    if (!dp || !dp->write_proc)
        return -EIO;
    return dp->write_proc(f, buf, count, dp->data);
}

s64 proc_file_lseek(file* f, s64 offset, int origin)
{
    s64 pos;
    switch (origin) {
    case 0:
        pos = offset;
        break;
    case 1:
        pos = f->f_pos + offset;
        break;
    default:
        return -EINVAL;
    }
    if (pos < 0)
        return -EINVAL;
    f->f_pos = pos;
    return pos;
}

int xlate_proc_name(const char* name, proc_entry** ret, const char** residual)
{
    proc_entry* de = &proc_root;
    const char* cp = name;
    for (;;) {
        const char* next = strchr(cp, '/');
        if (!next)
            break;
        int len = int(next - cp);
        for (de = de->subdir; de; de = de->next) {
            if (proc_match(len, cp, de))
                break;
        }
        if (!de)
            return -ENOENT;
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

// True for a record create_proc_entry allocated: it lies in a slab page
// and its name right behind it. A subsystem's own record (in the kernel's
// data or a module's) never lies in a slab page.
bool created_entry(const proc_entry* de)
{
    unsigned long addr = reinterpret_cast<unsigned long>(de);
    if (addr < PAGE_OFFSET || MAP_NR(addr) >= max_mapnr || !PageSlab(mem_map + MAP_NR(addr)))
        return false;
    return de->name == reinterpret_cast<const char*>(de + 1);
}

// Only created entries are freed: a subsystem's own record lives as long
// as the subsystem, whatever inode number it was given.
void free_proc_entry(proc_entry* de)
{
    if (created_entry(de))
        kfree(de);
}

}  // namespace

proc_entry proc_static_entry(unsigned short ino, const char* name, mode_t mode, inode_operations* ops)
{
    proc_entry e{};
    e.low_ino = ino;
    e.namelen = static_cast<unsigned short>(strlen(name));
    e.name = name;
    e.mode = mode;
    e.nlink = S_ISDIR(mode) ? 2 : 1;
    e.ops = ops;
    return e;
}

extern "C" {

int proc_match(int len, const char* name, proc_entry* de)
{
    if (!de || !de->low_ino)
        return 0;
    if (de->namelen != len)
        return 0;
    return !memcmp(name, de->name, size_t(len));
}

void de_get(proc_entry* de)
{
    if (de)
        de->count++;
}

void de_put(proc_entry* de)
{
    if (!de)
        return;
    if (!de->count) {
        printk("de_put: entry %s already free!\n", de->name);
        return;
    }
    if (!--de->count && de->deleted) {
        printk("de_put: deferred delete of %s\n", de->name);
        free_proc_entry(de);
    }
}

int proc_register(proc_entry* dir, proc_entry* dp)
{
    if (dp->low_ino == 0) {
        int i = make_inode_number();
        if (i < 0)
            return -EAGAIN;
        dp->low_ino = static_cast<unsigned short>(i);
    }
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
    if (S_ISDIR(dp->mode)) {
        if (!dp->ops)
            dp->ops = &proc_dir_inode_operations;
        dir->nlink++;
    } else if (S_ISLNK(dp->mode)) {
        if (!dp->ops)
            dp->ops = &proc_link_inode_operations;
    } else {
        if (!dp->ops)
            dp->ops = &proc_file_inode_operations;
    }
    return 0;
}

int proc_unregister(proc_entry* dir, int ino)
{
    for (proc_entry** p = &dir->subdir; *p; p = &(*p)->next) {
        proc_entry* dp = *p;
        if (dp->low_ino != ino)
            continue;
        *p = dp->next;
        dp->next = nullptr;
        if (S_ISDIR(dp->mode))
            dir->nlink--;
        if (dynamic_number(unsigned(ino)))
            clear_bit(int(unsigned(ino) - PROC_DYNAMIC_FIRST), proc_alloc_map);
        proc_kill_inodes(ino);
        return 0;
    }
    return -EINVAL;
}

proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    const char* fn = name;
    if (!parent && xlate_proc_name(name, &parent, &fn) != 0)
        return nullptr;
    size_t len = strlen(fn);
    proc_entry* ent = static_cast<proc_entry*>(kmalloc(sizeof(proc_entry) + len + 1, GFP_KERNEL));
    if (!ent)
        return nullptr;
    memset(ent, 0, sizeof(proc_entry));
    char* copy = reinterpret_cast<char*>(ent + 1);
    memcpy(copy, fn, len + 1);
    ent->name = copy;
    ent->namelen = static_cast<unsigned short>(len);
    if (S_ISDIR(mode)) {
        if ((mode & S_IALLUGO) == 0)
            mode |= 0555;
        ent->ops = &proc_dyna_dir_inode_operations;
        ent->nlink = 2;
    } else {
        if ((mode & S_IFMT) == 0)
            mode |= S_IFREG;
        if ((mode & S_IALLUGO) == 0)
            mode |= 0444;
        ent->nlink = 1;
    }
    ent->mode = mode;
    proc_register(parent, ent);
    return ent;
}

void remove_proc_entry(const char* name, proc_entry* parent)
{
    const char* fn = name;
    if (!parent && xlate_proc_name(name, &parent, &fn) != 0)
        return;
    int len = int(strlen(fn));
    for (proc_entry* de = parent->subdir; de; de = de->next) {
        if (!proc_match(len, fn, de))
            continue;
        proc_unregister(parent, de->low_ino);
        de->nlink = 0;
        de->deleted = 1;
        if (!de->count)
            free_proc_entry(de);
        else
            printk("remove_proc_entry: %s/%s busy, count=%d\n", parent->name, de->name, de->count);
        return;
    }
}

}  // extern "C"

namespace {

void proc_kill_inodes(int ino)
{
    for (file* f = inuse_filps; f; f = f->f_next) {
        dentry* d = f->f_dentry;
        if (!d || d->d_op != &proc_dentry_operations || !d->d_inode)
            continue;
        if (d->d_inode->i_ino == unsigned(ino))
            f->f_op = nullptr;
    }
}

}  // namespace

// Directory operations.

int proc_lookup(inode* dir, dentry* d)
{
    proc_entry* de = entry_of(dir);
    if (!de)
        return -ENOENT;
    for (de = de->subdir; de; de = de->next) {
        if (!de->low_ino)
            continue;
        if (de->namelen != d->d_name.len || memcmp(d->d_name.name, de->name, de->namelen))
            continue;
        int ino = int(de->low_ino | (dir->i_ino & ~0xffffu));
        inode* i = proc_get_inode(dir->i_sb, ino, de);
        if (!i)
            return -EINVAL;
        d->d_op = &proc_dentry_operations;
        d_add(d, i);
        return 0;
    }
    return -ENOENT;
}

int proc_readdir(file* f, void* dirent, filldir_t filldir)
{
    inode* i = f->f_dentry->d_inode;
    proc_entry* de = entry_of(i);
    if (!de)
        return -EINVAL;
    unsigned long ino = i->i_ino;
    long pos = long(f->f_pos);
    if (pos == 0) {
        if (filldir(dirent, ".", 1, 0, ino) < 0)
            return 0;
        f->f_pos = ++pos;
    }
    if (pos == 1) {
        unsigned long parent = de->parent ? de->parent->low_ino : ino;
        if (filldir(dirent, "..", 2, 1, parent) < 0)
            return 0;
        f->f_pos = ++pos;
    }
    de = de->subdir;
    for (long skip = pos - 2; de && skip > 0; skip--)
        de = de->next;
    for (; de; de = de->next) {
        if (filldir(dirent, de->name, de->namelen, off_t(f->f_pos), de->low_ino | (ino & ~0xffffu)) < 0)
            return 0;
        f->f_pos++;
    }
    return 1;
}

static void proc_delete_dentry(dentry* d) { list_del_init(&d->d_hash); }

// Link entries.

static int proc_readlink(dentry* d, char* buffer, int buflen)
{
    proc_entry* de = entry_of(d->d_inode);
    if (!de)
        return -ENOENT;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    int len = de->readlink_proc ? de->readlink_proc(de, page) : 0;
    if (len > int(PAGE_SIZE))
        len = int(PAGE_SIZE);
    if (len > buflen)
        len = buflen;
    if (len > 0 && copy_to_user(buffer, page, unsigned(len)))
        len = -EFAULT;
    free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

static dentry* proc_follow_link(dentry* d, dentry* base, unsigned int follow)
{
    proc_entry* de = entry_of(d->d_inode);
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page) {
        dput(base);
        return nullptr;
    }
    int len = de && de->readlink_proc ? de->readlink_proc(de, page) : 0;
    if (len < 0 || len >= int(PAGE_SIZE))
        len = 0;
    page[len] = 0;
    dentry* res = lookup_dentry(page, base, follow);
    free_page(reinterpret_cast<unsigned long>(page));
    return res;
}

file_operations proc_file_operations = {
    proc_file_lseek, proc_file_read, proc_file_write, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ssize_t proc_dir_read(file*, char*, size_t, s64*) { return -EISDIR; }

file_operations proc_dir_operations = {
    nullptr, proc_dir_read, nullptr, proc_readdir, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

inode_operations proc_file_inode_operations = {&proc_file_operations};
inode_operations proc_net_inode_operations = {&proc_file_operations};
inode_operations proc_dir_inode_operations = {&proc_dir_operations, nullptr, proc_lookup};
// Every entry was registered by the kernel, which keeps pointers to it and
// removes it itself: unlinking one from user space is refused (no unlink
// operation gives -1).
inode_operations proc_dyna_dir_inode_operations = {&proc_dir_operations, nullptr, proc_lookup};
namespace {
inode_operations proc_link_inode_operations = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    proc_readlink, proc_follow_link,
};
}  // namespace
dentry_operations proc_dentry_operations = {nullptr, nullptr, nullptr, proc_delete_dentry,
                                            nullptr, nullptr};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(proc_register);
EXPORT_SYMBOL(proc_unregister);
EXPORT_SYMBOL(create_proc_entry);
EXPORT_SYMBOL(remove_proc_entry);
EXPORT_SYMBOL(proc_match);
EXPORT_SYMBOL(proc_dir_inode_operations);
EXPORT_SYMBOL(proc_net_inode_operations);
}  // namespace
