// General strategy routines for code that keeps a sysctl value outside a
// table row: a string, one integer or a fixed record, read into a buffer
// the caller sizes and written whole.
#include <vemox/string.h>
#include <vemox/sysctl.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

// A reader's buffer must hold the whole value; the length it got is stored.
int read_whole(void* oldval, size_t* oldlenp, const void* data, size_t len)
{
    if (oldval) {
        size_t old_len;
        if (!oldlenp || get_user(old_len, oldlenp))
            return -EFAULT;
        if (old_len < len)
            return -ENOMEM;
        if (put_user(len, oldlenp) || copy_to_user(oldval, data, len))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

int do_string(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, char* data, size_t max)
{
    if (newval && !rdwr)
        return -EPERM;
    if (!max || (newval && newlen >= max))
        return -EINVAL;
    if (int err = read_whole(oldval, oldlenp, data, strnlen(data, max - 1) + 1))
        return err;
    if (newval) {
        // The terminator goes in even when the copy faults part-way, so the
        // string never runs past its storage.
        unsigned long left = copy_from_user(data, newval, newlen);
        data[newlen - left] = 0;
        if (left)
            return -EFAULT;
    }
    return 0;
}

int do_int(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, int* data)
{
    if (newval && !rdwr)
        return -EPERM;
    if (newval && newlen != sizeof(int))
        return -EINVAL;
    if (int err = read_whole(oldval, oldlenp, data, sizeof(int)))
        return err;
    if (newval) {
        int v;
        if (get_user(v, static_cast<int*>(newval)))
            return -EFAULT;
        *data = v;
    }
    return 0;
}

int do_struct(void* oldval, size_t* oldlenp, void* newval, size_t newlen, int rdwr, void* data, size_t len)
{
    if (newval && !rdwr)
        return -EPERM;
    if (newval && newlen != len)
        return -EINVAL;
    if (int err = read_whole(oldval, oldlenp, data, len))
        return err;
    if (newval && copy_from_user(data, newval, len))
        return -EFAULT;
    return 0;
}
