// The software SCSI adapter of the test image as a loadable module: on
// load its template is registered, which scans the units and lets the disk
// and CD-ROM drivers attach them; on removal they are detached and the
// host is released. An open unit holds the module (the disk and CD-ROM
// drivers take a use of it), and a command still in flight keeps it too.
#include "../../kernel/scsi_soft.h"
#include <vemox/module.h>
#include <uapi/errno.h>

using namespace scsi_soft;

extern module vemox_this_module;

namespace {

// Whether a unit of the adapter's host has a command block in use.
bool commands_in_flight()
{
    if (!soft_template.present)
        return false;
    for (Scsi_Device* d = registered_host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next)
            if (c->request.rq_status != RQ_INACTIVE)
                return true;
    return false;
}

// A pattern no two sectors share, so that a read of the wrong sector shows.
void fill_disk()
{
    for (unsigned i = 0; i < sizeof(disk); i++)
        disk[i] = u8(i * 13 + (i >> 9));
}

}  // namespace

extern "C" int vemox_module_init()
{
    fill_disk();
    reset_knobs();
    soft_template.module = &vemox_this_module;
    start_worker();
    if (scsi_register_module(MODULE_SCSI_HA, &soft_template)) {
        stop_worker();
        return -ENODEV;
    }
    return 0;
}

extern "C" int vemox_module_can_unload() { return vemox_this_module.uc != 0 || commands_in_flight(); }

extern "C" void vemox_module_cleanup()
{
    scsi_unregister_module(MODULE_SCSI_HA, &soft_template);
    stop_worker();
}
