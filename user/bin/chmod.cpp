// Sets the permission bits of files: chmod MODE FILE..., MODE in octal.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    const char usage[] = "chmod MODE FILE...  (MODE in octal)";
    argc = without_options(argc, argv, usage);
    if (argc < 0)
        return 2;
    if (argc < 3)
        return usage_error(usage);
    char* end;
    long mode = strtol(argv[1], &end, 8);
    if (!*argv[1] || *end || mode < 0 || mode > 07777) {
        dprintf(2, "chmod: invalid mode: %s\n", argv[1]);
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (chmod(argv[i], int(mode)) < 0)
            status = report_error(argv[i]);
    return status;
}
