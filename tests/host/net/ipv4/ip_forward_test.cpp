// IPv4 forwarding over a hand-made route whose cached link header records
// what leaves: TTL and checksum updates, the errors sent instead
// (time exceeded, fragmentation needed, source route failed, filtered),
// redirects, fragmenting, and the checksums kept valid by address
// translation.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/netlink.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>

namespace {

struct icmp_record {
    int type, code;
    u32 info;
};
std::vector<icmp_record> icmp_sent;
std::vector<std::vector<u8>> sent;  // from the IP header on

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u32 SRC = addr(10, 0, 1, 5);
constexpr u32 DST = addr(10, 0, 2, 7);

int record_frame(sk_buff* skb)
{
    sent.emplace_back(skb->data + 14, skb->data + skb->len);
    kfree_skb(skb);
    return 0;
}

u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

// The one's-complement sum of a transport segment with its pseudo header:
// 0 when its checksum verifies.
u16 transport_sum(const std::vector<u8>& d, u8 proto)
{
    unsigned hl = (d[0] & 15) * 4;
    unsigned len = d.size() - hl;
    u32 sum = 0;
    auto add16 = [&](const u8* p) { sum += (u32)p[0] << 8 | p[1]; };
    if (proto) {
        add16(&d[12]);
        add16(&d[14]);
        add16(&d[16]);
        add16(&d[18]);
        sum += proto + len;
    }
    for (unsigned i = 0; i + 1 < len; i += 2)
        add16(&d[hl + i]);
    if (len & 1)
        sum += (u32)d[hl + len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

void set_transport_sum(std::vector<u8>& d, u8 proto, unsigned at)
{
    unsigned hl = (d[0] & 15) * 4;
    d[hl + at] = d[hl + at + 1] = 0;
    u16 s = transport_sum(d, proto);
    d[hl + at] = (u8)(s >> 8);
    d[hl + at + 1] = (u8)s;
}

// An ICMP port unreachable (checksum not yet set) quoting a UDP datagram
// from src to dst.
std::vector<u8> port_unreachable(u32 src, u32 dst)
{
    std::vector<u8> icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    std::vector<u8> quoted(28, 0);
    quoted[0] = 0x45;
    quoted[9] = 17;
    memcpy(&quoted[12], &src, 4);
    memcpy(&quoted[16], &dst, 4);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    return icmp;
}

}  // namespace

void icmp_send(sk_buff*, int type, int code, u32 info) { icmp_sent.push_back({type, code, info}); }

namespace {

class IpForward : public ::testing::Test {
protected:
    netdevice out{};
    netdevice in{};
    inetdev out_in{};
    hw_header_cache hh{};
    rt_cache_entry rt{};

    void SetUp() override
    {
        netfake::fresh();
        icmp_sent.clear();
        sent.clear();
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        fwchain_init();
        out.header_len = 14;
        out.mtu = 1500;
        out.ip_ptr = &out_in;
        out_in.cnf.send_redirects = 1;
        in.ifindex = 3;
        hh.hh_output = record_frame;
        rt.u.dev = &out;
        rt.u.hh = &hh;
        rt.u.path_mtu = 1500;
        atomic_set(&rt.u.use, 1);
        rt.rt_dst = DST;
        rt.rt_gateway = DST;
        rt.rt_type = 1;
    }

    // A received datagram: header (plus options) and payload, routed by rt.
    sk_buff* datagram(std::vector<u8> payload, u8 ttl = 64, u8 proto = 17, u16 frag = 0,
                      std::vector<u8> options = {})
    {
        unsigned hl = 20 + options.size();
        sk_buff* skb = alloc_skb(hl + payload.size() + 16, GFP_ATOMIC);
        skb_reserve(skb, 16);
        u8* p = skb_put(skb, hl + payload.size());
        auto* iph = reinterpret_cast<iphdr*>(p);
        memset(iph, 0, 20);
        iph->version = 4;
        iph->ihl = (u8)(hl / 4);
        iph->tos = 0x10;
        iph->tot_len = htons((u16)(hl + payload.size()));
        iph->id = htons(0x1234);
        iph->frag_off = htons(frag);
        iph->ttl = ttl;
        iph->protocol = proto;
        iph->saddr = SRC;
        iph->daddr = DST;
        memcpy(p + 20, options.data(), options.size());
        memcpy(p + hl, payload.data(), payload.size());
        ip_send_check(iph);
        skb->network_hdr = skb->data;
        skb->pkt_type = PACKET_HOST;
        skb->dev = &in;
        memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        if (options.size()) {
            EXPECT_EQ(ip_options_compile(nullptr, skb), 0);
        }
        atomic_inc(&rt.u.use);
        skb->dst = &rt.u;
        return skb;
    }
};

}  // namespace

// TTL: one less with a checksum that still verifies, across the carry
// that the incremental update folds back; TTL 1 or 0 is an error.
TEST_F(IpForward, TtlAndChecksum)
{
    for (u8 ttl : {2, 64, 255}) {
        for (u16 id : {0x0000, 0x1234, 0xFEFF, 0xFFFF}) {
            SCOPED_TRACE(testing::Message() << "ttl " << (int)ttl << " id " << id);
            sent.clear();
            sk_buff* skb = datagram(std::vector<u8>(30, 7), ttl);
            ip_hdr(skb)->id = htons(id);
            ip_send_check(ip_hdr(skb));
            EXPECT_EQ(ip_forward(skb), 0);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0][8], ttl - 1);
            EXPECT_EQ(ip_fast_csum(sent[0].data(), 5), 0);
        }
    }
    EXPECT_EQ(ip_statistics.IpForwDatagrams, 12u);
    EXPECT_EQ(ip_statistics.IpOutRequests, 0u) << "forwarded datagrams are not output requests";
    EXPECT_TRUE(icmp_sent.empty());

