// What start-up left behind for the rest of the kernel.
#include "selftest.h"
#include <asm/processor.h>
#include <vemox/init.h>

SELFTEST(boot_page_was_copied)
{
    int failed = 0;
    // The loader always passes a command line, and the head code copies it
    // into the second half of the zero page.
    failed += CHECK(saved_command_line[0] != 0);
    failed += CHECK(memory_end > 0xC0000000 + (1ul << 20));
    failed += CHECK(memory_start >= (unsigned long)_end);
    failed += CHECK(boot_cpu_data.x86 >= 3);
    return failed;
}
