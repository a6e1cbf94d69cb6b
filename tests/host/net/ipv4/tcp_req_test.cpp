// A listener's connection requests: the SYN queue's limit, which segments
// complete a handshake, resets and accept, over the cookie test's route
// and a stand-in for the data path's segment builders.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include "tcp_segment.h"
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/route.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>

u32 secure_tcp_sequence_number(u32, u32, u16 sport, u16 dport)
{
    return 1000000u + sport + dport;
}
namespace {
int synacks_sent = 0;
int resets_sent = 0;
}  // namespace
void ip_build_and_send_pkt(sk_buff* skb, sock*, u32, u32, ip_options*) { kfree_skb(skb); }
void net_timer(unsigned long) {}
void ip_queue_xmit(sk_buff* skb) { kfree_skb(skb); }

namespace {

constexpr u32 PEER = 0x0200000a;
constexpr u32 LOCAL = 0x0100000a;

void count_synack(sock*, open_request*) { synacks_sent++; }
void count_reset(sk_buff*) { resets_sent++; }
const open_request_ops counting_ops = {count_synack, tcp_v4_or_free, count_reset};

struct TcpReq : ::testing::Test {
    sock listener{};
    prot record{};
    std::vector<sk_buff*> segments;

    static void SetUpTestSuite()
    {
        skb_init();
        sk_init();
        tcp_init();
    }
    static void no_data_ready(sock*, int) {}
    void SetUp() override
    {
        netfake::reset();
        tcp_v4_init_sock(&listener);
        record.unhash = tcp_v4_unhash;
        listener.prot = &record;
        listener.family = 2;
        listener.state = TCP_LISTEN;
        listener.data_ready = no_data_ready;
        listener.local_port = 80;
        listener.recv_buf = listener.send_buf = 65536;
        synacks_sent = resets_sent = 0;
        tcp_statistics = {};
    }
    void TearDown() override
    {
        for (sk_buff* skb : segments)
            kfree_skb(skb);
        tcp_listening_hash[tcp_lhashfn(80)] = nullptr;
        // Children made by a test leave the tables with it.
        for (sock* child : children)
            tcp_v4_unhash(child);
    }
    std::vector<sock*> children;
    sk_buff* segment(u8 flags, u32 seq, u32 ack, u16 sport = 1234)
    {
        sk_buff* skb = tcp_test_segment(PEER, LOCAL, sport, 80, flags, seq, ack);
        segments.push_back(skb);
        return skb;
    }
    // A queued request from PEER:1234 as the SYN handling leaves it.
    open_request* pending(u32 peer_isn, u32 our_isn)
    {
        auto req = static_cast<open_request*>(kmem_cache_alloc(tcp_openreq_cachep, GFP_ATOMIC));
        *req = open_request{};
        req->peer_isn = peer_isn;
        req->our_isn = our_isn;
        req->remote_port = htons(1234);
        req->local_port_net = htons(80);
        req->local_addr = LOCAL;
        req->remote_addr = PEER;
        req->mss = 1460;
        req->rcv_wnd = 16384;
        req->ops = &counting_ops;
        tcp_sk(&listener)->syn_queue_len++;
        tcp_synq_queue(tcp_sk(&listener), req);
        return req;
    }
};

TEST_F(TcpReq, SynQueueHoldsItsLimit)
{
    int saved = sysctl_max_syn_backlog;
    sysctl_max_syn_backlog = 4;
    for (u16 port = 1; port <= 5; port++)
        EXPECT_EQ(tcp_v4_conn_request(&listener, segment(TCP_FLAG_SYN, 100u * port, 0, port), 0), 0);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_len, 4) << "the fifth SYN over a limit of 4 is dropped";
    EXPECT_EQ(tcp_statistics.AttemptFails, 1u);
    open_request* req = tcp_sk(&listener)->syn_queue_head;
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->peer_isn, 100u);
    EXPECT_EQ(req->our_isn, 1000000u + htons(80) + htons(1));
    EXPECT_EQ(req->mss, 536) << "no MSS option: the default";
    EXPECT_EQ(req->resend_at, u32(jiffies) + 300);
    tcp_close_pending(&listener);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_len, 0);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, nullptr);
    sysctl_max_syn_backlog = saved;
}

TEST_F(TcpReq, OnlyAnAckOfOurSynCompletesTheHandshake)
{
    open_request* req = pending(5000, 9000);
    struct {
        u32 ack;
        bool completes;
    } rows[] = {{9000, false}, {9002, false}, {8999, false}, {9001, true}};
    for (auto& r : rows) {
        resets_sent = 0;
        sock* got = tcp_check_req(&listener, segment(TCP_FLAG_ACK, 5001, r.ack), req);
        if (!r.completes) {
            EXPECT_EQ(got, nullptr) << r.ack;
            EXPECT_EQ(resets_sent, 1) << r.ack;
            EXPECT_EQ(req->child, nullptr) << "the request stays as it was";
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, req->child);
        EXPECT_EQ(got->state, TCP_SYN_RECV);
        EXPECT_EQ(tcp_sk(got)->rcv_nxt, 5001u);
        EXPECT_EQ(tcp_sk(got)->snd_nxt, 9001u);
        EXPECT_EQ(tcp_sk(got)->snd_wnd, 8192u);
        EXPECT_EQ(tcp_sk(got)->header_len, 20);
        EXPECT_EQ(got->daddr, PEER);
        EXPECT_EQ(got->local_port, 80);
        EXPECT_EQ(req->resend_at, 0u);
        EXPECT_EQ(listener.conn_pending, 1);
        EXPECT_EQ(tcp_sk(&listener)->syn_queue_len, 0);
    }
    // The child is found for the four-tuple, and accept hands it out.
    EXPECT_EQ(tcp_v4_lookup(PEER, htons(1234), LOCAL, htons(80), 0), req->child);
    sock* child = req->child;
    child->state = TCP_ESTABLISHED;
    children.push_back(child);
    EXPECT_EQ(tcp_accept(&listener, 0x800), child);
    EXPECT_EQ(listener.conn_pending, 0);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, nullptr);
}

