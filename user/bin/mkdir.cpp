// Makes directories. -p makes missing parents too and accepts a directory
// that already exists; -m MODE (octal) gives the mode of the new ones.
#include "vemox.h"
#include "options.h"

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
    option_scan o;
    options_start(&o, argc, argv, "pm:", "mkdir [-p] [-m MODE] DIRECTORY...");
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        if (c == 'p') {
            parents = true;
            continue;
        }
        char* end;
        mode = int(strtol(o.value, &end, 8));
        if (!*o.value || *end || mode & ~07777) {
            dprintf(2, "mkdir: invalid mode: %s\n", o.value);
            return 2;
        }
    }
    if (o.count == 0)
        return usage_error(o.usage);
    int status = 0;
    for (int i = 1; i <= o.count; i++)
        status |= make(argv[i]);
    return status;
}
