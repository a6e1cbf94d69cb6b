// ICMP over the real output path, with a hand-made input route and an
// output route whose output function records what it is given: answers to
// echo and timestamp requests, refused input, the errors sent about
// received datagrams (their format, the cases that get none) and the
// per-route token buckets.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include "recording_route.h"
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/protocol.h>
#include <vemox/route.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <uapi/route.h>

namespace {

constexpr u32 PEER = 0x0200000A;   // 10.0.0.2 as stored
constexpr u32 LOCAL = 0x0100000A;  // 10.0.0.1
constexpr u32 BCAST = 0xFF00000A;  // 10.0.0.255

struct lookup {
    u32 daddr, saddr, tos;
};
std::vector<lookup> lookups;

u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

// A datagram as received: IPv4 header (no options) and payload.
std::vector<u8> datagram(u8 protocol, const std::vector<u8>& payload, u32 saddr = PEER, u32 daddr = LOCAL,
                         u16 frag = 0, u8 tos = 0)
{
    std::vector<u8> d(20 + payload.size());
    d[0] = 0x45;
    d[1] = tos;
    d[2] = (u8)(d.size() >> 8);
    d[3] = (u8)d.size();
    d[6] = (u8)(frag >> 8);
    d[7] = (u8)frag;
    d[8] = 64;
    d[9] = protocol;
    memcpy(&d[12], &saddr, 4);
    memcpy(&d[16], &daddr, 4);
    u16 c = ip_fast_csum(d.data(), 5);
    memcpy(&d[10], &c, 2);
    memcpy(&d[20], payload.data(), payload.size());
    return d;
}

// An ICMP message with a valid checksum.
std::vector<u8> icmp_message(u8 type, u8 code, u32 rest, const std::vector<u8>& data)
{
    std::vector<u8> m(8 + data.size());
    m[0] = type;
    m[1] = code;
    memcpy(&m[4], &rest, 4);
    memcpy(&m[8], data.data(), data.size());
    u16 c = csum_fold(csum_partial(m.data(), (int)m.size(), 0));
    memcpy(&m[2], &c, 2);
    return m;
}

int fake_create(socket* s, int)
{
    struct sock* sk = sk_alloc(2, GFP_KERNEL, 1);
    sock_init_data(s, sk);
    sk->family = 2;
    sk->protocol = IPPROTO_ICMP;
    sk->ip.mc_ttl = 1;
    return 0;
}
family_ops fake_family = {2, fake_create};

class Icmp : public ::testing::Test {
protected:
    netdevice dev{};
    rt_cache_entry in_rt{};
    std::vector<sk_buff*> held;

    void SetUp() override
    {
        static bool started = (skb_init(), sk_init(), fwchain_init(), icmp_init(&fake_family), true);
        (void)started;
        sent.clear();
        lookups.clear();
        netfake::reset();
        memset(&icmp_statistics, 0, sizeof(icmp_statistics));
        sysctl_icmp_echo_ignore_all = 0;
        sysctl_icmp_echo_ignore_broadcasts = 0;
        jiffies = 100000;
        set_routes(dev, in_rt, LOCAL, PEER);
        dev.header_len = 14;
        in_rt.rt_src = PEER;
        in_rt.rt_dst = LOCAL;
        in_rt.rt_spec_dst = LOCAL;
    }
    void TearDown() override
    {
        for (sk_buff* s : held)
            kfree_skb(s);
        sent.clear();
    }

    // A received datagram bound to the input route, its transport header
    // set as local delivery leaves it.
    sk_buff* received(const std::vector<u8>& d, u8 pkt_type = PACKET_HOST)
    {
        sk_buff* skb = alloc_skb((unsigned)d.size() + 32, GFP_KERNEL);
        skb_reserve(skb, 16);
        memcpy(skb_put(skb, (unsigned)d.size()), d.data(), d.size());
        skb->network_hdr = skb->data;
        skb->transport_hdr = skb->data + (d[0] & 15) * 4;
        skb->dst = &in_rt.u;
        atomic_inc(&in_rt.u.use);
        skb->dev = &dev;
        skb->pkt_type = pkt_type;
        return skb;
    }

