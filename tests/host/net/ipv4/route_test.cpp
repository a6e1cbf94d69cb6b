// The routing cache over real forwarding tables and fake devices: hits
// return the same entry, local and loopback output, martians, the
// transparent-proxy bit, MTU clamping, input to local addresses and
// unreachable networks, and the collector's overflow.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <map>
#include <set>
#include "../net_fakes.h"
#include "addr_text.h"
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/rtnetlink.h>
#include <vemox/proc_fs.h>
#include <vemox/route.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

extern "C" {
netdevice loopback_dev;
}

namespace {
netdevice eth0;
inetdev eth0_in, lo_in;
char eth0_name[] = "eth0";
char lo_name[] = "lo";
}  // namespace

netdevice* dev_get_by_index(int ifindex)
{
    for (netdevice* d : {&loopback_dev, &eth0})
        if (d->ifindex == ifindex)
            return d;
    return nullptr;
}
// Replies to get-route requests, as the requester would read them.
namespace {
std::vector<std::string> replies;
}
int netlink_unicast(sock*, sk_buff* skb, u32, int)
{
    replies.emplace_back(reinterpret_cast<const char*>(skb->data), skb->len);
    kfree_skb(skb);
    return 0;
}
// Message and attribute writers shaped as routing netlink's.
netlink_header* netlink_put(sk_buff* skb, u32 port_id, u32 seq, u16 type, u32 payload)
{
    u32 size = netlink_space(payload);
    if (skb_tailroom(skb) < int(size))
        return nullptr;
    auto* nlh = reinterpret_cast<netlink_header*>(skb_put(skb, size));
    memset(nlh, 0, size);
    *nlh = {sizeof(netlink_header) + payload, type, 0, seq, port_id};
    return nlh;
}
bool rta_put(sk_buff* skb, int type, int len, const void* data)
{
    u32 size = netlink_align(sizeof(rtattr) + u32(len));
    if (skb_tailroom(skb) < int(size))
        return false;
    auto* a = reinterpret_cast<rtattr*>(skb_put(skb, size));
    memset(a, 0, size);
    *a = {u16(sizeof(rtattr) + len), u16(type)};
    if (len)
        memcpy(a + 1, data, size_t(len));
    return true;
}
int ip_local_deliver(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

namespace {


int add(int table, const char* dst, int len, u8 type, u8 scope, int oif, const char* gw = nullptr)
{
    route_msg rtm{};
    rtm.family = 2;
    rtm.dst_len = u8(len);
    rtm.type = type;
    rtm.scope = scope;
    netlink_header nlh{};
    nlh.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
    fib_attrs rta{};
    u32 d = ip(dst), g = gw ? ip(gw) : 0;
    rta[RTA_DST - 1] = &d;
    if (oif)
        rta[RTA_OIF - 1] = &oif;
    if (gw)
        rta[RTA_GATEWAY - 1] = &g;
    fib_table* tb = fib_new_table(table);
    return tb->tb_insert(tb, &rtm, rta, &nlh, 0);
}

sk_buff* received(netdevice* dev)
{
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb->dev = dev;
    skb->protocol = __builtin_bswap16(ETH_P_IP);
    skb->fw_mark = 0;
    skb->dst = nullptr;
    return skb;
}

class RouteCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        static bool started = (skb_init(), true);
        (void)started;
        rt_run_flush();
        memset(fib_tables, 0, sizeof(fib_tables));
        fib_info_list = nullptr;
        memset(&loopback_dev, 0, sizeof(loopback_dev));
        loopback_dev.name = lo_name;
        loopback_dev.ifindex = 1;
        loopback_dev.flags = IFF_UP | IFF_LOOPBACK;
        loopback_dev.mtu = 3924;
        loopback_dev.ip_ptr = &lo_in;
        memset(&eth0, 0, sizeof(eth0));
        eth0.name = eth0_name;
        eth0.ifindex = 2;
        eth0.flags = IFF_UP | IFF_BROADCAST;
        eth0.mtu = 1500;
        eth0.header_len = 14;
        eth0.ip_ptr = &eth0_in;
        memset(&eth0_in, 0, sizeof(eth0_in));
        memset(&lo_in, 0, sizeof(lo_in));
        ipv4_devconf.log_martians = 0;
        ipv4_devconf.forwarding = 0;
        ASSERT_EQ(add(RT_TABLE_LOCAL, "10.0.0.1", 32, RTN_LOCAL, RT_SCOPE_HOST, 2), 0);
        ASSERT_EQ(add(RT_TABLE_LOCAL, "127.0.0.1", 32, RTN_LOCAL, RT_SCOPE_HOST, 1), 0);
        ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 24, RTN_UNICAST, RT_SCOPE_LINK, 2), 0);
        ASSERT_EQ(add(RT_TABLE_MAIN, "0.0.0.0", 0, RTN_UNICAST, RT_SCOPE_UNIVERSE, 0, "10.0.0.254"), 0);
    }
    void TearDown() override { rt_run_flush(); }
};

