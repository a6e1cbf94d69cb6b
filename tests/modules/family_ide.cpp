// An IDE subdriver: asks for a CD-ROM drive that no subdriver serves and
// attaches to it, or, when there is none, asks for the first present drive
// and is refused (it has a subdriver already). Detaches when it is removed.
#include <vemox/module.h>
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(ide_scan_devices);
VERSIONED(ide_register_subdriver);
VERSIONED(ide_unregister_subdriver);
VERSIONED(ide_hwifs);
VERSIONED(printk);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr u8 MEDIA_CDROM = 0x05;

int cleanup(ide_drive*) { return 0; }

ide_driver driver = {"family_ide", "1", MEDIA_CDROM, 0, 0, 0, cleanup, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
ide_drive* attached;

}  // namespace

int vemox_module_init()
{
    if (ide_drive* d = ide_scan_devices(MEDIA_CDROM, "family_ide", nullptr, 0)) {
        if (ide_register_subdriver(d, &driver, 1) || d->driver != &driver) {
            printk("family_ide: %s was offered and then refused\n", d->name);
            return -EBUSY;
        }
        attached = d;
        printk("family_ide: attached to %s\n", d->name);
        return 0;
    }
    for (ide_hwif& hwif : ide_hwifs)
        for (ide_drive& d : hwif.drives)
            if (d.present) {
                // A present drive with a subdriver of its own is refused.
                int r = ide_register_subdriver(&d, &driver, 1);
                if (r == 0) {
                    attached = &d;
                    printk("family_ide: attached to %s\n", d.name);
                } else {
                    printk("family_ide: %s refused\n", d.name);
                }
                return 0;
            }
    printk("family_ide: no drive\n");
    return 0;
}

void vemox_module_cleanup()
{
    if (attached && ide_unregister_subdriver(attached))
        printk("family_ide: %s would not let go\n", attached->name);
}
