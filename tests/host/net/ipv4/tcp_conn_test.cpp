// TCP's connection side over fakes: the state rule and close table, port
// binding and its conflicts, hashing and the lookups of arriving segments,
// and the sizing of the tables.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "../net_fakes.h"
#include <vemox/mm.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>

namespace {
int last_reason = -1;
unsigned long last_ticks = 0;
}  // namespace
void net_reset_timer(sock* sk, int reason, unsigned long ticks)
{
    last_reason = reason;
    last_ticks = ticks;
    sk->timer.prev = reinterpret_cast<timer_list**>(&sk->timer);  // pending
}

namespace {

constexpr u32 A = 0x0100000a;   // 10.0.0.1
constexpr u32 B = 0x0200000a;   // 10.0.0.2
constexpr u32 C = 0x0300000a;   // 10.0.0.3

struct TcpConn : ::testing::Test {
    prot record{};
    std::vector<sock*> socks;

    static inline std::string init_log;
    static void SetUpTestSuite()
    {
        netfake::reset();
        tcp_init();
        init_log = netfake::log;
    }
    void SetUp() override
    {
        netfake::reset();
        record.unhash = tcp_v4_unhash;
        last_reason = -1;
        tcp_statistics = {};
    }
    void TearDown() override
    {
        for (sock* sk : socks) {
            tcp_v4_unhash(sk);
            delete sk;
        }
    }
    sock* make(int state = TCP_CLOSE, u32 bound = 0, int dev = 0, bool reuse = false)
    {
        sock* sk = new sock{};
        tcp_v4_init_sock(sk);
        sk->prot = &record;
        sk->rcv_saddr = bound;
        sk->bound_dev = dev;
        sk->reuse_addr = reuse;
        sk->state = (u8)state;
        socks.push_back(sk);
        return sk;
    }
    // A connected socket hashed into the established half; with a
    // listener it shares the listener's port as an accepted child does.
    sock* connected(u32 laddr, u16 lport, u32 raddr, u16 rport_host, sock* listener = nullptr)
    {
        sock* sk = make(TCP_ESTABLISHED, laddr);
        if (listener) {
            sk->local_port = lport;
            tcp_inherit_port(listener, sk);
            EXPECT_EQ(sk->bind_bucket, listener->bind_bucket);
        } else {
            EXPECT_EQ(tcp_v4_get_port(sk, lport), 0);
        }
        sk->daddr = raddr;
        sk->dport = htons(rport_host);
        tcp_v4_hash(sk);
        return sk;
    }
};

TEST_F(TcpConn, CloseTableMovesAndAsksForFin)
{
    struct {
        u8 from, to;
        int fin;
    } rows[] = {
        {TCP_ESTABLISHED, TCP_FIN_WAIT1, TCP_ACTION_FIN}, {TCP_SYN_RECV, TCP_FIN_WAIT1, TCP_ACTION_FIN},
        {TCP_CLOSE_WAIT, TCP_LAST_ACK, TCP_ACTION_FIN},   {TCP_SYN_SENT, TCP_CLOSE, 0},
        {TCP_LISTEN, TCP_CLOSE, 0},                       {TCP_FIN_WAIT1, TCP_FIN_WAIT1, 0},
        {TCP_FIN_WAIT2, TCP_FIN_WAIT2, 0},                {TCP_LAST_ACK, TCP_LAST_ACK, 0},
        {TCP_CLOSING, TCP_CLOSING, 0},                    {TCP_CLOSE, TCP_CLOSE, 0},
    };
    for (auto& r : rows) {
        sock* sk = make(r.from);
        EXPECT_EQ(tcp_close_state(sk, 0), r.fin) << int(r.from);
        EXPECT_EQ(sk->state, r.to) << int(r.from);
    }
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(new_state[i], 0);
}

TEST_F(TcpConn, EnteringClosedArmsDoneTimerAndReleasesPort)
{
    sock* sk = make(TCP_SYN_SENT);
    ASSERT_EQ(tcp_v4_get_port(sk, 2000), 0);
    tcp_sk(sk)->srtt = 40;  // 2 x srtt = 80 ticks
    tcp_enter_state(sk, TCP_CLOSE);
    EXPECT_EQ(last_reason, TIME_DONE);
    EXPECT_EQ(last_ticks, 80u);
    EXPECT_EQ(sk->bind_bucket, nullptr);
    sock* again = make();
    EXPECT_EQ(tcp_v4_get_port(again, 2000), 0) << "the port is free again";

    sock* slow = make(TCP_SYN_SENT);
    tcp_sk(slow)->srtt = 8000;
    tcp_enter_state(slow, TCP_CLOSE);
    EXPECT_EQ(last_ticks, 250u);
}

TEST_F(TcpConn, CurrEstabCountsEachSocketOnce)
{
    sock* sk = make(TCP_SYN_SENT);
    tcp_enter_state(sk, TCP_ESTABLISHED);
    tcp_enter_state(sk, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_statistics.CurrEstab, 1u);
    tcp_enter_state(sk, TCP_CLOSE_WAIT);
    EXPECT_EQ(tcp_statistics.CurrEstab, 0u);
    tcp_enter_state(sk, TCP_LAST_ACK);
    EXPECT_EQ(tcp_statistics.CurrEstab, 0u);
}

TEST_F(TcpConn, OrphanReachingFinWait2GetsLifeLimitUnlessTimed)
{
    sock* sk = make(TCP_FIN_WAIT2);
    tcp_close_state(sk, 1);
    EXPECT_EQ(last_reason, TIME_CLOSE);
    EXPECT_EQ(last_ticks, unsigned(sysctl_tcp_fin_timeout));

    last_reason = -1;
    sock* timed = make(TCP_FIN_WAIT2);
    timed->timer.prev = reinterpret_cast<timer_list**>(&timed->timer);
    tcp_close_state(timed, 1);
    EXPECT_EQ(last_reason, -1) << "a pending timer is kept";

    sock* owned = make(TCP_FIN_WAIT2);
    tcp_close_state(owned, 0);
    EXPECT_EQ(last_reason, -1) << "a socket somebody holds needs no limit";
}

TEST_F(TcpConn, BindConflicts)
{
    struct {
        const char* what;
        u32 addr1;
        int dev1;
        bool reuse1;
        bool listen1;
        u32 addr2;
        int dev2;
        bool reuse2;
        bool ok;
    } rows[] = {
        {"both reuse, both wildcard", 0, 0, true, false, 0, 0, true, true},
        {"first without reuse", 0, 0, false, false, 0, 0, true, false},
        {"second without reuse", 0, 0, true, false, 0, 0, false, false},
        {"wildcard and specific", 0, 0, false, false, A, 0, false, false},
        {"two specific addresses", A, 0, false, false, B, 0, false, true},
        {"same specific address", A, 0, false, false, A, 0, false, false},
        {"different devices", 0, 1, false, false, 0, 2, false, true},
        {"reuse against a listener", 0, 0, true, true, 0, 0, true, false},
    };
    unsigned short port = 3000;
    for (auto& r : rows) {
        port++;
        sock* first = make(r.listen1 ? TCP_LISTEN : TCP_CLOSE, r.addr1, r.dev1, r.reuse1);
        ASSERT_EQ(tcp_v4_get_port(first, port), 0) << r.what;
        sock* second = make(TCP_CLOSE, r.addr2, r.dev2, r.reuse2);
        EXPECT_EQ(tcp_v4_get_port(second, port) == 0, r.ok) << r.what;
    }
}

TEST_F(TcpConn, FastReuseMarkFollowsOwners)
{
    sock* a = make(TCP_CLOSE, 0, 0, true);
    ASSERT_EQ(tcp_v4_get_port(a, 4000), 0);
    EXPECT_TRUE(a->bind_bucket->fastreuse);
    sock* b = make(TCP_CLOSE, 0, 0, true);
    ASSERT_EQ(tcp_v4_get_port(b, 4000), 0);
    EXPECT_EQ(a->bind_bucket, b->bind_bucket);
    EXPECT_TRUE(b->bind_bucket->fastreuse);
    sock* c = make(TCP_CLOSE, A, 0, false);
    EXPECT_NE(tcp_v4_get_port(c, 4000), 0) << "wildcard owners without shared reuse conflict";

    sock* l = make(TCP_LISTEN, 0, 0, true);
    ASSERT_EQ(tcp_v4_get_port(l, 4001), 0);
    EXPECT_FALSE(l->bind_bucket->fastreuse) << "a listener never marks its bucket";
}

TEST_F(TcpConn, AutomaticPortsUseFreePortsAndFailAfterOneTurn)
{
    int saved[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    sysctl_local_port_range[0] = 5000;
    sysctl_local_port_range[1] = 5003;
    tcp_port_rover = 5001;
    sock* held = make();
    ASSERT_EQ(tcp_v4_get_port(held, 5002), 0);
    sock* s1 = make();
    ASSERT_EQ(tcp_v4_get_port(s1, 0), 0);
    EXPECT_EQ(s1->local_port, 5003) << "5002 has a bucket";
    sock* s2 = make();
    ASSERT_EQ(tcp_v4_get_port(s2, 0), 0);
    EXPECT_EQ(s2->local_port, 5000) << "the rover wraps to the low end";
    sock* s3 = make();
    ASSERT_EQ(tcp_v4_get_port(s3, 0), 0);
    EXPECT_EQ(s3->local_port, 5001);
    sock* s4 = make();
    EXPECT_NE(tcp_v4_get_port(s4, 0), 0);
    EXPECT_EQ(tcp_port_rover, 5001) << "one full turn, the rover keeps the last port tried";
    sysctl_local_port_range[0] = saved[0];
    sysctl_local_port_range[1] = saved[1];
}

TEST_F(TcpConn, ListenerScores)
{
    // All bound with the reuse flag before listening, as servers do.
    auto listen_on = [&](u32 addr, int dev) {
        sock* sk = make(TCP_CLOSE, addr, dev, true);
        EXPECT_EQ(tcp_v4_get_port(sk, 80), 0);
        sk->state = TCP_LISTEN;
        tcp_v4_hash(sk);
        return sk;
    };
    sock* wild = listen_on(0, 0);
    EXPECT_EQ(tcp_v4_lookup_listener(A, 80, 3), wild);

    sock* addr = listen_on(A, 0);
    EXPECT_EQ(tcp_v4_lookup_listener(A, 80, 3), addr);
    EXPECT_EQ(tcp_v4_lookup_listener(B, 80, 3), wild) << "an address listener takes only its address";

    sock* both = listen_on(A, 3);
    EXPECT_EQ(tcp_v4_lookup_listener(A, 80, 3), both);
    EXPECT_EQ(tcp_v4_lookup_listener(A, 80, 4), addr) << "a device listener takes only its device";
    EXPECT_EQ(tcp_v4_lookup_listener(A, 81, 3), nullptr);
}

TEST_F(TcpConn, FullLookupFindsConnectionThenListener)
{
    sock* listener = make(TCP_LISTEN);
    ASSERT_EQ(tcp_v4_get_port(listener, 22), 0);
    tcp_v4_hash(listener);
    sock* conn = connected(A, 22, B, 40000, listener);
    EXPECT_EQ(conn->hashent, tcp_hashfn(A, 22, B, htons(40000), tcp_ehash_size));

    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(22), 0), conn);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(22), 0), conn) << "again, from the cache";
    EXPECT_EQ(tcp_v4_lookup(C, htons(40000), A, htons(22), 0), listener);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40001), A, htons(22), 0), listener);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(23), 0), nullptr);

    // A cached socket that is unhashed is no longer found.
    tcp_v4_unhash(conn);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(22), 0), listener);

    // Bound to a device: only segments from that device.
    sock* dev = connected(A, 23, B, 40000);
    tcp_v4_unhash(dev);
    dev->bound_dev = 2;
    ASSERT_EQ(tcp_v4_get_port(dev, 23), 0);
    tcp_v4_hash(dev);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(23), 2), dev);
    EXPECT_EQ(tcp_v4_lookup(B, htons(40000), A, htons(23), 1), nullptr);
}

