// Policy rules over routing netlink and the IPv4 settings directories of
// /proc/sys, from user space on the loopback device: the built-in rules,
// placement without a preference, the rule that cannot go, a rule waiting
// for its device, a rule choosing the table a lookup consults, and the
// per-device "conf", "route" and "neigh" settings read and written.
#include "loopback.h"
#include "proc_files.h"
#include "rtnl.h"
#include "run_output.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1;
u32 seq = 100;

// 10.78.0.0 and the like, as stored.
u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

struct rule_spec {
    u8 dst_len = 0;
    u32 dst = 0;
    u8 table = 0;
    u8 action = RTN_UNICAST;
    long pref = -1;
    const char* ifname = nullptr;
};

// A rule request's error (0 on success).
int rule_request(u16 type, const rule_spec& s)
{
    int fd = rtnl::open_socket();
    route_msg body = {};
    body.family = 2;
    body.dst_len = s.dst_len;
    body.table = s.table;
    body.type = s.action;
    u32 n = seq++;
    rtnl::request r(type, NETLINK_F_REQUEST | NETLINK_F_ACK, &body, sizeof(body), n);
    if (s.dst_len)
        r.attr(RULE_ATTR_DST, &s.dst, 4);
    if (s.pref >= 0) {
        u32 p = u32(s.pref);
        r.attr(RULE_ATTR_PREF, &p, 4);
    }
    if (s.ifname)
        r.attr_str(RULE_ATTR_IFNAME, s.ifname);
    int err = r.send(fd) < 0 ? -errno : rtnl::wait_ack(fd, n);
    close(fd);
    return err;
}

struct listed_rule {
    u32 pref;
    int table;
    int action;
    char ifname[16];
};

// The rules in list order; their number.
int list_rules(listed_rule* out, int max)
{
    int fd = rtnl::open_socket();
    route_msg body = {};
    body.family = 2;
    int count = 0;
    int end = rtnl::dump(fd, RTMSG_GET_RULE, &body, sizeof(body), seq++, [&](netlink_header* h) {
        if (count >= max)
            return;
        auto* m = static_cast<route_msg*>(netlink_data(h));
        rtattr* tb[RTA_MAX];
        rtnl::parse(h, sizeof(route_msg), tb, RTA_MAX);
        listed_rule& r = out[count++];
        memset(&r, 0, sizeof(r));
        r.table = m->table;
        r.action = m->type;
        if (rtattr* a = tb[RULE_ATTR_PREF - 1])
            memcpy(&r.pref, rta_data(a), 4);
        if (rtattr* a = tb[RULE_ATTR_IFNAME - 1])
            memcpy(r.ifname, rta_data(a), 15);
    });
    close(fd);
    EXPECT_EQ(end, 0);
    return count;
}

// The error of connecting a UDP socket to dst: 0 or the error number.
int connect_error(u32 dst)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = 2;
    a.sin_port = 0x0900;
    a.sin_addr = dst;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int err = r < 0 ? errno : 0;
    close(fd);
    return err;
}

// A /proc/sys file's text (first line), or "" with errno when it cannot be read.
const char* sys_text(const char* path)
{
    static char buf[256];
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    long n = read(fd, buf, sizeof(buf) - 1);
    int e = errno;
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    if (char* nl = strchr(buf, '\n'))
        *nl = 0;
    errno = e;
    if (n < 0)
        buf[0] = 0;
    return buf;
}

// Writes text to a /proc/sys file: 0, or the error number.
int sys_write(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return errno;
    long n = write(fd, text, strlen(text));
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

void flush_routes() { EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/flush", "0\n"), 0); }

TEST(lo_is_up)
{
    bring_up_loopback();
}

TEST(the_built_in_rules_are_listed)
{
    listed_rule r[16];
    int n = list_rules(r, 16);
    EXPECT_EQ(n, 3);
    const listed_rule want[] = {{0, 255, 1, ""}, {32766, 254, 1, ""}, {32767, 253, 1, ""}};
    for (int i = 0; i < 3 && i < n; i++) {
        EXPECT_EQ(r[i].pref, want[i].pref);
        EXPECT_EQ(r[i].table, want[i].table);
        EXPECT_EQ(r[i].action, want[i].action);
    }
}

TEST(a_rule_without_preference_gets_32765_and_preference_0_stays)
{
    rule_spec s;
    s.table = 100;
    EXPECT_EQ(rule_request(RTMSG_NEW_RULE, s), 0);
    listed_rule r[16];
    int n = list_rules(r, 16);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(r[1].pref, 32765u);
    EXPECT_EQ(r[1].table, 100);
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, s), 0);
    EXPECT_EQ(list_rules(r, 16), 3);
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, s), -ESRCH);
    rule_spec local;
    local.pref = 0;
    local.action = 0;
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, local), -EPERM);
    EXPECT_EQ(list_rules(r, 16), 3);
}

