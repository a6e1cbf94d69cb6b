// The forwarding tables over fake devices, neighbours and routing netlink:
// longest prefix, TOS, priority, duplicates and replacement, zombies and
// their flush, zone growth, default-gateway rotation, multipath shares,
// info sharing, throw routes, address classes and source validation; the
// policy rules users add and delete, and their translation maps.
#include <gtest/gtest.h>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include "addr_text.h"
#include "../../fakes/kernel_fakes.h"
#include <uapi/netdev_ioctl.h>
#include <vemox/arp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/rtnetlink.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

extern volatile unsigned long jiffies;

// ---------------------------------------------------------------------------
// Fakes: two devices, a neighbour state per gateway, the route messages
// sent, the device notifiers registered.

namespace {
std::vector<notifier_block*> dev_notifiers;
}  // namespace

int register_netdevice_notifier(notifier_block* nb)
{
    dev_notifiers.push_back(nb);
    return 0;
}

namespace {
netdevice lo, eth0, eth1;
inetdev lo_in, eth0_in, eth1_in;
std::map<u32, u8> neigh_state;  // by gateway
std::vector<std::pair<int, u32>> messages;  // type, destination
neighbour fake_neigh;
}  // namespace

netdevice* dev_get(const char* name)
{
    for (netdevice* d : {&lo, &eth0, &eth1})
        if (d->name && !strcmp(d->name, name))
            return d;
    return nullptr;
}

netdevice* dev_get_by_index(int ifindex)
{
    for (netdevice* d : {&lo, &eth0, &eth1})
        if (d->ifindex == ifindex)
            return d;
    return nullptr;
}

neighbour* __neigh_lookup(neigh_table*, const void* pkey, netdevice*, int)
{
    u32 gw;
    memcpy(&gw, pkey, 4);
    auto it = neigh_state.find(gw);
    if (it == neigh_state.end())
        return nullptr;
    fake_neigh.nud_state = it->second;
    atomic_set(&fake_neigh.refcnt, 2);
    fake_neigh.tbl = &arp_tbl;
    return &fake_neigh;
}
void neigh_destroy(neighbour*) {}

netlink_header* netlink_put(sk_buff* skb, u32 port_id, u32 seq, u16 type, u32 payload)
{
    if (skb_tailroom(skb) < int(netlink_space(payload)))
        return nullptr;
    auto* h = reinterpret_cast<netlink_header*>(skb_put(skb, netlink_space(payload)));
    memset(h, 0, netlink_space(payload));
    h->type = type;
    h->seq = seq;
    h->port_id = port_id;
    return h;
}

void __rta_fill(sk_buff* skb, int type, int len, const void* data)
{
    auto* a = reinterpret_cast<rtattr*>(skb_put(skb, rta_align(rta_length(len))));
    a->rta_type = u16(type);
    a->rta_len = u16(rta_length(len));
    if (len)
        memcpy(rta_data(a), data, len);
}

bool rta_put(sk_buff* skb, int type, int len, const void* data)
{
    if (skb_tailroom(skb) < int(rta_space(len)))
        return false;
    __rta_fill(skb, type, len, data);
    return true;
}

int rtnetlink_send(sk_buff* skb, u32, u32 groups, int)
{
    EXPECT_EQ(groups, RTNL_GROUP_IPV4_ROUTE);
    auto* h = reinterpret_cast<netlink_header*>(skb->data);
    auto* rtm = static_cast<route_msg*>(netlink_data(h));
    u32 dst = 0;
    int remaining = int(h->length) - int(netlink_space(sizeof(route_msg)));
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rtm) + sizeof(route_msg));
    for (; rta_ok(a, remaining); a = rta_next(a, &remaining))
        if (a->rta_type == RTA_DST)
            memcpy(&dst, rta_data(a), 4);
    messages.push_back({h->type, dst});
    kfree_skb(skb);
    return 0;
}

