// Keyboard handling and the system-request keys.
#include <vemox/panic.h>

int emergency_sync_scheduled;

void do_emergency_sync() { emergency_sync_scheduled = 0; }
