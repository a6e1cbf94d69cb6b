// The IPv4 entry of TCP: which segments are counted as errors and dropped
// silently, which draw a reset and how that reset is numbered, and the
// acknowledgement a TIME-WAIT bucket's repeated FIN gets.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include "tcp_segment.h"
#include <asm/checksum.h>
#include <vemox/route.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <uapi/route.h>

namespace {
int replies = 0;
tcphdr last_reply{};
u32 last_reply_csum = 0;
}  // namespace
void ip_send_reply(sock*, sk_buff*, ip_reply_arg* arg, unsigned len)
{
    replies++;
    EXPECT_EQ(len, sizeof(tcphdr));
    EXPECT_EQ(arg->csumoffset, 8);
    memcpy(&last_reply, arg->iov[0].base, sizeof(last_reply));
    last_reply_csum = arg->csum;
}

namespace {

constexpr u32 PEER = 0x0200000a;
constexpr u32 LOCAL = 0x0100000a;

struct TcpInput : ::testing::Test {
    rt_cache_entry local_route{};
    sock control{};
    socket control_socket{};

    static void SetUpTestSuite()
    {
        skb_init();
        tcp_init();
    }
    void SetUp() override
    {
        netfake::reset();
        local_route.rt_type = RTN_LOCAL;
        atomic_set(&local_route.u.use, 1000);
        control_socket.sock = &control;
        tcp_socket = &control_socket;
        replies = 0;
        tcp_statistics = {};
    }
    void TearDown() override { tcp_socket = nullptr; }

    // A segment from PEER:1234 to LOCAL:port with a correct checksum
    // unless told otherwise, given to the receive entry.
    void receive(u8 flags, u32 seq, u32 ack, u16 port = 80, int doff = 5, bool good_sum = true)
    {
        sk_buff* skb = tcp_test_segment(PEER, LOCAL, 1234, port, flags, seq, ack);
        auto th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
        tcp_set_doff(th, doff);
        // The checksum over the pseudo header and the header itself.
        struct {
            u32 s, d;
            u8 z, p;
            u16 l;
        } ph = {PEER, LOCAL, 0, 6, htons(u16(sizeof(tcphdr)))};
        th->check = 0;
        u16 sum = csum_fold(csum_partial(&ph, sizeof(ph), csum_partial(th, sizeof(*th), 0)));
        th->check = good_sum ? sum : u16(sum + 1);
        skb->dst = &local_route.u;
        skb->pkt_type = PACKET_HOST;
        tcp_v4_rcv(skb, sizeof(tcphdr));
    }
};

TEST_F(TcpInput, ClosedPortAnswersWithReset)
{
    receive(TCP_FLAG_SYN, 1000, 0);
    ASSERT_EQ(replies, 1);
    EXPECT_EQ(last_reply.flags, TCP_FLAG_RST | TCP_FLAG_ACK);
    EXPECT_EQ(ntohl(last_reply.ack_seq), 1001u) << "a SYN is acknowledged";
    EXPECT_EQ(last_reply.seq, 0u);
    EXPECT_EQ(last_reply.source, htons(80));
    EXPECT_EQ(last_reply.dest, htons(1234));

    receive(TCP_FLAG_ACK, 1000, 777777);
    ASSERT_EQ(replies, 2);
    EXPECT_EQ(last_reply.flags, TCP_FLAG_RST) << "an ACK gets a bare reset";
    EXPECT_EQ(ntohl(last_reply.seq), 777777u) << "numbered with its acknowledgement";

    receive(TCP_FLAG_RST, 1000, 0);
    EXPECT_EQ(replies, 2) << "never a reset for a reset";
    EXPECT_EQ(tcp_statistics.OutRsts, 2u);
    EXPECT_EQ(tcp_statistics.OutSegs, 2u);
    EXPECT_EQ(tcp_statistics.InSegs, 3u);
}

TEST_F(TcpInput, MalformedSegmentsCountedAndDroppedSilently)
{
    receive(TCP_FLAG_SYN, 1000, 0, 80, 4);
    receive(TCP_FLAG_SYN, 1000, 0, 80, 6);  // longer than the segment
    receive(TCP_FLAG_SYN, 1000, 0, 80, 5, false);
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(tcp_statistics.InErrs, 3u);
}

TEST_F(TcpInput, TimeWaitAcknowledgesRepeatedFin)
{
    // A bucket for LOCAL:81 <-> PEER:1234.
    sock sk{};
    prot record{};
    record.unhash = tcp_v4_unhash;
    tcp_v4_init_sock(&sk);
    sk.prot = &record;
    sk.state = TCP_ESTABLISHED;
    sk.rcv_saddr = LOCAL;
    sk.daddr = PEER;
    sk.dport = htons(1234);
    ASSERT_EQ(tcp_v4_get_port(&sk, 81), 0);
    tcp_v4_hash(&sk);
    tcp_sk(&sk)->rcv_nxt = 5000;
    tcp_sk(&sk)->snd_nxt = 9000;
    sk.dead = 1;
    tcp_time_wait(&sk);

    receive(TCP_FLAG_ACK | TCP_FLAG_FIN, 4999, 9000, 81);
    ASSERT_EQ(replies, 1);
    EXPECT_EQ(last_reply.flags, TCP_FLAG_ACK);
    EXPECT_EQ(ntohl(last_reply.seq), 9000u);
    EXPECT_EQ(ntohl(last_reply.ack_seq), 5000u);
    EXPECT_EQ(tcp_statistics.OutRsts, 0u);

    receive(TCP_FLAG_RST, 5000, 0, 81);  // ends the bucket
    EXPECT_EQ(tcp_v4_lookup(PEER, htons(1234), LOCAL, htons(81), 0), nullptr);
}

}  // namespace
