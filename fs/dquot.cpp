// Disk quotas.
#include <vemox/init_entries.h>

void dquot_init_hash() {}
