// Program execution: execve opens the file, copies the argument and
// environment strings into the argument pages, decides the credentials and
// offers the result to each registered binary format until one accepts it.
// The helpers a format calls to throw the old program away, to install the
// argument pages as the new stack and to commit the credentials live here
// too, as does uselib.
//
// Everything up to flush_old_exec leaves the calling program untouched; a
// format that fails after it can only kill the process.
#include <vemox/binfmts.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <vemox/sys.h>
#include <asm/kernel_syscalls.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" {
int sys_close(unsigned int fd);
int sys_open(const char* filename, int flags, int mode);
void flush_signal_handlers(task_struct* t);
}

binfmt* formats;

namespace {

constexpr u32 CAP_FULL_SET = 0xFFFFFFFF;

// Atomic use counts of the shared task parts.
inline void count_inc(volatile int* v) { asm volatile("lock; incl %0" : "+m"(*v) : : "memory"); }
inline bool count_dec_and_test(volatile int* v)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(*v), "=qm"(zero) : : "memory", "cc");
    return zero;
}

// Entries of a user pointer array up to the null one: -EFAULT on a fault,
// -E2BIG beyond max.
int count(char** argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        char* p;
        if (get_user(p, argv))
            return -EFAULT;
        if (!p)
            return i;
        argv++;
        if (++i > max)
            return -E2BIG;
    }
}

void free_arg_pages(binprm* bprm)
{
    for (unsigned long& pg : bprm->page) {
        if (pg)
            free_page(pg);
        pg = 0;
    }
}

}  // namespace

// ---- The format list -------------------------------------------------------

extern "C" int register_binfmt(binfmt* fmt)
{
    if (!fmt)
        return -EINVAL;
    if (fmt->next)
        return -EBUSY;
    for (binfmt* f = formats; f; f = f->next)
        if (f == fmt)
            return -EBUSY;
    fmt->next = formats;
    formats = fmt;
    return 0;
}

