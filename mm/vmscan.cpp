// Page reclaim.
#include <vemox/init_entries.h>

void kswapd_setup() {}
int kswapd(void*) { return 0; }
