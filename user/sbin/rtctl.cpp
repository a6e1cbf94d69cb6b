// rtctl: a small routing-netlink client.
//   rtctl link                          list the links
//   rtctl monitor COUNT                 print COUNT link events
//   rtctl qdisc show DEV
//   rtctl qdisc add|change|replace|del|get DEV [root|parent X:Y] [handle X:] [KIND [limit N]]
//   rtctl class show DEV
//   rtctl class add|del|get DEV [root|parent X:Y] classid X:Y [KIND]
//   rtctl filter show DEV [parent X:Y]
//   rtctl filter add|del|get DEV [parent X:Y] prio N [protocol P] [handle H] [KIND]
// Requests print "ok" or the error and exit with status 1 on errors.
#include <rtnl.h>
#include <uapi/netdev_ioctl.h>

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

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 2) {
        dprintf(2, "usage: rtctl link | monitor COUNT | qdisc|class|filter VERB DEV ...\n");
        return 2;
    }
    if (!strcmp(argv[1], "monitor"))
        return cmd_monitor(argc > 2 ? int(strtol(argv[2], nullptr, 0)) : 1);
    int fd = rtnl::open_socket();
    if (fd < 0)
        return report_error("socket");
    int err;
    if (!strcmp(argv[1], "link"))
        err = cmd_link(fd);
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
