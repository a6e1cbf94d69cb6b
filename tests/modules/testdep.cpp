// A module that depends on the test module: it uses testmod_calls, so the
// loader records the dependency and the test module cannot go first.
#include <vemox/kernel.h>
#include "versions.h"

VERSIONED(printk);

extern "C" {
extern int testmod_calls;
int vemox_module_init();
}

int vemox_module_init()
{
    testmod_calls++;
    printk(KERN_INFO "testdep: loaded\n");
    return 0;
}
