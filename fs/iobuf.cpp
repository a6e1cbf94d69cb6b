// Kernel I/O vectors.
#include <vemox/init_entries.h>

void kiobuf_init() {}
