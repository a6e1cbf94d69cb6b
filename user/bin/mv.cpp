// Renames files: mv FROM TO, or mv FROM... DIRECTORY.
#include "vemox.h"

namespace {

int move(const char* from, const char* to)
{
    if (rename(from, to) < 0) {
        int error = errno;
        char what[1100];
        snprintf(what, sizeof(what), "%s to %s", from, to);
        errno = error;
        return report(what);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 3) {
        dprintf(2, "usage: mv FROM TO, or mv FROM... DIRECTORY\n");
        return 2;
    }
    const char* last = argv[argc - 1];
    struct stat st;
    bool into = stat(last, &st) == 0 && S_ISDIR(st.st_mode);
    if (!into) {
        if (argc > 3) {
            errno = ENOTDIR;
            return report(last);
        }
        return move(argv[1], last);
    }
    int status = 0;
    for (int i = 1; i < argc - 1; i++) {
        char from[1024];
        if (snprintf(from, sizeof(from), "%s", argv[i]) >= int(sizeof(from))) {
            errno = ENAMETOOLONG;
            status = report(argv[i]);
            continue;
        }
        int len = int(strlen(from));
        while (len > 1 && from[len - 1] == '/')
            from[--len] = 0;
        const char* base = strrchr(from, '/');
        base = base ? base + 1 : from;
        char to[1024];
        if (snprintf(to, sizeof(to), "%s/%s", last, base) >= int(sizeof(to))) {
            errno = ENAMETOOLONG;
            status = report(argv[i]);
            continue;
        }
        status |= move(from, to);
    }
    return status;
}
