// Registration of the built-in file systems.
#include <vemox/init_entries.h>
#include <vemox/proc_fs.h>

void filesystem_setup() { init_proc_fs(); }