namespace {

u32 htonl(u32 v) { return __builtin_bswap32(v); }

// A route request.
struct route {
    const char* dst = "0.0.0.0";
    int len = 0;
    u8 tos = 0;
    u8 type = RTN_UNICAST;
    u8 scope = RT_SCOPE_UNIVERSE;
    u32 priority = 0;
    int oif = 0;
    const char* gw = nullptr;
    u16 flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
    u32 mtu = 0;
    u32 lock = 0;
    std::vector<std::pair<int, const char*>> nexthops;  // (oif and weight - 1 packed, gateway)
};

struct request {
    route_msg rtm{};
    netlink_header nlh{};
    fib_attrs rta{};
    u32 dst, gw, prio;
    int oif;
    std::vector<u8> metrics, multipath;
    explicit request(const route& r)
    {
        rtm.family = 2;
        rtm.dst_len = u8(r.len);
        rtm.tos = r.tos;
        rtm.type = r.type;
        rtm.scope = r.scope;
        rtm.protocol = 3;
        nlh.flags = r.flags;
        dst = ip(r.dst);
        rta[RTA_DST - 1] = &dst;
        prio = r.priority;
        if (prio)
            rta[RTA_PRIORITY - 1] = &prio;
        oif = r.oif;
        if (oif)
            rta[RTA_OIF - 1] = &oif;
        if (r.gw) {
            gw = ip(r.gw);
            rta[RTA_GATEWAY - 1] = &gw;
        }
        if (r.mtu || r.lock) {
            auto put = [&](u16 type, u32 v) {
                rtattr a{8, type};
                metrics.insert(metrics.end(), (u8*)&a, (u8*)&a + 4);
                metrics.insert(metrics.end(), (u8*)&v, (u8*)&v + 4);
            };
            metrics.resize(4);
            if (r.lock)
                put(RTAX_LOCK, r.lock);
            if (r.mtu)
                put(RTAX_MTU, r.mtu);
            rtattr head{u16(metrics.size()), RTA_METRICS};
            memcpy(metrics.data(), &head, 4);
            rta[RTA_METRICS - 1] = metrics.data();
        }
        if (!r.nexthops.empty()) {
            multipath.resize(4);
            for (auto& [packed, g] : r.nexthops) {
                route_nexthop nh{16, 0, u8(packed >> 8), packed & 0xFF};
                multipath.insert(multipath.end(), (u8*)&nh, (u8*)&nh + 8);
                rtattr a{8, RTA_GATEWAY};
                u32 v = ip(g);
                multipath.insert(multipath.end(), (u8*)&a, (u8*)&a + 4);
                multipath.insert(multipath.end(), (u8*)&v, (u8*)&v + 4);
            }
            rtattr head{u16(multipath.size()), RTA_MULTIPATH};
            memcpy(multipath.data(), &head, 4);
            rta[RTA_MULTIPATH - 1] = multipath.data();
        }
    }
};

int add(int table, const route& r)
{
    request q(r);
    fib_table* tb = fib_new_table(table);
    return tb->tb_insert(tb, &q.rtm, q.rta, &q.nlh, 0);
}

int del(int table, route r)
{
    r.flags = NETLINK_F_REQUEST;
    request q(r);
    fib_table* tb = fib_get_table(table);
    return tb ? tb->tb_delete(tb, &q.rtm, q.rta, &q.nlh, 0) : -ESRCH;
}

route_key key_to(const char* dst, u8 tos = 0)
{
    route_key k;
    memset(&k, 0, sizeof(k));
    k.dst = ip(dst);
    k.tos = tos;
    return k;
}

// The result of a lookup: error, or prefix length and gateway text.
struct outcome {
    int err;
    int len;
    u32 gw;
    u32 priority;
};
outcome look(const char* dst, u8 tos = 0)
{
    route_key k = key_to(dst, tos);
    fib_result res{};
    int err = fib_lookup(&k, &res);
    if (err)
        return {err, -1, 0, 0};
    return {0, res.prefixlen, FIB_RES_NH(res).nh_gw, res.fi->fib_priority};
}

// The zones of a table as the hash keeps them (mirrored for inspection).
struct zone_view {
    zone_view* next;
    void** hash;
    int nent;
    int divisor;
};
int divisor_of(int table, int z)
{
    auto** zones = static_cast<zone_view**>(fib_get_table(table)->tb_data);
    return zones[z] ? zones[z]->divisor : 0;
}

void setup_dev(netdevice& d, inetdev& in, int index, u16 flags)
{
    memset(&d, 0, sizeof(d));
    memset(&in, 0, sizeof(in));
    d.ifindex = index;
    d.flags = flags;
    d.ip_ptr = &in;
    in.dev = &d;
}

class Fib : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        static bool started = (skb_init(), true);
        (void)started;
        setup_dev(lo, lo_in, 1, IFF_UP | IFF_LOOPBACK);
        setup_dev(eth0, eth0_in, 2, IFF_UP | IFF_BROADCAST);
        setup_dev(eth1, eth1_in, 3, IFF_UP | IFF_BROADCAST);
        neigh_state.clear();
        messages.clear();
        fn_hash_last_dflt = -1;
        fib_hash_zombies = 0;
        // The built-in rules only.
        fib_rules = &local_rule;
        local_rule.r_next = &main_rule;
        main_rule.r_next = &default_rule;
        default_rule.r_next = nullptr;
        // Fresh tables for every test (the old ones are left behind).
        memset(fib_tables, 0, sizeof(fib_tables));
        fib_info_list = nullptr;
        // The links the gateways sit on.
        route link0;
        link0.dst = "192.168.1.0";
        link0.len = 24;
        link0.scope = RT_SCOPE_LINK;
        link0.oif = 2;
        ASSERT_EQ(add(RT_TABLE_MAIN, link0), 0);
        route link1 = link0;
        link1.dst = "192.168.2.0";
        link1.oif = 3;
        ASSERT_EQ(add(RT_TABLE_MAIN, link1), 0);
        messages.clear();
    }
    static route via(const char* dst, int len, const char* gw)
    {
        route r;
        r.dst = dst;
        r.len = len;
        r.gw = gw;
        return r;
    }
};

TEST_F(Fib, LongestPrefixWinsAndAnEmptyTableIsUnreachable)
{
    EXPECT_EQ(look("10.1.2.3").err, -ENETUNREACH);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.1")), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.1.0.0", 16, "192.168.1.2")), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.1.2.0", 24, "192.168.1.3")), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.1.2.3", 32, "192.168.1.4")), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, "192.168.2.1")), 0);
    struct {
        const char* dst;
        int len;
        const char* gw;
    } cases[] = {{"10.1.2.3", 32, "192.168.1.4"}, {"10.1.2.4", 24, "192.168.1.3"}, {"10.1.3.1", 16, "192.168.1.2"},
                 {"10.200.0.1", 8, "192.168.1.1"}, {"11.0.0.1", 0, "192.168.2.1"}, {"192.168.1.77", 24, "0.0.0.0"}};
    for (auto& c : cases) {
        outcome o = look(c.dst);
        EXPECT_EQ(o.err, 0) << c.dst;
        EXPECT_EQ(o.len, c.len) << c.dst;
        EXPECT_EQ(o.gw, ip(c.gw)) << c.dst;
    }
    // Bits outside the prefix are refused, and so is a scope below the
    // type's minimum.
    EXPECT_EQ(add(RT_TABLE_MAIN, via("10.1.2.3", 24, "192.168.1.9")), -EINVAL);
    route local = via("10.9.9.9", 32, nullptr);
    local.type = RTN_LOCAL;
    local.oif = 2;
    EXPECT_EQ(add(RT_TABLE_LOCAL, local), -EINVAL);
}

TEST_F(Fib, TosRoutesOnlyServeTheirTos)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.1")), 0);
    route r = via("10.0.0.0", 8, "192.168.1.2");
    r.tos = 0x10;
    ASSERT_EQ(add(RT_TABLE_MAIN, r), 0);
    EXPECT_EQ(look("10.0.0.1", 0x10).gw, ip("192.168.1.2"));
    EXPECT_EQ(look("10.0.0.1", 0x08).gw, ip("192.168.1.1"));
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.1"));
}

