// Exception gates and the oops report. Until they are installed every
// vector reaches ignore_int.
#include <vemox/init_entries.h>

void trap_init() {}
