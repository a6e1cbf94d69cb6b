#include "selftest.h"
#include <vemox/init.h>
#include <vemox/string.h>

extern "C" const selftest __start_selftests[], __stop_selftests[];

namespace {

// "selftest_only=PREFIX[,PREFIX...]" on the command line runs only the
// tests whose names begin with one of the prefixes, for guest tests that
// need no others.
bool chosen(const char* name)
{
    const char* p = strstr(saved_command_line, "selftest_only=");
    if (!p)
        return true;
    p += 14;  // the text searched for
    for (;;) {
        size_t n = 0;
        while (p[n] && p[n] != ' ' && p[n] != ',')
            n++;
        if (strncmp(name, p, n) == 0)
            return true;
        if (p[n] != ',')
            return false;
        p += n + 1;
    }
}

}  // namespace

void selftest_run_all()
{
    int passed = 0, failed = 0;
    for (const selftest* t = __start_selftests; t < __stop_selftests; t++) {
        if (!chosen(t->name))
            continue;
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
