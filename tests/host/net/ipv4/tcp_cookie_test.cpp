// SYN cookies over a stand-in cookie function: which segment size a cookie
// carries, and which returning ACKs rebuild a request (fresh, in time, with
// the feature switched on) and which are refused and counted.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include "tcp_segment.h"
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/route.h>
#include <vemox/tcp.h>
#include <vemox/timer.h>

// The cookie function: a hash of the four-tuple and sequence number plus the
// minute in the top byte and the data below, as the real one lays it out;
// the data carries a check byte so that a changed cookie is refused.
namespace {
u32 tuple_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq)
{
    return (saddr * 2654435761u) ^ (daddr * 40503u) ^ (u32(sport) << 16 | dport) ^ (sseq * 97u);
}
}  // namespace
u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count, u32 data)
{
    u32 low = (data & 0xff) | (((data & 0xff) ^ 0xa5) << 8);
    return tuple_hash(saddr, daddr, sport, dport, sseq) + (count << 24) + low;
}
u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count,
                         u32 maxcount)
{
    u32 diff = cookie - tuple_hash(saddr, daddr, sport, dport, sseq);
    if (((count - (diff >> 24)) & 0xff) >= maxcount)
        return 0xffffffff;
    u32 data = diff & 0xff;
    if (((diff >> 8) & 0xffff) != (data ^ 0xa5))
        return 0xffffffff;
    return data;
}

int ip_options_echo(ip_options* dopt, sk_buff*)
{
    memset(dopt, 0, sizeof(*dopt));
    return 0;
}

namespace {
rt_cache_entry route{};
int route_error = 0;
}  // namespace
int ip_route_output(rt_cache_entry** rp, u32, u32, u32, int)
{
    if (route_error)
        return route_error;
    route.u.window = 0;
    route.u.path_mtu = 1500;  // an Ethernet path, as a real route has
    *rp = &route;
    return 0;
}

namespace {

constexpr u32 PEER = 0x0200000a;
constexpr u32 LOCAL = 0x0100000a;

open_request* made_from = nullptr;
sock child{};
sock* fake_syn_recv_sock(sock* sk, sk_buff*, open_request* req, dst*)
{
    made_from = req;
    tcp_sk(sk)->syn_queue_len--;
    return &child;
}

struct TcpCookie : ::testing::Test {
    sock listener{};
    tcp_af_ops ops{};
    static void SetUpTestSuite()
    {
        skb_init();
        tcp_init();
    }
    void SetUp() override
    {
        netfake::reset();
        tcp_v4_init_sock(&listener);
        ops = *tcp_sk(&listener)->af_ops;
        ops.syn_recv_sock = fake_syn_recv_sock;
        tcp_sk(&listener)->af_ops = &ops;
        listener.state = TCP_LISTEN;
        listener.recv_buf = 65536;
        net_statistics = {};
        sysctl_tcp_syncookies = 1;
        made_from = nullptr;
        route_error = 0;
        jiffies = 600000;
    }
    void TearDown() override
    {
        sysctl_tcp_syncookies = 0;
        route_error = 0;
    }

    // A segment from PEER:1234 to LOCAL:80.
    sk_buff* segment(u8 flags, u32 seq, u32 ack)
    {
        sk_buff* skb = tcp_test_segment(PEER, LOCAL, 1234, 80, flags, seq, ack);
        segments.push_back(skb);
        return skb;
    }
    std::vector<sk_buff*> segments;
    ~TcpCookie() override
    {
        for (sk_buff* skb : segments)
            kfree_skb(skb);
    }
    u32 cookie_for(u32 peer_seq, u16* mss)
    {
        return cookie_v4_init_sequence(&listener, segment(TCP_FLAG_SYN, peer_seq, 0), mss);
    }
};

TEST_F(TcpCookie, SegmentSizeIsRoundedDownToAnEncodableOne)
{
    struct {
        u16 asked, carried;
        u32 index;
    } rows[] = {{100, 64, 0}, {256, 256, 1}, {536, 536, 3}, {1000, 536, 3}, {1460, 1460, 6}, {9000, 4312, 7}};
    for (auto& r : rows) {
        u16 mss = r.asked;
        u32 cookie = cookie_for(5000, &mss);
        EXPECT_EQ(mss, r.carried) << r.asked;
        EXPECT_EQ(check_tcp_syn_cookie(cookie, PEER, LOCAL, htons(1234), htons(80), 5000, 100, 4), r.index);
    }
    EXPECT_EQ(net_statistics.SyncookiesSent, 6u);
    EXPECT_EQ(tcp_lastsynq_overflow, 600000u);
}

TEST_F(TcpCookie, ReturnedCookieRebuildsAPlainRequest)
{
    u16 mss = 1000;
    u32 isn = cookie_for(7000, &mss);
    jiffies = jiffies + 300;
    sock* got = cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 7001, isn + 1), nullptr);
    ASSERT_EQ(got, &child);
    ASSERT_NE(made_from, nullptr);
    EXPECT_EQ(made_from->mss, 536);
    EXPECT_EQ(made_from->peer_isn, 7000u);
    EXPECT_EQ(made_from->our_isn, isn);
    EXPECT_EQ(made_from->opt_bits, 0) << "no time stamps, SACK or scaling from a cookie";
    EXPECT_EQ(made_from->wscale_bits, 0);
    EXPECT_EQ(made_from->remote_port, htons(1234));
    EXPECT_EQ(made_from->local_port_net, htons(80));
    EXPECT_EQ(made_from->child, &child);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, made_from) << "queued for accept";
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_len, 0);
    EXPECT_EQ(net_statistics.SyncookiesRecv, 1u);
    tcp_synq_unlink(tcp_sk(&listener), made_from, nullptr);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_tail, &tcp_sk(&listener)->syn_queue_head);
    kmem_cache_free(tcp_openreq_cachep, made_from);
}

TEST_F(TcpCookie, RefusedAcksGoBackToTheListener)
{
    u16 mss = 1460;
    u32 isn = cookie_for(9000, &mss);

    jiffies = jiffies + 301;
    EXPECT_EQ(cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 9001, isn + 1), nullptr), &listener);
    EXPECT_EQ(net_statistics.SyncookiesFailed, 1u) << "too long after the last cookie";

    jiffies = jiffies - 301;
    EXPECT_EQ(cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 9001, isn + 2), nullptr), &listener);
    EXPECT_EQ(net_statistics.SyncookiesFailed, 2u) << "not our cookie";

    // A cookie four minutes old; a fresh overflow keeps the checks open.
    jiffies = jiffies + 4 * 6000;
    tcp_lastsynq_overflow = u32(jiffies);
    EXPECT_EQ(cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 9001, isn + 1), nullptr), &listener);
    EXPECT_EQ(net_statistics.SyncookiesFailed, 3u) << "stale minute";

    sysctl_tcp_syncookies = 0;
    EXPECT_EQ(cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 9001, isn + 1), nullptr), &listener);
    EXPECT_EQ(net_statistics.SyncookiesFailed, 3u) << "switched off: not even looked at";
    EXPECT_EQ(made_from, nullptr);
}

TEST_F(TcpCookie, NoRouteMakesNoChild)
{
    u16 mss = 536;
    u32 isn = cookie_for(100, &mss);
    route_error = -101;
    EXPECT_EQ(cookie_v4_check(&listener, segment(TCP_FLAG_ACK, 101, isn + 1), nullptr), nullptr);
    EXPECT_EQ(made_from, nullptr);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, nullptr);
}

}  // namespace