TEST_F(Fib, LowerPriorityValueWinsAndDuplicatesAreRefused)
{
    route high = via("10.0.0.0", 8, "192.168.1.1");
    high.priority = 20;
    route low = via("10.0.0.0", 8, "192.168.1.2");
    low.priority = 10;
    ASSERT_EQ(add(RT_TABLE_MAIN, high), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, low), 0);
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.2"));

    EXPECT_EQ(add(RT_TABLE_MAIN, low), -EEXIST);
    route append = low;
    append.flags |= NETLINK_F_APPEND;
    EXPECT_EQ(add(RT_TABLE_MAIN, append), -EEXIST);
    route excl = via("10.0.0.0", 8, "192.168.1.5");
    excl.priority = 10;
    excl.flags |= NETLINK_F_EXCL;
    EXPECT_EQ(add(RT_TABLE_MAIN, excl), -EEXIST);
    route nocreate = via("10.5.0.0", 16, "192.168.1.5");
    nocreate.flags = NETLINK_F_REQUEST;
    EXPECT_EQ(add(RT_TABLE_MAIN, nocreate), -ENOENT);

    // Replacing swaps the node: deleted, then added.
    messages.clear();
    route repl = via("10.0.0.0", 8, "192.168.1.3");
    repl.priority = 10;
    repl.flags = NETLINK_F_REQUEST | NETLINK_F_REPLACE;
    ASSERT_EQ(add(RT_TABLE_MAIN, repl), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, RTMSG_DEL_ROUTE);
    EXPECT_EQ(messages[1].first, RTMSG_NEW_ROUTE);
    EXPECT_EQ(messages[1].second, ip("10.0.0.0"));
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.3"));

    // Deleting the preferred one falls back to the other.
    EXPECT_EQ(del(RT_TABLE_MAIN, repl), 0);
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.1"));
    EXPECT_EQ(del(RT_TABLE_MAIN, repl), -ESRCH);
}

TEST_F(Fib, TheLastRouteOfAPrefixBecomesAZombieUntilTheFlush)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.1")), 0);
    EXPECT_EQ(del(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.1")), 0);
    EXPECT_EQ(look("10.0.0.1").err, -ENETUNREACH);
    EXPECT_EQ(fib_hash_zombies, 1);
    EXPECT_EQ(del(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.1")), -ESRCH);
    // Its place is reused by the next add, without a deleted message.
    messages.clear();
    ASSERT_EQ(add(RT_TABLE_MAIN, via("10.0.0.0", 8, "192.168.1.2")), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.2"));

    // The 129th zombie flushes every table.
    fib_hash_zombies = 0;
    for (int i = 1; i <= 129; i++) {
        std::string text = "172.16." + std::to_string(i) + ".0";
        ASSERT_EQ(add(RT_TABLE_MAIN, via(text.c_str(), 24, "192.168.1.1")), 0);
    }
    for (int i = 1; i <= 128; i++) {
        std::string text = "172.16." + std::to_string(i) + ".0";
        ASSERT_EQ(del(RT_TABLE_MAIN, via(text.c_str(), 24, "192.168.1.1")), 0);
    }
    EXPECT_EQ(fib_hash_zombies, 128);
    ASSERT_EQ(del(RT_TABLE_MAIN, via("172.16.129.0", 24, "192.168.1.1")), 0);
    EXPECT_EQ(fib_hash_zombies, 0);
    auto** zones = static_cast<zone_view**>(fib_get_table(RT_TABLE_MAIN)->tb_data);
    EXPECT_EQ(zones[24]->nent, 2);  // only the two link routes are left
}

TEST_F(Fib, ZonesGrowByTheirPrefixLength)
{
    auto add_n = [&](int len, int from, int to) {
        for (int i = from; i <= to; i++) {
            u32 a = len == 32 ? htonl(0x0A000000u + i) : htonl(u32(i) << (32 - len));
            std::string text = dotted(a);
            ASSERT_EQ(add(RT_TABLE_MAIN, via(text.c_str(), len, "192.168.1.1")), 0) << text;
        }
    };
    add_n(32, 1, 65);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 32), 16);
    add_n(32, 66, 66);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 32), 256);
    add_n(32, 67, 1025);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 32), 256);
    add_n(32, 1026, 1026);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 32), 1024);
    add_n(32, 1027, 5000);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 32), 1024);
    // Every route is still found after the moves.
    for (int i : {1, 66, 700, 1026, 4999})
        EXPECT_EQ(look(dotted(htonl(0x0A000000u + i)).c_str()).len, 32) << i;

    add_n(8, 1, 64);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 8), 16);
    add_n(8, 65, 66);
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 8), 256);

    // A /4 zone has no more keys than buckets: it never grows.
    for (int t = 0; t < 100; t++) {
        route r = via(dotted(htonl(u32(1 + t % 14) << 28)).c_str(), 4, "192.168.1.1");
        r.tos = u8(t / 14 * 4);
        ASSERT_EQ(add(RT_TABLE_MAIN, r), 0) << t;
    }
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 4), 16);
}

TEST_F(Fib, EightBitZoneStopsAt256)
{
    // Same /8 key at many TOS values makes many nodes in a 256-key zone.
    for (int t = 0; t < 1100; t++) {
        route r = via("10.0.0.0", 8, "192.168.1.1");
        r.tos = u8(t & 0xFF);
        r.priority = u32(t >> 8);
        ASSERT_EQ(add(RT_TABLE_MAIN, r), 0) << t;
    }
    EXPECT_EQ(divisor_of(RT_TABLE_MAIN, 8), 256);
}

