// The slab allocator and general allocation.
#include <vemox/init_entries.h>

unsigned long kmem_cache_init(unsigned long start, unsigned long) { return start; }
void kmem_cache_sizes_init() {}
