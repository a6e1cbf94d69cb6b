// Shows and sets network interfaces.
//   ifconfig [-a]       the interfaces that are up (-a: every one)
//   ifconfig NAME       one interface
//   ifconfig NAME [ADDR[/LEN]] [netmask MASK] [broadcast ADDR] [mtu N] [up|down]
// A mask given without a broadcast address sets the broadcast address of
// that subnet. The list takes the names and counters from /proc/net/dev and
// the rest from the interface ioctls.
#include "netif.h"
#include "options.h"

namespace {

struct counters {
    unsigned long rx_bytes, rx_packets, rx_errors, rx_dropped;
    unsigned long tx_bytes, tx_packets, tx_errors, tx_dropped;
};

struct flag_name {
    unsigned bit;
    const char* name;
};

const flag_name flag_names[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},         {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"}, {IFF_MASTER, "MASTER"},     {IFF_SLAVE, "SLAVE"},
    {IFF_MULTICAST, "MULTICAST"},
};

constexpr u16 HW_ETHER = 1;
constexpr u16 HW_LOOPBACK = 772;

const char USAGE[] = "ifconfig [-a] | NAME [ADDR[/LEN]] [netmask MASK] [broadcast ADDR] [mtu N] [up|down]";

int usage()
{
    return usage_error(USAGE);
}

// Splits a /proc/net/dev line "  name: n n n ..." into the name and its
// counters; false for the heading lines.
bool parse_dev_line(char* line, char** name, counters* c)
{
    char* colon = strchr(line, ':');
    if (!colon || strchr(line, '|'))
        return false;
    *colon = 0;
    while (*line == ' ')
        line++;
    *name = line;
    unsigned long v[16] = {};
    char* p = colon + 1;
    for (int i = 0; i < 16; i++) {
        while (*p == ' ')
            p++;
        if (!isdigit(*p))
            return i == 0;  // "No statistics available."
        v[i] = (unsigned long)strtol(p, &p, 10);
    }
    *c = {v[0], v[1], v[2], v[3], v[8], v[9], v[10], v[11]};
    return true;
}

void show(const char* name, const counters* c)
{
    ifreq ifr = {};
    if (if_ioctl(IOC_IF_GET_FLAGS, name, &ifr) < 0) {
        report_error(name);
        return;
    }
    unsigned flags = ifr.ifr_flags;
    char line[256];
    int n = snprintf(line, sizeof(line), "%-9s", name);
    for (const flag_name& f : flag_names)
        if (flags & f.bit)
            n += snprintf(line + n, sizeof(line) - n, " %s", f.name);
    if (if_ioctl(IOC_IF_GET_MTU, name, &ifr) == 0)
        n += snprintf(line + n, sizeof(line) - n, "  mtu %d", ifr.ifr_ivalue);
    printf("%s\n", line);

    if (if_ioctl(IOC_IF_GET_HWADDR, name, &ifr) == 0) {
        const u8* a = reinterpret_cast<const u8*>(ifr.ifr_hwaddr.sa_data);
        if (ifr.ifr_hwaddr.sa_family == HW_ETHER)
            printf("          ether %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
        else if (ifr.ifr_hwaddr.sa_family == HW_LOOPBACK)
            printf("          loopback\n");
        else
            printf("          link type %u\n", ifr.ifr_hwaddr.sa_family);
    }
    u32 addr;
    if (if_get_ipv4(IOC_IF_GET_ADDR, name, &addr) == 0) {
        char a[16], m[16], b[16];
        u32 mask = 0, brd = 0;
        if_get_ipv4(IOC_IF_GET_NETMASK, name, &mask);
        n = snprintf(line, sizeof(line), "          inet %s  netmask %s", format_ipv4(addr, a),
                     format_ipv4(mask, m));
        if ((flags & IFF_BROADCAST) && if_get_ipv4(IOC_IF_GET_BRDADDR, name, &brd) == 0)
            snprintf(line + n, sizeof(line) - n, "  broadcast %s", format_ipv4(brd, b));
        else if ((flags & IFF_POINTOPOINT) && if_get_ipv4(IOC_IF_GET_DSTADDR, name, &brd) == 0)
            snprintf(line + n, sizeof(line) - n, "  peer %s", format_ipv4(brd, b));
        printf("%s\n", line);
    }
    if (c) {
        printf("          rx %lu packets  %lu bytes  %lu errors  %lu dropped\n"
               "          tx %lu packets  %lu bytes  %lu errors  %lu dropped\n",
               c->rx_packets, c->rx_bytes, c->rx_errors, c->rx_dropped, c->tx_packets, c->tx_bytes,
               c->tx_errors, c->tx_dropped);
    }
}

// Lists the interfaces of /proc/net/dev: every one, or those up, or the
// one named. 0, or 1 when /proc/net/dev cannot be read or the named one is
// not there.
int list(bool all, const char* only)
{
    static char text[16384];
    if (read_file_text("/proc/net/dev", text, sizeof(text)) < 0)
        return report_error("/proc/net/dev");
    bool found = false;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* name;
        counters c = {};
        if (parse_dev_line(line, &name, &c) && (!only || !strcmp(name, only))) {
            ifreq ifr = {};
            bool up = if_ioctl(IOC_IF_GET_FLAGS, name, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
            if (all || only || up) {
                if (found && !only)
                    printf("\n");
                show(name, &c);
            }
            found = true;
        }
        if (!end)
            break;
        line = end + 1;
    }
    if (only && !found) {
        // Not in /proc/net/dev: the interface ioctls decide.
        ifreq ifr = {};
        if (if_ioctl(IOC_IF_GET_FLAGS, only, &ifr) < 0)
            return report_error(only);
        show(only, nullptr);
    }
    return 0;
}

struct change {
    bool addr_given = false, mask_given = false, brd_given = false, mtu_given = false;
    u32 addr = 0, mask = 0, brd = 0;
    int mtu = 0;
    int updown = 0;  // 1 up, -1 down
};

int apply(const char* name, const change& ch)
{
    const char* what = "address";
    if (ch.addr_given && !ch.mask_given && if_set_ipv4(IOC_IF_SET_ADDR, name, ch.addr) < 0)
        goto failed;
    if (ch.mask_given) {
        u32 addr = ch.addr;
        what = "address";
        if (!ch.addr_given && if_get_ipv4(IOC_IF_GET_ADDR, name, &addr) < 0)
            goto failed;
        if (if_configure(name, addr, ch.mask, &what) < 0)
            goto failed;
    }
    what = "broadcast";
    if (ch.brd_given && if_set_ipv4(IOC_IF_SET_BRDADDR, name, ch.brd) < 0)
        goto failed;
    if (ch.mtu_given) {
        ifreq ifr = {};
        ifr.ifr_ivalue = ch.mtu;
        what = "mtu";
        if (if_ioctl(IOC_IF_SET_MTU, name, &ifr) < 0)
            goto failed;
    }
    what = ch.updown > 0 ? "up" : "down";
    if (ch.updown && if_change_flags(name, ch.updown > 0 ? IFF_UP : 0, ch.updown < 0 ? IFF_UP : 0) < 0)
        goto failed;
    return 0;
failed:
    int error = errno;
    dprintf(2, "ifconfig: %s: %s: %s\n", name, what, strerror(error));
    return 1;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    // The words after NAME are read below.
    option_scan o;
    options_start(&o, argc, argv, "+a", USAGE);
    bool all = false;
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        all = true;
    }
    argc = o.count + 1;
    if (argc == 1)
        return list(all, nullptr);
    if (all)
        return usage();
    const char* name = argv[1];
    if (argc == 2)
        return list(true, name);

    change ch;
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(w, "up")) {
            ch.updown = 1;
        } else if (!strcmp(w, "down")) {
            ch.updown = -1;
        } else if (!strcmp(w, "netmask")) {
            if (!value || !parse_ipv4_mask(value, &ch.mask)) {
                dprintf(2, "ifconfig: netmask: not a mask: %s\n", value ? value : "(none)");
                return 2;
            }
            ch.mask_given = true;
            i++;
        } else if (!strcmp(w, "broadcast")) {
            if (!value || !parse_ipv4(value, &ch.brd)) {
                dprintf(2, "ifconfig: broadcast: not an address: %s\n", value ? value : "(none)");
                return 2;
            }
            ch.brd_given = true;
            i++;
        } else if (!strcmp(w, "mtu")) {
            char* end;
            if (!value || !isdigit(*value) || (ch.mtu = int(strtol(value, &end, 10)), *end)) {
                dprintf(2, "ifconfig: mtu: not a number: %s\n", value ? value : "(none)");
                return 2;
            }
            ch.mtu_given = true;
            i++;
        } else if (!ch.addr_given && isdigit(*w)) {
            u32 mask;
            if (!parse_ipv4_prefix(w, &ch.addr, &mask)) {
                dprintf(2, "ifconfig: not an address: %s\n", w);
                return 2;
            }
            ch.addr_given = true;
            if (strchr(w, '/')) {
                ch.mask = mask;
                ch.mask_given = true;
            }
        } else if (w[0] == '-') {
            return unknown_option(w, USAGE);
        } else {
            return usage();
        }
    }
    return apply(name, ch);
}
