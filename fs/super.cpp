// Super blocks, mounting and the root file system.
#include <vemox/init_entries.h>
#include <uapi/errno.h>

void mount_root() {}
int change_root(kdev_t, const char*) { return -ENODEV; }