TEST_F(TcpConn, FourTupleUniqueness)
{
    // Two sockets share port 6000 through the reuse flag; the first is
    // connected to B:80.
    sock* first = make(TCP_CLOSE, A, 0, true);
    ASSERT_EQ(tcp_v4_get_port(first, 6000), 0);
    sock* second = make(TCP_CLOSE, A, 0, true);
    ASSERT_EQ(tcp_v4_get_port(second, 6000), 0);
    first->state = TCP_ESTABLISHED;
    first->daddr = B;
    first->dport = htons(80);
    tcp_v4_hash(first);

    second->daddr = B;
    second->dport = htons(80);
    EXPECT_FALSE(tcp_v4_unique_address(second));
    second->dport = htons(81);
    EXPECT_TRUE(tcp_v4_unique_address(second));
}

TEST_F(TcpConn, RehashFollowsNewLocalAddress)
{
    sock* sk = connected(A, 7000, B, 80);
    sk->rcv_saddr = sk->saddr = C;
    __tcp_v4_rehash(sk);
    EXPECT_EQ(tcp_v4_lookup(B, htons(80), C, htons(7000), 0), sk);
    EXPECT_EQ(tcp_v4_lookup(B, htons(80), A, htons(7000), 0), nullptr);
}

TEST_F(TcpConn, TablesSizedByMemory)
{
    // 64 MB: one page of heads per 256 pages, order 6.
    EXPECT_EQ(tcp_ehash_size, int((PAGE_SIZE << 6) / sizeof(void*)));
    EXPECT_EQ(tcp_bhash_size, int((PAGE_SIZE << 6) / sizeof(void*)));
    EXPECT_NE(init_log.find("TCP: Hash tables configured (ehash"), std::string::npos);
}

