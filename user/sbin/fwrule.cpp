// fwrule: edits the IPv4 packet filter's chains.
//   fwrule -A CHAIN RULE            append
//   fwrule -I CHAIN N RULE          insert as rule N
//   fwrule -R CHAIN N RULE          replace rule N
//   fwrule -D CHAIN N | -D CHAIN RULE   delete by number or by value
//   fwrule -F|-Z|-N|-X CHAIN        flush, zero counters, create, delete
//   fwrule -P CHAIN POLICY          set a built-in chain's policy
//   fwrule -C CHAIN PROTO SRC[:PORT] DST[:PORT] IFACE   test a datagram
//   fwrule -L                       list the chains, their policies and rules
// RULE options: -p PROTO  -s ADDR[/MASK]  -d ADDR[/MASK]  --sport LO[:HI]
// --dport LO[:HI]  -i IFACE  -j TARGET  -r PORT  -m MARK  -l (log)  -y (SYN)
// Prints "ok", or the error with the chain on standard error and exits
// with status 1; bad arguments end with status 2.
#include <uapi/in.h>
#include <uapi/ip_fw.h>
#include <vemox.h>
#include <vemox/kernel.h>
#include "lines.h"
#include "options.h"

namespace {

unsigned number(const char* s)
{
    unsigned v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    return v;
}

// "a.b.c.d[/bits]" into a stored address and mask; false when malformed.
bool address(const char* s, u32* addr, u32* mask)
{
    u8 b[4];
    for (int i = 0; i < 4; i++) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned v = number(s);
        if (v > 255)
            return false;
        b[i] = u8(v);
        while (*s >= '0' && *s <= '9')
            s++;
        if (i < 3 && *s++ != '.')
            return false;
    }
    memcpy(addr, b, 4);
    unsigned bits = 32;
    if (*s == '/') {
        bits = number(s + 1);
        if (bits > 32)
            return false;
    } else if (*s) {
        return false;
    }
    u32 host = bits ? ~0u << (32 - bits) : 0;
    u8 m[4] = {u8(host >> 24), u8(host >> 16), u8(host >> 8), u8(host)};
    memcpy(mask, m, 4);
    *addr &= *mask;
    return true;
}

// Set when a bad argument was already reported in its own words.
bool reported;

// A port number up to 65535 ending at `end`; false when malformed.
bool port_number(const char* s, const char* end, u16* port)
{
    if (s == end || end - s > 5)
        return false;
    for (const char* c = s; c < end; c++)
        if (*c < '0' || *c > '9')
            return false;
    unsigned v = number(s);
    if (v > 65535)
        return false;
    *port = u16(v);
    return true;
}

// "LO[:HI]"; false when malformed or when LO is above HI (an empty range
// would match nothing and is surely a slip).
bool ports(const char* option, const char* s, u16 range[2])
{
    const char* colon = strchr(s, ':');
    const char* end = s + strlen(s);
    if (!port_number(s, colon ? colon : end, &range[0]) ||
        !port_number(colon ? colon + 1 : s, colon ? end : end, &range[1])) {
        dprintf(2, "fwrule: %s %s: not a port or a range of ports LO:HI\n", option, s);
        reported = true;
        return false;
    }
    if (range[0] > range[1]) {
        dprintf(2, "fwrule: %s %s: the first port is above the last\n", option, s);
        reported = true;
        return false;
    }
    return true;
}

u16 protocol(const char* s)
{
    if (!strcmp(s, "tcp"))
        return 6;
    if (!strcmp(s, "udp"))
        return 17;
    if (!strcmp(s, "icmp"))
        return 1;
    return u16(number(s));
}

const char USAGE[] = "fwrule -A|-I|-R|-D|-F|-Z|-N|-X|-P|-C CHAIN ... | -L";