    void deliver(const std::vector<u8>& msg, u8 pkt_type = PACKET_HOST)
    {
        sk_buff* skb = received(datagram(IPPROTO_ICMP, msg), pkt_type);
        icmp_rcv(skb, (unsigned short)msg.size());
    }

    // Sends an error about a datagram; the datagram stays held.
    void error_about(const std::vector<u8>& d, int type, int code, u32 info = 0, u8 pkt_type = PACKET_HOST)
    {
        sk_buff* skb = received(d, pkt_type);
        held.push_back(skb);
        icmp_send(skb, type, code, info);
    }
};

// The ICMP part of a sent datagram, checked for a valid sum.
std::vector<u8> icmp_of(const std::vector<u8>& d)
{
    unsigned ihl = (d[0] & 15) * 4u;
    EXPECT_EQ(ip_fast_csum(d.data(), d[0] & 15), 0) << "IP header checksum";
    EXPECT_EQ(be16(&d[2]), d.size());
    std::vector<u8> m(d.begin() + ihl, d.end());
    EXPECT_EQ(csum_fold(csum_partial(m.data(), (int)m.size(), 0)), 0) << "ICMP checksum";
    return m;
}

}  // namespace

int ip_route_output(rt_cache_entry** rp, u32 daddr, u32 saddr, u32 tos, int)
{
    lookups.push_back({daddr, saddr, tos});
    atomic_inc(&out_rt.u.use);
    *rp = &out_rt;
    return 0;
}

// 1:23:45.678 past midnight.
void do_gettimeofday(timeval* tv)
{
    tv->tv_sec = 86400 * 5 + 5025;
    tv->tv_usec = 678900;
}

unsigned inet_addr_type(u32 addr)
{
    if (addr == BCAST || addr == 0xFFFFFFFF)
        return RTN_BROADCAST;
    return addr == LOCAL ? RTN_LOCAL : RTN_UNICAST;
}

TEST_F(Icmp, EchoIsAnsweredFromTheAddressAskedWithItsData)
{
    std::vector<u8> data = {'p', 'i', 'n', 'g', 1, 2, 3};
    deliver(icmp_message(ICMP_ECHO, 0, 0, data));
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8> m = icmp_of(sent[0]);
    EXPECT_EQ(m[0], ICMP_ECHOREPLY);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(std::vector<u8>(m.begin() + 8, m.end()), data);
    EXPECT_EQ(memcmp(&sent[0][16], &PEER, 4), 0);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].daddr, PEER);
    EXPECT_EQ(lookups[0].saddr, LOCAL);
    EXPECT_EQ(sent[0][8], 255) << "TTL of the control socket";
    EXPECT_EQ(icmp_statistics.IcmpInMsgs, 1u);
    EXPECT_EQ(icmp_statistics.IcmpInEchos, 1u);
    EXPECT_EQ(icmp_statistics.IcmpOutEchoReps, 1u);
    EXPECT_EQ(icmp_statistics.IcmpOutMsgs, 1u);
}

TEST_F(Icmp, EchoKeepsIdentifierAndSequence)
{
    deliver(icmp_message(ICMP_ECHO, 0, htonl(0xBEEF0102), {9, 8, 7}));
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8> m = icmp_of(sent[0]);
    EXPECT_EQ(be16(&m[4]), 0xBEEF);
    EXPECT_EQ(be16(&m[6]), 0x0102);
}

