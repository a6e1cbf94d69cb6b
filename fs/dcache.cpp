// The directory-entry cache.
#include <vemox/init_entries.h>

void dcache_init(unsigned long) {}
