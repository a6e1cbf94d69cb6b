// Makes links: ln [-s] TARGET NAME, or ln [-s] TARGET... DIRECTORY. -s
// makes symbolic links (the target is stored as given).
#include "vemox.h"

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
    int i = 1;
    if (i < argc && strcmp(argv[i], "-s") == 0) {
        symbolic = true;
        i++;
    }
    if (argc - i < 2) {
        dprintf(2, "usage: ln [-s] TARGET NAME, or ln [-s] TARGET... DIRECTORY\n");
        return 2;
    }
    return each_target(argc - i, argv + i, make);
}
