// panic for the block tests (host headers only: the kernel's headers
// rename the C library's formatting functions); printk is the shared fake.
#include "fake_log.h"
#include <cstdarg>
#include <cstdio>

extern "C" [[noreturn]] void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    throw fake::panicked(buf);
}
