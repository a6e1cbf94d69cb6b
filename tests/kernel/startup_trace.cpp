// Self-test image only: reports each start-up step as it begins, so that a
// guest test can check the order start_kernel, init and do_basic_setup
// follow.
#include <vemox/kernel.h>
#include <vemox/startup_trace.h>

void startup_trace(const char* call)
{
    // Print the function's name, not its arguments.
    int len = 0;
    while (call[len] && call[len] != '(')
        len++;
    printk(KERN_INFO "startup: %.*s\n", len, call);
}
