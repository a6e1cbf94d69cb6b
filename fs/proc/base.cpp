// The per-process directories: /proc/<pid> found and listed in the root,
// the template entries inside every such directory, who owns their
// inodes, the cwd, root, exe and fd/N links, the fd directory and the self
// link.
//
// A per-process inode number is (pid << 16) + n: n = 2 for the directory,
// 3-14 for its entries, 0x8000 + descriptor for an fd link. Process ids
// above 65535 therefore have no directory.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr mode_t REG = S_IFREG, DIR = S_IFDIR, LNK = S_IFLNK;
constexpr unsigned PID_DIR = 2;
constexpr unsigned FD_LINK = 0x8000;
constexpr int MAX_FD_NAME = 32768;
constexpr int PIDS_PER_CALL = 20;
// Root positions below this one belong to the registered entries.
constexpr long FIRST_PROCESS_POS = 256;

int pid_of(const inode* i) { return int(i->i_ino >> 16); }
unsigned entry_of_ino(const inode* i) { return unsigned(i->i_ino & 0xffff); }

// The open file at descriptor fd of p, or null. Caller holds tasklist_lock.
file* task_file(task_struct* p, unsigned fd)
{
    files_table* files = p->files;
    if (!files || fd >= unsigned(files->max_fds))
        return nullptr;
    return files->fd[fd];
}

// ---- The per-process links ----

dentry* proc_pid_follow_link(dentry* d, dentry* base, unsigned int)
{
    dput(base);
    inode* i = d->d_inode;
    int error = permission(i, MAY_EXEC);
    if (error)
        return ERR_PTR<dentry>(error);
    unsigned n = entry_of_ino(i);
    dentry* result = nullptr;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid_of(i));
    if (p) {
        if (n == PROC_PID_CWD || n == PROC_PID_ROOT) {
            if (p->fs)
                result = n == PROC_PID_CWD ? p->fs->pwd : p->fs->root;
        } else if (n == PROC_PID_EXE) {
            for (vm_area_struct* a = p->mm ? p->mm->area_list : nullptr; a; a = a->next) {
                if ((a->flags & VM_EXECUTABLE) && a->file) {
                    result = a->file->f_dentry;
                    break;
                }
            }
        } else if (n & FD_LINK) {
            file* f = task_file(p, n & 0x7fff);
            if (f)
                result = f->f_dentry;
        }
    }
    if (result)
        dget(result);
    read_unlock(&tasklist_lock);
    return result ? result : ERR_PTR<dentry>(-ENOENT);
}

int do_proc_readlink(dentry* d, char* buffer, int buflen)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    char* path;
    int len;
    inode* i = d->d_inode;
    if (IS_ROOT(d) && i && (i->i_sock || i->i_pipe)) {
        path = page;
        len = sprintf(page, i->i_sock ? "socket:[%lu]" : "pipe:[%lu]", i->i_ino);
    } else {
        path = d_path(d, page, int(PAGE_SIZE));
        len = int(page + PAGE_SIZE - 1 - path);
    }
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, path, unsigned(len)))
        len = -EFAULT;
    free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

int proc_pid_readlink(dentry* d, char* buffer, int buflen)
{
    dentry* target = proc_pid_follow_link(d, nullptr, 1);
    if (IS_ERR(target))
        return int(reinterpret_cast<long>(target));
    int len = do_proc_readlink(target, buffer, buflen);
    dput(target);
    return len;
}

file_operations proc_fd_link_operations = {};

// The per-process link table; the entry-callback links of the core have a
// table of the same name of their own.
inode_operations proc_link_inode_operations = {
    &proc_fd_link_operations, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, proc_pid_readlink, proc_pid_follow_link, nullptr, nullptr, nullptr, nullptr,
    proc_permission,
};

// ---- The fd directory ----

int proc_lookupfd(inode* dir, dentry* d)
{
    int pid = pid_of(dir);
    if (!pid || entry_of_ino(dir) != PROC_PID_FD)
        return -ENOENT;
    // Decimal without a leading zero (the name 0 itself is allowed).
    const unsigned char* name = d->d_name.name;
    unsigned len = d->d_name.len;
    if (!len || (name[0] == '0' && len > 1))
        return -ENOENT;
    int fd = 0;
    for (unsigned k = 0; k < len; k++) {
        if (name[k] < '0' || name[k] > '9')
            return -ENOENT;
        fd = fd * 10 + (name[k] - '0');
        if (fd >= MAX_FD_NAME)
            return -ENOENT;
    }
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    file* f = p ? task_file(p, unsigned(fd)) : nullptr;
    bool open = f && f->f_dentry;
    read_unlock(&tasklist_lock);
    if (!open)
        return -ENOENT;
    inode* i = proc_get_inode(dir->i_sb, (pid << 16) + int(FD_LINK) + fd, nullptr);
    if (!i)
        return -ENOENT;
    d->d_op = &proc_dentry_operations;
    d_add(d, i);
    return 0;
}