TEST_F(RouteCache, OutputHitsReturnTheSameEntry)
{
    rt_cache_entry *a = nullptr, *b = nullptr;
    ASSERT_EQ(ip_route_output(&a, ip("10.0.0.7"), 0, 0, 0), 0);
    ASSERT_EQ(ip_route_output(&b, ip("10.0.0.7"), 0, 0, 0), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(atomic_read(&a->u.use), 2);
    EXPECT_EQ(a->u.dev, &eth0);
    EXPECT_EQ(a->rt_gateway, ip("10.0.0.7"));
    EXPECT_EQ(a->u.path_mtu, 1500u);

    // Through the default gateway; a different TOS is another entry.
    rt_cache_entry *c = nullptr, *d = nullptr;
    ASSERT_EQ(ip_route_output(&c, ip("8.8.8.8"), 0, 0, 0), 0);
    EXPECT_EQ(c->rt_gateway, ip("10.0.0.254"));
    ASSERT_EQ(ip_route_output(&d, ip("8.8.8.8"), 0, 0x10, 0), 0);
    EXPECT_NE(c, d);
    for (rt_cache_entry* r : {a, b, c, d})
        dst_release(&r->u);
}

TEST_F(RouteCache, OutputToNothingIsTheLoopback)
{
    rt_cache_entry* rt = nullptr;
    ASSERT_EQ(ip_route_output(&rt, 0, 0, 0, 0), 0);
    EXPECT_EQ(rt->rt_dst, ip("127.0.0.1"));
    EXPECT_EQ(rt->rt_src, ip("127.0.0.1"));
    EXPECT_EQ(rt->u.dev, &loopback_dev);
    EXPECT_TRUE(rt->rt_flags & RTCF_LOCAL);
    EXPECT_EQ(rt->u.input, ip_local_deliver);
    dst_release(&rt->u);

    // Our own address goes through the loopback device too.
    ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.1"), 0, 0, 0), 0);
    EXPECT_EQ(rt->u.dev, &loopback_dev);
    EXPECT_EQ(rt->rt_src, ip("10.0.0.1"));
    dst_release(&rt->u);
}

TEST_F(RouteCache, OutputRefusals)
{
    rt_cache_entry* rt = nullptr;
    struct {
        const char* dst;
        const char* src;
        u32 tos;
        int oif;
        int err;
    } cases[] = {
        {"10.0.0.7", "224.0.0.1", 0, 0, -EINVAL},   // multicast source
        {"10.0.0.7", "240.0.0.1", 0, 0, -EINVAL},   // class E source
        {"10.0.0.7", "10.9.9.9", 0, 0, -EINVAL},    // not ours
        {"10.0.0.7", nullptr, 0, 9, -ENODEV},       // no such device
        {"240.0.0.9", nullptr, 0, 0, -EINVAL},      // class E destination
    };
    for (auto& c : cases) {
        EXPECT_EQ(ip_route_output(&rt, ip(c.dst), c.src ? ip(c.src) : 0, c.tos, c.oif), c.err) << c.dst;
    }
    memset(fib_tables, 0, sizeof(fib_tables));
    EXPECT_EQ(ip_route_output(&rt, ip("8.8.8.8"), 0, 0, 0), -ENETUNREACH);
}

TEST_F(RouteCache, TransparentProxyEntriesAreSeparate)
{
    rt_cache_entry* rt = nullptr;
    u32 foreign = ip("10.0.0.9");
    EXPECT_EQ(ip_route_output(&rt, ip("10.0.0.7"), foreign, 0, 0), -EINVAL);
    ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.7"), foreign, 0x80000000u, 0), 0);
    EXPECT_TRUE(rt->rt_flags & RTCF_TPROXY);
    rt_cache_entry* again = nullptr;
    ASSERT_EQ(ip_route_output(&again, ip("10.0.0.7"), foreign, 0x80000000u, 0), 0);
    EXPECT_EQ(again, rt);
    // An ordinary lookup never matches it.
    EXPECT_EQ(ip_route_output(&again, ip("10.0.0.7"), foreign, 0, 0), -EINVAL);
    dst_release(&rt->u);
    dst_release(&rt->u);
}

TEST_F(RouteCache, PathMtuIsClampedToTheDevice)
{
    for (auto [mtu, expect] : {std::pair<u32, u32>{100000, 65520}, {40, 68}, {1500, 1500}}) {
        rt_run_flush();
        eth0.mtu = mtu;
        rt_cache_entry* rt = nullptr;
        ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.7"), 0, 0, 0), 0);
        EXPECT_EQ(rt->u.path_mtu, expect) << mtu;
        dst_release(&rt->u);
    }
}

TEST_F(RouteCache, InputToUsIsDeliveredLocally)
{
    sk_buff* skb = received(&eth0);
    ASSERT_EQ(ip_route_input(skb, ip("10.0.0.1"), ip("10.0.0.7"), 0, &eth0), 0);
    auto* rt = skb_route(skb);
    EXPECT_EQ(rt->u.input, ip_local_deliver);
    EXPECT_TRUE(rt->rt_flags & RTCF_LOCAL);
    EXPECT_TRUE(rt->rt_flags & RTCF_DIRECTSRC);
    EXPECT_EQ(rt->rt_spec_dst, ip("10.0.0.1"));
    sk_buff* skb2 = received(&eth0);
    ASSERT_EQ(ip_route_input(skb2, ip("10.0.0.1"), ip("10.0.0.7"), 0, &eth0), 0);
    EXPECT_EQ(skb2->dst, skb->dst);
    kfree_skb(skb);
    kfree_skb(skb2);

    // The limited broadcast.
    skb = received(&eth0);
    ASSERT_EQ(ip_route_input(skb, 0xFFFFFFFF, ip("10.0.0.7"), 0, &eth0), 0);
    EXPECT_TRUE(skb_route(skb)->rt_flags & RTCF_BROADCAST);
    kfree_skb(skb);
}

TEST_F(RouteCache, ForeignDestinationsNeedForwarding)
{
    sk_buff* skb = received(&eth0);
    EXPECT_EQ(ip_route_input(skb, ip("8.8.8.8"), ip("10.0.0.7"), 0, &eth0), -EINVAL);
    ipv4_devconf.forwarding = 1;
    eth0_in.cnf.forwarding = 1;
    ASSERT_EQ(ip_route_input(skb, ip("8.8.8.8"), ip("10.0.0.7"), 0, &eth0), 0);
    EXPECT_EQ(skb_route(skb)->u.input, ip_forward);
    EXPECT_EQ(skb_route(skb)->rt_gateway, ip("10.0.0.254"));
    // Back out of the device it came in by, to an on-link source.
    kfree_skb(skb);

    // No route at all: an unreachable entry that reports the error.
    memset(fib_tables, 0, sizeof(fib_tables));
    add(RT_TABLE_LOCAL, "10.0.0.1", 32, RTN_LOCAL, RT_SCOPE_HOST, 2);
    skb = received(&eth0);
    ASSERT_EQ(ip_route_input(skb, ip("9.9.9.9"), ip("10.0.0.7"), 0, &eth0), 0);
    EXPECT_EQ(skb_route(skb)->u.input, ip_error);
    EXPECT_EQ(skb_route(skb)->u.error, ENETUNREACH);
    kfree_skb(skb);
    ipv4_devconf.forwarding = 0;
    eth0_in.cnf.forwarding = 0;
}

TEST_F(RouteCache, MartiansAreRefusedAndLoggedOnRequest)
{
    unsigned char frame[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 8, 0};
    sk_buff* skb = received(&eth0);
    skb->link_hdr = frame;
    EXPECT_EQ(ip_route_input(skb, ip("10.0.0.1"), ip("127.0.0.1"), 0, &eth0), -EINVAL);
    EXPECT_EQ(netfake::log, "");
    eth0_in.cnf.log_martians = 1;
    EXPECT_EQ(ip_route_input(skb, ip("10.0.0.1"), ip("127.0.0.1"), 0, &eth0), -EINVAL);
    EXPECT_EQ(netfake::log,
              "<4>martian source 0100007f for 0100000a, dev eth0\n"
              "<4>ll header: 00 01 02 03 04 05 06 07 08 09 0a 0b 08 00\n");
    netfake::log.clear();
    EXPECT_EQ(ip_route_input(skb, ip("127.0.0.1"), ip("10.0.0.7"), 0, &eth0), -EINVAL);
    EXPECT_EQ(netfake::log, "<4>martian destination 0100007f from 0700000a, dev eth0\n");
    eth0_in.cnf.log_martians = 0;
    kfree_skb(skb);
}

TEST_F(RouteCache, HashMatchesTheStoredWords)
{
    // Nibble swap, xor, fold: worked by hand for 10.0.0.1 from 10.0.0.7.
    u32 d = ip("10.0.0.1"), s = ip("10.0.0.7");
    u32 h = (((d & 0xF0F0F0F0) >> 4) | ((d & 0x0F0F0F0F) << 4)) ^ s ^ 0x10;
    h ^= h >> 16;
    h ^= h >> 8;
    EXPECT_EQ(rt_hash_code(d, s, 0x10), h & 255);
    EXPECT_LT(rt_hash_code(0xFFFFFFFF, 0x12345678, 0xFF), 256u);
}

TEST_F(RouteCache, ACacheFullOfReferencedEntriesOverflows)
{
    jiffies = jiffies + 100000;
    int made = 0;
    for (u32 i = 1; i < 6000 && made < ip_rt_max_size; i++) {
        rt_cache_entry* rt = nullptr;
        u32 dst = __builtin_bswap32(0x0B000000u + i);  // 11.0.x.y via the default route
        if (ip_route_output(&rt, dst, 0, 0, 0) == 0)
            made++;  // the reference is kept
    }
    EXPECT_EQ(made, ip_rt_max_size);
    netfake::log.clear();
    jiffies = jiffies + 100000;
    EXPECT_EQ(rt_garbage_collect(), 1);
    EXPECT_NE(netfake::log.find("dst cache overflow"), std::string::npos);
    // Released entries are collected.
    for (int b = 0; b < RT_HASH_SIZE; b++)
        for (rt_cache_entry* r = rt_hash_table[b]; r; r = reinterpret_cast<rt_cache_entry*>(r->u.next))
            atomic_set(&r->u.use, 0);
    jiffies = jiffies + 100000;
    EXPECT_EQ(rt_garbage_collect(), 0);
    EXPECT_LT(atomic_read(&ipv4_dst_ops.entries), ip_rt_max_size);
}

TEST_F(RouteCache, OptionsTakeTheRoutesSource)
{
    // Output: the route's own source.
    rt_cache_entry* rt = nullptr;
    ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.1"), 0, 0, 0), 0);
    u8 addr[4];
    ip_rt_get_source(addr, rt);
    EXPECT_EQ(memcmp(addr, &rt->rt_src, 4), 0);
    dst_release(&rt->u);

    // Input to a local address: the preferred source of the table's match.
    sk_buff* skb = received(&eth0);
    ASSERT_EQ(ip_route_input(skb, ip("10.0.0.1"), ip("10.0.0.7"), 0, &eth0), 0);
    ip_rt_get_source(addr, skb_route(skb));
    u32 got;
    memcpy(&got, addr, 4);
    route_key k;
    memset(&k, 0, sizeof(k));
    k.dst = ip("10.0.0.1");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&k, &res), 0);
    EXPECT_EQ(got, fib_res_prefsrc(res));
    kfree_skb(skb);
}


