// Sets the owner (and group) of files: chown UID[:GID] FILE..., numbers.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    const char usage[] = "chown UID[:GID] FILE...";
    argc = without_options(argc, argv, usage);
    if (argc < 0)
        return 2;
    if (argc < 3)
        return usage_error(usage);
    char* end;
    long uid = strtol(argv[1], &end, 10);
    long gid = -1;  // -1 leaves the group as it is
    if (end != argv[1] && *end == ':') {
        const char* g = end + 1;
        gid = strtol(g, &end, 10);
        if (end == g)
            end = const_cast<char*>(g - 1);
    }
    if (end == argv[1] || *end || uid < 0 || uid > 65534 || gid < -1 || gid > 65534) {
        dprintf(2, "chown: invalid owner: %s\n", argv[1]);
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (chown(argv[i], unsigned(uid), unsigned(gid)) < 0)
            status = report_error(argv[i]);
    return status;
}