    sent.clear();
    for (u8 ttl : {1, 0}) {
        EXPECT_EQ(ip_forward(datagram({1, 2, 3}, ttl)), -1);
    }
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(icmp_sent.size(), 2u);
    EXPECT_EQ(icmp_sent[0].type, ICMP_TIME_EXCEEDED);
    EXPECT_EQ(icmp_sent[0].code, 0);

    // Only datagrams addressed to this host's link address are forwarded.
    sk_buff* skb = datagram({1, 2, 3});
    skb->pkt_type = PACKET_BROADCAST;
    EXPECT_EQ(ip_forward(skb), -1);
    EXPECT_TRUE(sent.empty());
}

// Larger than the route's MTU: with DF an error naming the MTU, without
// it fragments that each fit.
TEST_F(IpForward, DontFragmentAndFragments)
{
    rt.u.path_mtu = 1400;
    EXPECT_EQ(ip_forward(datagram(std::vector<u8>(1480, 1), 64, 17, IP_DF)), -1);
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(icmp_sent[0].code, ICMP_FRAG_NEEDED);
    EXPECT_EQ(icmp_sent[0].info, htonl(1400));
    EXPECT_EQ(ip_statistics.IpFragFails, 1u);
    EXPECT_TRUE(sent.empty());

    EXPECT_EQ(ip_forward(datagram(std::vector<u8>(1480, 1), 64, 17, 0)), 0);
    ASSERT_EQ(sent.size(), 2u);
    unsigned total = 0;
    for (auto& f : sent) {
        EXPECT_LE(f.size(), 1400u);
        EXPECT_EQ(ip_fast_csum(f.data(), 5), 0);
        EXPECT_EQ(f[8], 63);
        total += f.size() - 20;
    }
    EXPECT_EQ(total, 1480u);
}

// Redirects for routes that ask for them (not with a source route); a
// strict source route whose next hop is not the destination fails.
TEST_F(IpForward, RedirectsAndStrictSourceRoutes)
{
    rt.rt_flags = RTCF_DOREDIRECT;
    EXPECT_EQ(ip_forward(datagram({1, 2, 3, 4})), 0);
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0].type, ICMP_REDIRECT);
    EXPECT_EQ(icmp_sent[0].info, DST) << "to the route's gateway";
    EXPECT_EQ(sent.size(), 1u) << "still forwarded";

    std::vector<u8> lsrr = {131, 7, 8, 10, 0, 2, 7, 0};
    jiffies = jiffies + 5000;
    EXPECT_EQ(ip_forward(datagram({1, 2, 3, 4}, 64, 17, 0, lsrr)), 0);
    EXPECT_EQ(icmp_sent.size(), 1u) << "no redirect with a source route";

    rt.rt_flags = 0;
    rt.rt_gateway = addr(10, 0, 2, 1);
    std::vector<u8> ssrr = {137, 7, 8, 10, 0, 2, 7, 0};
    EXPECT_EQ(ip_forward(datagram({1, 2, 3, 4}, 64, 17, 0, ssrr)), -1);
    ASSERT_EQ(icmp_sent.size(), 2u);
    EXPECT_EQ(icmp_sent[1].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(icmp_sent[1].code, 5);
    EXPECT_EQ(sent.size(), 2u);
}

