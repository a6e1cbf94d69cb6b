// Loadable modules.
#include <vemox/init_entries.h>

void init_modules() {}
