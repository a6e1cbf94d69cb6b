// Signal delivery and queues.
#include <vemox/init_entries.h>

void signals_init() {}
