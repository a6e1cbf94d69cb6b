// Multicast from user space over the loopback device: sockets joining and
// leaving groups (the interface's list in /proc/net/igmp), and a program
// acting as the multicast routing daemon: claiming the routing socket,
// declaring interfaces, hearing upcalls for unresolved (source, group)
// pairs, installing entries, route queries parked on unresolved pairs, and
// the register interface "pimreg". On the
// installation image only the group lists exist.
#include "loopback.h"
#include "mroute_ctl.h"
#include "proc_files.h"
#include "test.h"
#include <rtnl.h>
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int LO_INDEX = 1;
constexpr unsigned DONTWAIT = 0x40;
bool install_image = false;

// 239.1.2.n as stored.
u32 group(int n) { return 0xEF | (1u << 8) | (2u << 16) | (u32(n) << 24); }

const char* proc_text(const char* path)
{
    static char buf[8192];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

// The group as /proc/net/igmp and ip_mr_cache print it: the stored word.
const char* group_word(u32 g)
{
    static char buf[9];
    const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 8; i++)
        buf[i] = hex[(g >> (28 - 4 * i)) & 15];
    buf[8] = 0;
    return buf;
}

int count_lines(const char* text, const char* needle)
{
    int n = 0;
    for (const char* p = text; (p = strstr(p, needle)); p++)
        n++;
    return n;
}

int join(int fd, int opt, u32 g, u32 addr, int index)
{
    ip_mreqn m = {g, addr, index};
    return setsockopt(fd, 0, opt, &m, sizeof(m));
}

int add_vif(int fd, u16 slot, u8 flags, u32 local, int opt = 202)
{
    vifctl v = {slot, flags, 1, 0, local, 0};
    return setsockopt(fd, 0, opt, &v, sizeof(v));
}

int set_int(int fd, int opt, int val) { return setsockopt(fd, 0, opt, &val, sizeof(val)); }

// A route query for a multicast pair, as if a datagram of it came in on
// lo; the request's sequence number is seq.
void ask_route(int nl, u32 source, u32 g, u32 seq)
{
    route_msg body = {};
    body.family = 2;
    body.dst_len = 32;
    body.src_len = 32;
    rtnl::request rq(RTMSG_GET_ROUTE, NETLINK_F_REQUEST, &body, sizeof(body), seq);
    rq.attr(RTA_DST, &g, 4);
    rq.attr(RTA_SRC, &source, 4);
    int iif = LO_INDEX;
    rq.attr(RTA_IIF, &iif, 4);
    EXPECT_EQ(rq.send(nl), 0);
}

// The next message on the netlink socket, without waiting: its type, or -1.
int next_message(int nl, char* buf, int size)
{
    long n = recv(nl, buf, size, DONTWAIT);
    return n >= long(sizeof(netlink_header)) ? reinterpret_cast<netlink_header*>(buf)->type : -1;
}


}  // namespace

