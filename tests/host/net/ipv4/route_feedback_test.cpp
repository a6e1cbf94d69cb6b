// Routing-cache feedback over hand-made cache entries and a settable
// clock: path MTU guesses from the plateaus, the redirect back-off, the
// error token bucket, negative advice and link failures.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>

namespace {

struct icmp_record {
    int type, code;
    u32 info;
    unsigned long when;
};
std::vector<icmp_record> icmp_sent;

constexpr u32 SRC = 0x0501000A;  // 10.0.1.5 as stored
constexpr u32 DST = 0x0702000A;  // 10.0.2.7
constexpr u32 GW = 0x0101000A;

}  // namespace

void icmp_send(sk_buff*, int type, int code, u32 info) { icmp_sent.push_back({type, code, info, jiffies}); }

// The new gateway's neighbour, in the state each case wants.
namespace {
neighbour new_gw_neigh{};
int resolutions;
}  // namespace
int arp_bind_neighbour(dst* d)
{
    if (!d->neighbour) {
        atomic_inc(&new_gw_neigh.refcnt);
        d->neighbour = &new_gw_neigh;
    }
    return 1;
}
int __neigh_event_send(neighbour*, sk_buff*)
{
    resolutions++;
    return 0;
}

namespace {

class RouteFeedback : public ::testing::Test {
protected:
    netdevice dev{};
    inetdev in_dev{};
    char name[8] = "eth0";

    void SetUp() override
    {
        netfake::fresh();
        icmp_sent.clear();
        jiffies = 100000;
        dev.name = name;
        dev.ip_ptr = &in_dev;
        in_dev.cnf.send_redirects = 1;
        ipv4_config.no_pmtu_disc = 0;
    }
    void TearDown() override { memset(rt_hash_table, 0, sizeof(rt_hash_table)); }

    // An output entry for (DST, source key) cached in its bucket.
    rt_cache_entry* cached(u32 skey, u32 mtu, u8 tos = 0)
    {
        auto* rt = new rt_cache_entry{};
        rt->u.dev = &dev;
        rt->u.path_mtu = mtu;
        atomic_set(&rt->u.use, 1);
        rt->u.ops = &ipv4_dst_ops;
        rt->key.dst = DST;
        rt->key.src = skey;
        rt->key.tos = tos;
        rt->rt_dst = DST;
        rt->rt_src = SRC;
        rt->rt_gateway = GW;
        unsigned hash = rt_hash_code(DST, skey, tos);
        rt->u.next = reinterpret_cast<dst*>(rt_hash_table[hash]);
        rt_hash_table[hash] = rt;
        owned.push_back(rt);
        return rt;
    }
    std::vector<rt_cache_entry*> owned;

    sk_buff* through(rt_cache_entry* rt)
    {
        sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
        skb_reserve(skb, 16);
        auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20));
        memset(iph, 0, 20);
        iph->saddr = SRC;
        iph->daddr = DST;
        skb->network_hdr = skb->data;
        skb->dst = &rt->u;
        atomic_inc(&rt->u.use);
        return skb;
    }
};

iphdr too_big(unsigned tot_len, u8 tos = 0)
{
    iphdr h{};
    h.version = 4;
    h.ihl = 5;
    h.tos = tos;
    h.tot_len = htons((u16)tot_len);
    h.saddr = SRC;
    h.daddr = DST;
    return h;
}

}  // namespace

