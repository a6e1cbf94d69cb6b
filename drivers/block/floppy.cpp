// The floppy driver.
#include <vemox/init_entries.h>

void floppy_setup(char*, int*) {}
