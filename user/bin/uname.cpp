// Prints the system's identification: -s name (the default), -n node,
// -r release, -v version, -m machine, -a all of them.
#include "vemox.h"

int main(int argc, char** argv, char**)
{
    enum { SYS = 1, NODE = 2, REL = 4, VER = 8, MACH = 16 };
    int want = 0;
    for (int i = 1; i < argc; i++) {
        const char* o = argv[i];
        if (o[0] != '-' || !o[1]) {
            dprintf(2, "usage: uname [-asnrvm]\n");
            return 2;
        }
        for (o++; *o; o++) {
            switch (*o) {
            case 'a': want |= SYS | NODE | REL | VER | MACH; break;
            case 's': want |= SYS; break;
            case 'n': want |= NODE; break;
            case 'r': want |= REL; break;
            case 'v': want |= VER; break;
            case 'm': want |= MACH; break;
            default:
                dprintf(2, "usage: uname [-asnrvm]\n");
                return 2;
            }
        }
    }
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
