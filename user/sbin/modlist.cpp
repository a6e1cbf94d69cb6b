// modlist: one line per loaded module, newest first: its name, size, use
// count ("-" for a module that keeps its own) and state as the kernel
// reports them, and the modules using it.
#include "modcalls.h"
#include <vemox.h>

namespace {

char names[4096], refs[4096];

// The state words of a module's flags.
const char* state(unsigned long flags)
{
    if (flags & MOD_DELETED)
        return "deleted";
    if (flags & MOD_RUNNING)
        return flags & MOD_AUTOCLEAN ? "running autoclean" : "running";
    if (flags & MOD_INITIALIZING)
        return "initializing";
    return "uninitialized";
}

}  // namespace

int main(int, char**, char**)
{
    unsigned long count;
    long r = mod_query(nullptr, QM_MODULES, names, sizeof(names), &count);
    if (r < 0) {
        errno = int(-r);
        return report_error("query");
    }
    printf("%-20s %8s %5s  %s\n", "Module", "Size", "Used", "State");
    const char* name = names;
    for (unsigned long i = 0; i < count; i++, name += strlen(name) + 1) {
        module_info info;
        unsigned long n;
        if (mod_query(name, QM_INFO, &info, sizeof(info), &n) < 0)
            continue;
        // A module with its own unload check has no count the kernel
        // knows (-1): it says itself whether it is in use.
        char used[16] = "-";
        if (info.usecount >= 0)
            snprintf(used, sizeof(used), "%ld", info.usecount);
        printf("%-20s %8lu %5s  %s", name, info.size, used, state(info.flags));
        if (mod_query(name, QM_REFS, refs, sizeof(refs), &n) == 0 && n) {
            printf(" [");
            const char* ref = refs;
            for (unsigned long k = 0; k < n; k++, ref += strlen(ref) + 1)
                printf(k ? " %s" : "%s", ref);
            printf("]");
        }
        printf("\n");
    }
    return 0;
}
