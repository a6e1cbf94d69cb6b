// printk for the host tests that read the kernel's messages (see klog.h).
// A test with a printk of its own does not pull this one in. Host headers
// only: the kernel's rename the C library's formatting functions.
#include "klog.h"
#include <cstdarg>
#include <cstdio>

namespace fake {
std::string messages;
}

extern "C" int printk(const char* fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    fake::messages += line;
    return n;
}
