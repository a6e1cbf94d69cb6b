// Lists, adds and removes IPv4 routes of the main table.
//   route                   the routes in use, from /proc/net/route (a
//                           removed route may stay there a while, marked
//                           not up: it is not shown)
//   route add|del TARGET [netmask MASK] [gw GATEWAY] [dev NAME] [metric N]
// TARGET is "default", an address (a host) or ADDR/LEN; "-net" and
// "-host" before it are taken and change nothing.
#include "netif.h"
#include "options.h"

namespace {

const char USAGE[] = "route [add|del [-net|-host] (default|ADDR|ADDR/LEN) [netmask MASK] [gw GATEWAY] "
                     "[dev NAME] [metric N]]";

int usage()
{
    return usage_error(USAGE);
}

// /proc/net/route prints each address word as a host number.
u32 proc_word(const char* s)
{
    return u32(strtol(s, nullptr, 16));
}

int list()
{
    static char text[32768];
    if (read_file_text("/proc/net/route", text, sizeof(text)) < 0)
        return report_error("/proc/net/route");
    printf("%-15s %-15s %-15s %-5s %6s %s\n", "Destination", "Gateway", "Netmask", "Flags", "Metric", "Iface");
    char* line = strchr(text, '\n');  // after the heading
    while (line && *++line) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* f[11];
        int n = 0;
        for (char* p = line; n < 11;) {
            while (*p == '\t' || *p == ' ')
                p++;
            if (!*p)
                break;
            f[n++] = p;
            while (*p && *p != '\t' && *p != ' ')
                p++;
            if (*p)
                *p++ = 0;
        }
        unsigned flags = n >= 8 ? proc_word(f[3]) : 0;
        if (flags & RTF_UP) {
            char d[16], g[16], m[16], fl[8];
            int k = 0;
            if (flags & RTF_UP)
                fl[k++] = 'U';
            if (flags & RTF_GATEWAY)
                fl[k++] = 'G';
            if (flags & RTF_HOST)
                fl[k++] = 'H';
            if (flags & RTF_REJECT)
                fl[k++] = '!';
            fl[k] = 0;
            printf("%-15s %-15s %-15s %-5s %6ld %s\n", format_ipv4(proc_word(f[1]), d),
                   format_ipv4(proc_word(f[2]), g), format_ipv4(proc_word(f[7]), m), fl,
                   strtol(f[6], nullptr, 10), f[0]);
        }
        line = end;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    // The words after add or del are read below.
    option_scan o;
    options_start(&o, argc, argv, "+", USAGE);
    if (next_option(&o))
        return 2;
    argc = o.count + 1;
    if (argc == 1)
        return list();
    unsigned cmd;
    if (!strcmp(argv[1], "add"))
        cmd = IOC_ADD_ROUTE;
    else if (!strcmp(argv[1], "del"))
        cmd = IOC_DEL_ROUTE;
    else
        return usage();
    int i = 2;
    if (i < argc && (!strcmp(argv[i], "-net") || !strcmp(argv[i], "-host")))
        i++;
    if (i >= argc)
        return usage();
    if (argv[i][0] == '-')
        return unknown_option(argv[i], USAGE);
    const char* target = argv[i++];
    u32 dst = 0, mask = 0, gateway = 0;
    if (strcmp(target, "default") && !parse_ipv4_prefix(target, &dst, &mask)) {
        dprintf(2, "route: not an address: %s\n", target);
        return 2;
    }
    const char* dev = nullptr;
    int metric = 0;
    for (; i < argc; i++) {
        const char* w = argv[i];
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (w[0] == '-')
            return unknown_option(w, USAGE);
        if (!value)
            return usage();
        if (!strcmp(w, "netmask")) {
            if (!parse_ipv4_mask(value, &mask)) {
                dprintf(2, "route: netmask: not a mask: %s\n", value);
                return 2;
            }
        } else if (!strcmp(w, "gw")) {
            if (!parse_ipv4(value, &gateway)) {
                dprintf(2, "route: gw: not an address: %s\n", value);
                return 2;
            }
        } else if (!strcmp(w, "dev")) {
            dev = value;
        } else if (!strcmp(w, "metric")) {
            char* end;
            metric = int(strtol(value, &end, 10));
            if (!isdigit(*value) || *end || metric > 32766) {
                dprintf(2, "route: metric: not a number: %s\n", value);
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (route_change(cmd, dst, mask, gateway, dev, metric) < 0) {
        int error = errno;
        // The kernel answers "no such process" when no route matches.
        if (cmd == IOC_DEL_ROUTE && error == ESRCH)
            dprintf(2, "route: del %s: no such route%s\n", target,
                    gateway || dev || metric ? " (with that gateway, device or metric)" : "");
        else
            dprintf(2, "route: %s %s: %s\n", argv[1], target, strerror(error));
        return 1;
    }
    return 0;
}
