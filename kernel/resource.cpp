// I/O port regions and DMA channels.
#include <vemox/init_entries.h>
#include <vemox/ioport.h>

void reserve_setup(char*, int*) {}
void request_region(unsigned long, unsigned long, const char*) {}
