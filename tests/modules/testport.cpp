// The port test module: holds port 0x300 while it is loaded, so that a
// driver probing there finds its ports in use.
#include <vemox/ioport.h>
#include <vemox/module.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(check_region);
VERSIONED(request_region);
VERSIONED(release_region);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

int vemox_module_init()
{
    if (check_region(0x300, 1))
        return -EBUSY;
    request_region(0x300, 1, "testport");
    return 0;
}

void vemox_module_cleanup() { release_region(0x300, 1); }