extern "C" int unregister_binfmt(binfmt* fmt)
{
    for (binfmt** tmp = &formats; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == fmt) {
            *tmp = fmt->next;
            fmt->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

__init void binfmt_setup()
{
    init_elf_binfmt();
    init_script_binfmt();
}

// ---- Files of a loader ------------------------------------------------------

extern "C" int open_dentry(dentry* d, int mode)
{
    inode* i = d->d_inode;
    if (!i->i_op || !i->i_op->default_file_ops)
        return -EINVAL;
    file* f;
    int fd = get_fd_and_filp(&f);
    if (fd < 0)
        return fd;
    f->f_flags = mode;
    f->f_mode = (mode + 1) & O_ACCMODE;
    f->f_dentry = d;
    f->f_pos = 0;
    f->f_reada = 0;
    f->f_op = i->i_op->default_file_ops;
    if (f->f_op->open) {
        int error = f->f_op->open(i, f);
        if (error) {
            if (error > 0)
                error = -EIO;
            put_filp(f);
            put_unused_fd(fd);
            return error;
        }
    }
    fd_install(fd, f);
    dget(d);
    return fd;
}

extern "C" long read_exec(dentry* d, unsigned long offset, char* addr, unsigned long count, int to_kmem)
{
    inode* i = d->d_inode;
    if (!i->i_op || !i->i_op->default_file_ops)
        return -ENOEXEC;
    file f;
    if (init_private_file(&f, d, FMODE_READ))
        return -ENOEXEC;
    long result = -ENOEXEC;
    if (!f.f_op->read)
        goto end_readexec;
    if (f.f_op->llseek) {
        if (f.f_op->llseek(&f, offset, 0) != static_cast<s64>(offset))
            goto end_readexec;
    } else {
        f.f_pos = offset;
    }
    if (to_kmem) {
        unsigned long old_fs = get_fs();
        set_fs(KERNEL_DS_LIMIT);
        result = f.f_op->read(&f, addr, count, &f.f_pos);
        set_fs(old_fs);
    } else {
        result = -EFAULT;
        if (access_ok_write(addr, count))
            result = f.f_op->read(&f, addr, count, &f.f_pos);
    }
end_readexec:
    if (f.f_op->release)
        f.f_op->release(i, &f);
    return result;
}

// ---- The argument area ----------------------------------------------------------

extern "C" long copy_strings(int argc, const char* const* argv, unsigned long* page, unsigned long p,
                             int from_kmem)
{
    if (static_cast<long>(p) <= 0)
        return static_cast<long>(p);
    unsigned long old_fs = get_fs();
    if (from_kmem == 2)
        set_fs(KERNEL_DS_LIMIT);
    long result = static_cast<long>(p);
    while (argc-- > 0) {
        const char* str;
        if (from_kmem == 1)
            set_fs(KERNEL_DS_LIMIT);
        int fault = get_user(str, argv + argc);
        if (from_kmem == 1)
            set_fs(old_fs);
        if (fault || !str) {
            result = -EFAULT;
            break;
        }
        unsigned long len = strnlen_user(str, p);  // with the NUL
        if (!len) {
            result = -EFAULT;
            break;
        }
        if (len > p) {
            result = -E2BIG;
            break;
        }
        p -= len;
        unsigned long pos = p;
        while (len) {
            unsigned long& pg = page[pos / PAGE_SIZE];
            if (!pg && !(pg = get_free_page(GFP_USER))) {
                result = -EFAULT;
                goto out;
            }
            unsigned long offset = pos % PAGE_SIZE;
            unsigned long bytes = PAGE_SIZE - offset;
            if (bytes > len)
                bytes = len;
            // A string that changed under us faults here.
            if (copy_from_user(reinterpret_cast<char*>(pg + offset), str, bytes)) {
                result = -EFAULT;
                goto out;
            }
            pos += bytes;
            str += bytes;
            len -= bytes;
        }
        result = static_cast<long>(p);
    }
out:
    set_fs(old_fs);
    return result;
}

extern "C" unsigned long setup_arg_pages(unsigned long p, binprm* bprm)
{
    unsigned long stack_base = STACK_TOP - MAX_ARG_PAGES * PAGE_SIZE;
    mm_struct* mm = current->mm;
    p += stack_base;
    if (bprm->loader)
        bprm->loader += stack_base;
    bprm->exec += stack_base;

    // Without its area the stack pages would be mapped where no exit ever
    // finds them: give up, leaving the pages to the caller's failure path.
    auto* mpnt = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!mpnt)
        return 0;
    memset(mpnt, 0, sizeof(*mpnt));
    mpnt->owner = mm;
    mpnt->start = PAGE_MASK & p;
    mpnt->end = STACK_TOP;
    mpnt->page_prot = 0x25;  // copy-on-write
    mpnt->flags = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                  VM_GROWSDOWN;
    mpnt->ops = nullptr;
    mpnt->offset = 0;
    mpnt->file = nullptr;
    insert_vm_struct(mm, mpnt);
    mm->total_pages = (mpnt->end - mpnt->start) >> PAGE_SHIFT;
    for (int i = 0; i < MAX_ARG_PAGES; i++) {
        if (bprm->page[i]) {
            mm->resident++;
            put_dirty_page(current, bprm->page[i], stack_base);
            bprm->page[i] = 0;
        }
        stack_base += PAGE_SIZE;
    }
    return p;
}

extern "C" void remove_arg_zero(binprm* bprm)
{
    if (!bprm->argc)
        return;
    unsigned long offset;
    char* page;
    do {
        offset = bprm->p % PAGE_SIZE;
        page = reinterpret_cast<char*>(bprm->page[bprm->p / PAGE_SIZE]);
        while (bprm->p++, *(page + offset++))
            if (offset == PAGE_SIZE)
                break;
    } while (offset == PAGE_SIZE);
    bprm->argc--;
}

// ---- Credentials -------------------------------------------------------------------

extern "C" int prepare_binprm(binprm* bprm)
{
    inode* i = bprm->dentry->d_inode;
    unsigned mode = i->i_mode;
    if (!S_ISREG(mode) || !(mode & 0111) || !i->i_sb || IS_NOEXEC(i))
        return -EACCES;
    if (int retval = permission(i, MAY_EXEC))
        return retval;
    if (i->i_writecount > 0)
        return -ETXTBSY;

    task_struct* cur = current;
    bprm->e_uid = cur->euid;
    bprm->e_gid = cur->egid;
    bool id_change = false;
    bool cap_raised = false;

    if (mode & S_ISUID) {
        bprm->e_uid = i->i_uid;
        if (bprm->e_uid != static_cast<int>(cur->euid))
            id_change = true;
    }
    // Set-group-id without group execute marks mandatory locking instead.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->e_gid = i->i_gid;
        if (!in_group_p(bprm->e_gid))
            id_change = true;
    }

    bprm->cap_inheritable = bprm->cap_permitted = bprm->cap_effective = 0;
    if (!(securebits & 1)) {
        if (bprm->e_uid == 0 || cur->uid == 0) {
            bprm->cap_inheritable = CAP_FULL_SET;
            bprm->cap_permitted = CAP_FULL_SET;
        }
        if (bprm->e_uid == 0)
            bprm->cap_effective = CAP_FULL_SET;
    }
    u32 permitted = (bprm->cap_permitted & cap_bset) | (bprm->cap_inheritable & cur->cap_inheritable);
    if (permitted & ~cur->cap_permitted)
        cap_raised = true;

    if (id_change || cap_raised) {
        bool unsafe = IS_NOSUID(i) ||
                      ((cur->flags & PF_PTRACED) && !(cur->p_pptr->cap_effective & (1u << CAP_SYS_PTRACE))) ||
                      cur->fs->count > 1 || cur->sig->count > 1 || cur->files->count > 1;
        if (unsafe) {
            if (id_change && !capable(CAP_SETUID))
                return -EPERM;
            if (cap_raised && !capable(CAP_SETPCAP))
                return -EPERM;
        }
    }

    memset(bprm->buf, 0, sizeof(bprm->buf));
    return static_cast<int>(read_exec(bprm->dentry, 0, bprm->buf, sizeof(bprm->buf), 1));
}

