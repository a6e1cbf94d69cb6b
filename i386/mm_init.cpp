// Processor-specific memory set-up: the kernel page tables, the memory
// report and the release of start-up memory. Until the page allocator
// exists only the first 4 MB mapped by the head code are used.
#include <vemox/init_entries.h>

unsigned long paging_init(unsigned long start_mem, unsigned long) { return start_mem; }
void mem_init(unsigned long, unsigned long) {}
void free_initmem() {}
