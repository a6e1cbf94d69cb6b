// printk and panic for the block tests (host headers only: the kernel's
// headers rename the C library's formatting functions).
#include "fake_log.h"
#include <cstdarg>
#include <cstdio>

namespace fake {
std::string klog;
}

extern "C" int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fake::klog += buf;
    return n;
}

extern "C" [[noreturn]] void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    throw fake::panicked(buf);
}
