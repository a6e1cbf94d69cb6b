// rtctl: a small routing-netlink client.
//   rtctl link                          list the links
//   rtctl monitor COUNT                 print COUNT link events
//   rtctl qdisc show DEV
//   rtctl qdisc add|change|replace|del|get DEV [root|parent X:Y] [handle X:] [KIND [limit N]]
//   rtctl class show DEV
//   rtctl class add|del|get DEV [root|parent X:Y] classid X:Y [KIND]
//   rtctl filter show DEV [parent X:Y]
//   rtctl filter add|del|get DEV [parent X:Y] prio N [protocol P] [handle H] [KIND]
//   rtctl neigh show
//   rtctl neigh add ADDR lladdr XX:XX:.. dev DEV [nud permanent|reachable|stale|noarp] [proxy]
//   rtctl neigh del ADDR dev DEV [proxy]
//   rtctl addr show
//   rtctl addr add|del A/L dev DEV [peer A] [broadcast A] [label NAME] [scope host|link|global]
//   rtctl rule show
//   rtctl rule add|del [from A/L] [to A/L] [tos N] [fwmark N] [iif DEV] [pref N] [table N]
//                      [realm N] [map-to A] [lookup|nat|unreachable|prohibit|blackhole]
// Requests print "ok" or the error and exit with status 1 on errors.
#include <rtnl.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>
#include "options.h"

