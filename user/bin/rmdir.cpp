// Removes empty directories.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "rmdir DIRECTORY...");
    if (argc < 0)
        return 2;
    if (argc < 2)
        return usage_error("rmdir DIRECTORY...");
    int status = 0;
    for (int i = 1; i < argc; i++)
        if (rmdir(argv[i]) < 0)
            status = report_error(argv[i]);
    return status;
}
