// Makes links: ln [-s] TARGET NAME, or ln [-s] TARGET... DIRECTORY. -s
// makes symbolic links (the target is stored as given).
#include "vemox.h"

namespace {

bool symbolic;

int make(const char* target, const char* name)
{
    if ((symbolic ? symlink(target, name) : link(target, name)) < 0)
        return report(name);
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
    const char* last = argv[argc - 1];
    struct stat st;
    bool into = stat(last, &st) == 0 && S_ISDIR(st.st_mode);
    if (!into) {
        if (argc - i > 2) {
            errno = ENOTDIR;
            return report(last);
        }
        return make(argv[i], last);
    }
    int status = 0;
    for (; i < argc - 1; i++) {
        const char* base = strrchr(argv[i], '/');
        base = base ? base + 1 : argv[i];
        char name[1024];
        if (snprintf(name, sizeof(name), "%s/%s", last, base) >= int(sizeof(name))) {
            errno = ENAMETOOLONG;
            status = report(argv[i]);
            continue;
        }
        status |= make(argv[i], name);
    }
    return status;
}
