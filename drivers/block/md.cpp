// Software RAID: the driver's start-up and, until the array code exists,
// the stand-ins it leaves.
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/md.h>

void autodetect_raid() {}
void raid_setup(char*, int*) {}

extern "C" {

int md_init()
{
    printk(KERN_INFO "md driver %d.%d.%d MAX_MD_DEVS=%d, MAX_REAL=%d\n", MD_MAJOR_VERSION,
           MD_MINOR_VERSION, MD_PATCHLEVEL_VERSION, MAX_MD_DEVS, MAX_REAL);
    calibrate_xor_block();
    return 0;
}

// Until the array list exists there are no arrays to print.
[[gnu::weak]] void md_print_devices() {}

}  // extern "C"
