#include "fb_test_fakes.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <asm/processor.h>

namespace {
task_struct the_task;
}
namespace fake {
task_struct* current_task = &the_task;
int this_cpu;
}
extern "C" cpu_info boot_cpu_data;
cpu_info boot_cpu_data;

// A panic ends the test program.
void panic(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::abort();
}