extern "C" void compute_creds(binprm* bprm)
{
    task_struct* cur = current;
    u32 new_permitted = (bprm->cap_permitted & cap_bset) | (bprm->cap_inheritable & cur->cap_inheritable);
    bool raised = (new_permitted & ~cur->cap_permitted) != 0;
    // Process 1 keeps its capabilities.
    if (cur->pid != 1) {
        cur->cap_permitted = new_permitted;
        cur->cap_effective = new_permitted & bprm->cap_effective;
    }
    cur->suid = cur->euid = cur->fsuid = bprm->e_uid;
    cur->sgid = cur->egid = cur->fsgid = bprm->e_gid;
    if (cur->euid != cur->uid || cur->egid != cur->gid || raised)
        cur->dumpable = 0;
}

// ---- Throwing the old program away ---------------------------------------------------

namespace {

int exec_mmap()
{
    task_struct* tsk = current;
    mm_struct* old_mm = tsk->mm;
    if (old_mm != &init_mm && old_mm->users == 1) {
        // The private descriptor table goes with the old program; the task
        // is back on the default one (mm_release).
        mm_release();
        if (void* ldt = old_mm->ldt) {
            old_mm->ldt = nullptr;
            vfree(ldt);
        }
        exit_mmap(old_mm);
        flush_tlb_mm(old_mm);
        return 0;
    }
    mm_struct* mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    mm->total_pages = 0;
    mm->resident = 0;
    int nr = static_cast<int>(tsk->tarray_ptr - &task[0]);
    copy_segments(nr, tsk, mm);
    tsk->mm = mm;
    if (new_page_tables(tsk)) {
        tsk->mm = old_mm;
        copy_segments(nr, tsk, nullptr);
        mm->page_dir = nullptr;
        up(&mm->area_sem);
        mmput(mm);
        return -ENOMEM;
    }
    up(&mm->area_sem);
    mm_release();
    mmput(old_mm);
    return 0;
}

// Closes every descriptor marked close-on-exec, a bitmap word at a time.
void close_exec_files(files_table* files)
{
    unsigned long n = static_cast<unsigned long>(files->max_fds);
    if (n > static_cast<unsigned long>(files->max_fdset))
        n = files->max_fdset;
    for (unsigned long word = 0; word * 32 < n; word++) {
        unsigned long set = files->close_on_exec->fds_bits[word];
        files->close_on_exec->fds_bits[word] = 0;
        for (unsigned long bit = 0; set; bit++, set >>= 1)
            if (set & 1)
                sys_close(word * 32 + bit);
    }
}

}  // namespace

