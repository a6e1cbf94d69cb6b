// Page reclaim.
#include <vemox/init_entries.h>
#include <vemox/mm.h>

void kswapd_setup() {}
int kswapd(void*) { return 0; }

// Nothing is reclaimed yet: the reclaim policy arrives with swapping.
int try_to_free_pages(unsigned int) { return 0; }
