// Unmounts the file systems mounted on the directories (or from the
// devices) named.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "umount DIR...");
    if (argc < 0)
        return 2;
    if (argc < 2)
        return usage_error("umount DIR...");
    int status = 0;
    for (int i = 1; i < argc; i++)
        if (umount(argv[i]) < 0)
            status = report_error(argv[i]);
    return status;
}
