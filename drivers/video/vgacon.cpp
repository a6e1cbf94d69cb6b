// The VGA text console.
#include <vemox/init_entries.h>

void no_scroll(char*, int*) {}
