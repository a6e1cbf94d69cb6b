// The page cache.
#include <vemox/init_entries.h>

void page_cache_init(unsigned long) {}
int kpiod(void*) { return 0; }