// The attributes of one route message, by type (last one wins).
std::map<int, std::string> attrs_of(const netlink_header* nlh)
{
    std::map<int, std::string> out;
    const char* p = reinterpret_cast<const char*>(nlh) + sizeof(netlink_header) + sizeof(route_msg);
    const char* end = reinterpret_cast<const char*>(nlh) + nlh->length;
    while (p + sizeof(rtattr) <= end) {
        auto* a = reinterpret_cast<const rtattr*>(p);
        out[a->rta_type] = std::string(p + sizeof(rtattr), a->rta_len - sizeof(rtattr));
        p += netlink_align(a->rta_len);
    }
    return out;
}
u32 word(const std::string& s) { u32 v = 0; memcpy(&v, s.data(), 4); return v; }

// Get route: the reply describes the output route with the cloned flag
// (and the notify flag when asked); without any route the answer is -101.
TEST_F(RouteCache, GetRouteAnswersWithTheCachedEntry)
{
    struct {
        netlink_header nlh;
        route_msg rtm;
        rtattr dst_attr;
        u32 dst;
    } req{};
    req.nlh.length = sizeof(req);
    req.nlh.type = RTMSG_GET_ROUTE;
    req.nlh.seq = 77;
    req.rtm.family = 2;
    req.rtm.flags = 0x100;
    req.dst_attr = {8, RTA_DST};
    req.dst = ip("8.8.8.8");
    rtattr* tb[RTA_SLOTS] = {};
    tb[RTA_DST - 1] = &req.dst_attr;
    sk_buff* in = alloc_skb(16, GFP_KERNEL);
    nl_cb(in)->src_port_id = 4242;
    replies.clear();

    ASSERT_EQ(inet_rtm_getroute(in, &req.nlh, tb), 0);
    ASSERT_EQ(replies.size(), 1u);
    auto* nlh = reinterpret_cast<const netlink_header*>(replies[0].data());
    EXPECT_EQ(nlh->type, RTMSG_NEW_ROUTE);
    EXPECT_EQ(nlh->seq, 77u);
    EXPECT_EQ(nlh->port_id, 4242u);
    EXPECT_EQ(nlh->flags, 0) << "single answer, not multi-part";
    auto* rtm = reinterpret_cast<const route_msg*>(nlh + 1);
    EXPECT_EQ(rtm->dst_len, 32);
    EXPECT_EQ(rtm->src_len, 0);
    EXPECT_EQ(rtm->table, RT_TABLE_MAIN);
    EXPECT_EQ(rtm->type, RTN_UNICAST);
    EXPECT_EQ(rtm->flags & 0x300, 0x300u);
    auto at = attrs_of(nlh);
    EXPECT_EQ(word(at[RTA_DST]), ip("8.8.8.8"));
    EXPECT_EQ(word(at[RTA_OIF]), 2u);
    EXPECT_EQ(word(at[RTA_GATEWAY]), ip("10.0.0.254"));
    EXPECT_EQ(at.count(RTA_PREFSRC), 0u) << "the source is the key's";
    EXPECT_EQ(at.count(RTA_SRC), 0u);
    EXPECT_EQ(at.count(RTA_IIF), 0u);
    ASSERT_EQ(at[RTA_CACHEINFO].size(), 20u);
    ASSERT_TRUE(at.count(RTA_METRICS));
    EXPECT_EQ(nlh->length, replies[0].size());

    // An input route names the input interface instead.
    struct {
        rtattr a;
        u32 v;
    } src{{8, RTA_SRC}, ip("10.0.0.7")}, iif{{8, RTA_IIF}, 2};
    tb[RTA_SRC - 1] = &src.a;
    tb[RTA_IIF - 1] = &iif.a;
    req.dst = ip("10.0.0.1");
    req.rtm.flags = 0;
    ASSERT_EQ(inet_rtm_getroute(in, &req.nlh, tb), 0);
    ASSERT_EQ(replies.size(), 2u);
    nlh = reinterpret_cast<const netlink_header*>(replies[1].data());
    at = attrs_of(nlh);
    EXPECT_EQ(word(at[RTA_IIF]), 2u);
    EXPECT_EQ(word(at[RTA_SRC]), ip("10.0.0.7"));
    EXPECT_EQ(reinterpret_cast<const route_msg*>(nlh + 1)->type, RTN_LOCAL);
    EXPECT_EQ(reinterpret_cast<const route_msg*>(nlh + 1)->flags & 0x100, 0u);
    iif.v = 9;
    EXPECT_EQ(inet_rtm_getroute(in, &req.nlh, tb), -ENODEV);
    tb[RTA_SRC - 1] = tb[RTA_IIF - 1] = nullptr;

    memset(fib_tables, 0, sizeof(fib_tables));
    rt_run_flush();
    req.dst = ip("8.8.8.8");
    EXPECT_EQ(inet_rtm_getroute(in, &req.nlh, tb), -ENETUNREACH);
    EXPECT_EQ(replies.size(), 2u);
    kfree_skb(in);
}