TEST_F(Icmp, MalformedMessagesCountErrorsAndReachNoHandler)
{
    struct {
        const char* what;
        std::vector<u8> msg;
    } cases[] = {
        {"bad checksum", [] { auto m = icmp_message(ICMP_ECHO, 0, 0, {1, 2}); m[2] ^= 1; return m; }()},
        {"type 19", icmp_message(19, 0, 0, {})},
        {"shorter than the header", {8, 0, 0xF7, 0xFF}},
        {"timestamp with 11 bytes", icmp_message(ICMP_TIMESTAMP, 0, 0, std::vector<u8>(11))},
        {"unreachable quoting 19 bytes", icmp_message(ICMP_DEST_UNREACH, 1, 0, std::vector<u8>(19))},
    };
    for (auto& c : cases) {
        memset(&icmp_statistics, 0, sizeof(icmp_statistics));
        sent.clear();
        deliver(c.msg);
        EXPECT_EQ(icmp_statistics.IcmpInMsgs, 1u) << c.what;
        EXPECT_EQ(icmp_statistics.IcmpInErrors, 1u) << c.what;
        EXPECT_TRUE(sent.empty()) << c.what;
    }
    EXPECT_EQ(icmp_statistics.IcmpInDestUnreachs, 1u) << "counted, then found too short";
}

TEST_F(Icmp, TimestampReplyCarriesOriginateAndTimeOfDay)
{
    std::vector<u8> ts = {0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0};
    deliver(icmp_message(ICMP_TIMESTAMP, 0, htonl(0x00050006), ts));
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8> m = icmp_of(sent[0]);
    ASSERT_EQ(m.size(), 20u);
    EXPECT_EQ(m[0], ICMP_TIMESTAMPREPLY);
    EXPECT_EQ(be16(&m[4]), 5);
    EXPECT_EQ(be16(&m[6]), 6);
    EXPECT_EQ(be16(&m[10]), 0x1234);
    u32 rx = (u32)m[12] << 24 | m[13] << 16 | m[14] << 8 | m[15];
    EXPECT_EQ(rx, 5025678u);
    EXPECT_EQ(memcmp(&m[12], &m[16], 4), 0);
}

TEST_F(Icmp, BroadcastsMayOnlyAsk)
{
    in_rt.rt_flags = RTCF_BROADCAST | RTCF_LOCAL;
    deliver(icmp_message(ICMP_ECHO, 0, 0, {1}));
    EXPECT_EQ(sent.size(), 1u) << "echo to a broadcast is answered";
    sysctl_icmp_echo_ignore_broadcasts = 1;
    deliver(icmp_message(ICMP_ECHO, 0, 0, {1}));
    EXPECT_EQ(sent.size(), 1u);
    deliver(icmp_message(ICMP_REDIRECT, 0, LOCAL, std::vector<u8>(28)));
    EXPECT_EQ(icmp_statistics.IcmpInErrors, 2u);
    EXPECT_EQ(icmp_statistics.IcmpInRedirects, 0u);
}

TEST_F(Icmp, EchoIgnoredWhenSwitchedOff)
{
    sysctl_icmp_echo_ignore_all = 1;
    deliver(icmp_message(ICMP_ECHO, 0, 0, {1}));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(icmp_statistics.IcmpInEchos, 1u);
}

// The transports' error handlers get the quoted datagram and the rest
// word, with the path MTU of a fragmentation-needed error.
namespace {
std::vector<std::pair<u32, u8>> errors_seen;
void udp_err_fake(sk_buff* skb, u32 info)
{
    errors_seen.push_back({info, reinterpret_cast<iphdr*>(skb->data)->protocol});
}
}  // namespace

TEST_F(Icmp, ErrorsReachTheInnerProtocolsHandler)
{
    inet_protocol udp{};
    udp.protocol = IPPROTO_UDP;
    udp.handler = [](sk_buff* skb, unsigned short) { kfree_skb(skb); return 0; };
    udp.err_handler = udp_err_fake;
    udp.name = "UDP";
    inet_add_protocol(&udp);
    errors_seen.clear();
    std::vector<u8> inner = datagram(IPPROTO_UDP, std::vector<u8>(8), LOCAL, PEER);
    deliver(icmp_message(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1400), inner));
    deliver(icmp_message(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, inner));
    // About a datagram to a broadcast: bogus, dropped.
    deliver(icmp_message(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0,
                         datagram(IPPROTO_UDP, std::vector<u8>(8), LOCAL, BCAST)));
    inet_del_protocol(&udp);
    ASSERT_EQ(errors_seen.size(), 2u);
    EXPECT_EQ(errors_seen[0], std::make_pair(htonl(1400), IPPROTO_UDP));
    EXPECT_EQ(errors_seen[1].first, 0u);
    EXPECT_EQ(netfake::count("sent an invalid ICMP error to a broadcast."), 1);
    EXPECT_EQ(icmp_statistics.IcmpInDestUnreachs, 3u);
}

