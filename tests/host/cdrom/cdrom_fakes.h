// Counters of the services the uniform CD-ROM layer calls in the host tests.
#pragma once

namespace cdfake {
extern int disk_changes;   // check_disk_change calls
extern int syncs;          // sync_dev calls
extern int invalidations;  // buffer invalidations
extern int sysctl_registrations;
extern int kmalloc_live;   // areas allocated and not yet freed
}  // namespace cdfake