// Fragmentation needed: a usable MTU is taken, none or a useless one is
// guessed from the plateaus below what was too big; larger entries come
// down and expire, smaller ones stay, locked ones are left alone.
TEST_F(RouteFeedback, FragNeededUsesReportOrPlateaus)
{
    struct {
        const char* name;
        unsigned reported, tot_len, entry_mtu;
        bool locked;
        unsigned result, after;
    } cases[] = {
        {"reported MTU taken", 1400, 1500, 1500, false, 1400, 1400},
        {"none: below the payload of 1500", 0, 1500, 1500, false, 576, 576},
        {"none: 2000 through 4352", 0, 2000, 4352, false, 1492, 1492},
        {"useless report (not below the length)", 1600, 1500, 1500, false, 1492, 1492},
        {"below 68 guesses", 40, 296, 1500, false, 216, 216},
        {"nothing below 128: 68", 0, 100, 1500, false, 68, 68},
        {"entry already smaller: left alone", 1400, 1500, 1000, false, 1400, 1000},
        {"locked MTU", 1400, 1500, 1500, true, 1400, 1500},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(rt_hash_table, 0, sizeof(rt_hash_table));
        rt_cache_entry* rt = cached(SRC, c.entry_mtu);
        if (c.locked)
            rt->u.metrics_lock = 4;
        iphdr h = too_big(c.tot_len);
        EXPECT_EQ(ip_rt_frag_needed(&h, (u16)c.reported), c.result);
        EXPECT_EQ(rt->u.path_mtu, c.after);
        if (c.after < c.entry_mtu) {
            EXPECT_EQ(rt->u.expires, jiffies + 60000) << "expires in 600 s";
        } else {
            EXPECT_EQ(rt->u.expires, 0u);
        }
    }

    // Both source keys are updated; another TOS is not.
    memset(rt_hash_table, 0, sizeof(rt_hash_table));
    rt_cache_entry* a = cached(SRC, 1500);
    rt_cache_entry* b = cached(0, 1500);
    rt_cache_entry* other_tos = cached(SRC, 1500, 0x10);
    iphdr h = too_big(1500);
    EXPECT_EQ(ip_rt_frag_needed(&h, 1280), 1280);
    EXPECT_EQ(a->u.path_mtu, 1280u);
    EXPECT_EQ(b->u.path_mtu, 1280u);
    EXPECT_EQ(other_tos->u.path_mtu, 1500u);

    ipv4_config.no_pmtu_disc = 1;
    EXPECT_EQ(ip_rt_frag_needed(&h, 1000), 0);
    EXPECT_EQ(a->u.path_mtu, 1280u);

    // From a transport: only lowered, never below 68, never when locked.
    ip_rt_update_pmtu(&a->u, 1300);
    EXPECT_EQ(a->u.path_mtu, 1280u);
    ip_rt_update_pmtu(&a->u, 60);
    EXPECT_EQ(a->u.path_mtu, 1280u);
    ip_rt_update_pmtu(&a->u, 1000);
    EXPECT_EQ(a->u.path_mtu, 1000u);
    a->u.metrics_lock = 4;
    ip_rt_update_pmtu(&a->u, 900);
    EXPECT_EQ(a->u.path_mtu, 1000u);
    for (auto* rt : owned)
        delete rt;
}

// Redirects to one peer: the first at once, then only after more than
// 4, 8, ... 512 ticks; after the ninth none until 2048 quiet ticks.
TEST_F(RouteFeedback, RedirectBackOff)
{
    rt_cache_entry* rt = cached(SRC, 1500);
    in_dev.cnf.log_martians = 1;
    unsigned long start = jiffies;
    for (unsigned long t = 0; t < 3000; t++) {
        jiffies = start + t;
        sk_buff* skb = through(rt);
        ip_rt_send_redirect(skb);
        kfree_skb(skb);
    }
    std::vector<unsigned long> at;
    for (auto& r : icmp_sent) {
        EXPECT_EQ(r.type, ICMP_REDIRECT);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.info, GW);
        at.push_back(r.when - start);
    }
    std::vector<unsigned long> expect = {0};
    for (int k = 1; k <= 8; k++)
        expect.push_back(expect.back() + (2ul << k) + 1);
    EXPECT_EQ(at, expect);
    EXPECT_EQ(netfake::count("<4>host 0501000a/if0 ignores redirects for 0702000a to 0101000a.\n"), 1);

    // Quiet for more than the silence: the peer gets another chance.
    jiffies = jiffies + 2049;
    sk_buff* skb = through(rt);
    ip_rt_send_redirect(skb);
    kfree_skb(skb);
    EXPECT_EQ(icmp_sent.size(), 10u);

    // Not with send_redirects off in both "all" and the device.
    in_dev.cnf.send_redirects = 0;
    int all = ipv4_devconf.send_redirects;
    ipv4_devconf.send_redirects = 0;
    jiffies = jiffies + 5000;
    skb = through(rt);
    ip_rt_send_redirect(skb);
    kfree_skb(skb);
    EXPECT_EQ(icmp_sent.size(), 10u);
    ipv4_devconf.send_redirects = all;
    delete rt;
}