// The error handlers get the quoted datagram as the buffer's data, and
// its length ends with the message: the outer IP and ICMP headers are
// taken off it, not only off the data pointer.
namespace {
std::vector<std::pair<unsigned, long>> quoted_seen;
void udp_err_length(sk_buff* skb, u32)
{
    quoted_seen.push_back({skb->len, long(skb->tail - skb->data)});
}
}  // namespace

TEST_F(Icmp, ErrorHandlersSeeOnlyTheQuotedDatagram)
{
    inet_protocol udp{};
    udp.protocol = IPPROTO_UDP;
    udp.handler = [](sk_buff* skb, unsigned short) { kfree_skb(skb); return 0; };
    udp.err_handler = udp_err_length;
    udp.name = "UDP";
    inet_add_protocol(&udp);
    quoted_seen.clear();
    std::vector<u8> udp_hello = {0, 7, 0x1c, 0x7b, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    std::vector<u8> inner = datagram(IPPROTO_UDP, udp_hello, LOCAL, PEER);
    deliver(icmp_message(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, inner));
    deliver(icmp_message(ICMP_SOURCE_QUENCH, 0, 0, inner));
    inet_del_protocol(&udp);
    ASSERT_EQ(quoted_seen.size(), 2u);
    for (auto& q : quoted_seen) {
        EXPECT_EQ(q.first, inner.size());
        EXPECT_EQ(q.second, long(inner.size()));
    }
}

TEST_F(Icmp, ErrorQuotesTheDatagramWithinMinimumSize)
{
    std::vector<u8> payload(1000);
    for (unsigned i = 0; i < payload.size(); i++)
        payload[i] = (u8)(i * 13);
    std::vector<u8> d = datagram(IPPROTO_UDP, payload, PEER, LOCAL, 0, 0x10);
    error_about(d, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 576u);
    std::vector<u8> m = icmp_of(sent[0]);
    EXPECT_EQ(m[0], ICMP_DEST_UNREACH);
    EXPECT_EQ(m[1], ICMP_PORT_UNREACH);
    EXPECT_EQ(std::vector<u8>(m.begin() + 8, m.end()), std::vector<u8>(d.begin(), d.begin() + 548));
    EXPECT_EQ(sent[0][1], 0xD0) << "error TOS: the original's and 0xC0";
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].daddr, PEER);
    EXPECT_EQ(lookups[0].saddr, LOCAL) << "a local datagram is answered from its destination";
    EXPECT_EQ(lookups[0].tos, 0x10u);
    EXPECT_EQ(icmp_statistics.IcmpOutDestUnreachs, 1u);

    // A short datagram is quoted whole; a smaller path MTU shrinks the quote.
    sent.clear();
    std::vector<u8> small = datagram(IPPROTO_UDP, std::vector<u8>(8));
    error_about(small, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 20u + 8 + small.size());
    sent.clear();
    out_rt.u.path_mtu = 300;
    error_about(d, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 300u);
}

TEST_F(Icmp, FragmentationNeededCarriesTheMtuInNetworkOrder)
{
    error_about(datagram(IPPROTO_TCP, std::vector<u8>(40)), ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1400));
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8> m = icmp_of(sent[0]);
    EXPECT_EQ(be16(&m[4]), 0);
    EXPECT_EQ(be16(&m[6]), 1400);
}