namespace {

u32 seq = 1;

const char* attr_string(rtattr* a) { return a ? static_cast<const char*>(rta_data(a)) : "?"; }

u32 attr_u32(rtattr* a) { return a && rta_payload(a) >= 4 ? *static_cast<u32*>(rta_data(a)) : 0; }

int cmd_link(int fd)
{
    link_msg body = {};
    int err = rtnl::dump(fd, RTMSG_GET_LINK, &body, sizeof(body), seq++, [](netlink_header* h) {
        auto* m = static_cast<link_msg*>(netlink_data(h));
        rtattr* tb[LINK_ATTR_MAX];
        rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
        printf("%d: %s mtu %u qdisc %s flags %04x", m->index, attr_string(tb[LINK_ATTR_NAME - 1]),
               attr_u32(tb[LINK_ATTR_MTU - 1]), tb[LINK_ATTR_QDISC - 1] ? attr_string(tb[LINK_ATTR_QDISC - 1]) : "none",
               m->flags);
        if (rtattr* s = tb[LINK_ATTR_STATS - 1]; s && rta_payload(s) >= 16) {
            auto* c = static_cast<u32*>(rta_data(s));
            printf(" rx %u/%u tx %u/%u", c[0], c[2], c[1], c[3]);
        }
        printf("\n");
    });
    return err;
}

int cmd_monitor(int count)
{
    int fd = rtnl::open_socket(RTNL_GROUP_LINK);
    if (fd < 0)
        return report_error("socket");
    static char buf[8192];
    while (count > 0) {
        long n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return report_error("recv");
        rtnl::each_message(buf, n, [&](netlink_header* h) {
            auto* m = static_cast<link_msg*>(netlink_data(h));
            rtattr* tb[LINK_ATTR_MAX];
            rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
            printf("event %u: %d %s flags %04x\n", h->type, m->index, attr_string(tb[LINK_ATTR_NAME - 1]), m->flags);
            return --count > 0;
        });
    }
    return 0;
}

int ifindex_of(int fd, const char* name)
{
    int found = 0;
    link_msg body = {};
    rtnl::dump(fd, RTMSG_GET_LINK, &body, sizeof(body), seq++, [&](netlink_header* h) {
        rtattr* tb[LINK_ATTR_MAX];
        rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
        if (tb[LINK_ATTR_NAME - 1] && !strcmp(attr_string(tb[LINK_ATTR_NAME - 1]), name))
            found = static_cast<link_msg*>(netlink_data(h))->index;
    });
    return found;
}

// "root", "X:", "X:Y" (hexadecimal) or a plain number.
u32 parse_handle(const char* s)
{
    if (!strcmp(s, "root"))
        return TC_HANDLE_ROOT;
    char* end;
    unsigned long major = strtol(s, &end, 16);
    if (*end != ':')
        return u32(strtol(s, nullptr, 0));
    unsigned long minor = end[1] ? strtol(end + 1, nullptr, 16) : 0;
    return tc_handle(u32(major) << 16, u32(minor));
}

void print_tc(const char* what, netlink_header* h)
{
    auto* t = static_cast<tc_msg*>(netlink_data(h));
    rtattr* tb[TC_ATTR_MAX];
    rtnl::parse(h, sizeof(tc_msg), tb, TC_ATTR_MAX);
    printf("%s %s %x:%x parent %x:%x info %u", what, attr_string(tb[TC_ATTR_KIND - 1]), t->handle >> 16,
           t->handle & 0xffff, t->parent >> 16, t->parent & 0xffff, t->info);
    if (rtattr* o = tb[TC_ATTR_OPTIONS - 1]; o && rta_payload(o) == 4)
        printf(" limit %u", attr_u32(o));
    printf("\n");
}

int cmd_tc(int fd, const char* object, int argc, char** argv)
{
    if (argc < 2)
        return -EINVAL;
    const char* verb = argv[0];
    tc_msg t = {};
    t.ifindex = ifindex_of(fd, argv[1]);
    if (!t.ifindex) {
        dprintf(2, "rtctl: no device %s\n", argv[1]);
        return -ENODEV;
    }
    const char* kind = nullptr;
    long limit = -1;
    u32 prio = 0;
    u16 protocol = 0;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "root"))
            t.parent = TC_HANDLE_ROOT;
        else if (!strcmp(argv[i], "parent") && i + 1 < argc)
            t.parent = parse_handle(argv[++i]);
        else if ((!strcmp(argv[i], "handle") || !strcmp(argv[i], "classid")) && i + 1 < argc)
            t.handle = parse_handle(argv[++i]);
        else if (!strcmp(argv[i], "limit") && i + 1 < argc)
            limit = long(strtol(argv[++i], nullptr, 0));
        else if (!strcmp(argv[i], "prio") && i + 1 < argc)
            prio = u32(strtol(argv[++i], nullptr, 0));
        else if (!strcmp(argv[i], "protocol") && i + 1 < argc)
            protocol = u16(strtol(argv[++i], nullptr, 0));
        else
            kind = argv[i];
    }
    int base = !strcmp(object, "qdisc") ? RTMSG_NEW_QDISC : !strcmp(object, "class") ? RTMSG_NEW_CLASS : RTMSG_NEW_FILTER;
    if (base == RTMSG_NEW_FILTER)
        t.info = (prio << 16) | u32((protocol >> 8) | ((protocol & 0xff) << 8));

    if (!strcmp(verb, "show")) {
        const char* what = object;
        return rtnl::dump(fd, u16(base + 2), &t, sizeof(t), seq++, [&](netlink_header* h) { print_tc(what, h); });
    }
    u16 type;
    u16 flags = NETLINK_F_REQUEST | NETLINK_F_ACK;
    if (!strcmp(verb, "add"))
        type = u16(base), flags |= NETLINK_F_CREATE | NETLINK_F_EXCL;
    else if (!strcmp(verb, "replace"))
        type = u16(base), flags |= NETLINK_F_CREATE | NETLINK_F_REPLACE;
    else if (!strcmp(verb, "change"))
        type = u16(base);
    else if (!strcmp(verb, "del"))
        type = u16(base + 1);
    else if (!strcmp(verb, "get"))
        type = u16(base + 2), flags |= NETLINK_F_ECHO;
    else
        return -EINVAL;
    u32 s = seq++;
    rtnl::request r(type, flags, &t, sizeof(t), s);
    if (kind)
        r.attr_str(TC_ATTR_KIND, kind);
    if (limit >= 0) {
        u32 l = u32(limit);
        r.attr(TC_ATTR_OPTIONS, &l, sizeof(l));
    }
    if (r.send(fd) < 0)
        return -errno;
    return rtnl::wait_ack(fd, s);
}

// "a.b.c.d" or "a.b.c.d/len" as a stored address and prefix length (32
// without one); false when it is not that.
bool parse_prefix(const char* s, u32* addr, u8* len)
{
    u8 b[4];
    const char* p = s;
    for (int i = 0; i < 4; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p || v < 0 || v > 255 || (i < 3 && *end != '.'))
            return false;
        b[i] = u8(v);
        p = end + (i < 3);
    }
    long l = 32;
    if (*p == '/') {
        char* end;
        l = strtol(p + 1, &end, 10);
        if (end == p + 1 || *end || l < 0 || l > 32)
            return false;
    } else if (*p) {
        return false;
    }
    memcpy(addr, b, 4);
    *len = u8(l);
    return true;
}