TEST_F(TcpConn, NewSocketStartsWithProtocolDefaults)
{
    sock* sk = make();
    tcp_conn* tp = tcp_sk(sk);
    EXPECT_EQ(tp->rto, 300u);
    EXPECT_EQ(tp->rttvar, 300u);
    EXPECT_EQ(tp->mss_limit, 65535);
    EXPECT_EQ(tp->cwnd, 2u);
    EXPECT_EQ(tp->ssthresh, 0x7fffffffu);
    EXPECT_EQ(tp->rcv_mss_estimate, 536u);
    EXPECT_EQ(tp->af_ops, &ipv4_specific);
    EXPECT_EQ(tp->syn_queue_tail, &tp->syn_queue_head);
    EXPECT_EQ(sk->conn_limit, 128);
}

}  // namespace

namespace {

// TIME-WAIT: a connection turned into a bucket, and late segments for it.
struct TcpTimeWait : TcpConn {
    static inline int requests = 0;
    static inline u32 request_isn = 0;
    static inline sock* listener_for_syn = nullptr;
    tcp_af_ops ops{};
    std::vector<sk_buff*> segments;

    static sock* get_sock(sk_buff*, tcphdr*) { return listener_for_syn; }
    static int conn_request(sock*, sk_buff*, u32 isn)
    {
        requests++;
        request_isn = isn;
        return 0;
    }
    static void no_state_change(sock*) {}