TEST_F(Icmp, NoErrorAboutWhatMustNotDrawOne)
{
    std::vector<u8> udp = datagram(IPPROTO_UDP, std::vector<u8>(8));
    struct {
        const char* what;
        std::vector<u8> d;
        u8 pkt_type;
        u32 rt_flags;
    } cases[] = {
        {"an ICMP error", datagram(IPPROTO_ICMP, icmp_message(ICMP_DEST_UNREACH, 3, 0, std::vector<u8>(28))),
         PACKET_HOST, RTCF_LOCAL},
        {"an ICMP message of unknown type", datagram(IPPROTO_ICMP, icmp_message(40, 0, 0, {})), PACKET_HOST,
         RTCF_LOCAL},
        {"a fragment other than the first", datagram(IPPROTO_UDP, std::vector<u8>(8), PEER, LOCAL, 185),
         PACKET_HOST, RTCF_LOCAL},
        {"a link-layer broadcast", udp, PACKET_BROADCAST, RTCF_LOCAL},
        {"a broadcast route", udp, PACKET_HOST, RTCF_LOCAL | RTCF_BROADCAST},
        {"a multicast route", udp, PACKET_HOST, RTCF_LOCAL | RTCF_MULTICAST},
    };
    for (auto& c : cases) {
        in_rt.rt_flags = c.rt_flags;
        error_about(c.d, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, c.pkt_type);
        EXPECT_TRUE(sent.empty()) << c.what;
        sent.clear();
    }
    // An echo request is not an error: an error about it is sent.
    in_rt.rt_flags = RTCF_LOCAL;
    error_about(datagram(IPPROTO_ICMP, icmp_message(ICMP_ECHO, 0, 0, {})), ICMP_DEST_UNREACH, ICMP_PROT_UNREACH);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Icmp, UnreachablesToOneDestinationBurstSixThenOneASecond)
{
    std::vector<u8> udp = datagram(IPPROTO_UDP, std::vector<u8>(8));
    for (int i = 0; i < 10; i++)
        error_about(udp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    EXPECT_EQ(sent.size(), 6u);
    jiffies = jiffies + 99;
    error_about(udp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    EXPECT_EQ(sent.size(), 6u);
    jiffies = jiffies + 1;
    error_about(udp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    error_about(udp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    EXPECT_EQ(sent.size(), 7u);
    EXPECT_EQ(icmp_statistics.IcmpOutDestUnreachs, 13u) << "counted before the rate check";

    // Not limited: fragmentation needed, redirects, and anything through
    // a loopback device.
    sent.clear();
    for (int i = 0; i < 10; i++) {
        error_about(udp, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1000));
        error_about(udp, ICMP_REDIRECT, 1, LOCAL);
    }
    EXPECT_EQ(sent.size(), 20u);
    sent.clear();
    dev.flags |= IFF_LOOPBACK;
    for (int i = 0; i < 10; i++)
        error_about(udp, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL);
    EXPECT_EQ(sent.size(), 10u);
}

TEST_F(Icmp, EchoRepliesLeaveTheErrorBurstWhole)
{
    // Replies are not limited; they must not spend or empty the bucket
    // the destination's errors draw from.
    for (int i = 0; i < 3; i++)
        deliver(icmp_message(ICMP_ECHO, 0, 0, {1}));
    ASSERT_EQ(sent.size(), 3u);
    std::vector<u8> udp = datagram(IPPROTO_UDP, std::vector<u8>(8));
    for (int i = 0; i < 10; i++)
        error_about(udp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    EXPECT_EQ(sent.size(), 3u + 6u);
}

TEST_F(Icmp, TokenBucket)
{
    dst d{};
    d.rate_last = 1000;
    jiffies = 1000;
    EXPECT_EQ(xrlim_allow(&d, 0), 1) << "setting 0 always allows";
    EXPECT_EQ(xrlim_allow(&d, 100), 0) << "no tokens saved yet";
    jiffies = 1000 + 10000;
    int allowed = 0;
    for (int i = 0; i < 20; i++)
        allowed += xrlim_allow(&d, 100);
    EXPECT_EQ(allowed, 6) << "saving is capped at six messages";
    jiffies = jiffies + 50;
    EXPECT_EQ(xrlim_allow(&d, 100), 0);
    jiffies = jiffies + 50;
    EXPECT_EQ(xrlim_allow(&d, 100), 1);
}
