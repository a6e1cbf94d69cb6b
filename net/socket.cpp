// The socket layer.
#include <vemox/init_entries.h>

void sock_init() {}
