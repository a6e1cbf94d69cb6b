// Prints the system's identification: -s name (the default), -n node,
// -r release, -v version, -m machine, -a all of them.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    enum { SYS = 1, NODE = 2, REL = 4, VER = 8, MACH = 16 };
    int want = 0;
    option_scan o;
    options_start(&o, argc, argv, "asnrvm", "uname [-asnrvm]");
    while (int c = next_option(&o)) {
        switch (c) {
        case 'a': want |= SYS | NODE | REL | VER | MACH; break;
        case 's': want |= SYS; break;
        case 'n': want |= NODE; break;
        case 'r': want |= REL; break;
        case 'v': want |= VER; break;
        case 'm': want |= MACH; break;
        default: return 2;
        }
    }
    if (o.count)
        return usage_error(o.usage);
    if (!want)
        want = SYS;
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
