// Shows the host name, or sets it (as root) to the name given.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "hostname [NAME]");
    if (argc < 0)
        return 2;
    if (argc > 2)
        return usage_error("hostname [NAME]");
    if (argc == 2) {
        if (sethostname(argv[1], int(strlen(argv[1]))) < 0)
            return report_error(argv[1]);
        return 0;
    }
    new_utsname u;
    if (uname(&u) < 0)
        return report_error("uname");
    printf("%s\n", u.nodename);
    return 0;
}