TEST_F(TcpReq, RetransmittedSynResendsTheSynAck)
{
    open_request* req = pending(5000, 9000);
    EXPECT_EQ(tcp_check_req(&listener, segment(TCP_FLAG_SYN, 5000, 0), req), nullptr);
    EXPECT_EQ(synacks_sent, 1);
    EXPECT_EQ(tcp_check_req(&listener, segment(TCP_FLAG_SYN, 7000, 0), req), &listener) << "a new SYN";
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, req);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head->next, nullptr) << "no second request";
    tcp_close_pending(&listener);
}

TEST_F(TcpReq, ResetRemovesOnlyAMatchingRequest)
{
    pending(5000, 9000);
    tcp_v4_rst_req(&listener, segment(TCP_FLAG_RST, 6000, 0));
    EXPECT_NE(tcp_sk(&listener)->syn_queue_head, nullptr) << "sequence outside the request";
    tcp_v4_rst_req(&listener, segment(TCP_FLAG_RST, 5001, 0));
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_head, nullptr);
    EXPECT_EQ(tcp_sk(&listener)->syn_queue_len, 0);
    EXPECT_EQ(net_statistics.EmbryonicRsts, 1u);
}

TEST_F(TcpReq, AcceptErrors)
{
    EXPECT_EQ(tcp_accept(&listener, 0x800), nullptr);
    EXPECT_EQ(listener.err, 11) << "non-blocking, nothing ready";
    listener.err = 0;
    open_request* req = pending(5000, 9000);
    EXPECT_EQ(tcp_listen_poll(&listener), 0u) << "a request without child is not ready";
    children.push_back(tcp_check_req(&listener, segment(TCP_FLAG_ACK, 5001, 9001), req));
    EXPECT_EQ(tcp_listen_poll(&listener), 0u) << "a child still in SYN-RECEIVED is not ready";
    req->child->state = TCP_ESTABLISHED;
    EXPECT_EQ(tcp_listen_poll(&listener), 0x41u);
    listener.state = TCP_CLOSE;
    EXPECT_EQ(tcp_accept(&listener, 0x800), nullptr);
    EXPECT_EQ(listener.err, 22) << "not listening";
    listener.state = TCP_LISTEN;
    listener.err = 0;
    EXPECT_NE(tcp_accept(&listener, 0x800), nullptr);
}

// The child starts as a copy of the listener, but what the listener owns
// stays its own: both are freed apart, and a shared list would be freed
// twice.
TEST_F(TcpReq, TheChildSharesNoneOfTheListenersOwnedRecords)
{
    int groups = 0;
    ip_options options{};
    listener.ip.mc_list = &groups;
    listener.ip.opt = &options;
    open_request* req = pending(5000, 9000);
    sock* child = tcp_check_req(&listener, segment(TCP_FLAG_ACK, 5001, 9001), req);
    ASSERT_NE(child, nullptr);
    children.push_back(child);
    EXPECT_EQ(child->ip.mc_list, nullptr);
    EXPECT_EQ(child->ip.opt, req->reply_options);
    EXPECT_NE(child->dst_cache, nullptr);
    EXPECT_EQ(listener.ip.mc_list, &groups);
    EXPECT_EQ(listener.ip.opt, &options);
    listener.ip.mc_list = nullptr;
    listener.ip.opt = nullptr;
}

}  // namespace

namespace {

// Transparent proxying asks whether a passing segment belongs to a local
// socket: a listener holding a request for it does.
TEST_F(TcpReq, ProxyChecksFindListenersWithRequests)
{
    tcp_listening_hash[tcp_lhashfn(80)] = &listener;
    listener.next = nullptr;
    listener.pprev = &tcp_listening_hash[tcp_lhashfn(80)];
    sk_buff* skb = segment(TCP_FLAG_ACK, 5001, 9001);
    auto iph = ip_hdr(skb);
    iph->ihl = 5;
    skb->dev = nullptr;
    EXPECT_EQ(tcp_v4_search_proxy_openreq(skb), nullptr);
    EXPECT_EQ(tcp_chkaddr(skb), 0) << "a wildcard listener without a request";
    pending(5000, 9000);
    EXPECT_EQ(tcp_v4_search_proxy_openreq(skb), &listener);
    EXPECT_EQ(tcp_chkaddr(skb), 1);
    listener.bound_dev = 7;
    EXPECT_EQ(tcp_v4_search_proxy_openreq(skb), nullptr) << "bound to another device";
    listener.bound_dev = 0;
    tcp_close_pending(&listener);
}

}  // namespace
