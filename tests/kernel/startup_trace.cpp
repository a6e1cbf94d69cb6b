// Self-test image only: reports each start-up step as it begins, so that a
// guest test can check the order start_kernel, init and do_basic_setup
// follow. The step is shown as written, e.g. "kernel_thread(kswapd, ...)".
#include <vemox/kernel.h>
#include <vemox/startup_trace.h>

void startup_trace(const char* call)
{
    printk(KERN_INFO "startup: %s\n", call);
}
