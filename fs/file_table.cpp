// Open-file records and descriptor tables: the pool of file records (with a
// reserve for the superuser), releasing files, descriptor look-up and
// reservation, the growth of descriptor tables, and the per-task release of
// tables and file-system contexts.
//
// Locking: the big kernel lock alone. The growth functions may sleep in
// allocation; they compare sizes again afterwards and keep the larger table.
#include <vemox/fs.h>
#include <vemox/locks.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>
#include <vemox/export.h>

static kmem_cache* filp_cache;

extern "C" {
file* inuse_filps;
file* free_filps;
files_stat_struct files_stat = {0, 0, NR_FILE};
unsigned long global_event;
}
static int old_max;  // the limit last reported as reached

files_table init_files = {
    .count = 1,
    .max_fds = NR_OPEN_DEFAULT,
    .max_fdset = FDSET_DEFAULT,
    .next_fd = 0,
    .fd = &init_files.fd_array[0],
    .close_on_exec = &init_files.close_on_exec_init,
    .open_fds = &init_files.open_fds_init,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .fd_array = {},
};
fs_context init_fs = {1, 0022, nullptr, nullptr};

// "files_cache", made by process creation.
extern "C" kmem_cache* files_cachep;


static inline void insert_file_list(file* f, file** list)
{
    if ((f->f_next = *list) != nullptr)
        (*list)->f_pprev = &f->f_next;
    *list = f;
    f->f_pprev = list;
}

static inline void remove_file_list(file* f)
{
    if (f->f_next)
        f->f_next->f_pprev = f->f_pprev;
    *f->f_pprev = f->f_next;
}

extern "C" void insert_file_free(file* f)
{
    insert_file_list(f, &free_filps);
    files_stat.nr_free_files++;
}

extern "C" file* get_empty_filp()
{
    file* f;
    int free = files_stat.nr_free_files;
    if (free > NR_RESERVED_FILES || (free && current->euid == 0)) {
        f = free_filps;
        remove_file_list(f);
        files_stat.nr_free_files--;
    } else {
        if (files_stat.nr_files >= files_stat.max_files) {
            if (files_stat.max_files > old_max) {
                printk("VFS: file-max limit %d reached\n", files_stat.max_files);
                old_max = files_stat.max_files;
            }
            return nullptr;
        }
        f = static_cast<file*>(kmem_cache_alloc(filp_cache, GFP_KERNEL));
        if (!f) {
            printk("VFS: filp allocation failed\n");
            return nullptr;
        }
        files_stat.nr_files++;
    }
    memset(f, 0, sizeof(*f));
    f->f_count = 1;
    f->f_version = ++global_event;
    f->f_uid = current->fsuid;
    f->f_gid = current->fsgid;
    insert_file_list(f, &inuse_filps);
    return f;
}

extern "C" int init_private_file(file* f, dentry* d, int mode)
{
    memset(f, 0, sizeof(*f));
    f->f_mode = mode;
    f->f_count = 1;
    f->f_dentry = d;
    f->f_uid = current->fsuid;
    f->f_gid = current->fsgid;
    inode* i = d->d_inode;
    if (i->i_op)
        f->f_op = i->i_op->default_file_ops;
    if (f->f_op && f->f_op->open)
        return f->f_op->open(i, f);
    return 0;
}

extern "C" void __fput(file* f)
{
    dentry* d = f->f_dentry;
    inode* i = d->d_inode;
    if (f->f_op && f->f_op->release)
        f->f_op->release(i, f);
    f->f_dentry = nullptr;
    if (f->f_mode & FMODE_WRITE)
        put_write_access(i);
    dput(d);
}

extern "C" void fput(file* f)
{
    if (f->f_count == 1) {
        locks_remove_flock(f);
        __fput(f);
        f->f_count = 0;
        remove_file_list(f);
        insert_file_free(f);
        return;
    }
    f->f_count--;
}

extern "C" void put_filp(file* f)
{
    if (--f->f_count == 0) {
        remove_file_list(f);
        insert_file_free(f);
    }
}

extern "C" file* fcheck(unsigned int fd)
{
    files_table* files = current->files;
    if (!files || fd >= static_cast<unsigned>(files->max_fds))
        return nullptr;
    return files->fd[fd];
}

extern "C" file* fget(unsigned int fd)
{
    file* f = fcheck(fd);
    if (f)
        f->f_count++;
    return f;
}

