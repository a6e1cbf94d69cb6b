// The buffer cache and its flush threads.
#include <vemox/init_entries.h>
#include <vemox/panic.h>

void buffer_init(unsigned long) {}
int bdflush(void*) { return 0; }
int kupdate(void*) { return 0; }

// Nothing is cached yet, so nothing is dirty.
int sys_sync() { return 0; }
