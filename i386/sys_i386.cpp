// System calls whose convention is the 32-bit x86's own: pipe's two
// descriptors, the old mmap and select argument records, the old uname
// records, pause, and the System V IPC multiplexer's entry.
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/ipc.h>
#include <vemox/mm.h>
#include <vemox/pipe.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/guards.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>


extern "C" long sys_pipe(int* fildes)
{
    int fd[2];
    long error;
    {
        kernel_lock_guard k;
        error = do_pipe(fd);
    }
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

namespace {

// Both mapping calls: the open file unless the mapping is anonymous, then
// do_mmap under the area semaphore and the big kernel lock.
long map_for_user(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                  foff_t off)
{
    sem_guard area(current->mm->area_sem);
    kernel_lock_guard k;
    file* f = nullptr;
    if (!(flags & MAP_ANONYMOUS_FLAG)) {
        f = fget(static_cast<unsigned>(fd));
        if (!f)
            return -EBADF;
    }
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    long error = static_cast<long>(do_mmap(f, addr, len, prot, flags, off));
    if (f)
        fput(f);
    return error;
}

}  // namespace

extern "C" long old_mmap(mmap_arg_struct* arg)
{
    mmap_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    // Where offsets are counted in pages a byte offset must be whole pages.
    if (config::bigmem && (a.offset & ~PAGE_MASK))
        return -EINVAL;
    return map_for_user(a.addr, a.len, a.prot, a.flags, a.fd, a.offset);
}

#if CONFIG_BIGMEM
// Maps with the file offset given in pages.
extern "C" long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                          unsigned long fd, unsigned long pgoff)
{
    return map_for_user(addr, len, prot, flags, fd, foff_t(pgoff) << PAGE_SHIFT);
}
#endif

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

// The System V IPC multiplexer: the call number's low 16 bits choose the
// call, its high 16 bits the calling convention's version.
extern "C" long sys_ipc(unsigned int call, int first, int second, int third, void* ptr, long fifth)
{
    unsigned int version = call >> 16;
    switch (call & 0xffff) {
    case SEMOP:
        return sys_semop(first, static_cast<sem_op*>(ptr), unsigned(second));
    case SEMGET:
        return sys_semget(first, second, third);
    case SEMCTL: {
        if (!ptr)
            return -EINVAL;
        unsigned long arg;
        if (get_user(arg, static_cast<unsigned long*>(ptr)))
            return -EFAULT;
        return sys_semctl(first, second, third, arg);
    }
    case MSGSND:
        return sys_msgsnd(first, ptr, size_t(second), third);
    case MSGRCV:
        if (version == 0) {
            // The old convention passes the buffer and the type in a record.
            struct {
                void* msgp;
                long msgtyp;
            } tmp;
            if (!ptr)
                return -EINVAL;
            if (copy_from_user(&tmp, ptr, sizeof(tmp)))
                return -EFAULT;
            return sys_msgrcv(first, tmp.msgp, size_t(second), tmp.msgtyp, third);
        }
        return sys_msgrcv(first, ptr, size_t(second), fifth, third);
    case MSGGET:
        return sys_msgget(first, second);
    case MSGCTL:
        return sys_msgctl(first, second, ptr);
    case SHMAT: {
        if (version == 1) {
            // For callers inside the kernel: the result goes straight to a
            // kernel address.
            if (current_addr_limit() != KERNEL_DS_LIMIT)
                return -EINVAL;
            return sys_shmat(first, static_cast<char*>(ptr), second,
                             reinterpret_cast<unsigned long*>(third));
        }
        unsigned long raddr;
        long ret = sys_shmat(first, static_cast<char*>(ptr), second, &raddr);
        if (ret)
            return ret;
        return put_user(raddr, reinterpret_cast<unsigned long*>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
        return sys_shmdt(static_cast<char*>(ptr));
    case SHMGET:
        return sys_shmget(first, second, third);
    case SHMCTL:
        return sys_shmctl(first, second, ptr);
    default:
        return -EINVAL;
    }
}
