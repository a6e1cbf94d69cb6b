// Self-test image only: reports each start-up step as it begins, so that a
// guest test can check the order start_kernel, init and do_basic_setup
// follow. The step is shown as written, e.g. "kernel_thread(kswapd, ...)".
// The image's test-only drivers join here, before the step that needs them.
#include <vemox/kernel.h>
#include <vemox/startup_trace.h>
#include <vemox/string.h>

void md_test_personalities_init();

void startup_trace(const char* call)
{
    printk(KERN_INFO "startup: %s\n", call);
    // Arrays found on the disks at boot start with the test layouts.
    if (!strcmp(call, "device_setup()"))
        md_test_personalities_init();
}
