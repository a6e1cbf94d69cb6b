// Software RAID.
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/md.h>

void autodetect_raid() {}
void raid_setup(char*, int*) {}

// Until the array code exists there are no arrays to list, and members are
// named by their device number.
extern "C" {
[[gnu::weak]] void md_print_devices() {}
[[gnu::weak]] const char* partition_name(kdev_t dev) { return kdevname(dev); }
}
