// Inodes made from /proc entries, the super block and the mount options.
// An inode lives only while used: its last put deletes it, so every open
// sees the entry's current attributes.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

constexpr unsigned long PROC_RESERVED_FIRST = 8192;
constexpr unsigned long PROC_RESERVED_END = 12288;

void proc_read_inode(inode* i)
{
    i->i_mtime = i->i_atime = i->i_ctime = long(xtime.tv_sec);
    i->i_blocks = 0;
    i->i_blksize = 1024;
    unsigned long ino = i->i_ino;
    if (ino >= PROC_RESERVED_FIRST && ino < PROC_RESERVED_END)
        return;
    i->i_op = nullptr;
    i->i_mode = 0;
    i->i_uid = 0;
    i->i_gid = 0;
    i->i_nlink = 1;
    i->i_size = 0;
    if (ino >= 65536)
        proc_pid_read_inode(i);
}

void proc_write_inode(inode*) {}

// The last user's put deletes the inode instead of caching it.
void proc_put_inode(inode* i)
{
    if (i->i_count == 1)
        i->i_nlink = 0;
}

void proc_delete_inode(inode* i)
{
    proc_entry* de = proc_entry_of(i);
    if (de) {
        if (de->fill_inode)
            de->fill_inode(i, 0);
        de_put(de);
    }
}

int proc_statfs(super_block*, void* buf, int bufsiz)
{
    return statfs_no_counts(PROC_SUPER_MAGIC, buf, bufsiz);
}

super_operations proc_sops = {
    proc_read_inode, proc_write_inode, proc_put_inode, proc_delete_inode, nullptr,
    nullptr, nullptr, proc_statfs, nullptr, nullptr, nullptr,
};

// "uid=N,gid=N": numbers with automatic base. Returns 1 when every item
// was understood.
int parse_options(char* options, uid_t* uid, gid_t* gid)
{
    *uid = current->uid;
    *gid = current->gid;
    if (!options)
        return 1;
    for (char* this_char = strtok(options, ","); this_char; this_char = strtok(nullptr, ",")) {
        char* value = strchr(this_char, '=');
        if (value)
            *value++ = 0;
        bool is_uid = !strcmp(this_char, "uid");
        if (!is_uid && strcmp(this_char, "gid"))
            return 1;
        if (!value || !*value)
            return 0;
        char* end;
        unsigned long n = simple_strtoul(value, &end, 0);
        if (*end)
            return 0;
        if (is_uid)
            *uid = uid_t(n);
        else
            *gid = gid_t(n);
    }
    return 1;
}

void unlock_sb(super_block* s)
{
    s->s_lock = 0;
    wake_up(&s->s_wait);
}

super_block* proc_read_super(super_block* s, void* data, int)
{
    wait_on_super(s);
    s->s_lock = 1;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    inode* root_inode = proc_get_inode(s, PROC_ROOT_INO, &proc_root);
    if (root_inode)
        s->s_root = d_alloc_root(root_inode, nullptr);
    if (!root_inode || !s->s_root) {
        printk("proc_read_super: get root inode failed\n");
        if (root_inode)
            iput(root_inode);
        s->s_dev = 0;
        unlock_sb(s);
        return nullptr;
    }
    parse_options(static_cast<char*>(data), &root_inode->i_uid, &root_inode->i_gid);
    unlock_sb(s);
    return s;
}

}  // namespace

fs_type proc_fs_type = {"proc", 0, proc_read_super, nullptr};

extern "C" {

inode* proc_get_inode(super_block* sb, int ino, proc_entry* de)
{
    de_get(de);
    if (de && de->deleted)
        printk("proc_iget: using deleted entry %s, count=%d\n", de->name, de->count);
    inode* i = iget(sb, unsigned(ino));
    if (!i) {
        de_put(de);
        return nullptr;
    }
    if (i->i_sb != sb)
        printk("proc_get_inode: inode fubar\n");
    i->u.generic_ip = de;
    if (de) {
        if (de->mode) {
            i->i_mode = de->mode;
            i->i_uid = de->uid;
            i->i_gid = de->gid;
        }
        if (de->size)
            i->i_size = long(de->size);
        if (de->ops)
            i->i_op = de->ops;
        if (de->nlink)
            i->i_nlink = de->nlink;
        if (de->fill_inode)
            de->fill_inode(i, 1);
    }
    // The root counts one link per process directory.
    if (ino == PROC_ROOT_INO) {
        read_lock(&tasklist_lock);
        for (task_struct* p = init_task.next_task; p != &init_task; p = p->next_task) {
            if (p->pid)
                i->i_nlink++;
        }
        read_unlock(&tasklist_lock);
    }
    return i;
}

int init_proc_fs() { return register_filesystem(&proc_fs_type) == 0; }

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(proc_get_inode);
}  // namespace
