// The IDE driver.
#include <vemox/init_entries.h>

void ide_setup(char*) {}
