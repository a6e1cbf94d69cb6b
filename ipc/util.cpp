// System V IPC.
#include <vemox/init_entries.h>

void ipc_init() {}
