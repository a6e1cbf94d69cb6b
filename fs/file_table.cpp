// Open file records.
#include <vemox/init_entries.h>

void file_table_init() {}