    void SetUp() override
    {
        TcpConn::SetUp();
        skb_init();
        ops = ipv4_specific;
        ops.get_sock = get_sock;
        ops.conn_request = conn_request;
        requests = 0;
        listener_for_syn = nullptr;
        sysctl_tcp_rfc1337 = 0;
    }
    void TearDown() override
    {
        for (sk_buff* skb : segments)
            kfree_skb(skb);
        // Let every bucket left die.
        for (unsigned i = 0; i < TCP_TWKILL_SLOTS; i++)
            tcp_twkill(0);
        TcpConn::TearDown();
    }
    // A connection A:8000 <-> B:9000 closing into a bucket.
    tcp_tw_bucket* closed_connection()
    {
        sock* sk = connected(A, 8000, B, 9000);
        sk->state_change = no_state_change;
        tcp_sk(sk)->af_ops = &ops;
        tcp_sk(sk)->rcv_nxt = 5000;
        tcp_sk(sk)->snd_nxt = 70000;
        tcp_time_wait(sk);
        EXPECT_EQ(sk->state, TCP_CLOSE);
        sock* found = tcp_v4_lookup(B, htons(9000), A, htons(8000), 0);
        EXPECT_NE(found, nullptr);
        EXPECT_NE(found, sk);
        return reinterpret_cast<tcp_tw_bucket*>(found);
    }
    // A segment with the given flags, sequence span and data length.
    int feed(tcp_tw_bucket* tw, u8 flags, u32 seq, u32 end_seq, unsigned data = 0)
    {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        segments.push_back(skb);
        auto th = reinterpret_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr)));
        memset(th, 0, sizeof(*th));
        th->flags = flags;
        tcp_set_doff(th, 5);
        TCP_SKB_CB(skb)->seq = seq;
        TCP_SKB_CB(skb)->end_seq = end_seq;
        return tcp_timewait_state_process(tw, skb, th, sizeof(tcphdr) + data);
    }
};

