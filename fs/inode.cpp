// The inode cache.
#include <vemox/init_entries.h>

void inode_init() {}