extern "C" int flush_old_exec(binprm* bprm)
{
    task_struct* cur = current;
    sighand_table* oldsig = cur->sig;
    if (oldsig->count > 1) {
        auto* newsig = static_cast<sighand_table*>(kmalloc(sizeof(sighand_table), GFP_KERNEL));
        if (!newsig)
            return -ENOMEM;
        newsig->count = 1;
        newsig->siglock = SPIN_LOCK_UNLOCKED;
        memcpy(newsig->action, oldsig->action, sizeof(newsig->action));
        spin_lock_irq(&cur->sigmask_lock);
        cur->sig = newsig;
        spin_unlock_irq(&cur->sigmask_lock);
    }

    if (int retval = exec_mmap()) {
        if (cur->sig != oldsig) {
            sighand_table* newsig = cur->sig;
            spin_lock_irq(&cur->sigmask_lock);
            cur->sig = oldsig;
            spin_unlock_irq(&cur->sigmask_lock);
            kfree(newsig);
        }
        return retval;
    }

    if (cur->sig != oldsig && count_dec_and_test(&oldsig->count))
        kfree(oldsig);

    cur->sas_ss_sp = 0;
    cur->sas_ss_size = 0;
    if (cur->euid == cur->uid && cur->egid == cur->gid)
        cur->dumpable = 1;

    // The command name: the last component of the path, at most 15 bytes.
    const char* name = bprm->filename;
    for (const char* s = name; *s; s++)
        if (*s == '/')
            name = s + 1;
    int n = 0;
    while (name[n] && n < static_cast<int>(sizeof(cur->comm)) - 1) {
        cur->comm[n] = name[n];
        n++;
    }
    cur->comm[n] = 0;

    flush_thread();
    if (bprm->e_uid != static_cast<int>(cur->euid) || bprm->e_gid != static_cast<int>(cur->egid) ||
        permission(bprm->dentry->d_inode, MAY_READ))
        cur->dumpable = 0;

    cur->self_exec_id++;
    flush_signal_handlers(cur);
    close_exec_files(cur->files);
    return 0;
}

// ---- Finding a format ------------------------------------------------------------------

namespace {

inline bool printable(unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F); }

}  // namespace

extern "C" int search_binary_handler(binprm* bprm, register_frame* regs)
{
    int retval = -ENOEXEC;
    // The loaders work on user space. A caller that fails here gets its own
    // limit back: a kernel thread trying one program after another passes
    // kernel strings to the next execve.
    unsigned long old_fs = get_fs();
    set_fs(USER_DS_LIMIT);
    for (int round = 0; round < 2; round++) {
        for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
            if (!fmt->load_binary)
                continue;
            retval = fmt->load_binary(bprm, regs);
            if (retval >= 0) {
                if (bprm->dentry)
                    dput(bprm->dentry);
                bprm->dentry = nullptr;
                current->did_exec = 1;
                return retval;
            }
            if (retval != -ENOEXEC || !bprm->dentry) {
                set_fs(old_fs);
                return retval;
            }
        }
        if (retval != -ENOEXEC)
            break;
        auto* b = reinterpret_cast<unsigned char*>(bprm->buf);
        if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
            break;
        if constexpr (config::kmod) {
            char modname[32];
            sprintf(modname, "binfmt-%04x", b[2] | (b[3] << 8));
            request_module(modname);
        }
    }
    set_fs(old_fs);
    return retval;
}