TEST_F(TcpTimeWait, BucketTakesTheSocketsPlace)
{
    tcp_tw_bucket* tw = closed_connection();
    EXPECT_EQ(tw->state, TCP_TIME_WAIT);
    EXPECT_EQ(tw->rcv_nxt, 5000u);
    EXPECT_EQ(tw->snd_nxt, 70000u);
    EXPECT_EQ(tcp_slt_array[TCP_SLT_TWKILL].count.counter, 1);
    // The port stays held: a socket without the reuse flag cannot bind it.
    sock* other = make();
    EXPECT_NE(tcp_v4_get_port(other, 8000), 0);
    // After the full rotation of the death row the bucket and its port go.
    for (unsigned i = 0; i < TCP_TWKILL_SLOTS; i++)
        tcp_twkill(0);
    EXPECT_EQ(tcp_v4_lookup(B, htons(9000), A, htons(8000), 0), nullptr);
    EXPECT_EQ(tcp_v4_get_port(other, 8000), 0);
    EXPECT_EQ(tcp_slt_array[TCP_SLT_TWKILL].count.counter, 0);
}

TEST_F(TcpTimeWait, LateSegments)
{
    tcp_tw_bucket* tw = closed_connection();
    int slot = tw->death_slot;
    tcp_twkill(0);  // the row moves on
    EXPECT_EQ(feed(tw, TCP_FLAG_ACK | TCP_FLAG_FIN, 4999, 5000), TCP_TW_ACK) << "a repeated FIN is acknowledged";
    EXPECT_NE(tw->death_slot, slot) << "and the minute starts again";
    EXPECT_EQ(feed(tw, TCP_FLAG_ACK, 5000, 5000), TCP_TW_DROP) << "a bare ACK is not answered";
    EXPECT_EQ(feed(tw, TCP_FLAG_SYN, 4000, 4001), TCP_TW_DROP) << "an old duplicate SYN";
    EXPECT_EQ(tcp_v4_lookup(B, htons(9000), A, htons(8000), 0), reinterpret_cast<sock*>(tw));

    sysctl_tcp_rfc1337 = 1;
    EXPECT_EQ(feed(tw, TCP_FLAG_RST, 5000, 5000), TCP_TW_DROP);
    EXPECT_EQ(tcp_v4_lookup(B, htons(9000), A, htons(8000), 0), reinterpret_cast<sock*>(tw)) << "kept";
    sysctl_tcp_rfc1337 = 0;
    EXPECT_EQ(feed(tw, TCP_FLAG_RST, 5000, 5000), TCP_TW_DROP);
    EXPECT_EQ(tcp_v4_lookup(B, htons(9000), A, htons(8000), 0), nullptr) << "a reset ends TIME-WAIT";
}

TEST_F(TcpTimeWait, NewSynReopensAboveTheOldSequence)
{
    sock* listener = make(TCP_LISTEN);
    listener_for_syn = listener;
    tcp_tw_bucket* tw = closed_connection();
    EXPECT_EQ(feed(tw, TCP_FLAG_SYN, 6000, 6001), TCP_TW_DROP);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(request_isn, 70000u + 128000u);
    EXPECT_EQ(tcp_v4_lookup(B, htons(9000), A, htons(8000), 0), nullptr) << "the bucket is gone";
}

}  // namespace