void print_addr(u32 a)
{
    const u8* b = reinterpret_cast<const u8*>(&a);
    printf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

struct action_name {
    const char* name;
    u8 type;
};
constexpr action_name actions[] = {{"lookup", RTN_UNICAST},       {"nat", RTN_NAT},
                                   {"unreachable", RTN_UNREACHABLE}, {"prohibit", RTN_PROHIBIT},
                                   {"blackhole", RTN_BLACKHOLE}};

void print_rule(netlink_header* h)
{
    auto* m = static_cast<route_msg*>(netlink_data(h));
    rtattr* tb[RTA_MAX];
    rtnl::parse(h, sizeof(route_msg), tb, RTA_MAX);
    printf("%u:", attr_u32(tb[RULE_ATTR_PREF - 1]));
    if (m->src_len) {
        printf(" from ");
        print_addr(attr_u32(tb[RULE_ATTR_SRC - 1]));
        printf("/%u", m->src_len);
    }
    if (m->dst_len) {
        printf(" to ");
        print_addr(attr_u32(tb[RULE_ATTR_DST - 1]));
        printf("/%u", m->dst_len);
    }
    if (m->tos)
        printf(" tos 0x%x", m->tos);
    if (rtattr* a = tb[RULE_ATTR_FWMARK - 1])
        printf(" fwmark %u", attr_u32(a));
    if (rtattr* a = tb[RULE_ATTR_IFNAME - 1])
        printf(" iif %s", attr_string(a));
    const char* what = "action";
    for (const action_name& a : actions)
        if (a.type == m->type)
            what = a.name;
    printf(" %s", what);
    if (m->type == RTN_UNICAST || m->type == RTN_NAT)
        printf(" table %u", m->table);
    if (rtattr* a = tb[RULE_ATTR_SRCMAP - 1]) {
        printf(" map-to ");
        print_addr(attr_u32(a));
    }
    if (rtattr* a = tb[RULE_ATTR_CLASS - 1])
        printf(" realm %u", attr_u32(a));
    printf("\n");
}

int cmd_rule(int fd, int argc, char** argv)
{
    route_msg body = {};
    body.family = 2;
    if (!strcmp(argv[0], "show"))
        return rtnl::dump(fd, RTMSG_GET_RULE, &body, sizeof(body), seq++, print_rule);
    bool add = !strcmp(argv[0], "add");
    if (!add && strcmp(argv[0], "del"))
        return -EINVAL;
    if (add)
        body.type = RTN_UNICAST;
    u32 src = 0, dst = 0, map = 0, pref = 0, fwmark = 0, realm = 0;
    bool has_map = false, has_pref = false, has_fwmark = false, has_realm = false;
    const char* iif = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool took = true;
        if (!strcmp(w, "from") && v)
            took = parse_prefix(v, &src, &body.src_len);
        else if (!strcmp(w, "to") && v)
            took = parse_prefix(v, &dst, &body.dst_len);
        else if (!strcmp(w, "tos") && v)
            body.tos = u8(strtol(v, nullptr, 0));
        else if (!strcmp(w, "table") && v)
            body.table = u8(strtol(v, nullptr, 0));
        else if (!strcmp(w, "pref") && v)
            pref = u32(strtol(v, nullptr, 0)), has_pref = true;
        else if (!strcmp(w, "fwmark") && v)
            fwmark = u32(strtol(v, nullptr, 0)), has_fwmark = true;
        else if (!strcmp(w, "realm") && v)
            realm = u32(strtol(v, nullptr, 0)), has_realm = true;
        else if (!strcmp(w, "iif") && v)
            iif = v;
        else if (!strcmp(w, "map-to") && v) {
            u8 len;
            took = parse_prefix(v, &map, &len) && len == 32;
            has_map = true;
        } else {
            took = false;
            for (const action_name& a : actions)
                if (!strcmp(w, a.name))
                    body.type = a.type, took = true;
            if (!took)
                return -EINVAL;
            continue;
        }
        if (!took)
            return -EINVAL;
        i++;
    }
    // The kernel compares both prefix lengths and the TOS of a rule always,
    // so a rule named by fewer selectors (pref 100 alone) is first looked
    // up in the list and deleted by its own prefixes and TOS.
    if (!add) {
        bool given_src = body.src_len, given_dst = body.dst_len, given_tos = body.tos;
        bool found = false;
        route_msg want = body;
        int err = rtnl::dump(fd, RTMSG_GET_RULE, &want, sizeof(want), seq++, [&](netlink_header* h) {
            auto* m = static_cast<route_msg*>(netlink_data(h));
            rtattr* tb[RTA_MAX];
            rtnl::parse(h, sizeof(route_msg), tb, RTA_MAX);
            u32 r_src = attr_u32(tb[RULE_ATTR_SRC - 1]), r_dst = attr_u32(tb[RULE_ATTR_DST - 1]);
            if (found || (given_src && (m->src_len != want.src_len || r_src != src)) ||
                (given_dst && (m->dst_len != want.dst_len || r_dst != dst)) || (given_tos && m->tos != want.tos) ||
                (has_pref && attr_u32(tb[RULE_ATTR_PREF - 1]) != pref) ||
                (has_fwmark && attr_u32(tb[RULE_ATTR_FWMARK - 1]) != fwmark) ||
                (want.type && m->type != want.type) || (want.table && m->table != want.table) ||
                (iif && (!tb[RULE_ATTR_IFNAME - 1] || strcmp(attr_string(tb[RULE_ATTR_IFNAME - 1]), iif))))
                return;
            found = true;
            body.src_len = m->src_len, src = r_src;
            body.dst_len = m->dst_len, dst = r_dst;
            body.tos = m->tos;
        });
        if (err < 0)
            return err;
    }
    u32 s = seq++;
    u16 flags = NETLINK_F_REQUEST | NETLINK_F_ACK | (add ? NETLINK_F_CREATE : 0);
    rtnl::request r(add ? RTMSG_NEW_RULE : RTMSG_DEL_RULE, flags, &body, sizeof(body), s);
    if (body.src_len)
        r.attr(RULE_ATTR_SRC, &src, 4);
    if (body.dst_len)
        r.attr(RULE_ATTR_DST, &dst, 4);
    if (iif)
        r.attr_str(RULE_ATTR_IFNAME, iif);
    if (has_pref)
        r.attr(RULE_ATTR_PREF, &pref, 4);
    if (has_fwmark)
        r.attr(RULE_ATTR_FWMARK, &fwmark, 4);
    if (has_map)
        r.attr(RULE_ATTR_SRCMAP, &map, 4);
    if (has_realm)
        r.attr(RULE_ATTR_CLASS, &realm, 4);
    if (r.send(fd) < 0)
        return -errno;
    return rtnl::wait_ack(fd, s);
}