extern "C" void fd_install(unsigned int fd, file* f) { current->files->fd[fd] = f; }

// ---------------------------------------------------------------------------
// Descriptor tables.

static void* alloc_table_bytes(unsigned long size)
{
    if (size < PAGE_SIZE)
        return kmalloc(size, GFP_KERNEL);
    if (size == PAGE_SIZE)
        return reinterpret_cast<void*>(__get_free_page(GFP_KERNEL));
    return vmalloc(size);
}

static void free_table_bytes(void* p, unsigned long size)
{
    if (size < PAGE_SIZE)
        kfree(p);
    else if (size == PAGE_SIZE)
        free_page(reinterpret_cast<unsigned long>(p));
    else
        vfree(p);
}

extern "C" file** alloc_fd_array(int num)
{
    return static_cast<file**>(alloc_table_bytes(num * sizeof(file*)));
}

extern "C" void free_fd_array(file** array, int num)
{
    if (num <= NR_OPEN_DEFAULT)
        return;  // the built-in array
    if (!array) {
        printk(KERN_ERR "free_fd_array%s = 0 (num = %d)\n", "array", num);
        return;
    }
    free_table_bytes(array, num * sizeof(file*));
}

extern "C" kernel_fd_set* alloc_fdset(int num)
{
    return static_cast<kernel_fd_set*>(alloc_table_bytes(num / 8));
}

extern "C" void free_fdset(kernel_fd_set* set, int num)
{
    if (num <= FDSET_DEFAULT)
        return;  // the built-in bitmaps
    if (!set) {
        printk(KERN_ERR "free_fdset%s = 0 (num = %d)\n", "array", num);
        return;
    }
    free_table_bytes(set, num / 8);
}

// The next array size for at least nr descriptors: 32 -> 256 -> 1024 ->
// 2048 -> ... capped at NR_OPEN.
// Takes size up by next() until it holds nr, never past NR_OPEN.
template <class Next>
int grow_size(int size, int nr, Next next)
{
    do {
        size = next(size);
        if (size > NR_OPEN)
            size = NR_OPEN;
    } while (size < nr);
    return size;
}

int fd_array_grow_size(int size, int nr)
{
    return grow_size(size, nr, [](int n) { return n < 256 ? 256 : n < 1024 ? 1024 : n * 2; });
}

// The next bitmap size in bits: 1024 -> 32768 -> 65536 ... capped at NR_OPEN.
int fdset_grow_size(int size, int nr)
{
    return grow_size(size, nr, [](int n) { return n < 32768 ? 32768 : n * 2; });
}

extern "C" int expand_fd_array(files_table* files, int nr)
{
    if (files->max_fds >= NR_OPEN || nr > NR_OPEN)
        return -EMFILE;
    int nfds = fd_array_grow_size(files->max_fds, nr);
    file** new_fds = alloc_fd_array(nfds);
    if (!new_fds)
        return -ENOMEM;
    // The allocation may have slept: keep whichever table is larger.
    if (nfds > files->max_fds) {
        file** old_fds = files->fd;
        int old_nfds = files->max_fds;
        memcpy(new_fds, old_fds, old_nfds * sizeof(file*));
        memset(new_fds + old_nfds, 0, (nfds - old_nfds) * sizeof(file*));
        files->fd = new_fds;
        files->max_fds = nfds;
        free_fd_array(old_fds, old_nfds);
    } else {
        free_fd_array(new_fds, nfds);
    }
    return 0;
}

extern "C" int expand_fdset(files_table* files, int nr)
{
    if (files->max_fdset >= NR_OPEN || nr > NR_OPEN)
        return -EMFILE;
    int nfds = fdset_grow_size(files->max_fdset, nr);
    kernel_fd_set* new_openset = alloc_fdset(nfds);
    kernel_fd_set* new_execset = alloc_fdset(nfds);
    if (!new_openset || !new_execset) {
        if (new_openset)
            free_fdset(new_openset, nfds);
        if (new_execset)
            free_fdset(new_execset, nfds);
        return -ENOMEM;
    }
    if (nfds > files->max_fdset) {
        int old = files->max_fdset / 8;
        int add = nfds / 8 - old;
        memcpy(new_openset, files->open_fds, old);
        memcpy(new_execset, files->close_on_exec, old);
        memset(reinterpret_cast<char*>(new_openset) + old, 0, add);
        memset(reinterpret_cast<char*>(new_execset) + old, 0, add);
        free_fdset(files->close_on_exec, files->max_fdset);
        free_fdset(files->open_fds, files->max_fdset);
        files->max_fdset = nfds;
        files->open_fds = new_openset;
        files->close_on_exec = new_execset;
        return 0;
    }
    free_fdset(new_openset, nfds);
    free_fdset(new_execset, nfds);
    return 0;
}