TEST_F(Fib, DefaultGatewaysRotateByNeighbourState)
{
    for (const char* gw : {"192.168.1.1", "192.168.1.2", "192.168.1.3"})
        ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, gw)), 0);
    auto select = [] {
        route_key k = key_to("8.8.8.8");
        fib_result res{};
        EXPECT_EQ(fib_lookup(&k, &res), 0);
        fib_select_default(&k, &res);
        return FIB_RES_NH(res).nh_gw;
    };
    u32 a = ip("192.168.1.1"), b = ip("192.168.1.2"), c = ip("192.168.1.3");
    // The lookup finds A first (the last added goes first in the group).
    route_key k = key_to("8.8.8.8");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    u32 first = FIB_RES_NH(res).nh_gw;
    // Name them in chain order.
    std::vector<u32> order;
    for (u32 g : {c, b, a})
        order.push_back(g);
    ASSERT_EQ(first, order[0]);
    u32 A = order[0], B = order[1], C = order[2];

    neigh_state[B] = NUD_STALE;  // A unresolved, B stale
    EXPECT_EQ(select(), B);
    EXPECT_EQ(fn_hash_last_dflt, 1);
    // B was chosen last and is only stale: passed over for a reachable C.
    neigh_state[C] = NUD_REACHABLE;
    EXPECT_EQ(select(), C);
    EXPECT_EQ(fn_hash_last_dflt, 2);
    // From the same point with C unresolved too: back to B.
    fn_hash_last_dflt = 1;
    neigh_state.erase(C);
    EXPECT_EQ(select(), B);
    // A reachable gateway found by the lookup stays.
    neigh_state[A] = NUD_REACHABLE;
    EXPECT_EQ(select(), A);
}

TEST_F(Fib, MultipathSharesFollowTheWeights)
{
    route r = via("10.0.0.0", 8, nullptr);
    r.nexthops = {{2 | (0 << 8), "192.168.1.1"}, {3 | (2 << 8), "192.168.2.1"}};
    ASSERT_EQ(add(RT_TABLE_MAIN, r), 0);
    int count[2] = {0, 0};
    for (int i = 0; i < 400; i++) {
        jiffies = 1000 + i * 7;
        route_key k = key_to("10.1.1.1");
        fib_result res{};
        ASSERT_EQ(fib_lookup(&k, &res), 0);
        ASSERT_EQ(res.fi->fib_nhs, 2);
        fib_select_multipath(&k, &res);
        count[res.nh_sel]++;
    }
    // Weights 1 and 3: every round of four gives one and three.
    EXPECT_EQ(count[0], 100);
    EXPECT_EQ(count[1], 300);

    // A next hop on a device that goes away is dead; the route remains
    // (eth1's link route dies whole).
    EXPECT_EQ(fib_sync_down(0, &eth1, 0), 1);
    route_key k = key_to("10.1.1.1");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    for (int i = 0; i < 5; i++) {
        fib_select_multipath(&k, &res);
        EXPECT_EQ(res.nh_sel, 0);
    }
    // Both gone: the info is dead and lookups pass it by.
    EXPECT_GE(fib_sync_down(0, &eth0, 0), 1);
    EXPECT_EQ(look("10.1.1.1").err, -ENETUNREACH);
    // eth0 back: its link route lives again; the multipath one still
    // misses its eth1 hop.
    EXPECT_EQ(fib_sync_up(&eth0), 1);
    EXPECT_EQ(look("192.168.1.5").err, 0);
    EXPECT_EQ(look("10.1.1.1").err, -ENETUNREACH);
}

TEST_F(Fib, IdenticalAttributesShareOneInfoWhateverTheLockMetric)
{
    route a = via("10.0.0.0", 8, "192.168.1.1");
    a.mtu = 1400;
    a.lock = 2;
    route b = via("11.0.0.0", 8, "192.168.1.1");
    b.mtu = 1400;
    ASSERT_EQ(add(RT_TABLE_MAIN, a), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, b), 0);
    route_key ka = key_to("10.0.0.1"), kb = key_to("11.0.0.1");
    fib_result ra{}, rb{};
    ASSERT_EQ(fib_lookup(&ka, &ra), 0);
    ASSERT_EQ(fib_lookup(&kb, &rb), 0);
    EXPECT_EQ(ra.fi, rb.fi);
    EXPECT_EQ(ra.fi->fib_refcnt, 2);
    EXPECT_EQ(ra.fi->fib_metrics[RTAX_LOCK - 1], 2u);
    route c = b;
    c.mtu = 1500;
    ASSERT_EQ(add(RT_TABLE_MAIN, via("12.0.0.0", 8, "192.168.1.1")), 0);
    route_key kc = key_to("12.0.0.1");
    fib_result rc{};
    ASSERT_EQ(fib_lookup(&kc, &rc), 0);
    EXPECT_NE(rc.fi, ra.fi);
}

TEST_F(Fib, ThrowContinuesWithTheNextRule)
{
    route t = via("10.0.0.0", 8, nullptr);
    t.type = RTN_THROW;
    ASSERT_EQ(add(RT_TABLE_MAIN, t), 0);
    EXPECT_EQ(look("10.0.0.1").err, -ENETUNREACH);
    ASSERT_EQ(add(RT_TABLE_DEFAULT, via("10.0.0.0", 8, "192.168.1.9")), 0);
    EXPECT_EQ(look("10.0.0.1").gw, ip("192.168.1.9"));
    route u = via("11.0.0.0", 8, nullptr);
    u.type = RTN_UNREACHABLE;
    ASSERT_EQ(add(RT_TABLE_MAIN, u), 0);
    EXPECT_EQ(look("11.0.0.1").err, -EHOSTUNREACH);
    route bad = via("12.0.0.0", 8, "192.168.1.1");
    bad.type = RTN_PROHIBIT;
    EXPECT_EQ(add(RT_TABLE_MAIN, bad), -EINVAL);  // error types take no gateway
}

TEST_F(Fib, AddressClassesAndTheLocalTable)
{
    EXPECT_EQ(inet_addr_type(ip("10.0.0.1")), RTN_BROADCAST);  // no local table yet
    route local = via("10.0.0.1", 32, nullptr);
    local.type = RTN_LOCAL;
    local.scope = RT_SCOPE_HOST;
    local.oif = 2;
    ASSERT_EQ(add(RT_TABLE_LOCAL, local), 0);
    struct {
        const char* a;
        unsigned type;
    } cases[] = {{"0.0.0.0", RTN_BROADCAST}, {"240.0.0.1", RTN_BROADCAST}, {"255.255.255.255", RTN_BROADCAST},
                 {"224.0.0.1", RTN_MULTICAST}, {"10.0.0.1", RTN_LOCAL}, {"10.0.0.2", RTN_UNICAST}};
    for (auto& c : cases)
        EXPECT_EQ(inet_addr_type(ip(c.a)), c.type) << c.a;
    EXPECT_EQ(ip_dev_find(ip("10.0.0.1")), &eth0);
    EXPECT_EQ(ip_dev_find(ip("10.0.0.2")), nullptr);
}