// Reads RULE options from argv[i..]; false on a bad one (an unknown one is
// reported here).
bool parse_rule(int argc, char** argv, int i, ip_fwuser* u)
{
    memset(u, 0, sizeof(*u));
    u->ipfw.fw_spts[1] = u->ipfw.fw_dpts[1] = 0xFFFF;
    u->ipfw.fw_tosand = 0xFF;
    for (; i < argc; i++) {
        const char* opt = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(opt, "-l")) {
            u->ipfw.fw_flg |= IP_FW_F_PRN;
            continue;
        }
        if (!strcmp(opt, "-y")) {
            u->ipfw.fw_flg |= IP_FW_F_TCPSYN;
            continue;
        }
        static const char* const with_value[] = {"-p", "-s", "-d", "--sport", "--dport", "-i", "-j", "-r", "-m"};
        bool known = false;
        for (const char* w : with_value)
            known |= !strcmp(opt, w);
        if (!known && opt[0] != '-')
            return false;
        if (!known) {
            unknown_option(opt, USAGE);
            reported = true;
            return false;
        }
        if (!arg)
            return false;
        i++;
        if (!strcmp(opt, "-p"))
            u->ipfw.fw_proto = protocol(arg);
        else if (!strcmp(opt, "-s")) {
            if (!address(arg, &u->ipfw.fw_src, &u->ipfw.fw_smsk))
                return false;
        } else if (!strcmp(opt, "-d")) {
            if (!address(arg, &u->ipfw.fw_dst, &u->ipfw.fw_dmsk))
                return false;
        } else if (!strcmp(opt, "--sport") || !strcmp(opt, "--dport")) {
            if (!ports(opt, arg, opt[2] == 's' ? u->ipfw.fw_spts : u->ipfw.fw_dpts))
                return false;
        } else if (!strcmp(opt, "-i") && strlen(arg) < sizeof(u->ipfw.fw_vianame))
            strcpy(u->ipfw.fw_vianame, arg);
        else if (!strcmp(opt, "-j") && strlen(arg) < sizeof(u->label))
            strcpy(u->label, arg);
        else if (!strcmp(opt, "-r"))
            u->ipfw.fw_redirpt = u16(number(arg));
        else if (!strcmp(opt, "-m"))
            u->ipfw.fw_mark = number(arg);
        else
            return false;
    }
    return true;
}

bool label(const char* s, char* out)
{
    if (strlen(s) > IP_FW_MAX_LABEL_LENGTH)
        return false;
    memset(out, 0, sizeof(ip_chainlabel));
    strcpy(out, s);
    return true;
}

// Splits a line into its blank-separated fields; returns their number.
int fields(char* line, char** out, int max)
{
    int n = 0;
    for (char* p = line; *p && n < max;) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        out[n++] = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
    }
    return n;
}

// "HHHHHHHH/HHHHHHHH" (address and mask, host order) as "a.b.c.d/bits",
// or with a dotted mask when its bits do not run from the top.
void address_text(const char* hex, bool invert, char* out, size_t size)
{
    u32 addr = u32(simple_strtoul(hex, nullptr, 16));
    const char* slash = strchr(hex, '/');
    u32 mask = slash ? u32(simple_strtoul(slash + 1, nullptr, 16)) : ~0u;
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)))
        bits++;
    bool contiguous = bits == 32 || !(mask << bits);
    int n = snprintf(out, size, "%s%u.%u.%u.%u/", invert ? "!" : "", addr >> 24, (addr >> 16) & 0xFF,
                     (addr >> 8) & 0xFF, addr & 0xFF);
    if (contiguous)
        snprintf(out + n, size - size_t(n), "%d", bits);
    else
        snprintf(out + n, size - size_t(n), "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF,
                 (mask >> 8) & 0xFF, mask & 0xFF);
}

// "LO-HI" as "all", "LO" or "LO:HI".
void port_text(const char* range, bool invert, char* out, size_t size)
{
    unsigned lo = unsigned(simple_strtoul(range, nullptr, 10));
    const char* dash = strchr(range, '-');
    unsigned hi = dash ? unsigned(simple_strtoul(dash + 1, nullptr, 10)) : lo;
    const char* bang = invert ? "!" : "";
    if (lo == 0 && hi == 0xFFFF)
        snprintf(out, size, "%sall", bang);
    else if (lo == hi)
        snprintf(out, size, "%s%u", bang, lo);
    else
        snprintf(out, size, "%s%u:%u", bang, lo, hi);
}

// A 64-bit counter in decimal (the formatter's numbers are 32-bit).
const char* counter_text(u64 v, char* out)
{
    char* p = out + 23;
    *p = 0;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    return p;
}

// A counter from its "HI LO" fields.
u64 counter(const char* hi, const char* lo)
{
    return (u64(simple_strtoul(hi, nullptr, 10)) << 32) | simple_strtoul(lo, nullptr, 10);
}

