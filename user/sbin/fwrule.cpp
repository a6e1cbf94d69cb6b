// fwrule: edits the IPv4 packet filter's chains.
//   fwrule -A CHAIN RULE            append
//   fwrule -I CHAIN N RULE          insert as rule N
//   fwrule -R CHAIN N RULE          replace rule N
//   fwrule -D CHAIN N | -D CHAIN RULE   delete by number or by value
//   fwrule -F|-Z|-N|-X CHAIN        flush, zero counters, create, delete
//   fwrule -P CHAIN POLICY          set a built-in chain's policy
//   fwrule -C CHAIN PROTO SRC[:PORT] DST[:PORT] IFACE   test a datagram
//   fwrule -L                       list the rules
// RULE options: -p PROTO  -s ADDR[/MASK]  -d ADDR[/MASK]  --sport LO[:HI]
// --dport LO[:HI]  -i IFACE  -j TARGET  -r PORT  -m MARK  -l (log)  -y (SYN)
// Prints "ok" or the error; exits with status 1 on errors.
#include <uapi/in.h>
#include <uapi/ip_fw.h>
#include <vemox.h>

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

void ports(const char* s, u16 range[2])
{
    range[0] = u16(number(s));
    const char* colon = strchr(s, ':');
    range[1] = colon ? u16(number(colon + 1)) : range[0];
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

// Reads RULE options from argv[i..]; false on an unknown option.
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
        } else if (!strcmp(opt, "--sport"))
            ports(arg, u->ipfw.fw_spts);
        else if (!strcmp(opt, "--dport"))
            ports(arg, u->ipfw.fw_dpts);
        else if (!strcmp(opt, "-i") && strlen(arg) < sizeof(u->ipfw.fw_vianame))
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

int list()
{
    int fd = open("/proc/net/ip_fwchains", 0);
    if (fd < 0) {
        dprintf(2, "fwrule: /proc/net/ip_fwchains: %s\n", strerror(errno));
        return 1;
    }
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        write(1, buf, size_t(n));
    close(fd);
    return 0;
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
    if (argc < 3 || argv[1][0] != '-' || strlen(argv[1]) != 2) {
        dprintf(2, "usage: fwrule -A|-I|-R|-D|-F|-Z|-N|-X|-P|-C CHAIN ... | -L\n");
        return 2;
    }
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
        dprintf(2, "fwrule: bad arguments\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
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
        printf("%s\n", strerror(errno));
        return 1;
    }
    printf(cmd == 'C' ? "ACCEPT\n" : "ok\n");
    return 0;
}