TEST_F(Fib, SourceValidationFollowsTheReversePath)
{
    u32 spec = 0, tag = 0;
    // 192.168.1.7 is on eth0's link: accepted there, directly reachable.
    EXPECT_EQ(fib_validate_source(ip("192.168.1.7"), ip("192.168.1.1"), 0, 2, &eth0, &spec, &tag), 1);
    // Through eth1 it is an asymmetric path: accepted without filtering.
    EXPECT_EQ(fib_validate_source(ip("192.168.1.7"), ip("192.168.2.1"), 0, 3, &eth1, &spec, &tag), 0);
    // With an address on eth1 and reverse-path filtering on, refused.
    inet_ifa ifa{};
    eth1_in.ifa_list = &ifa;
    ipv4_devconf.rp_filter = 1;
    eth1_in.cnf.rp_filter = 1;
    EXPECT_EQ(fib_validate_source(ip("192.168.1.7"), ip("192.168.2.1"), 0, 3, &eth1, &spec, &tag), -EINVAL);
    // No route back at all: refused under filtering, accepted without.
    EXPECT_EQ(fib_validate_source(ip("8.8.8.8"), ip("192.168.2.1"), 0, 3, &eth1, &spec, &tag), -EINVAL);
    ipv4_devconf.rp_filter = 0;
    EXPECT_EQ(fib_validate_source(ip("8.8.8.8"), ip("192.168.2.1"), 0, 3, &eth1, &spec, &tag), 0);
    eth1_in.ifa_list = nullptr;
    eth1_in.cnf.rp_filter = 0;
    // A device without IPv4 data refuses everything.
    eth1.ip_ptr = nullptr;
    EXPECT_EQ(fib_validate_source(ip("192.168.2.7"), ip("192.168.2.1"), 0, 3, &eth1, &spec, &tag), -EINVAL);
}

TEST_F(Fib, ProcRouteListsTheMainTableInFixedLines)
{
    route r = via("10.0.0.0", 8, "192.168.1.1");
    r.priority = 5;
    ASSERT_EQ(add(RT_TABLE_MAIN, r), 0);
    route local = via("10.9.9.9", 32, nullptr);
    local.type = RTN_LOCAL;
    local.scope = RT_SCOPE_HOST;
    local.oif = 2;
    ASSERT_EQ(add(RT_TABLE_LOCAL, local), 0);  // not listed
    eth0.name = const_cast<char*>("eth0");
    eth1.name = const_cast<char*>("eth1");

    static char page[4096];
    char* start = nullptr;
    int n = fib_get_procinfo(page, &start, 0, 4096, 0);
    ASSERT_EQ(n, 4 * 128);
    EXPECT_EQ(start, page);
    std::string text(page, n);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(text[i * 128 + 127], '\n') << i;
    EXPECT_EQ(text.substr(0, 5), "Iface");
    // Longest prefix first; addresses as the stored words.
    size_t link0 = text.find("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ");
    size_t link1 = text.find("eth1\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ");
    EXPECT_TRUE(link0 == 128 || link0 == 256) << text;
    EXPECT_TRUE(link1 == 128 || link1 == 256) << text;
    EXPECT_EQ(text.find("eth0\t0000000A\t0101A8C0\t0003\t0\t0\t5\t000000FF\t0\t0\t0 "), 384u);

    // An offset inside the third line starts there.
    n = fib_get_procinfo(page, &start, 2 * 128 + 10, 100, 0);
    EXPECT_EQ(start, page + 10);
    EXPECT_EQ(n, 100);
    n = fib_get_procinfo(page, &start, 4 * 128, 4096, 0);
    EXPECT_EQ(n, 0);
}

// The route ioctl record as a user program fills it.
route_ioctl_entry rtentry(const char* dst, const char* mask, const char* gw, u16 flags, const char* dev = nullptr)
{
    route_ioctl_entry r;
    memset(&r, 0, sizeof(r));
    auto put = [](u8* sa, const char* a) {
        u16 family = 2;
        memcpy(sa, &family, 2);
        u32 v = ip(a);
        memcpy(sa + 4, &v, 4);
    };
    put(r.dst, dst);
    if (mask)
        put(r.genmask, mask);
    if (gw)
        put(r.gateway, gw);
    r.flags = flags;
    r.dev = u32(uintptr_t(dev));
    return r;
}

TEST_F(Fib, RouteIoctlsConvertTheRecord)
{
    fake::has_capability = true;
    // Gateways are judged unicast through the local table.
    route local = via("192.168.1.100", 32, nullptr);
    local.type = RTN_LOCAL;
    local.scope = RT_SCOPE_HOST;
    local.oif = 2;
    ASSERT_EQ(add(RT_TABLE_LOCAL, local), 0);
    route_ioctl_entry r = rtentry("10.0.0.0", "255.0.255.0", "192.168.1.1", RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -EINVAL);
    r = rtentry("10.0.0.1", "255.0.0.0", "192.168.1.1", RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -EINVAL);
    r = rtentry("10.0.0.0", "255.0.0.0", nullptr, RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -EINVAL);  // gateway flag without a gateway
    EXPECT_EQ(ip_rt_ioctl(0x8999, &r), -EINVAL);

    r = rtentry("10.0.0.0", "255.0.0.0", "192.168.1.1", RTF_UP | RTF_GATEWAY | RTF_MTU);
    r.mtu = 1400;
    r.metric = 3;
    ASSERT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), 0);
    route_key k = key_to("10.2.3.4");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    EXPECT_EQ(res.prefixlen, 8);
    EXPECT_EQ(res.scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(res.fi->fib_priority, 2u);
    EXPECT_EQ(res.fi->fib_protocol, 3);
    EXPECT_EQ(res.fi->fib_metrics[RTAX_MTU - 1], 1400u);
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -EEXIST);

    // A host route through a named device, on the link.
    static char name[] = "eth1";
    eth1.name = name;
    r = rtentry("172.16.0.9", nullptr, nullptr, RTF_UP | RTF_HOST, name);
    ASSERT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), 0);
    k = key_to("172.16.0.9");
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    EXPECT_EQ(res.prefixlen, 32);
    EXPECT_EQ(res.scope, RT_SCOPE_LINK);
    EXPECT_EQ(FIB_RES_NH(res).nh_dev, &eth1);
    static char missing[] = "eth7";
    r = rtentry("172.16.0.10", nullptr, nullptr, RTF_UP | RTF_HOST, missing);
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -ENODEV);

    // Deleting, then deleting again; no right, no change.
    r = rtentry("10.0.0.0", "255.0.0.0", "192.168.1.1", RTF_UP | RTF_GATEWAY);
    EXPECT_EQ(ip_rt_ioctl(IOC_DEL_ROUTE, &r), 0);
    EXPECT_EQ(look("10.2.3.4").err, -ENETUNREACH);
    EXPECT_EQ(ip_rt_ioctl(IOC_DEL_ROUTE, &r), -ESRCH);
    fake::has_capability = false;
    EXPECT_EQ(ip_rt_ioctl(IOC_ADD_ROUTE, &r), -EPERM);
    fake::has_capability = true;
}

