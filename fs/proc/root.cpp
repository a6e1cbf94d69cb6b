// The proc file system's root.
#include <vemox/init_entries.h>

void proc_root_init() {}