int proc_readfd(file* f, void* dirent, filldir_t filldir)
{
    inode* i = f->f_dentry->d_inode;
    int pid = pid_of(i);
    if (!pid || entry_of_ino(i) != PROC_PID_FD)
        return 0;
    if (f->f_pos == 0) {
        if (filldir(dirent, ".", 1, 0, i->i_ino) < 0)
            return 0;
        f->f_pos = 1;
    }
    if (f->f_pos == 1) {
        if (filldir(dirent, "..", 2, 1, (unsigned long)(pid) << 16 | PID_DIR) < 0)
            return 0;
        f->f_pos = 2;
    }
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    if (p) {
        task_struct** slot = p->tarray_ptr;
        for (unsigned fd = unsigned(f->f_pos - 2); p->files && fd < unsigned(p->files->max_fds);
             fd++, f->f_pos++) {
            file* open = p->files->fd[fd];
            if (!open || !open->f_dentry)
                continue;
            // filldir copies to the user and may sleep: not under the lock.
            read_unlock(&tasklist_lock);
            char name[12];
            int len = sprintf(name, "%u", fd);
            if (filldir(dirent, name, len, off_t(fd + 2), (unsigned long)(pid) << 16 | (FD_LINK + fd)) < 0)
                return 0;
            read_lock(&tasklist_lock);
            if (*slot != p || p->pid != pid)
                break;  // the process went while we were away
        }
    }
    read_unlock(&tasklist_lock);
    return 0;
}

file_operations proc_fd_operations = {nullptr, proc_dir_read, nullptr, proc_readfd};
inode_operations proc_fd_inode_operations = {
    &proc_fd_operations, nullptr, proc_lookupfd, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, proc_permission,
};

file_operations proc_base_operations = {nullptr, proc_dir_read, nullptr, proc_readdir};
inode_operations proc_base_inode_operations = {&proc_base_operations, nullptr, proc_lookup};

// ---- Ownership ----

// Owner of a per-process inode: the process's effective ids when it is
// dumpable (always for its directory), else user 0 and group 0.
void set_pid_owner(inode* i)
{
    unsigned n = entry_of_ino(i);
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid_of(i));
    if (p) {
        if (p->dumpable || n == PID_DIR) {
            i->i_uid = p->euid;
            i->i_gid = p->egid;
        } else {
            i->i_uid = 0;
            i->i_gid = 0;
        }
    }
    read_unlock(&tasklist_lock);
}

void proc_pid_fill_inode(inode* i, int fill)
{
    if (fill)
        set_pid_owner(i);
}

// ---- The template of every /proc/<pid> ----

proc_entry proc_pid = {PID_DIR, 5, "<pid>", DIR | 0555, 2, 0, 0, 0, &proc_base_inode_operations,
                       nullptr, proc_pid_fill_inode, nullptr, &proc_root};
proc_entry proc_pid_entries[12];

// ---- The root: the registered entries, then one directory per process ----

// Up to PIDS_PER_CALL process ids after skipping index of them.
int get_pid_list(long index, pid_t* pids)
{
    int n = 0;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (!p->pid)
            continue;
        if (index > 0) {
            index--;
            continue;
        }
        pids[n++] = p->pid;
        if (n >= PIDS_PER_CALL)
            break;
    }
    read_unlock(&tasklist_lock);
    return n;
}

int proc_root_readdir(file* f, void* dirent, filldir_t filldir)
{
    if (f->f_pos < FIRST_PROCESS_POS) {
        int r = proc_readdir(f, dirent, filldir);
        if (r <= 0)
            return r;
        f->f_pos = FIRST_PROCESS_POS;
    }
    pid_t pids[PIDS_PER_CALL];
    int n = get_pid_list(long(f->f_pos - FIRST_PROCESS_POS), pids);
    for (int k = 0; k < n; k++) {
        char name[12];
        int len = sprintf(name, "%d", pids[k]);
        if (filldir(dirent, name, len, off_t(f->f_pos), (unsigned long)(pids[k]) << 16 | PID_DIR) < 0)
            break;
        f->f_pos++;
    }
    return 0;
}

unsigned short process_links()
{
    unsigned short links = 0;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->pid)
            links++;
    }
    read_unlock(&tasklist_lock);
    return links;
}

