// Renames files: mv FROM TO, or mv FROM... DIRECTORY.
#include "vemox.h"
#include "options.h"

namespace {

int move(const char* from, const char* to)
{
    if (rename(from, to) < 0) {
        int error = errno;
        char what[1100];
        snprintf(what, sizeof(what), "%s to %s", from, to);
        errno = error;
        return report_error(what);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    const char usage[] = "mv FROM TO, or mv FROM... DIRECTORY";
    argc = without_options(argc, argv, usage);
    if (argc < 0)
        return 2;
    if (argc < 3)
        return usage_error(usage);
    return each_target(argc - 1, argv + 1, move);
}
