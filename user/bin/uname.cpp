// Prints the system's identification: -s name (the default), -n node,
// -r release, -v version, -m machine, -a all of them.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    const char usage[] = "uname [-asnrvm]";
    bool all = false, wanted[5] = {};  // system, node, release, version, machine
    argc = bound_options(argc, argv,
                         {{'a', &all}, {'s', &wanted[0]}, {'n', &wanted[1]}, {'r', &wanted[2]}, {'v', &wanted[3]},
                          {'m', &wanted[4]}},
                         usage);
    if (argc < 0)
        return 2;
    if (argc > 1)
        return usage_error(usage);
    int want = 0;
    for (int i = 0; i < 5; i++)
        if (all || wanted[i])
            want |= 1 << i;
    if (!want)
        want = 1;
    new_utsname u;
    if (uname(&u) < 0)
        return report_error("uname");
    const char* fields[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    bool first = true;
    for (int i = 0; i < 5; i++) {
        if (want & (1 << i)) {
            printf(first ? "%s" : " %s", fields[i]);
            first = false;
        }
    }
    if (printf("\n") < 0)
        return report_error("write");
    return 0;
}
