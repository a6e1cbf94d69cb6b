// The two shapes of the file system calls: a call on a descriptor and a
// call on a path name. Each takes the big kernel lock, gets a reference,
// hands it to the worker, and gives back the reference and then the lock;
// the worker's result is the call's.
#pragma once
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <uapi/errno.h>

// A descriptor without an open file is -EBADF.
template <class Worker>
static inline auto with_file(unsigned int fd, Worker worker) -> decltype(worker(static_cast<file*>(nullptr)))
{
    kernel_lock_guard k;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    auto ret = worker(f);
    fput(f);
    return ret;
}

// The name is looked up with lookup_flags; a failed lookup is its error.
template <class Worker>
static inline int with_path(const char* path, unsigned int lookup_flags, Worker worker)
{
    kernel_lock_guard k;
    dentry* d = __namei(path, lookup_flags);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int ret = worker(d);
    dput(d);
    return ret;
}