TEST(a_rule_names_a_device_that_does_not_exist_yet)
{
    rule_spec s;
    s.table = 100;
    s.pref = 20;
    s.ifname = "ppp0";
    EXPECT_EQ(rule_request(RTMSG_NEW_RULE, s), 0);
    listed_rule r[16];
    EXPECT_EQ(list_rules(r, 16), 4);
    EXPECT_EQ(r[1].pref, 20u);
    EXPECT_STREQ(r[1].ifname, "ppp0");
    // Bound to no device, it sends no lookup to table 100.
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, s), 0);
}

int lo_index()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    EXPECT_EQ(ioctl(fd, IOC_IF_GET_INDEX, reinterpret_cast<unsigned long>(&ifr)), 0);
    close(fd);
    int index;
    memcpy(&index, &ifr.ifr_hwaddr, 4);
    return index;
}

TEST(a_rule_chooses_the_table_a_lookup_consults)
{
    // Table 100 sends 10.78.0.0/16 to lo; the main table knows nothing of it.
    int fd = rtnl::open_socket();
    route_msg body = {};
    body.family = 2;
    body.dst_len = 16;
    body.table = 100;
    body.protocol = 4;
    body.scope = RT_SCOPE_LINK;
    body.type = RTN_UNICAST;
    u32 n = seq++;
    rtnl::request rq(RTMSG_NEW_ROUTE, NETLINK_F_REQUEST | NETLINK_F_ACK | NETLINK_F_CREATE, &body, sizeof(body), n);
    u32 dst = addr(10, 78, 0, 0);
    rq.attr(RTA_DST, &dst, 4);
    int oif = lo_index();
    rq.attr(RTA_OIF, &oif, 4);
    EXPECT_EQ(rq.send(fd), 0);
    EXPECT_EQ(rtnl::wait_ack(fd, n), 0);
    close(fd);

    flush_routes();
    EXPECT_EQ(connect_error(addr(10, 78, 1, 1)), ENETUNREACH);
    rule_spec s;
    s.dst = addr(10, 78, 0, 0);
    s.dst_len = 16;
    s.table = 100;
    s.pref = 1000;
    EXPECT_EQ(rule_request(RTMSG_NEW_RULE, s), 0);
    flush_routes();
    EXPECT_EQ(connect_error(addr(10, 78, 1, 1)), 0);
    // A refusing rule in front hides the table.
    rule_spec refuse;
    refuse.dst = addr(10, 78, 1, 0);
    refuse.dst_len = 24;
    refuse.action = RTN_PROHIBIT;
    refuse.pref = 999;
    EXPECT_EQ(rule_request(RTMSG_NEW_RULE, refuse), 0);
    flush_routes();
    EXPECT_EQ(connect_error(addr(10, 78, 1, 1)), ENETUNREACH);
    EXPECT_EQ(connect_error(addr(10, 78, 2, 1)), 0);  // outside the refusing rule
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, refuse), 0);
    EXPECT_EQ(rule_request(RTMSG_DEL_RULE, s), 0);
    flush_routes();
    EXPECT_EQ(connect_error(addr(10, 78, 1, 1)), ENETUNREACH);
}

