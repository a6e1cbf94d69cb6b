// Memory type range registers.
#include <vemox/init_entries.h>

void mtrr_init() {}
