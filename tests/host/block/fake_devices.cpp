// What device_setup starts beside the partition scan, for the tests that
// link the disk records without the block drivers.
#include <vemox/blkdev.h>
#include <vemox/init_entries.h>

extern "C" {
unsigned long initrd_start, initrd_end;
int mount_initrd = 1;
int blk_dev_init() { return 0; }
void rd_load() {}
void initrd_load() {}
}
void autodetect_raid() {}
// The other start-up steps of device set-up: nothing to start here.
int chr_dev_init() { return 0; }
int net_dev_init() { return 0; }
extern "C" int scsi_dev_init() { return 0; }
