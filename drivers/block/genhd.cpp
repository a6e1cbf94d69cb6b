// Start-up of the devices, disks and partition tables.
#include <vemox/init_entries.h>

void device_setup() {}
