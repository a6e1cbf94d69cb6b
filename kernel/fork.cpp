// Process creation: the user-record and open-file caches.
#include <vemox/init_entries.h>

void uidcache_init() {}
void filescache_init() {}