// Unreachable routes answer a burst of five, then one a second; errors
// without a code are dropped silently.
TEST_F(RouteFeedback, ErrorRoutesTokenBucket)
{
    struct {
        int error;
        int code;
    } codes[] = {{EHOSTUNREACH, 1}, {ENETUNREACH, 0}, {EACCES, 13}, {EINVAL, -1}, {EPERM, -1}};
    for (auto& c : codes) {
        SCOPED_TRACE(c.error);
        icmp_sent.clear();
        rt_cache_entry rt{};
        rt.u.error = c.error;
        ip_error(through(&rt));
        if (c.code < 0) {
            EXPECT_TRUE(icmp_sent.empty());
        } else {
            ASSERT_EQ(icmp_sent.size(), 1u);
            EXPECT_EQ(icmp_sent[0].type, ICMP_DEST_UNREACH);
            EXPECT_EQ(icmp_sent[0].code, c.code);
        }
        EXPECT_EQ(atomic_read(&rt.u.use), 0) << "buffer freed";
    }

    icmp_sent.clear();
    rt_cache_entry rt{};
    rt.u.error = EHOSTUNREACH;
    for (int i = 0; i < 10; i++)
        ip_error(through(&rt));
    EXPECT_EQ(icmp_sent.size(), 5u);
    unsigned long start = jiffies;
    for (unsigned long t = 1; t <= 300; t++) {
        jiffies = start + t;
        ip_error(through(&rt));
    }
    ASSERT_EQ(icmp_sent.size(), 8u);
    EXPECT_EQ(icmp_sent[5].when - start, 100u);
    EXPECT_EQ(icmp_sent[6].when - start, 200u);
}

// Negative advice drops redirected or expiring entries from the cache;
// a link failure reports host unreachable and expires the route now.
TEST_F(RouteFeedback, NegativeAdviceAndLinkFailure)
{
    rt_cache_entry* plain = cached(SRC, 1500);
    EXPECT_EQ(ipv4_negative_advice(&plain->u), &plain->u);

    rt_cache_entry* redirected = cached(SRC, 1500);
    redirected->rt_flags = RTCF_REDIRECTED;
    atomic_inc(&redirected->u.use);  // the caller's reference
    EXPECT_EQ(ipv4_negative_advice(&redirected->u), nullptr);
    unsigned hash = rt_hash_code(DST, SRC, 0);
    for (rt_cache_entry* r = rt_hash_table[hash]; r; r = reinterpret_cast<rt_cache_entry*>(r->u.next))
        EXPECT_NE(r, redirected) << "unlinked";

    plain->u.obsolete = 1;
    atomic_inc(&plain->u.use);
    EXPECT_EQ(ipv4_negative_advice(&plain->u), nullptr);
    EXPECT_EQ(atomic_read(&plain->u.use), 1) << "reference released";

    rt_cache_entry* rt = cached(SRC, 1500);
    sk_buff* skb = through(rt);
    ipv4_link_failure(skb);
    kfree_skb(skb);
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0].code, ICMP_HOST_UNREACH);
    EXPECT_EQ(rt->u.expires, jiffies);

    skb = through(rt);
    skb->dev = &dev;
    ip_rt_bug(skb);
    EXPECT_EQ(netfake::count("<7>ip_rt_bug: 0501000a -> 0702000a, eth0\n"), 1);
}

