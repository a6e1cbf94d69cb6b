// Registration of the built-in file systems.
#include <vemox/init_entries.h>

void filesystem_setup() {}