// Lists the chains in their order: each with its policy (a built-in one)
// and references, then its rules with their counters.
int list()
{
    static char names[4096];
    if (read_file_text("/proc/net/ip_fwnames", names, sizeof(names)) < 0)
        return report_error("/proc/net/ip_fwnames");
    int fd = open("/proc/net/ip_fwchains", 0);
    if (fd < 0)
        return report_error("/proc/net/ip_fwchains");
    // The rules, as lines; few enough to hold.
    static char* rules[1024];
    int nrules = 0;
    line_reader r;
    line_reader_init(&r, fd);
    long len;
    while (char* line = next_line(&r, &len)) {
        if (nrules == 1024 || !(rules[nrules] = static_cast<char*>(malloc(size_t(len) + 1))))
            break;
        memcpy(rules[nrules++], line, size_t(len) + 1);
    }
    int status = 0;
    if (len < 0)
        status = report_error("/proc/net/ip_fwchains");
    line_reader_free(&r);
    close(fd);

    bool first = true;
    for (char* chain = names; *chain;) {
        char* nl = strchr(chain, '\n');
        if (nl)
            *nl = 0;
        char* f[8];
        int n = fields(chain, f, 8);
        chain = nl ? nl + 1 : chain + strlen(chain);
        if (n < 7)
            continue;
        char packets[24], bytes[24];
        printf("%sChain %s", first ? "" : "\n", f[0]);
        first = false;
        if (strcmp(f[1], "-") != 0)
            printf(" (policy %s: %s packets, %s bytes)", f[1], counter_text(counter(f[3], f[4]), packets),
                   counter_text(counter(f[5], f[6]), bytes));
        else
            printf(" (%s references)", f[2]);
        printf(":\n%-9s %-5s %-19s %-19s %-11s %-11s %-9s %9s %11s  %s\n", "target", "prot", "source",
               "destination", "sports", "dports", "iface", "packets", "bytes", "options");
        for (int i = 0; i < nrules; i++) {
            char line[256];
            strncpy(line, rules[i], sizeof(line) - 1);
            line[sizeof(line) - 1] = 0;
            char* g[20];
            int m = fields(line, g, 20);
            if (m < 17 || strcmp(g[0], f[0]) != 0)
                continue;
            const char* target = m > 17 ? g[17] : "-";
            unsigned flags = unsigned(simple_strtoul(g[3], nullptr, 16));
            unsigned inv = unsigned(simple_strtoul(g[4], nullptr, 16));
            unsigned proto = unsigned(simple_strtoul(g[5], nullptr, 10));
            char src[40], dst[40], sports[16], dports[16], prot[8], iface[24], options[64];
            char* arrow = strstr(g[1], "->");
            if (!arrow)
                continue;
            *arrow = 0;
            address_text(g[1], inv & IP_FW_INV_SRCIP, src, sizeof(src));
            address_text(arrow + 2, inv & IP_FW_INV_DSTIP, dst, sizeof(dst));
            port_text(g[10], inv & IP_FW_INV_SRCPT, sports, sizeof(sports));
            port_text(g[11], inv & IP_FW_INV_DSTPT, dports, sizeof(dports));
            const char* pname = proto == 0 ? "all" : proto == 6 ? "tcp" : proto == 17 ? "udp" : proto == 1 ? "icmp" : nullptr;
            if (pname)
                snprintf(prot, sizeof(prot), "%s%s", inv & IP_FW_INV_PROTO ? "!" : "", pname);
            else
                snprintf(prot, sizeof(prot), "%s%u", inv & IP_FW_INV_PROTO ? "!" : "", proto);
            snprintf(iface, sizeof(iface), "%s%s", inv & IP_FW_INV_VIA ? "!" : "",
                     strcmp(g[2], "-") ? g[2] : "any");
            int o = 0;
            options[0] = 0;
            if (flags & IP_FW_F_PRN)
                o += snprintf(options + o, sizeof(options) - o, "-l ");
            if (flags & IP_FW_F_TCPSYN)
                o += snprintf(options + o, sizeof(options) - o, "%s-y ", inv & IP_FW_INV_SYN ? "! " : "");
            if (flags & IP_FW_F_FRAG)
                o += snprintf(options + o, sizeof(options) - o, "%s-f ", inv & IP_FW_INV_FRAG ? "! " : "");
            unsigned redir = unsigned(simple_strtoul(g[14], nullptr, 16));
            if (redir)
                o += snprintf(options + o, sizeof(options) - o, "-r %u ", redir);
            unsigned long mark = simple_strtoul(g[15], nullptr, 10);
            if (mark)
                o += snprintf(options + o, sizeof(options) - o, "-m %lu ", mark);
            if (o)
                options[o - 1] = 0;
            char packets[24], bytes[24];
            printf("%-9s %-5s %-19s %-19s %-11s %-11s %-9s %9s %11s  %s\n", target, prot, src, dst, sports,
                   dports, iface, counter_text(counter(g[6], g[7]), packets),
                   counter_text(counter(g[8], g[9]), bytes), options);
        }
    }
    for (int i = 0; i < nrules; i++)
        free(rules[i]);
    return status;
}