// Route messages of a dump: one per live route, resumed where a full
// buffer stopped.
TEST_F(Fib, DumpsListEveryLiveRouteAcrossBuffers)
{
    for (int i = 1; i <= 40; i++)
        ASSERT_EQ(add(RT_TABLE_MAIN, via(("10." + std::to_string(i) + ".0.0").c_str(), 16, "192.168.1.1")), 0);
    ASSERT_EQ(del(RT_TABLE_MAIN, via("10.7.0.0", 16, "192.168.1.1")), 0);  // a zombie: not listed
    nl_dump_state cb;
    memset(&cb, 0, sizeof(cb));
    std::vector<u32> seen;
    for (int round = 0; round < 20; round++) {
        sk_buff* skb = alloc_skb(512, GFP_KERNEL);
        int len = inet_dump_fib(skb, &cb);
        long remaining = len;
        for (auto* h = reinterpret_cast<netlink_header*>(skb->data); netlink_ok(h, remaining);
             h = netlink_next(h, &remaining)) {
            EXPECT_EQ(h->type, RTMSG_NEW_ROUTE);
            auto* rtm = static_cast<route_msg*>(netlink_data(h));
            EXPECT_EQ(rtm->family, 2);
            int alen = int(h->length) - int(netlink_space(sizeof(route_msg)));
            auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rtm) + sizeof(route_msg));
            for (; rta_ok(a, alen); a = rta_next(a, &alen))
                if (a->rta_type == RTA_DST)
                    seen.push_back(*static_cast<u32*>(rta_data(a)));
        }
        kfree_skb(skb);
        if (len == 0)
            break;
    }
    // 39 routes plus the two link routes, each once.
    EXPECT_EQ(seen.size(), 41u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ip("10.7.0.0")), 0);
}

// ---------------------------------------------------------------------------
// Policy rules.

// A rule request as routing netlink hands it over.
struct rule_req {
    const char* src = nullptr;
    int src_len = 0;
    const char* dst = nullptr;
    int dst_len = 0;
    u8 tos = 0;
    u8 table = 0;
    u8 action = RTN_UNICAST;
    long pref = -1;  // -1: not given
    const char* ifname = nullptr;
    int ifname_len = -1;  // attribute payload; -1: the name with its terminator
    const char* srcmap = nullptr;
};

int rule_msg(int type, const rule_req& q)
{
    alignas(4) u8 buf[256] = {};
    auto* nlh = reinterpret_cast<netlink_header*>(buf);
    nlh->type = u16(type);
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    rtm->family = 2;
    rtm->src_len = u8(q.src_len);
    rtm->dst_len = u8(q.dst_len);
    rtm->tos = q.tos;
    rtm->table = q.table;
    rtm->type = q.action;
    rtattr* attrs[RTA_SLOTS] = {};
    u8* tail = buf + netlink_space(sizeof(route_msg));
    auto put = [&](u16 t, const void* data, int len) {
        auto* a = reinterpret_cast<rtattr*>(tail);
        a->rta_type = t;
        a->rta_len = u16(rta_length(len));
        memcpy(rta_data(a), data, len);
        attrs[t - 1] = a;
        tail += rta_space(len);
    };
    u32 v;
    if (q.src && (v = ip(q.src), true))
        put(RULE_ATTR_SRC, &v, 4);
    if (q.dst && (v = ip(q.dst), true))
        put(RULE_ATTR_DST, &v, 4);
    if (q.srcmap && (v = ip(q.srcmap), true))
        put(RULE_ATTR_SRCMAP, &v, 4);
    if (q.pref >= 0 && (v = u32(q.pref), true))
        put(RULE_ATTR_PREF, &v, 4);
    if (q.ifname) {
        char name[32] = {};
        strcpy(name, q.ifname);
        put(RULE_ATTR_IFNAME, name, q.ifname_len >= 0 ? q.ifname_len : int(strlen(q.ifname)) + 1);
    }
    nlh->length = u32(tail - buf);
    return type == RTMSG_NEW_RULE ? inet_rtm_newrule(nullptr, nlh, attrs) : inet_rtm_delrule(nullptr, nlh, attrs);
}
int add_rule(const rule_req& q) { return rule_msg(RTMSG_NEW_RULE, q); }
int del_rule(const rule_req& q) { return rule_msg(RTMSG_DEL_RULE, q); }

// The list as (preference, table) pairs.
std::vector<std::pair<u32, int>> rule_list()
{
    std::vector<std::pair<u32, int>> v;
    for (fib_rule* r = fib_rules; r; r = r->r_next)
        v.push_back({r->r_preference, r->r_table});
    return v;
}

outcome look_from(const char* dst, const char* src, int iif = 0)
{
    route_key k = key_to(dst);
    k.src = ip(src);
    k.iif = iif;
    fib_result res{};
    int err = fib_lookup(&k, &res);
    if (err)
        return {err, -1, 0, 0};
    return {0, res.prefixlen, FIB_RES_NH(res).nh_gw, res.fi->fib_priority};
}

using rules = std::vector<std::pair<u32, int>>;

