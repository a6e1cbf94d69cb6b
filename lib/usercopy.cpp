// Copies between the kernel and user memory. Every range is checked against
// the user part of the address space; faults inside a checked range are
// not yet recovered (there is no user space to fault in).
#include <asm/uaccess.h>
#include <vemox/string.h>

namespace {
constexpr unsigned long USER_LIMIT = 0xC0000000;

bool user_range_ok(const void* p, unsigned long n)
{
    unsigned long a = (unsigned long)p;
    return a <= USER_LIMIT && n <= USER_LIMIT - a;
}
}  // namespace

int access_ok_write(const void* p, unsigned long n) { return user_range_ok(p, n); }

unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    if (!user_range_ok(to, n))
        return n;
    memcpy(to, from, n);
    return 0;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    if (!user_range_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

int put_user_u8(u8 v, u8* p)
{
    return copy_to_user(p, &v, 1) ? -14 : 0;
}