// The process id a root name stands for: decimal digits without a leading
// zero, below 65536; 0 for anything else.
int name_to_pid(const unsigned char* name, unsigned len)
{
    int pid = 0;
    for (unsigned k = 0; k < len; k++) {
        unsigned c = name[k] - '0';
        if (c > 9 || (k == 0 && c == 0))
            return 0;
        pid = pid * 10 + int(c);
        if (pid >= 65536)
            return 0;
    }
    return pid;
}

int proc_root_lookup(inode* dir, dentry* d)
{
    dir->i_nlink = static_cast<unsigned short>(proc_root.nlink + process_links());
    if (!proc_lookup(dir, d))
        return 0;
    int pid = name_to_pid(d->d_name.name, d->d_name.len);
    inode* i = nullptr;
    if (pid) {
        read_lock(&tasklist_lock);
        bool live = find_task_by_pid(pid) != nullptr;
        read_unlock(&tasklist_lock);
        if (live) {
            i = proc_get_inode(dir->i_sb, (pid << 16) + int(PID_DIR), &proc_pid);
            if (!i)
                return -EINVAL;
            i->i_flags |= S_IMMUTABLE;
        }
    }
    d->d_op = &proc_dentry_operations;
    d_add(d, i);
    return 0;
}

file_operations proc_root_operations = {nullptr, proc_dir_read, nullptr, proc_root_readdir};

// ---- The self link ----

int proc_self_readlink(dentry*, char* buffer, int buflen)
{
    char tmp[12];
    int len = sprintf(tmp, "%d", current->pid);
    if (len > buflen)
        len = buflen;
    return copy_to_user(buffer, tmp, unsigned(len)) ? -EFAULT : len;
}

dentry* proc_self_follow_link(dentry*, dentry* base, unsigned int follow)
{
    char tmp[12];
    sprintf(tmp, "%d", current->pid);
    return lookup_dentry(tmp, base, follow);
}

}  // namespace

inode_operations proc_root_inode_operations = {&proc_root_operations, nullptr, proc_root_lookup};
inode_operations proc_self_inode_operations = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    proc_self_readlink, proc_self_follow_link,
};

void proc_pid_read_inode(inode* i)
{
    set_pid_owner(i);
    unsigned n = entry_of_ino(i);
    if (!(n & FD_LINK))
        return;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid_of(i));
    file* f = p ? task_file(p, n & 0x7fff) : nullptr;
    if (f) {
        i->i_op = &proc_link_inode_operations;
        i->i_size = 64;
        i->i_mode = S_IFLNK;
        if (f->f_mode & FMODE_READ)
            i->i_mode |= 0500;
        if (f->f_mode & FMODE_WRITE)
            i->i_mode |= 0300;
    }
    read_unlock(&tasklist_lock);
}

void proc_base_init()
{
    const struct {
        unsigned short n;
        const char* name;
        mode_t mode;
        inode_operations* ops;
    } table[] = {
        {PROC_PID_STATUS, "status", REG | 0444, &proc_array_inode_operations},
        {PROC_PID_MEM, "mem", REG | 0600, &proc_mem_inode_operations},
        {PROC_PID_CWD, "cwd", LNK | 0700, &proc_link_inode_operations},
        {PROC_PID_ROOT, "root", LNK | 0700, &proc_link_inode_operations},
        {PROC_PID_EXE, "exe", LNK | 0700, &proc_link_inode_operations},
        {PROC_PID_FD, "fd", DIR | 0500, &proc_fd_inode_operations},
        {PROC_PID_ENVIRON, "environ", REG | 0400, &proc_array_inode_operations},
        {PROC_PID_CMDLINE, "cmdline", REG | 0444, &proc_array_inode_operations},
        {PROC_PID_STAT, "stat", REG | 0444, &proc_array_inode_operations},
        {PROC_PID_STATM, "statm", REG | 0444, &proc_array_inode_operations},
        // The type bits of a pipe on purpose: readers treat the file as a
        // stream without a size.
        {PROC_PID_MAPS, "maps", S_IFIFO | 0444, &proc_arraylong_inode_operations},
        {PROC_PID_CPU, "cpu", REG | 0444, &proc_array_inode_operations},
    };
    static_assert(sizeof(table) / sizeof(table[0]) == sizeof(proc_pid_entries) / sizeof(proc_pid_entries[0]));
    int k = 0;
    for (auto& e : table) {
        proc_pid_entries[k] = proc_static_entry(e.n, e.name, e.mode, e.ops);
        proc_pid_entries[k].fill_inode = proc_pid_fill_inode;
        proc_register(&proc_pid, &proc_pid_entries[k]);
        k++;
    }
}