// Device names by index, from one link dump.
struct link_names {
    char name[32][16];
    int index[32];
    int count = 0;
    explicit link_names(int fd)
    {
        link_msg body = {};
        rtnl::dump(fd, RTMSG_GET_LINK, &body, sizeof(body), seq++, [&](netlink_header* h) {
            rtattr* tb[LINK_ATTR_MAX];
            rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
            if (count == 32 || !tb[LINK_ATTR_NAME - 1])
                return;
            index[count] = static_cast<link_msg*>(netlink_data(h))->index;
            snprintf(name[count], sizeof(name[count]), "%s", attr_string(tb[LINK_ATTR_NAME - 1]));
            count++;
        });
    }
    const char* of(int ifindex) const
    {
        for (int i = 0; i < count; i++)
            if (index[i] == ifindex)
                return name[i];
        return "?";
    }
};

struct state_name {
    const char* name;
    u16 state;
};
constexpr state_name neigh_states[] = {{"incomplete", 0x01}, {"reachable", 0x02}, {"stale", 0x04},
                                       {"delay", 0x08},      {"probe", 0x10},     {"failed", 0x20},
                                       {"noarp", 0x40},      {"permanent", 0x80}};

// "xx:xx:..." into at most 8 bytes: the length, or -1.
int parse_lladdr(const char* s, u8* out)
{
    int n = 0;
    while (*s && n < 8) {
        char* end;
        long v = strtol(s, &end, 16);
        if (end == s || v < 0 || v > 255 || (*end && *end != ':'))
            return -1;
        out[n++] = u8(v);
        s = *end ? end + 1 : end;
    }
    return *s ? -1 : n;
}

