// Makes links: ln [-s] TARGET NAME, or ln [-s] TARGET... DIRECTORY. -s
// makes symbolic links (the target is stored as given).
#include "vemox.h"
#include "options.h"

namespace {

bool symbolic;

int make(const char* target, const char* name)
{
    if ((symbolic ? symlink(target, name) : link(target, name)) < 0) {
        // A hard link to nothing: the missing one is the target.
        struct stat st;
        if (!symbolic && errno == ENOENT && lstat(target, &st) < 0)
            return report_error(target);
        return report_error(name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    option_scan o;
    options_start(&o, argc, argv, "s", "ln [-s] TARGET NAME, or ln [-s] TARGET... DIRECTORY");
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        symbolic = true;
    }
    if (o.count < 2)
        return usage_error(o.usage);
    return each_target(o.count, argv + 1, make);
}
