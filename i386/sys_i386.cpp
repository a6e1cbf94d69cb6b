// System calls whose convention is the 32-bit x86's own: pipe's two
// descriptors, the old mmap and select argument records, the old uname
// records, pause, and the System V IPC multiplexer's entry.
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/pipe.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>


extern "C" long sys_pipe(int* fildes)
{
    int fd[2];
    lock_kernel();
    long error = do_pipe(fd);
    unlock_kernel();
    if (!error && copy_to_user(fildes, fd, sizeof(fd)))
        error = -EFAULT;
    return error;
}

namespace {

struct mmap_arg_struct {
    unsigned long addr;
    unsigned long len;
    unsigned long prot;
    unsigned long flags;
    unsigned long fd;
    unsigned long offset;
};
static_assert(sizeof(mmap_arg_struct) == 24);

struct sel_arg_struct {
    unsigned long n;
    void* inp;
    void* outp;
    void* exp;
    void* tvp;
};
static_assert(sizeof(sel_arg_struct) == 20);

constexpr unsigned long MAP_ANONYMOUS_FLAG = 0x20;

}  // namespace

extern "C" long old_mmap(mmap_arg_struct* arg)
{
    mmap_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    long error = -EBADF;
    file* f = nullptr;
    down(&current->mm->area_sem);
    lock_kernel();
    if (!(a.flags & MAP_ANONYMOUS_FLAG)) {
        f = fget(static_cast<unsigned>(a.fd));
        if (!f)
            goto out;
    }
    a.flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    error = static_cast<long>(do_mmap(f, a.addr, a.len, a.prot, a.flags, a.offset));
    if (f)
        fput(f);
out:
    unlock_kernel();
    up(&current->mm->area_sem);
    return error;
}

extern "C" long old_select(sel_arg_struct* arg)
{
    sel_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    return sys_select(static_cast<int>(a.n), a.inp, a.outp, a.exp, static_cast<timeval*>(a.tvp));
}

extern "C" long sys_uname(old_utsname* name)
{
    if (!name)
        return -EFAULT;
    down(&uts_sem);
    long err = copy_to_user(name, &system_utsname, sizeof(*name)) ? -EFAULT : 0;
    up(&uts_sem);
    return err;
}

extern "C" long sys_olduname(oldold_utsname* name)
{
    if (!name)
        return -EFAULT;
    // Each field is cut to 8 characters and closed.
    oldold_utsname u;
    const char* src[5] = {system_utsname.sysname, system_utsname.nodename, system_utsname.release,
                          system_utsname.version, system_utsname.machine};
    char* dst[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    down(&uts_sem);
    for (int i = 0; i < 5; i++) {
        memcpy(dst[i], src[i], 8);
        dst[i][8] = 0;
    }
    up(&uts_sem);
    return copy_to_user(name, &u, sizeof(u)) ? -EFAULT : 0;
}

extern "C" long sys_pause()
{
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    return -ERESTARTNOHAND;
}

// The IPC calls are not built yet: the known ones answer -ENOSYS, and the
// multiplexer's own argument checks already hold.
extern "C" long sys_ipc(unsigned int call, int, int, int, void* ptr, long)
{
    unsigned int op = call & 0xffff;
    switch (op) {
    case 1: case 2: case 11: case 12: case 13: case 14: case 21: case 22: case 23: case 24:
        return -ENOSYS;
    case 3:
        return ptr ? -ENOSYS : -EINVAL;
    default:
        return -EINVAL;
    }
}