// ---- execve -----------------------------------------------------------------------------

extern "C" int do_execve(char* filename, char** argv, char** envp, register_frame* regs)
{
    binprm bprm;
    bprm.p = PAGE_SIZE * MAX_ARG_PAGES - sizeof(void*);
    for (unsigned long& pg : bprm.page)
        pg = 0;

    dentry* d = open_namei(filename, 0, 0);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));

    bprm.dentry = d;
    bprm.filename = filename;
    bprm.sh_bang = 0;
    bprm.loader = 0;
    bprm.exec = 0;
    int retval;
    long p;
    if ((bprm.argc = count(argv, bprm.p / sizeof(void*))) < 0) {
        dput(d);
        return bprm.argc;
    }
    if ((bprm.envc = count(envp, bprm.p / sizeof(void*))) < 0) {
        dput(d);
        return bprm.envc;
    }

    retval = prepare_binprm(&bprm);
    if (retval < 0)
        goto out;

    p = copy_strings(1, &bprm.filename, bprm.page, bprm.p, 2);
    bprm.exec = static_cast<unsigned long>(p);
    p = copy_strings(bprm.envc, envp, bprm.page, p, 0);
    p = copy_strings(bprm.argc, argv, bprm.page, p, 0);
    if (p < 0) {
        retval = static_cast<int>(p);
        goto out;
    }
    bprm.p = static_cast<unsigned long>(p);

    retval = search_binary_handler(&bprm, regs);
    if (retval >= 0)
        return retval;

out:
    if (bprm.dentry)
        dput(bprm.dentry);
    free_arg_pages(&bprm);
    return retval;
}

extern "C" int sys_execve(long ebx, long ecx, long edx, long, long, long, register_frame* regs)
{
    return syscall_with_user_name(reinterpret_cast<const char*>(ebx), [=](char* filename) {
        int error = do_execve(filename, reinterpret_cast<char**>(ecx), reinterpret_cast<char**>(edx), regs);
        if (error == 0)
            current->flags &= ~PF_DTRACE;
        return error;
    });
}

// A kernel thread becomes a user program: through the system-call gate,
// like a program's own execve, so that the new program starts from the
// frame the call leaves. Returns only on failure, with the error.
int kernel_execve(const char* filename, const char* const argv[], const char* const envp[])
{
    long r = kernel_syscall::call(kernel_syscall::NR_execve, reinterpret_cast<long>(filename),
                                  reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
    return static_cast<int>(r);
}

// Signal delivery asks the format of the dying program for a core file: 1
// when one was written.
int do_coredump(int signr, register_frame* regs)
{
    binfmt* fmt = current->binfmt;
    return fmt && fmt->core_dump && fmt->core_dump(signr, regs);
}

// ---- uselib -----------------------------------------------------------------------------

extern "C" int sys_uselib(const char* library)
{
    kernel_lock_guard k;
    int fd = sys_open(library, 0, 0);
    int retval = fd;
    if (fd >= 0) {
        file* f = fget(fd);
        retval = -ENOEXEC;
        if (f && f->f_dentry && f->f_op && f->f_op->read) {
            for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
                if (!fmt->load_shlib)
                    continue;
                retval = fmt->load_shlib(fd);
                if (retval != -ENOEXEC)
                    break;
            }
        }
        if (f)
            fput(f);
        sys_close(fd);
    }
    return retval;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(search_binary_handler);
EXPORT_SYMBOL(prepare_binprm);
EXPORT_SYMBOL(compute_creds);
EXPORT_SYMBOL(remove_arg_zero);
EXPORT_SYMBOL(setup_arg_pages);
EXPORT_SYMBOL(copy_strings);
EXPORT_SYMBOL(do_execve);
EXPORT_SYMBOL(flush_old_exec);
EXPORT_SYMBOL(open_dentry);
EXPORT_SYMBOL(read_exec);
}  // namespace
