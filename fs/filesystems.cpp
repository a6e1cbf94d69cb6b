// Registration of the built-in file systems.
#include <vemox/devpts_fs.h>
#include <vemox/ext2_fs.h>
#include <vemox/init_entries.h>
#include <vemox/iso_fs.h>
#include <vemox/proc_fs.h>

// ext2 first: the root file system is tried in registration order.
void filesystem_setup()
{
    init_ext2_fs();
    init_proc_fs();
    init_devpts_fs();
    init_nls();
    init_iso9660_fs();
}