TEST(joins_and_leaves_follow_the_interface_group_list)
{
    bring_up_loopback();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_ERRNO(join(fd, 35, LOOPBACK, 0, LO_INDEX), EINVAL);   // not a group
    EXPECT_ERRNO(join(fd, 35, group(1), 0, 77), ENODEV);         // no such interface
    EXPECT_EQ(join(fd, 35, group(1), 0, LO_INDEX), 0);
    EXPECT_EQ(join(fd, 35, group(1), 0, LO_INDEX), 0);           // same request: counted
    EXPECT_EQ(join(fd, 35, group(2), LOOPBACK, 0), 0);           // by local address
    EXPECT_ERRNO(join(fd, 35, group(2), LOOPBACK, 0), EADDRINUSE);

    int other = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(join(other, 35, group(1), 0, LO_INDEX), 0);
    if (!install_image) {
        const char* igmp = proc_text("/proc/net/igmp");
        EXPECT_TRUE(strstr(igmp, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n") == igmp);
        EXPECT_TRUE(strstr(igmp, "lo        :") != nullptr);
        EXPECT_TRUE(strstr(igmp, group_word(group(1))) != nullptr);
        EXPECT_TRUE(strstr(igmp, group_word(group(2))) != nullptr);
        EXPECT_TRUE(strstr(igmp, "010000E0") != nullptr);   // all hosts, from the device's start
        // Two sockets hold group 1: two users.
        char line[64];
        strcpy(line, group_word(group(1)));
        strcat(line, "     2 ");
        EXPECT_TRUE(strstr(igmp, line) != nullptr);
    } else {
        EXPECT_ERRNO(open("/proc/net/igmp", 0), ENOENT);
    }

    // The counted join needs two leaves; a third finds nothing.
    EXPECT_EQ(join(fd, 36, group(1), 0, LO_INDEX), 0);
    EXPECT_EQ(join(fd, 36, group(1), 0, LO_INDEX), 0);
    EXPECT_ERRNO(join(fd, 36, group(1), 0, LO_INDEX), EADDRNOTAVAIL);
    close(other);
    close(fd);
    if (!install_image) {
        // Closing dropped what was left.
        const char* igmp = proc_text("/proc/net/igmp");
        EXPECT_TRUE(strstr(igmp, group_word(group(1))) == nullptr);
        EXPECT_TRUE(strstr(igmp, group_word(group(2))) == nullptr);
    }
}

TEST(a_socket_holds_at_most_twenty_groups)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(join(fd, 35, group(10 + i), 0, LO_INDEX), 0);
    EXPECT_ERRNO(join(fd, 35, group(30), 0, LO_INDEX), ENOBUFS);
    EXPECT_EQ(join(fd, 36, group(10), 0, LO_INDEX), 0);
    EXPECT_EQ(join(fd, 35, group(30), 0, LO_INDEX), 0);
    close(fd);
}

TEST(the_routing_socket_is_claimed_once_and_only_by_a_raw_igmp_socket)
{
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    if (install_image) {
        // No multicast routing in the installation image.
        EXPECT_ERRNO(set_int(daemon, 200, 1), ENOPROTOOPT);
        close(daemon);
        return;
    }
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_ERRNO(set_int(udp, 200, 1), EOPNOTSUPP);
    EXPECT_ERRNO(set_int(daemon, 200, 2), ENOPROTOOPT);
    EXPECT_ERRNO(add_vif(daemon, 0, 0, LOOPBACK), EACCES);       // not claimed yet
    EXPECT_EQ(set_int(daemon, 200, 1), 0);
    int second = socket(AF_INET, SOCK_RAW, 2);
    EXPECT_ERRNO(set_int(second, 200, 1), EADDRINUSE);
    EXPECT_ERRNO(add_vif(second, 0, 0, LOOPBACK), EACCES);

    int version = 0;
    int len = 8;
    EXPECT_EQ(getsockopt(daemon, 0, 206, &version, &len), 0);
    EXPECT_EQ(version, 0x0305);
    EXPECT_EQ(len, 4);

    // Interfaces: slot range, slot and device in use, foreign addresses,
    // tunnels without a tunnel driver, unknown flags.
    struct {
        u16 slot;
        u8 flags;
        u32 local;
        int err;
    } cases[] = {
        {0, 0, LOOPBACK, 0},
        {0, 0, LOOPBACK, EADDRINUSE},
        {1, 0, LOOPBACK, EADDRINUSE},
        {32, 0, LOOPBACK, ENFILE},
        {3, 0, 0x0200000A, EADDRNOTAVAIL},
        {4, 1, LOOPBACK, ENOBUFS},
        {5, 8, LOOPBACK, EINVAL},
    };
    for (auto& c : cases) {
        if (c.err)
            EXPECT_ERRNO(add_vif(daemon, c.slot, c.flags, c.local), c.err);
        else
            EXPECT_EQ(add_vif(daemon, c.slot, c.flags, c.local), 0);
    }
    const char* vifs = proc_text("/proc/net/ip_mr_vif");
    EXPECT_TRUE(strstr(vifs, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n") == vifs);
    EXPECT_TRUE(strstr(vifs, " 0 lo                0       0         0       0 00000 0100007F 00000000\n") != nullptr);

    // Cache entries: a group must be multicast, a parent inside the table.
    mfcctl m = {};
    m.origin = 0x0200000A;
    m.group = LOOPBACK;
    EXPECT_ERRNO(setsockopt(daemon, 0, 204, &m, sizeof(m)), EINVAL);
    m.group = group(1);
    m.parent = 32;
    EXPECT_ERRNO(setsockopt(daemon, 0, 204, &m, sizeof(m)), ENFILE);
    EXPECT_ERRNO(setsockopt(daemon, 0, 205, &m, sizeof(m)), ENOENT);
    EXPECT_ERRNO(setsockopt(daemon, 0, 204, &m, 59), EINVAL);

    EXPECT_ERRNO(add_vif(daemon, 9, 0, 0, 203), EADDRNOTAVAIL);   // not in use
    close(second);
    close(udp);
    close(daemon);
    vifs = proc_text("/proc/net/ip_mr_vif");
    EXPECT_TRUE(strstr(vifs, " lo ") == nullptr);
}

TEST(unresolved_pairs_reach_the_daemon_as_upcalls_at_most_ten_at_once)
{
    if (install_image)
        return;
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    EXPECT_EQ(set_int(daemon, 200, 1), 0);
    EXPECT_EQ(add_vif(daemon, 0, 0, LOOPBACK), 0);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreqn via = {0, 0, LO_INDEX};
    EXPECT_EQ(setsockopt(tx, 0, IP_MULTICAST_IF, &via, sizeof(via)), 0);
    char payload[8] = "mcast";
    // Eleven groups: ten wait, the eleventh is dropped.
    for (int g = 0; g < 11; g++) {
        sockaddr_in to = {};
        to.sin_family = 2;
        to.sin_port = 0x3930;
        to.sin_addr = group(100 + g);
        EXPECT_EQ(sendto(tx, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 8);
    }
    // Four more to the first group: it holds four datagrams at most.
    for (int i = 0; i < 4; i++) {
        sockaddr_in to = {};
        to.sin_family = 2;
        to.sin_port = 0x3930;
        to.sin_addr = group(100);
        EXPECT_EQ(sendto(tx, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 8);
    }

    int upcalls = 0;
    u32 first_source = 0;
    u8 msg[256];
    for (;;) {
        long n = recv(daemon, msg, sizeof(msg), DONTWAIT);
        if (n < 0)
            break;
        // Upcalls carry 0 where real IGMP datagrams carry their protocol.
        if (msg[9] != 0)
            continue;
        EXPECT_EQ(n, 28);
        EXPECT_EQ(msg[8], 1);     // no cache entry
        EXPECT_EQ(msg[10], 0);    // arrived on slot 0
        EXPECT_EQ(msg[20], 1);
        u32 dst;
        memcpy(&dst, msg + 16, 4);
        EXPECT_EQ(dst, group(100 + upcalls));
        if (!first_source)
            memcpy(&first_source, msg + 12, 4);
        upcalls++;
    }
    EXPECT_EQ(upcalls, 10);
    const char* cache = proc_text("/proc/net/ip_mr_cache");
    EXPECT_TRUE(strstr(cache, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n") == cache);
    EXPECT_EQ(count_lines(cache, " -1  "), 10);
    char line[64];
    strcpy(line, group_word(group(100)));
    EXPECT_TRUE(strstr(cache, line) != nullptr);
    EXPECT_TRUE(strstr(strstr(cache, line) ? strstr(cache, line) : cache, " -1         4 ") != nullptr);

    // The daemon resolves the first pair: its datagrams are forwarded (to
    // no slot here) and the entry counts them.
    mfcctl m = {};
    m.origin = first_source;
    m.group = group(100);
    m.parent = 0;
    EXPECT_EQ(setsockopt(daemon, 0, 204, &m, sizeof(m)), 0);
    cache = proc_text("/proc/net/ip_mr_cache");
    EXPECT_EQ(count_lines(cache, " -1  "), 9);
    EXPECT_TRUE(strstr(cache, " 0          4 ") != nullptr);
    EXPECT_EQ(setsockopt(daemon, 0, 205, &m, sizeof(m)), 0);

    close(tx);
    close(daemon);
    cache = proc_text("/proc/net/ip_mr_cache");
    EXPECT_EQ(count_lines(cache, "\n"), 1);
}

TEST(the_register_interface_lives_with_pim_and_the_routing_socket)
{
    if (install_image)
        return;
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    EXPECT_EQ(set_int(daemon, 200, 1), 0);
    EXPECT_EQ(set_int(daemon, 208, 1), 0);
    int on = 0;
    int len = 4;
    EXPECT_EQ(getsockopt(daemon, 0, 207, &on, &len), 0);
    EXPECT_EQ(on, 1);    // PIM switches asserts on too
    EXPECT_EQ(add_vif(daemon, 2, 4, 0), 0);
    EXPECT_ERRNO(add_vif(daemon, 3, 4, 0), EADDRINUSE);
    EXPECT_TRUE(strstr(proc_text("/proc/net/dev"), "pimreg:") != nullptr);
    EXPECT_TRUE(strstr(proc_text("/proc/net/ip_mr_vif"), " 2 pimreg ") != nullptr);
    close(daemon);
    EXPECT_TRUE(strstr(proc_text("/proc/net/dev"), "pimreg") == nullptr);

    // Claimed again, a new register interface can be made.
    daemon = socket(AF_INET, SOCK_RAW, 2);
    EXPECT_EQ(set_int(daemon, 200, 1), 0);
    EXPECT_EQ(add_vif(daemon, 0, 4, 0), 0);
    EXPECT_EQ(add_vif(daemon, 0, 0, 0, 203), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/dev"), "pimreg") == nullptr);
    EXPECT_EQ(set_int(daemon, 201, 0), 0);
    EXPECT_ERRNO(add_vif(daemon, 0, 0, LOOPBACK), EACCES);   // given up
    close(daemon);
}

TEST(route_queries_for_unresolved_pairs_wait_for_the_daemon)
{
    if (install_image)
        return;
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    EXPECT_EQ(set_int(daemon, 200, 1), 0);
    EXPECT_EQ(add_vif(daemon, 0, 0, LOOPBACK), 0);
    int nl = rtnl::open_socket();
    const u32 source = 0x0302010A;  // 10.1.2.3 as stored
    static char buf[1024];

    // The query parks on a new unresolved entry: no answer yet, the
    // daemon hears the pair from slot 0.
    ask_route(nl, source, group(50), 7);
    EXPECT_EQ(next_message(nl, buf, sizeof(buf)), -1);
    u8 msg[256];
    long n = recv(daemon, msg, sizeof(msg), DONTWAIT);
    EXPECT_EQ(n, 28);
    EXPECT_EQ(msg[8], 1);
    EXPECT_EQ(msg[10], 0);
    u32 heard;
    memcpy(&heard, msg + 12, 4);
    EXPECT_EQ(heard, source);
    memcpy(&heard, msg + 16, 4);
    EXPECT_EQ(heard, group(50));

    // Resolved: the answer names slot 0's device and one outgoing hop.
    mfcctl m = {};
    m.origin = source;
    m.group = group(50);
    m.parent = 0;
    m.ttls[0] = 2;
    EXPECT_EQ(setsockopt(daemon, 0, 204, &m, sizeof(m)), 0);
    EXPECT_EQ(next_message(nl, buf, sizeof(buf)), RTMSG_NEW_ROUTE);
    auto* h = reinterpret_cast<netlink_header*>(buf);
    EXPECT_EQ(h->seq, 7u);
    auto* r = static_cast<route_msg*>(netlink_data(h));
    EXPECT_EQ(r->type, RTN_MULTICAST);
    rtattr* tb[RTA_MAX];
    rtnl::parse(h, sizeof(route_msg), tb, RTA_MAX);
    EXPECT_TRUE(tb[RTA_IIF - 1] != nullptr);
    if (rtattr* a = tb[RTA_IIF - 1])
        EXPECT_EQ(*static_cast<int*>(rta_data(a)), LO_INDEX);
    EXPECT_TRUE(tb[RTA_MULTIPATH - 1] != nullptr);
    if (rtattr* a = tb[RTA_MULTIPATH - 1]) {
        EXPECT_EQ(rta_payload(a), int(sizeof(route_nexthop)));
        auto* hop = static_cast<route_nexthop*>(rta_data(a));
        EXPECT_EQ(hop->hops, 2);
        EXPECT_EQ(hop->ifindex, LO_INDEX);
    }
    EXPECT_EQ(setsockopt(daemon, 0, 205, &m, sizeof(m)), 0);

    // A pair deleted while the query waits: the query gets -110.
    ask_route(nl, source, group(51), 8);
    while (recv(daemon, msg, sizeof(msg), DONTWAIT) >= 0) {
    }
    m.group = group(51);
    EXPECT_EQ(setsockopt(daemon, 0, 205, &m, sizeof(m)), 0);
    EXPECT_EQ(next_message(nl, buf, sizeof(buf)), NETLINK_MSG_ERROR);
    EXPECT_EQ(h->seq, 8u);
    EXPECT_EQ(static_cast<netlink_error*>(netlink_data(h))->error, -110);
    close(nl);
    close(daemon);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("mcast: /proc is not mounted\n");
    int probe = open("/proc/net/ip_mr_vif", 0);
    install_image = probe < 0;
    if (probe >= 0)
        close(probe);
    return run_tests() ? 1 : 0;
}