TEST(the_client_adds_lists_and_deletes_rules)
{
    static char out[2048];
    const char* add[] = {"/sbin/rtctl", "rule", "add", "from", "10.9.0.0/16", "iif", "lo", "pref", "300",
                         "table", "100", nullptr};
    EXPECT_EQ(run(add, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ok\n");
    const char* nat[] = {"/sbin/rtctl", "rule", "add", "from", "10.1.0.0/16", "nat", "map-to", "10.200.0.0",
                         "pref", "301", "table", "254", nullptr};
    EXPECT_EQ(run(nat, out, sizeof(out)), 0);
    const char* show[] = {"/sbin/rtctl", "rule", "show", nullptr};
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "0: lookup table 255\n") == out);
    EXPECT_TRUE(strstr(out, "300: from 10.9.0.0/16 iif lo lookup table 100\n") != nullptr);
    EXPECT_TRUE(strstr(out, "301: from 10.1.0.0/16 nat table 254 map-to 10.200.0.0\n") != nullptr);
    EXPECT_TRUE(strstr(out, "32767: lookup table 253\n") != nullptr);
    const char* bad[] = {"/sbin/rtctl", "rule", "add", "tos", "1", nullptr};
    EXPECT_EQ(run(bad, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -22") != nullptr);
    const char* del_local[] = {"/sbin/rtctl", "rule", "del", "pref", "0", nullptr};
    EXPECT_EQ(run(del_local, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -1") != nullptr);
    // A rule is named by any of its selectors: the preference alone
    // deletes the rule with its source prefix.
    const char* table5[] = {"/sbin/rtctl", "rule", "add", "from", "10.1.0.0/16", "table", "5", "pref", "100", nullptr};
    EXPECT_EQ(run(table5, out, sizeof(out)), 0);
    const char* del_by_pref[] = {"/sbin/rtctl", "rule", "del", "pref", "100", nullptr};
    EXPECT_EQ(run(del_by_pref, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ok\n");
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "100: ") == nullptr);
    EXPECT_EQ(run(del_by_pref, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -3") != nullptr);
    const char* del[] = {"/sbin/rtctl", "rule", "del", "from", "10.9.0.0/16", "pref", "300", nullptr};
    EXPECT_EQ(run(del, out, sizeof(out)), 0);
    const char* del_nat[] = {"/sbin/rtctl", "rule", "del", "from", "10.1.0.0/16", "nat", nullptr};
    EXPECT_EQ(run(del_nat, out, sizeof(out)), 0);
    EXPECT_EQ(run(del, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -3") != nullptr);
    listed_rule r[16];
    EXPECT_EQ(list_rules(r, 16), 3);
}

TEST(per_device_settings_are_directories_of_conf)
{
    const char* rows[] = {"forwarding", "mc_forwarding", "accept_redirects", "secure_redirects",
                          "shared_media", "rp_filter", "send_redirects", "accept_source_route",
                          "proxy_arp", "bootp_relay", "log_martians", "hidden"};
    const char* dirs[] = {"all", "default", "lo"};
    char path[96];
    for (const char* d : dirs)
        for (const char* r : rows) {
            snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", d, r);
            struct stat st;
            EXPECT_EQ(stat(path, &st), 0);
        }
    // The values each directory starts with.
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/accept_source_route"), "0");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/default/accept_source_route"), "1");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/lo/accept_source_route"), "1");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/send_redirects"), "1");
    // A device's own value is its own.
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/conf/lo/log_martians", "1\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/lo/log_martians"), "1");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/log_martians"), "0");
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/conf/lo/log_martians", "0\n"), 0);
    // mc_forwarding is only shown.
    EXPECT_TRUE(sys_write("/proc/sys/net/ipv4/conf/all/mc_forwarding", "1\n") != 0);
}

TEST(forwarding_in_all_switches_every_device)
{
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/conf/all/forwarding", "1\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/lo/forwarding"), "1");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/default/forwarding"), "1");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/accept_redirects"), "0");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/ip_forward"), "1");
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/lo/forwarding"), "0");
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/accept_redirects"), "1");
    // One device alone.
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/conf/lo/forwarding", "1\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/conf/all/forwarding"), "0");
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/conf/lo/forwarding", "0\n"), 0);
}

TEST(route_cache_settings_show_seconds_and_flush_is_write_only)
{
    struct {
        const char* row;
        const char* value;
    } rows[] = {{"min_delay", "2"},       {"max_delay", "10"},      {"gc_thresh", "256"},
                {"max_size", "4096"},     {"gc_min_interval", "5"}, {"gc_timeout", "300"},
                {"gc_interval", "60"},    {"redirect_load", "2"},   {"redirect_number", "9"},
                {"redirect_silence", "2048"}, {"error_cost", "100"}, {"error_burst", "500"},
                {"gc_elasticity", "8"},   {"mtu_expires", "600"}};
    char path[96];
    for (auto& r : rows) {
        snprintf(path, sizeof(path), "/proc/sys/net/ipv4/route/%s", r.row);
        EXPECT_STREQ(sys_text(path), r.value);
    }
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/max_size", "8192\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/route/max_size"), "8192");
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/max_size", "4096\n"), 0);
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/gc_timeout", "200\n"), 0);
    EXPECT_STREQ(sys_text("/proc/sys/net/ipv4/route/gc_timeout"), "200");
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/gc_timeout", "300\n"), 0);
    // Reading "flush" is refused; writing flushes.
    int fd = open("/proc/sys/net/ipv4/route/flush", O_RDONLY);
    char c;
    EXPECT_TRUE(fd < 0 || read(fd, &c, 1) < 0);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(sys_write("/proc/sys/net/ipv4/route/flush", "0\n"), 0);
}

TEST(neighbour_settings_sit_beside_conf)
{
    struct stat st;
    EXPECT_EQ(stat("/proc/sys/net/ipv4/neigh/default/gc_thresh1", &st), 0);
    EXPECT_EQ(stat("/proc/sys/net/ipv4/neigh/lo/retrans_time", &st), 0);
}

}  // namespace

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("rules: /proc is not mounted\n");
    return run_tests() ? 1 : 0;
}
