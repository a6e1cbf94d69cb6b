// The clock interrupt and the time of day.
#include <vemox/init_entries.h>

void time_init() {}
