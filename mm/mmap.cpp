// Address-space areas.
#include <vemox/init_entries.h>
#include <vemox/mm.h>

void vma_init() {}
void init_mm_layout(unsigned long, unsigned long, unsigned long, unsigned long) {}