TEST_F(Fib, RulesArePlacedByPreference)
{
    // Without a preference: one below the second rule's, so each such rule
    // goes in front of the one added before it.
    rule_req a;
    a.table = 100;
    ASSERT_EQ(add_rule(a), 0);
    rule_req b = a;
    b.table = 101;
    ASSERT_EQ(add_rule(b), 0);
    rule_req c = a;
    c.table = 102;
    c.pref = 100;
    ASSERT_EQ(add_rule(c), 0);
    rule_req d = a;
    d.table = 103;
    d.pref = 40000;
    ASSERT_EQ(add_rule(d), 0);
    rule_req e = a;
    e.table = 104;
    e.pref = 32765;  // given: after the rule of equal preference
    ASSERT_EQ(add_rule(e), 0);
    EXPECT_EQ(rule_list(), (rules{{0, 255}, {100, 102}, {32764, 101}, {32765, 100}, {32765, 104}, {32766, 254},
                                  {32767, 253}, {40000, 103}}));
    // Table 0 with a unicast or translation action gets the lowest unused
    // table, made for it.
    rule_req fresh;
    fresh.pref = 200;
    ASSERT_EQ(add_rule(fresh), 0);
    fresh.pref = 201;
    fresh.action = RTN_NAT;
    ASSERT_EQ(add_rule(fresh), 0);
    EXPECT_EQ(rule_list()[2], (std::pair<u32, int>{200, 1}));
    EXPECT_EQ(rule_list()[3], (std::pair<u32, int>{201, 2}));
    EXPECT_NE(fib_tables[1], nullptr);
    EXPECT_NE(fib_tables[2], nullptr);
}

TEST_F(Fib, MalformedRulesAreRefused)
{
    size_t before = rule_list().size();
    rule_req tos;
    tos.tos = 0x01;
    rule_req src;
    src.src = "10.0.0.0";
    src.src_len = 33;
    rule_req dst;
    dst.dst = "10.0.0.0";
    dst.dst_len = 33;
    rule_req name;
    name.ifname = "abcdefghijklmnopq";  // 18 bytes with the terminator
    for (const rule_req* q : {&tos, &src, &dst, &name})
        EXPECT_EQ(add_rule(*q), -EINVAL);
    EXPECT_EQ(rule_list().size(), before);
    // A TOS with only permitted bits is taken.
    rule_req ok;
    ok.tos = 0x10;
    ok.table = 100;
    EXPECT_EQ(add_rule(ok), 0);
}

TEST_F(Fib, RuleDeletionMatchesEveryGivenSelector)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, "192.168.1.1")), 0);
    rule_req r;
    r.src = "10.9.0.0";
    r.src_len = 16;
    r.table = 100;
    ASSERT_EQ(add_rule(r), 0);
    // The prefix lengths are always compared: a message without them
    // finds no user rule, and no other rule fits its source.
    rule_req wrong_len = r;
    wrong_len.src_len = 0;
    EXPECT_EQ(del_rule(wrong_len), -ESRCH);
    rule_req wrong_table = r;
    wrong_table.table = 101;
    EXPECT_EQ(del_rule(wrong_table), -ESRCH);
    EXPECT_EQ(del_rule(r), 0);
    EXPECT_EQ(del_rule(r), -ESRCH);
    // Preference 0 (the local rule) stays.
    rule_req local;
    local.pref = 0;
    local.action = 0;
    EXPECT_EQ(del_rule(local), -EPERM);
    EXPECT_EQ(rule_list(), (rules{{0, 255}, {32766, 254}, {32767, 253}}));
    // The main rule goes (not freed): lookups skip the main table.
    EXPECT_EQ(look("10.1.2.3").gw, ip("192.168.1.1"));
    rule_req main;
    main.pref = 32766;
    EXPECT_EQ(del_rule(main), 0);
    EXPECT_EQ(look("10.1.2.3").err, -ENETUNREACH);
    EXPECT_EQ(rule_list(), (rules{{0, 255}, {32767, 253}}));
}

TEST_F(Fib, ASourceRulePicksAnotherGateway)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, "192.168.1.1")), 0);
    ASSERT_EQ(add(100, via("0.0.0.0", 0, "192.168.2.1")), 0);
    rule_req r;
    r.src = "10.9.0.0";
    r.src_len = 16;
    r.table = 100;
    r.pref = 1000;
    ASSERT_EQ(add_rule(r), 0);
    EXPECT_EQ(look_from("172.16.0.1", "10.9.4.4").gw, ip("192.168.2.1"));
    EXPECT_EQ(look_from("172.16.0.1", "10.8.4.4").gw, ip("192.168.1.1"));
    // Refusing rules end the walk with their error.
    struct {
        u8 action;
        int err;
    } refusals[] = {{RTN_UNREACHABLE, -ENETUNREACH}, {RTN_PROHIBIT, -EACCES}, {RTN_BLACKHOLE, -EINVAL}};
    for (auto& c : refusals) {
        rule_req q;
        q.src = "10.7.0.0";
        q.src_len = 16;
        q.action = c.action;
        q.table = 100;
        q.pref = 500;
        ASSERT_EQ(add_rule(q), 0);
        EXPECT_EQ(look_from("172.16.0.1", "10.7.1.1").err, c.err) << int(c.action);
        ASSERT_EQ(del_rule(q), 0);
    }
}