extern "C" int get_unused_fd()
{
    files_table* files = current->files;
    if (!files)
        return -EMFILE;
    for (;;) {
        int fd = find_next_zero_bit(files->open_fds, files->max_fdset, files->next_fd);
        if (fd >= current->rlim[7].rlim_cur)
            return -EMFILE;
        if (fd >= files->max_fdset) {
            int error = expand_fdset(files, fd + 1);
            if (error)
                return error;
            continue;
        }
        if (fd >= files->max_fds) {
            int error = expand_fd_array(files, fd + 1);
            if (error)
                return error;
            continue;
        }
        __set_bit(fd, files->open_fds);
        __clear_bit(fd, files->close_on_exec);
        files->next_fd = fd + 1;
        if (files->fd[fd]) {
            printk("get_unused_fd: slot %d not NULL!\n", fd);
            files->fd[fd] = nullptr;
        }
        return fd;
    }
}

extern "C" void put_unused_fd(unsigned int fd)
{
    files_table* files = current->files;
    __clear_bit(fd, files->open_fds);
    if (fd < static_cast<unsigned>(files->next_fd))
        files->next_fd = fd;
}

// ---------------------------------------------------------------------------
// Per-task release.

// Closes every file of a table whose last user is gone.
static void close_files(files_table* files)
{
    int j = 0;
    for (;;) {
        int i = j * 32;
        if (i >= files->max_fdset || i >= files->max_fds)
            break;
        unsigned long set = files->open_fds->fds_bits[j++];
        while (set) {
            if (set & 1) {
                file* f = files->fd[i];
                if (f) {
                    files->fd[i] = nullptr;
                    filp_close(f, files);
                }
            }
            i++;
            set >>= 1;
        }
    }
}

extern "C" void put_files_struct(files_table* files)
{
    if (--files->count)
        return;
    close_files(files);
    free_fd_array(files->fd, files->max_fds);
    free_fdset(files->close_on_exec, files->max_fdset);
    free_fdset(files->open_fds, files->max_fdset);
    if (files != &init_files)
        kmem_cache_free(files_cachep, files);
}

extern "C" void exit_files(task_struct* tsk)
{
    files_table* files = tsk->files;
    if (files) {
        tsk->files = nullptr;
        put_files_struct(files);
    }
}

extern "C" void put_fs_struct(fs_context* fs)
{
    if (--fs->count)
        return;
    dput(fs->root);
    dput(fs->pwd);
    if (fs != &init_fs)
        kfree(fs);
}

extern "C" void exit_fs(task_struct* tsk)
{
    fs_context* fs = tsk->fs;
    if (fs) {
        tsk->fs = nullptr;
        put_fs_struct(fs);
    }
}

extern "C" void close_on_exec(files_table* files)
{
    unsigned long j = 0;
    for (;;) {
        unsigned long i = j * 32;
        if (i >= static_cast<unsigned long>(files->max_fds) || i >= static_cast<unsigned long>(files->max_fdset))
            break;
        unsigned long set = files->close_on_exec->fds_bits[j];
        files->close_on_exec->fds_bits[j] = 0;
        j++;
        for (; set; i++, set >>= 1) {
            if (set & 1)
                sys_close(i);
        }
    }
}

__init void file_table_init()
{
    filp_cache = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!filp_cache)
        panic("VFS: Cannot alloc filp SLAB cache.");
    // Process 0 owns the first table and context; the threads it starts
    // before process creation takes over inherit them.
    if (!init_task.files)
        init_task.files = &init_files;
    if (!init_task.fs)
        init_task.fs = &init_fs;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(exit_files);
EXPORT_SYMBOL(exit_fs);
EXPORT_SYMBOL(get_empty_filp);
EXPORT_SYMBOL(put_filp);
EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(__fput);
EXPORT_SYMBOL(init_private_file);
EXPORT_SYMBOL(get_unused_fd);
}  // namespace
