// Network device set-up.
#include <vemox/init_entries.h>

void eth_setup(char*, int*) {}
