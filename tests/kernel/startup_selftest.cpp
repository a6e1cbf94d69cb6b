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

// Shows what the first program would receive, so that a boot test can check
// the command line end to end.
SELFTEST(first_program_arguments)
{
    printk(KERN_INFO "init program: %s\n", execute_command ? execute_command : "(default)");
    for (int i = 0; argv_init[i]; i++)
        printk(KERN_INFO "init argv[%d]: %s\n", i, argv_init[i]);
    int envs = 0;
    for (; envp_init[envs]; envs++)
        printk(KERN_INFO "init envp[%d]: %s\n", envs, envp_init[envs]);
    printk(KERN_INFO "init envp count: %d\n", envs);
    printk(KERN_INFO "memory end: %luK\n", (memory_end - 0xC0000000) >> 10);
    return CHECK(argv_init[0] != nullptr) + CHECK(envp_init[0] != nullptr);
}
