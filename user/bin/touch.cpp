// Makes each file named if it does not exist, and sets its access and
// modification times to now.
#include "vemox.h"
#include "options.h"

namespace {
constexpr int O_WRONLY = 1, O_CREAT = 0x40;
}

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "touch FILE...");
    if (argc < 0)
        return 2;
    if (argc < 2)
        return usage_error("touch FILE...");
    int status = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) < 0) {
            int fd = open(argv[i], O_WRONLY | O_CREAT, 0666);
            if (fd < 0) {
                status = report_error(argv[i]);
                continue;
            }
            close(fd);
        }
        if (utime(argv[i], nullptr) < 0)
            status = report_error(argv[i]);
    }
    return status;
}