// The cache dump resumes where the reply ran out of room and reports
// every entry once; /proc/net/rt_cache prints 128-byte lines in windows.
TEST_F(RouteCache, DumpAndProcTextCoverEveryEntry)
{
    const char* dsts[] = {"8.8.8.8", "9.9.9.9", "10.0.0.7", "10.0.0.9"};
    for (const char* d : dsts) {
        rt_cache_entry* rt = nullptr;
        ASSERT_EQ(ip_route_output(&rt, ip(d), 0, 0, 0), 0);
        dst_release(&rt->u);
    }

    netlink_header req{};
    req.seq = 5;
    nl_dump_state cb{};
    cb.nlh = &req;
    cb.skb = alloc_skb(16, GFP_KERNEL);
    nl_cb(cb.skb)->src_port_id = 99;
    std::multiset<u32> seen;
    for (int call = 0; call < 10; call++) {
        sk_buff* out = alloc_skb(240, GFP_KERNEL);  // room for two messages
        int n = ip_rt_dump(out, &cb);
        int msgs = 0;
        for (unsigned off = 0; off < unsigned(n);) {
            auto* nlh = reinterpret_cast<const netlink_header*>(out->data + off);
            EXPECT_EQ(nlh->flags, NETLINK_F_MULTI);
            EXPECT_EQ(nlh->seq, 5u);
            seen.insert(word(attrs_of(nlh)[RTA_DST]));
            off += netlink_align(nlh->length);
            msgs++;
        }
        kfree_skb(out);
        if (msgs == 0)
            break;
        EXPECT_LE(msgs, 2);
    }
    kfree_skb(cb.skb);
    EXPECT_EQ(seen.size(), 4u);
    for (const char* d : dsts)
        EXPECT_EQ(seen.count(ip(d)), 1u) << d;

    char page[4096];
    char* start = nullptr;
    int n = rt_cache_get_info(page, &start, 0, 3072, 0);
    ASSERT_EQ(n, 5 * 128);
    std::string text(start, size_t(n));
    EXPECT_EQ(text.substr(0, 24), "Iface\tDestination\tGatewa");
    EXPECT_EQ(text[127], '\n');
    EXPECT_NE(text.find("eth0\t0700000A\t0700000A\t"), std::string::npos) << "10.0.0.7 on link: itself as gateway";
    EXPECT_NE(text.find("eth0\t08080808\tFE00000A\t"), std::string::npos);

    start = nullptr;
    n = rt_cache_get_info(page, &start, 128, 128, 0);
    ASSERT_EQ(n, 128);
    EXPECT_EQ(std::string(start, 128), text.substr(128, 128));
}

// /proc/net/rt_acct gives the raw counters and stops at 4096 bytes.
TEST_F(RouteCache, RealmCountersReadRaw)
{
    static ip_rt_acct_entry table[IP_RT_ACCT_REALMS];
    ip_rt_acct_entry* saved = ip_rt_acct;
    ip_rt_acct = table;
    table[255].i_packets = 0x01020304;
    char page[4096];
    char* start = nullptr;
    int eof = 0;
    EXPECT_EQ(ip_rt_acct_read(page, &start, 0, 3072, &eof, nullptr), 3072);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(ip_rt_acct_read(page, &start, 4092, 3072, &eof, nullptr), 4);
    EXPECT_EQ(eof, 1);
    u32 v;
    memcpy(&v, start, 4);
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(ip_rt_acct_read(page, &start, 5000, 100, &eof, nullptr), 0);
    ip_rt_acct = saved;
}

}  // namespace