// Received redirects: the rules for refusing one, as a table; an accepted
// one replaces the output entry by a copy through the new gateway once
// that neighbour is usable, and only starts its resolution otherwise.
TEST_F(RouteFeedback, RedirectsAcceptedOrRefused)
{
    constexpr u32 NEW_GW = 0x0201000A;  // 10.0.1.2, on the same subnet
    constexpr u32 OFF_NET = 0x0203000A; // 10.0.3.2
    inet_ifa ifa{};
    ifa.ifa_address = ifa.ifa_local = 0x0901000A;
    ifa.ifa_mask = 0x00FFFFFF;
    in_dev.ifa_list = &ifa;
    in_dev.cnf.log_martians = 1;
    dev.ifindex = 3;
    ipv4_devconf_t saved = ipv4_devconf;

    // An output entry owned by the cache, through GW on dev.
    auto make_entry = [&](u8 tos) {
        auto* rt = static_cast<rt_cache_entry*>(dst_alloc(sizeof(rt_cache_entry), &ipv4_dst_ops));
        rt->u.dev = &dev;
        rt->u.path_mtu = 1500;
        rt->key.dst = DST;
        rt->key.src = SRC;
        rt->key.tos = tos;
        rt->rt_dst = DST;
        rt->rt_src = SRC;
        rt->rt_gateway = GW;
        unsigned hash = rt_hash_code(DST, SRC, tos);
        rt->u.next = reinterpret_cast<dst*>(rt_hash_table[hash]);
        rt_hash_table[hash] = rt;
        return rt;
    };
    auto head = [](u8 tos) { return rt_hash_table[rt_hash_code(DST, SRC, tos)]; };

    struct {
        const char* name;
        int all_accept, dev_accept, forwarding, all_forwarding, secure, shared;
        u32 old_gw, new_gw;
        bool accepted, logged;
    } cases[] = {
        {"host, device accepts", 0, 1, 0, 0, 0, 0, GW, NEW_GW, true, false},
        {"host, all accepts", 1, 0, 0, 0, 0, 0, GW, NEW_GW, true, false},
        {"host, neither accepts", 0, 0, 0, 0, 0, 0, GW, NEW_GW, false, true},
        {"router, device only", 0, 1, 1, 1, 0, 0, GW, NEW_GW, false, true},
        {"router, both", 1, 1, 1, 1, 0, 0, GW, NEW_GW, true, false},
        {"same gateway", 1, 1, 0, 0, 0, 0, GW, GW, false, true},
        {"new gateway off the network", 1, 1, 0, 0, 0, 0, GW, OFF_NET, false, true},
        {"multicast gateway", 1, 1, 0, 0, 0, 1, GW, 0x010000E0, false, true},
        {"class E gateway", 1, 1, 0, 0, 0, 1, GW, 0x010000F0, false, true},
        {"zero network gateway", 1, 1, 0, 0, 0, 1, GW, 0x01000000, false, true},
        {"secure: not a known gateway", 1, 1, 0, 0, 1, 0, GW, NEW_GW, false, true},
        {"from another gateway than the route's", 1, 1, 0, 0, 0, 0, 0x0301000A, NEW_GW, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(rt_hash_table, 0, sizeof(rt_hash_table));
        netfake::reset();
        ipv4_devconf.accept_redirects = c.all_accept;
        in_dev.cnf.accept_redirects = c.dev_accept;
        ipv4_devconf.forwarding = c.all_forwarding;
        in_dev.cnf.forwarding = c.forwarding;
        ipv4_devconf.secure_redirects = in_dev.cnf.secure_redirects = c.secure;
        ipv4_devconf.shared_media = in_dev.cnf.shared_media = c.shared;
        new_gw_neigh.nud_state = NUD_REACHABLE;
        rt_cache_entry* old = make_entry(0);
        ip_rt_redirect(c.old_gw, DST, c.new_gw, SRC, 0, &dev);
        rt_cache_entry* now = head(0);
        ASSERT_NE(now, nullptr);
        if (c.accepted) {
            EXPECT_NE(now, old);
            EXPECT_EQ(now->rt_gateway, c.new_gw);
            EXPECT_TRUE(now->rt_flags & RTCF_REDIRECTED);
            EXPECT_EQ(now->u.next, nullptr) << "old entry removed";
            EXPECT_EQ(atomic_read(&now->u.use), 0) << "no reference left behind";
            EXPECT_EQ(atomic_read(&now->u.refcnt), 1);
            EXPECT_EQ(now->u.path_mtu, 1500u) << "copied whole";
        } else {
            EXPECT_EQ(now, old);
            EXPECT_EQ(now->rt_gateway, GW);
            EXPECT_EQ(atomic_read(&now->u.use), 0);
        }
        EXPECT_EQ(netfake::count("<6>Redirect from "), c.logged ? 1 : 0);
        if (c.new_gw == OFF_NET && c.logged) {
            EXPECT_EQ(netfake::count("<6>Redirect from A000101/eth0 to A000302 ignored.Path = A000105 -> A000207, tos 00\n"), 1);
        }
        rt_drop(head(0));
    }

    // The new gateway not resolved yet: the old entry stays, resolution
    // starts, and the copy is gone again.
    memset(rt_hash_table, 0, sizeof(rt_hash_table));
    ipv4_devconf.accept_redirects = 1;
    ipv4_devconf.forwarding = in_dev.cnf.forwarding = 0;
    ipv4_devconf.secure_redirects = in_dev.cnf.secure_redirects = 0;
    ipv4_devconf.shared_media = in_dev.cnf.shared_media = 0;
    new_gw_neigh.nud_state = NUD_NONE;
    resolutions = 0;
    int entries = atomic_read(&ipv4_dst_ops.entries);
    rt_cache_entry* old = make_entry(0x10);
    ip_rt_redirect(GW, DST, NEW_GW, SRC, 0x10 | 0x01, &dev);  // TOS masked with 0x1E
    EXPECT_EQ(head(0x10), old);
    EXPECT_EQ(old->rt_gateway, GW);
    EXPECT_EQ(resolutions, 1);
    EXPECT_EQ(atomic_read(&ipv4_dst_ops.entries), entries + 1) << "the copy was freed";
    rt_drop(head(0x10));
    ipv4_devconf = saved;
}
