// Makes directories. -p makes missing parents too and accepts a directory
// that already exists; -m MODE (octal) gives the mode of the new ones.
#include "vemox.h"

namespace {

int mode = 0777;
bool parents;

// Makes `path` and, with -p, each missing directory above it.
int make(char* path)
{
    if (parents) {
        for (char* p = path + 1; *p; p++) {
            if (*p != '/')
                continue;
            *p = 0;
            int r = mkdir(path, 0777);
            int error = errno;
            *p = '/';
            if (r < 0 && error != EEXIST) {
                errno = error;
                *p = 0;
                report_error(path);
                *p = '/';
                return 1;
            }
        }
    }
    if (mkdir(path, mode) < 0) {
        struct stat st;
        if (parents && errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return report_error(path);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-p") == 0) {
            parents = true;
        } else if (strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            char* end;
            mode = int(strtol(argv[++i], &end, 8));
            if (*end || mode & ~07777) {
                dprintf(2, "mkdir: invalid mode: %s\n", argv[i]);
                return 2;
            }
        } else {
            break;
        }
    }
    if (i == argc) {
        dprintf(2, "usage: mkdir [-p] [-m MODE] DIRECTORY...\n");
        return 2;
    }
    int status = 0;
    for (; i < argc; i++)
        status |= make(argv[i]);
    return status;
}