void print_neigh(netlink_header* h, const link_names& links)
{
    auto* m = static_cast<neigh_msg*>(netlink_data(h));
    rtattr* tb[NEIGH_ATTR_MAX];
    rtnl::parse(h, sizeof(neigh_msg), tb, NEIGH_ATTR_MAX);
    print_addr(attr_u32(tb[NEIGH_ATTR_DST - 1]));
    printf(" dev %s", links.of(m->ifindex));
    if (rtattr* ll = tb[NEIGH_ATTR_LLADDR - 1]) {
        printf(" lladdr ");
        auto* b = static_cast<const u8*>(rta_data(ll));
        for (int i = 0; i < rta_payload(ll); i++)
            printf(i ? ":%02X" : "%02X", b[i]);
    }
    for (const state_name& st : neigh_states)
        if (m->state & st.state)
            printf(" %s", st.name);
    if (rtattr* ci = tb[NEIGH_ATTR_CACHEINFO - 1]; ci && rta_payload(ci) >= int(sizeof(neigh_cacheinfo)))
        printf(" ref %u", static_cast<neigh_cacheinfo*>(rta_data(ci))->refcnt);
    printf("\n");
}

int cmd_neigh(int fd, int argc, char** argv)
{
    neigh_msg body = {};
    body.family = 2;
    if (!strcmp(argv[0], "show")) {
        link_names links(fd);
        return rtnl::dump(fd, RTMSG_GET_NEIGH, &body, sizeof(body), seq++,
                          [&](netlink_header* h) { print_neigh(h, links); });
    }
    bool add = !strcmp(argv[0], "add");
    if ((!add && strcmp(argv[0], "del")) || argc < 2)
        return -EINVAL;
    u32 key;
    u8 len;
    if (!parse_prefix(argv[1], &key, &len) || len != 32)
        return -EINVAL;
    u8 ll[8];
    int ll_len = -1;
    body.state = 0x80;  // permanent unless told otherwise
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(w, "proxy")) {
            body.flags |= 0x08;
            continue;
        }
        if (!v)
            return -EINVAL;
        if (!strcmp(w, "dev")) {
            body.ifindex = ifindex_of(fd, v);
            if (!body.ifindex) {
                dprintf(2, "rtctl: no device %s\n", v);
                return -ENODEV;
            }
        } else if (!strcmp(w, "lladdr")) {
            if ((ll_len = parse_lladdr(v, ll)) < 0)
                return -EINVAL;
        } else if (!strcmp(w, "nud")) {
            body.state = 0;
            for (const state_name& st : neigh_states)
                if (!strcmp(v, st.name))
                    body.state = st.state;
            if (!body.state)
                return -EINVAL;
        } else {
            return -EINVAL;
        }
        i++;
    }
    u32 s = seq++;
    u16 flags = NETLINK_F_REQUEST | NETLINK_F_ACK;
    if (add)
        flags |= NETLINK_F_CREATE | NETLINK_F_REPLACE;
    rtnl::request r(add ? RTMSG_NEW_NEIGH : RTMSG_DEL_NEIGH, flags, &body, sizeof(body), s);
    r.attr(NEIGH_ATTR_DST, &key, 4);
    if (ll_len >= 0)
        r.attr(NEIGH_ATTR_LLADDR, ll, u32(ll_len));
    if (r.send(fd) < 0)
        return -errno;
    return rtnl::wait_ack(fd, s);
}

struct scope_name {
    const char* name;
    u8 scope;
};
constexpr scope_name scopes[] = {{"global", RT_SCOPE_UNIVERSE}, {"link", RT_SCOPE_LINK}, {"host", RT_SCOPE_HOST}};

void print_ifaddr(netlink_header* h, const link_names& links)
{
    auto* m = static_cast<ifaddr_msg*>(netlink_data(h));
    rtattr* tb[IFA_MAX];
    rtnl::parse(h, sizeof(ifaddr_msg), tb, IFA_MAX);
    printf("%d: %s inet ", m->index, links.of(m->index));
    u32 local = attr_u32(tb[IFA_LOCAL - 1]), address = attr_u32(tb[IFA_ADDRESS - 1]);
    print_addr(tb[IFA_LOCAL - 1] ? local : address);
    printf("/%u", m->prefixlen);
    if (tb[IFA_LOCAL - 1] && tb[IFA_ADDRESS - 1] && local != address) {
        printf(" peer ");
        print_addr(address);
    }
    if (rtattr* a = tb[IFA_BROADCAST - 1]) {
        printf(" brd ");
        print_addr(attr_u32(a));
    }
    const char* scope = nullptr;
    for (const scope_name& sc : scopes)
        if (sc.scope == m->scope)
            scope = sc.name;
    if (scope)
        printf(" scope %s", scope);
    else
        printf(" scope %u", m->scope);
    if (m->flags & 0x01)
        printf(" secondary");
    if (rtattr* a = tb[IFA_LABEL - 1])
        printf(" %s", attr_string(a));
    printf("\n");
}

