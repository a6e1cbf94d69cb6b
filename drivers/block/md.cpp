// Software RAID.
#include <vemox/init_entries.h>

void autodetect_raid() {}
void raid_setup(char*, int*) {}
