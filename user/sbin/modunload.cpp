// modunload NAME...: removes modules; without a name, removes the
// auto-clean modules nobody used since the previous such call.
#include "modcalls.h"
#include <vemox.h>
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "modunload [NAME...]");
    if (argc < 0)
        return 2;
    if (argc < 2) {
        long r = mod_delete(nullptr);
        if (r < 0) {
            errno = int(-r);
            return report_error("automatic clean");
        }
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        long r = mod_delete(argv[i]);
        if (r == -ENOENT) {
            dprintf(2, "%s: %s: no such module\n", program_name, argv[i]);
            status = 1;
        } else if (r < 0) {
            errno = int(-r);
            status |= report_error(argv[i]);
        }
    }
    return status;
}
