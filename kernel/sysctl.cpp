// The sysctl tree.
#include <vemox/init_entries.h>

void sysctl_init() {}