namespace fwfake {
int verdict;
int forward(firewall_ops*, int, netdevice*, void*, void*, sk_buff**) { return verdict; }
int pass(firewall_ops*, int, netdevice*, void*, void*, sk_buff**) { return FW_SKIP; }
firewall_ops ops = {nullptr, forward, pass, pass, 2, 0};
}  // namespace fwfake

// The forwarding chain: a rejection answers host unreachable, a block
// drops silently, acceptance forwards.
TEST_F(IpForward, ForwardingChainVerdicts)
{
    ASSERT_EQ(register_firewall(2, &fwfake::ops), 0);
    struct {
        int verdict;
        int result;
        size_t icmp;
        size_t sent;
    } cases[] = {{FW_REJECT, -1, 1, 0}, {FW_BLOCK, -1, 0, 0}, {FW_ACCEPT, 0, 0, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        icmp_sent.clear();
        sent.clear();
        fwfake::verdict = c.verdict;
        EXPECT_EQ(ip_forward(datagram({1, 2, 3})), c.result);
        ASSERT_EQ(icmp_sent.size(), c.icmp);
        if (c.icmp) {
            EXPECT_EQ(icmp_sent[0].type, ICMP_DEST_UNREACH);
            EXPECT_EQ(icmp_sent[0].code, ICMP_HOST_UNREACH);
        }
        EXPECT_EQ(sent.size(), c.sent);
    }
    unregister_firewall(2, &fwfake::ops);
}

// Address translation keeps the transport checksums valid; a UDP datagram
// without a checksum keeps none; a quoted datagram in an ICMP error is
// translated back and the ICMP checksum still verifies.
TEST_F(IpForward, TranslationKeepsChecksumsValid)
{
    const u32 NEW_DST = addr(192, 168, 7, 9);
    const u32 NEW_SRC = addr(172, 16, 0, 1);
    rt.rt_flags = RTCF_DNAT | RTCF_SNAT;
    rt.rt_dst_map = NEW_DST;
    rt.rt_src_map = NEW_SRC;

    auto forward_one = [&](std::vector<u8> payload, u8 proto, int sum_at) {
        sent.clear();
        sk_buff* skb = datagram(payload, 64, proto);
        if (sum_at >= 0) {
            std::vector<u8> d(skb->data, skb->data + skb->len);
            set_transport_sum(d, proto == IPPROTO_ICMP ? 0 : proto, (unsigned)sum_at);
            memcpy(skb->data, d.data(), d.size());
        }
        EXPECT_EQ(ip_forward(skb), 0);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::vector<u8>() : sent[0];
    };

    std::vector<u8> udp = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0D, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    std::vector<u8> d = forward_one(udp, IPPROTO_UDP, 6);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(memcmp(&d[12], &NEW_SRC, 4), 0);
    EXPECT_EQ(memcmp(&d[16], &NEW_DST, 4), 0);
    EXPECT_EQ(ip_fast_csum(d.data(), 5), 0);
    EXPECT_EQ(transport_sum(d, IPPROTO_UDP), 0);

    d = forward_one(udp, IPPROTO_UDP, -1);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(be16(&d[26]), 0) << "no checksum stays none";

    std::vector<u8> tcp(20, 0);
    tcp[12] = 0x50;
    tcp[13] = 0x12;
    d = forward_one(tcp, IPPROTO_TCP, 16);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(transport_sum(d, IPPROTO_TCP), 0);

    // Port unreachable quoting a datagram from DST (the old destination)
    // to SRC (the old source).
    d = forward_one(port_unreachable(DST, SRC), IPPROTO_ICMP, 2);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(memcmp(&d[20 + 8 + 12], &NEW_DST, 4), 0) << "quoted source";
    EXPECT_EQ(memcmp(&d[20 + 8 + 16], &NEW_SRC, 4), 0) << "quoted destination";
    EXPECT_EQ(transport_sum(d, 0), 0) << "ICMP checksum";

    // Too short to hold the field to fix: dropped.
    sent.clear();
    EXPECT_EQ(ip_forward(datagram({1, 2, 3}, 64, IPPROTO_TCP)), -1);
    EXPECT_TRUE(sent.empty());
}

// With source translation, a quoted destination other than the old outer
// source is translated by the translation rule that a lookup of the
// quoted datagram's reverse direction meets.
TEST_F(IpForward, QuotedDestinationsFollowTheTranslationRule)
{
    const u32 NEW_SRC = addr(172, 16, 0, 1);
    const u32 QUOTED_SRC = addr(10, 9, 9, 9);
    const u32 QUOTED_DST = addr(10, 5, 3, 4);  // inside the rule's source block
    rt.rt_flags = RTCF_SNAT;
    rt.rt_dst_map = DST;
    rt.rt_src_map = NEW_SRC;

    // 10.200.0.0/16 is a translation block; the main table has a route for
    // everything (its kind does not matter, only the rule that led to it).
    auto insert = [](int table, u32 dst, int len, u32 gw) {
        route_msg rtm{};
        rtm.family = 2;
        rtm.dst_len = (u8)len;
        rtm.scope = RT_SCOPE_HOST;
        rtm.type = RTN_NAT;
        netlink_header nlh{};
        nlh.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
        fib_attrs rta = {};
        rta[RTA_DST - 1] = &dst;
        rta[RTA_GATEWAY - 1] = &gw;
        fib_table* tb = fib_new_table(table);
        return tb->tb_insert(tb, &rtm, rta, &nlh, 0);
    };
    ASSERT_EQ(insert(RT_TABLE_LOCAL, addr(10, 200, 0, 0), 16, addr(10, 200, 0, 0)), 0);
    ASSERT_EQ(insert(RT_TABLE_MAIN, 0, 0, addr(10, 0, 2, 1)), 0);
    fib_rule rule{};
    rule.r_preference = 100;
    rule.r_table = RT_TABLE_MAIN;
    rule.r_action = RTN_NAT;
    rule.r_src = addr(10, 5, 0, 0);
    rule.r_src_len = 16;
    rule.r_srcmask = inet_make_mask(16);
    rule.r_srcmap = addr(10, 200, 0, 0);
    rule.r_next = local_rule.r_next;
    local_rule.r_next = &rule;

    sk_buff* skb = datagram(port_unreachable(QUOTED_SRC, QUOTED_DST), 64, IPPROTO_ICMP);
    std::vector<u8> d(skb->data, skb->data + skb->len);
    set_transport_sum(d, 0, 2);
    memcpy(skb->data, d.data(), d.size());
    EXPECT_EQ(ip_forward(skb), 0);
    local_rule.r_next = rule.r_next;
    ASSERT_EQ(sent.size(), 1u);
    d = sent[0];
    const u32 MAPPED = addr(10, 200, 3, 4);
    EXPECT_EQ(memcmp(&d[12], &NEW_SRC, 4), 0);
    EXPECT_EQ(memcmp(&d[20 + 8 + 12], &QUOTED_SRC, 4), 0) << "quoted source kept";
    EXPECT_EQ(memcmp(&d[20 + 8 + 16], &MAPPED, 4), 0) << "quoted destination mapped";
    EXPECT_EQ(ip_fast_csum(d.data(), 5), 0);
    EXPECT_EQ(transport_sum(d, 0), 0) << "ICMP checksum";
}

// The transmit priority follows the TOS.
TEST_F(IpForward, PriorityFromTos)
{
    static u32 prio;
    hh.hh_output = [](sk_buff* skb) {
        prio = skb->priority;
        kfree_skb(skb);
        return 0;
    };
    for (auto [tos, band] : {std::pair{0x10, 6}, {0x08, 2}, {0x04, 0}, {0x02, 1}, {0x18, 4}}) {
        sk_buff* skb = datagram({1});
        ip_hdr(skb)->tos = (u8)tos;
        ip_send_check(ip_hdr(skb));
        ASSERT_EQ(ip_forward(skb), 0);
        EXPECT_EQ(prio, (u32)band) << "tos " << tos;
    }
}
