#include "selftest.h"
#include <vemox/init.h>
#include <vemox/string.h>

extern "C" const selftest __start_selftests[], __stop_selftests[];

void selftest_run_all()
{
    int passed = 0, failed = 0;
    for (const selftest* t = __start_selftests; t < __stop_selftests; t++) {
        int failures = t->run();
        printk(KERN_INFO "selftest %s: %s\n", t->name, failures ? "FAILED" : "ok");
        if (failures)
            failed++;
        else
            passed++;
    }
    printk(KERN_INFO "%d passed, %d failed\n", passed, failed);
}

bool selftest_exact_clock()
{
    return strstr(saved_command_line, "selftest_icount") != nullptr;
}