// The test command's datagram: a 20-byte header and 8 bytes of ports.
bool test_record(int argc, char** argv, ip_fwtest* t)
{
    if (argc != 7 || !label(argv[2], t->fwt_label) || strlen(argv[6]) >= sizeof(t->fwt_vianame))
        return false;
    u8* p = t->fwt_packet;
    p[0] = 0x45;
    p[3] = 40;
    p[8] = 64;
    p[9] = u8(protocol(argv[3]));
    for (int end = 0; end < 2; end++) {
        char text[32];
        strncpy(text, argv[4 + end], sizeof(text) - 1);
        text[sizeof(text) - 1] = 0;
        char* colon = strchr(text, ':');
        u16 port = 0;
        if (colon) {
            *colon = 0;
            port = u16(number(colon + 1));
        }
        u32 addr, mask;
        if (!address(text, &addr, &mask))
            return false;
        memcpy(p + 12 + 4 * end, &addr, 4);
        if (p[9] == 1) {
            p[20 + end] = u8(port);
        } else {
            p[20 + 2 * end] = u8(port >> 8);
            p[21 + 2 * end] = u8(port);
        }
    }
    if (p[9] == 6)
        p[33] = 0x02;  // a connection request
    strcpy(t->fwt_vianame, argv[6]);
    return true;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc >= 2 && !strcmp(argv[1], "-L"))
        return list();
    if (argc >= 2 && argv[1][0] == '-' && argv[1][1] && (strlen(argv[1]) != 2 || !strchr("AIRDFZNXPC", argv[1][1])))
        return unknown_option(argv[1], USAGE);
    if (argc < 3 || argv[1][0] != '-')
        return usage_error(USAGE);
    char cmd = argv[1][1];
    union {
        ip_fwchange change;
        ip_fwnew numbered;
        ip_fwdelnum delnum;
        ip_chainlabel chain;
        ip_fwpolicy policy;
        ip_fwtest test;
    } rec;
    memset(&rec, 0, sizeof(rec));
    int opt = -1, len = 0;
    bool ok = true;
    bool has_number = argc >= 4 && argv[3][0] >= '0' && argv[3][0] <= '9';
    switch (cmd) {
    case 'A':
    case 'D':
        if (cmd == 'D' && has_number && argc == 4) {
            opt = IP_FW_DELETE_NUM;
            len = sizeof(rec.delnum);
            rec.delnum.fwd_rulenum = number(argv[3]);
            ok = label(argv[2], rec.delnum.fwd_label);
            break;
        }
        opt = cmd == 'A' ? IP_FW_APPEND : IP_FW_DELETE;
        len = sizeof(rec.change);
        ok = label(argv[2], rec.change.fwc_label) && parse_rule(argc, argv, 3, &rec.change.fwc_rule);
        break;
    case 'I':
    case 'R':
        opt = cmd == 'I' ? IP_FW_INSERT : IP_FW_REPLACE;
        len = sizeof(rec.numbered);
        ok = has_number && label(argv[2], rec.numbered.fwn_label);
        if (ok) {
            rec.numbered.fwn_rulenum = number(argv[3]);
            ok = parse_rule(argc, argv, 4, &rec.numbered.fwn_rule);
        }
        break;
    case 'F':
    case 'Z':
    case 'N':
    case 'X':
        opt = cmd == 'F' ? IP_FW_FLUSH : cmd == 'Z' ? IP_FW_ZERO : cmd == 'N' ? IP_FW_CREATECHAIN : IP_FW_DELETECHAIN;
        len = sizeof(rec.chain);
        ok = argc == 3 && label(argv[2], rec.chain);
        break;
    case 'P':
        opt = IP_FW_POLICY;
        len = sizeof(rec.policy);
        ok = argc == 4 && label(argv[2], rec.policy.fwp_label) && label(argv[3], rec.policy.fwp_policy);
        break;
    case 'C':
        opt = IP_FW_CHECK;
        len = sizeof(rec.test);
        ok = test_record(argc, argv, &rec.test);
        break;
    default:
        ok = false;
    }
    if (!ok) {
        if (reported)
            return 2;
        dprintf(2, "fwrule: bad arguments\n");
        return usage_error(USAGE);
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return report_error("socket");
    if (setsockopt(fd, 0, opt, &rec, len) != 0) {
        if (cmd == 'C') {
            // The test command's verdict comes back as an error number.
            static const struct {
                int err;
                const char* verdict;
            } verdicts[] = {{ECONNREFUSED, "REJECT"}, {ETIMEDOUT, "DENY"}, {ECONNABORTED, "REDIRECT"},
                            {ECONNRESET, "MASQ"},     {ENFILE, "-"},       {ELOOP, "loop"}};
            for (const auto& v : verdicts) {
                if (v.err == errno) {
                    printf("%s\n", v.verdict);
                    return 0;
                }
            }
        }
        dprintf(2, "fwrule: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    printf(cmd == 'C' ? "ACCEPT\n" : "ok\n");
    return 0;
}
