// TCP's ICMP error handler and the checks of connect and send: which
// errors abort a connection attempt, which stay soft, how path-MTU news
// shrinks the segments, and which quoted segments are not believed.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include <asm/byteorder.h>
#include <vemox/icmp.h>
#include <vemox/route.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>

// ICMP's table for the two codes used here: port and host unreachable.
extern "C" const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1},
};
void ip_rt_update_pmtu(dst* d, unsigned mtu)
{
    if (mtu < d->path_mtu)
        d->path_mtu = mtu;
}

namespace {

constexpr u32 LOCAL = 0x0100000a;
constexpr u32 PEER = 0x0200000a;
int reports;
void count_report(sock*) { reports++; }

struct TcpErr : ::testing::Test {
    prot record{};
    sock* sk = nullptr;
    rt_cache_entry route{};
    static void SetUpTestSuite()
    {
        skb_init();
        tcp_init();
    }
    void SetUp() override
    {
        reports = 0;
        tcp_statistics = {};
        net_statistics = {};
        icmp_statistics = {};
        record.unhash = tcp_v4_unhash;
        sk = new sock{};
        tcp_v4_init_sock(sk);
        sk->prot = &record;
        sk->state = TCP_ESTABLISHED;
        sk->rcv_saddr = sk->saddr = LOCAL;
        ASSERT_EQ(tcp_v4_get_port(sk, 3000), 0);
        sk->daddr = PEER;
        sk->dport = htons(80);
        sk->error_report = count_report;
        skb_queue_head_init(&sk->send_queue);
        skb_queue_head_init(&sk->recv_queue);
        tcp_v4_hash(sk);
        tcp_conn* tp = tcp_sk(sk);
        tp->snd_una = 1000;
        tp->snd_nxt = 3000;
        route.u.path_mtu = 1500;
        sk->dst_cache = &route.u;
    }
    void TearDown() override
    {
        sk->dst_cache = nullptr;
        tcp_v4_unhash(sk);
        delete sk;
    }

    // An ICMP error quoting our segment (quote bytes of its TCP header).
    void icmp(u8 type, u8 code, u32 seq, u8 flags = TCP_FLAG_ACK, int quote = 20, u16 mtu = 0)
    {
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        auto* ih = reinterpret_cast<icmphdr*>(skb_put(skb, sizeof(icmphdr)));
        memset(ih, 0, sizeof(*ih));
        ih->type = type;
        ih->code = code;
        ih->un.frag.mtu = htons(mtu);
        skb->transport_hdr = reinterpret_cast<unsigned char*>(ih);
        skb->dev = nullptr;
        auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
        memset(iph, 0, sizeof(*iph));
        iph->ihl = 5;
        iph->version = 4;
        iph->protocol = 6;
        iph->saddr = LOCAL;
        iph->daddr = PEER;
        skb->data = reinterpret_cast<unsigned char*>(iph);
        tcphdr th{};
        th.source = htons(3000);
        th.dest = htons(80);
        th.seq = htonl(seq);
        th.flags = flags;
        memcpy(skb_put(skb, (unsigned)quote), &th, (size_t)quote);
        skb->len = (u32)(skb->tail - skb->data);
        tcp_v4_err(skb, 0);
        kfree_skb(skb);
    }
};

TEST_F(TcpErr, PortUnreachableStaysSoftUnlessErrorsAreReported)
{
    icmp(ICMP_DEST_UNREACH, 3, 2000);
    EXPECT_EQ(sk->soft_err, ECONNREFUSED);
    EXPECT_EQ(sk->err, 0);
    EXPECT_EQ(sk->state, TCP_ESTABLISHED) << "the connection stays up";
    EXPECT_EQ(reports, 0);

    sk->ip.recverr = 1;
    icmp(ICMP_DEST_UNREACH, 3, 2000);
    EXPECT_EQ(sk->err, ECONNREFUSED);
    EXPECT_EQ(reports, 1);
}

TEST_F(TcpErr, UnbelievableQuotesAreCountedAndIgnored)
{
    icmp(ICMP_DEST_UNREACH, 3, 999);
    icmp(ICMP_DEST_UNREACH, 3, 3001);
    EXPECT_EQ(net_statistics.OutOfWindowIcmps, 2u);
    icmp(ICMP_DEST_UNREACH, 3, 2000, TCP_FLAG_ACK, 7);
    EXPECT_EQ(icmp_statistics.IcmpInErrors, 1u) << "fewer than 8 bytes of TCP header";
    EXPECT_EQ(sk->soft_err, 0);
    EXPECT_EQ(sk->err, 0);
}

TEST_F(TcpErr, AnAttemptIsAbortedOnlyByAnErrorAboutItsSyn)
{
    sk->state = TCP_SYN_SENT;
    tcp_sk(sk)->snd_nxt = 1001;
    icmp(ICMP_DEST_UNREACH, 1, 1000, TCP_FLAG_ACK);
    EXPECT_EQ(sk->err, 0) << "not about the SYN";
    icmp(ICMP_DEST_UNREACH, 1, 1000, TCP_FLAG_SYN);
    EXPECT_EQ(sk->err, EHOSTUNREACH);
    EXPECT_TRUE(sk->reset_seen);
    EXPECT_EQ(tcp_statistics.AttemptFails, 1u);
    EXPECT_EQ(reports, 1);
}

TEST_F(TcpErr, FragmentationNeededShrinksTheSegments)
{
    tcp_conn* tp = tcp_sk(sk);
    sk->ip.pmtudisc = IP_PMTUDISC_WANT;
    tp->header_len = 20;
    tcp_sync_mss(sk, 1500);
    EXPECT_EQ(tp->mss_cur, 1460);
    icmp(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 2000, TCP_FLAG_ACK, 20, 576);
    EXPECT_EQ(route.u.path_mtu, 576u);
    EXPECT_EQ(tp->mss_cur, 536);
    EXPECT_EQ(sk->soft_err, 0) << "not an error";
}

TEST_F(TcpErr, ConnectAndSendRefuseBadRequests)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr = PEER;
    auto* a = reinterpret_cast<sockaddr*>(&to);
    EXPECT_EQ(tcp_v4_connect(sk, a, sizeof(to)), -EISCONN);
    sk->state = TCP_CLOSE;
    EXPECT_EQ(tcp_v4_connect(sk, a, sizeof(to)), -EINVAL) << "a peer is already set";
    u32 peer = sk->daddr;
    sk->daddr = 0;
    EXPECT_EQ(tcp_v4_connect(sk, a, 8), -EINVAL);
    to.sin_family = 10;
    EXPECT_EQ(tcp_v4_connect(sk, a, sizeof(to)), -EAFNOSUPPORT);
    sk->daddr = peer;

    msghdr m{};
    m.msg_flags = MSG_PEEK;
    EXPECT_EQ(tcp_v4_sendmsg(sk, &m, 0), -EINVAL);
    m.msg_flags = 0;
    to.sin_family = AF_INET;
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    EXPECT_EQ(tcp_v4_sendmsg(sk, &m, 0), -ENOTCONN) << "closed";
    sk->state = TCP_ESTABLISHED;
    to.sin_port = htons(81);
    EXPECT_EQ(tcp_v4_sendmsg(sk, &m, 0), -EISCONN) << "another peer";
    m.msg_namelen = 8;
    EXPECT_EQ(tcp_v4_sendmsg(sk, &m, 0), -EINVAL);
}

}  // namespace