TEST_F(Fib, ARuleForAnInputDeviceWaitsForIt)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, "192.168.1.1")), 0);
    ASSERT_EQ(add(100, via("0.0.0.0", 0, "192.168.2.1")), 0);
    dev_notifiers.clear();
    fib_rules_init();
    ASSERT_EQ(dev_notifiers.size(), 1u);
    notifier_block* nb = dev_notifiers[0];
    rule_req r;
    r.ifname = "ppp0";
    r.table = 100;
    r.pref = 10;
    ASSERT_EQ(add_rule(r), 0);
    EXPECT_EQ(fib_rules->r_next->r_ifindex, -1);
    // No device by that name: the rule matches no input, not even index 0's
    // output lookups.
    EXPECT_EQ(look_from("172.16.0.1", "0.0.0.0", 3).gw, ip("192.168.1.1"));
    EXPECT_EQ(look_from("172.16.0.1", "0.0.0.0", 0).gw, ip("192.168.1.1"));
    char name[] = "ppp0";
    eth1.name = name;
    nb->notifier_call(nb, NETDEV_REGISTER, &eth1);
    EXPECT_EQ(look_from("172.16.0.1", "0.0.0.0", 3).gw, ip("192.168.2.1"));
    EXPECT_EQ(look_from("172.16.0.1", "0.0.0.0", 2).gw, ip("192.168.1.1"));
    nb->notifier_call(nb, NETDEV_UNREGISTER, &eth1);
    EXPECT_EQ(look_from("172.16.0.1", "0.0.0.0", 3).gw, ip("192.168.1.1"));
    // A rule added while the device exists is bound at once; deletion by
    // name compares the name.
    nb->notifier_call(nb, NETDEV_REGISTER, &eth1);
    rule_req now = r;
    now.pref = 11;
    now.table = 101;
    ASSERT_EQ(add_rule(now), 0);
    EXPECT_EQ(fib_rules->r_next->r_next->r_ifindex, 3);
    rule_req other = now;
    other.ifname = "ppp1";
    EXPECT_EQ(del_rule(other), -ESRCH);
    EXPECT_EQ(del_rule(now), 0);
    eth1.name = nullptr;
}

TEST_F(Fib, RuleDumpsResumeWhereTheBufferFilled)
{
    for (int i = 0; i < 6; i++) {
        rule_req r;
        r.src = "10.9.0.0";
        r.src_len = 16;
        r.table = u8(100 + i);
        r.pref = 1000 + i;
        r.ifname = "eth0";
        ASSERT_EQ(add_rule(r), 0);
    }
    nl_dump_state cb;
    memset(&cb, 0, sizeof(cb));
    std::vector<int> tables;
    int rounds = 0;
    for (; rounds < 20; rounds++) {
        sk_buff* skb = alloc_skb(140, GFP_KERNEL);  // two rule messages at most
        int len = inet_dump_rules(skb, &cb);
        long remaining = len;
        for (auto* h = reinterpret_cast<netlink_header*>(skb->data); netlink_ok(h, remaining);
             h = netlink_next(h, &remaining)) {
            EXPECT_EQ(h->type, RTMSG_NEW_RULE);
            auto* rtm = static_cast<route_msg*>(netlink_data(h));
            tables.push_back(rtm->table);
            if (rtm->table >= 100 && rtm->table < RT_TABLE_DEFAULT) {
                // Source, device name and preference, in that order.
                std::vector<int> order;
                int alen = int(h->length) - int(netlink_space(sizeof(route_msg)));
                auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rtm) + sizeof(route_msg));
                for (; rta_ok(a, alen); a = rta_next(a, &alen))
                    order.push_back(a->rta_type);
                EXPECT_EQ(order, (std::vector<int>{RULE_ATTR_SRC, RULE_ATTR_IFNAME, RULE_ATTR_PREF}));
                EXPECT_EQ(rtm->src_len, 16);
            }
        }
        kfree_skb(skb);
        if (len == 0)
            break;
    }
    EXPECT_GT(rounds, 3);
    EXPECT_EQ(tables, (std::vector<int>{255, 100, 101, 102, 103, 104, 105, 254, 253}));
}

TEST_F(Fib, TranslationRulesMapSourceAndDestination)
{
    // 10.200.0.0/16 is a translation block in the local table.
    route nat = via("10.200.0.0", 16, "10.200.0.0");
    nat.type = RTN_NAT;
    nat.scope = RT_SCOPE_HOST;
    ASSERT_EQ(add(RT_TABLE_LOCAL, nat), 0);
    route local = via("192.168.1.5", 32, nullptr);
    local.type = RTN_LOCAL;
    local.scope = RT_SCOPE_HOST;
    local.oif = 2;
    ASSERT_EQ(add(RT_TABLE_LOCAL, local), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, via("0.0.0.0", 0, "192.168.1.1")), 0);

    struct {
        const char* srcmap;
        const char* expect;
        u32 flag;
    } cases[] = {
        {"10.200.0.0", "10.200.3.4", RTCF_SNAT},  // translation block: host part kept
        {"192.168.1.5", "192.168.1.5", RTCF_MASQ},  // local address
        {"0.0.0.0", "0.0.0.0", RTCF_MASQ},          // no map: the output address
        {"172.16.0.9", "10.1.3.4", 0},              // anything else: unchanged
    };
    for (auto& c : cases) {
        rule_req r;
        r.src = "10.1.0.0";
        r.src_len = 16;
        r.action = RTN_NAT;
        r.table = RT_TABLE_MAIN;
        r.pref = 50;
        r.srcmap = c.srcmap;
        ASSERT_EQ(add_rule(r), 0);
        route_key k = key_to("172.16.0.1");
        k.src = ip("10.1.3.4");
        fib_result res{};
        ASSERT_EQ(fib_lookup(&k, &res), 0);
        u32 flags = 0;
        EXPECT_EQ(fib_rules_policy(k.src, &res, &flags), ip(c.expect)) << c.srcmap;
        EXPECT_EQ(flags, c.flag) << c.srcmap;
        ASSERT_EQ(del_rule(r), 0);
    }
    // A plain rule maps nothing.
    route_key k = key_to("172.16.0.1");
    k.src = ip("10.1.3.4");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    u32 flags = 0;
    EXPECT_EQ(fib_rules_policy(k.src, &res, &flags), ip("10.1.3.4"));
    EXPECT_EQ(flags, 0u);

    // A translation route maps the host part onto its gateway's block.
    route dnat = via("10.50.0.0", 16, "192.168.7.0");
    dnat.type = RTN_NAT;
    dnat.scope = RT_SCOPE_HOST;
    ASSERT_EQ(add(RT_TABLE_LOCAL, dnat), 0);
    k = key_to("10.50.1.2");
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    ASSERT_EQ(res.type, RTN_NAT);
    EXPECT_EQ(fib_rules_map_destination(ip("10.50.1.2"), &res), ip("192.168.7.0") | ip("0.0.1.2"));
}

}  // namespace
