// A /proc user: "/proc/family_proc" reads "family_proc: registered\n"
// while the module is loaded.
#include <vemox/module.h>
#include <vemox/proc_fs.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>
#include <uapi/mode.h>
#include "versions.h"

VERSIONED(create_proc_entry);
VERSIONED(remove_proc_entry);
VERSIONED(sprintf);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

int read_entry(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = sprintf(page, "family_proc: registered\n");
    *eof = 1;
    if (offset >= len)
        return 0;
    *start = page + offset;
    return len - int(offset) < count ? len - int(offset) : count;
}

}  // namespace

int vemox_module_init()
{
    proc_entry* e = create_proc_entry("family_proc", S_IFREG | 0444, nullptr);
    if (!e)
        return -ENOMEM;
    e->read_proc = read_entry;
    return 0;
}

void vemox_module_cleanup() { remove_proc_entry("family_proc", nullptr); }
