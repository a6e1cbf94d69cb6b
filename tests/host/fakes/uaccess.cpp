// Host fakes of the user-memory routines: user memory is the test's own,
// with one configurable range that faults.
#include "kernel_fakes.h"
#include <cstring>
#include <uapi/errno.h>
#include <asm/uaccess.h>

namespace fake {
const void* fault_begin;
const void* fault_end;
void (*on_put_user)() = nullptr;
void (*on_copy_from_user)() = nullptr;
void (*on_copy_to_user)() = nullptr;
}  // namespace fake

namespace {
bool faults(const void* p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= reinterpret_cast<uintptr_t>(fake::fault_begin) &&
           a < reinterpret_cast<uintptr_t>(fake::fault_end);
}
}  // namespace

unsigned long current_addr_limit() { return KERNEL_DS_LIMIT; }

unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    if (fake::on_copy_to_user)
        fake::on_copy_to_user();
    for (unsigned long i = 0; i < n; i++) {
        if (faults(static_cast<char*>(to) + i))
            return n - i;
        static_cast<char*>(to)[i] = static_cast<const char*>(from)[i];
    }
    return 0;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    if (fake::on_copy_from_user)
        fake::on_copy_from_user();
    for (unsigned long i = 0; i < n; i++) {
        if (faults(static_cast<const char*>(from) + i)) {
            std::memset(static_cast<char*>(to) + i, 0, n - i);
            return n - i;
        }
        static_cast<char*>(to)[i] = static_cast<const char*>(from)[i];
    }
    return 0;
}

int put_user_u8(u8 v, u8* p)
{
    if (faults(p))
        return -EFAULT;
    *p = v;
    if (fake::on_put_user)
        fake::on_put_user();
    return 0;
}

int access_ok_write(const void* p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (faults(static_cast<const char*>(p) + i))
            return 0;
    return 1;
}