int cmd_addr(int fd, int argc, char** argv)
{
    ifaddr_msg body = {};
    body.family = 2;
    if (!strcmp(argv[0], "show")) {
        link_names links(fd);
        return rtnl::dump(fd, RTMSG_GET_ADDR, &body, sizeof(body), seq++,
                          [&](netlink_header* h) { print_ifaddr(h, links); });
    }
    bool add = !strcmp(argv[0], "add");
    if ((!add && strcmp(argv[0], "del")) || argc < 2)
        return -EINVAL;
    u32 local, peer = 0, brd = 0;
    bool has_peer = false, has_brd = false;
    const char* label = nullptr;
    if (!parse_prefix(argv[1], &local, &body.prefixlen))
        return -EINVAL;
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        u8 len;
        if (!v)
            return -EINVAL;
        if (!strcmp(w, "dev")) {
            body.index = ifindex_of(fd, v);
            if (!body.index) {
                dprintf(2, "rtctl: no device %s\n", v);
                return -ENODEV;
            }
        } else if (!strcmp(w, "peer")) {
            if (!parse_prefix(v, &peer, &len) || len != 32)
                return -EINVAL;
            has_peer = true;
        } else if (!strcmp(w, "broadcast") || !strcmp(w, "brd")) {
            if (!parse_prefix(v, &brd, &len) || len != 32)
                return -EINVAL;
            has_brd = true;
        } else if (!strcmp(w, "label")) {
            label = v;
        } else if (!strcmp(w, "scope")) {
            bool known = false;
            for (const scope_name& sc : scopes)
                if (!strcmp(v, sc.name))
                    body.scope = sc.scope, known = true;
            if (!known)
                return -EINVAL;
        } else {
            return -EINVAL;
        }
        i++;
    }
    u32 s = seq++;
    u16 flags = NETLINK_F_REQUEST | NETLINK_F_ACK | (add ? NETLINK_F_CREATE | NETLINK_F_EXCL : 0);
    rtnl::request r(add ? RTMSG_NEW_ADDR : RTMSG_DEL_ADDR, flags, &body, sizeof(body), s);
    r.attr(IFA_LOCAL, &local, 4);
    if (add || has_peer)
        r.attr(IFA_ADDRESS, has_peer ? &peer : &local, 4);
    if (has_brd)
        r.attr(IFA_BROADCAST, &brd, 4);
    if (label)
        r.attr_str(IFA_LABEL, label);
    if (r.send(fd) < 0)
        return -errno;
    return rtnl::wait_ack(fd, s);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    // The words after the object are read by its command.
    option_scan o;
    options_start(&o, argc, argv, "+",
                  "rtctl link | monitor COUNT | qdisc|class|filter VERB DEV ... | neigh|addr|rule VERB ...");
    if (next_option(&o))
        return 2;
    argc = o.count + 1;
    if (argc < 2)
        return usage_error(o.usage);
    if (!strcmp(argv[1], "monitor"))
        return cmd_monitor(argc > 2 ? int(strtol(argv[2], nullptr, 0)) : 1);
    int fd = rtnl::open_socket();
    if (fd < 0)
        return report_error("socket");
    int err;
    if (!strcmp(argv[1], "link"))
        err = cmd_link(fd);
    else if (argc >= 3 && !strcmp(argv[1], "rule"))
        err = cmd_rule(fd, argc - 2, argv + 2);
    else if (argc >= 3 && !strcmp(argv[1], "neigh"))
        err = cmd_neigh(fd, argc - 2, argv + 2);
    else if (argc >= 3 && !strcmp(argv[1], "addr"))
        err = cmd_addr(fd, argc - 2, argv + 2);
    else if (argc >= 3 && (!strcmp(argv[1], "qdisc") || !strcmp(argv[1], "class") || !strcmp(argv[1], "filter")))
        err = cmd_tc(fd, argv[1], argc - 2, argv + 2);
    else
        err = -EINVAL;
    if (err < 0) {
        printf("rtctl: error %d (%s)\n", err, strerror(-err));
        return 1;
    }
    if (strcmp(argv[1], "link") && strcmp(argv[2], "show"))
        printf("ok\n");
    return 0;
}
