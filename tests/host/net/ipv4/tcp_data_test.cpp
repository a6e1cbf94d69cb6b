// TCP's data path: the arithmetic (sequence order, round-trip time and
// time-out, windows, option layouts), and a connection record driven
// through output, acknowledgements, retransmission, receive queueing,
// SACK blocks, urgent data and ACK decisions, with every segment it sends
// captured and parsed.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <asm/byteorder.h>
#include <vemox/kernel.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/net.h>
#include <vemox/poll.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

#include "../../../../net/ipv4/tcp_arith.h"

// ---------------------------------------------------------------------------
// What the connection side of TCP would do, recorded.

namespace {
int entered_time_wait;
}

void tcp_enter_state(sock* sk, int state) { sk->state = state; }
void tcp_time_wait(sock* sk)
{
    entered_time_wait++;
    sk->state = TCP_CLOSE;
}
void tcp_synq_unlink(tcp_conn*, open_request*, open_request*) {}
void tcp_synq_queue(tcp_conn*, open_request*) {}
void tcp_twkill(unsigned long) {}
unsigned int tcp_listen_poll(sock*) { return 0; }
void tcp_close_pending(sock*) {}
// The two rows of the close table the socket calls meet here.
int tcp_close_state(sock* sk, int)
{
    if (sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT) {
        sk->state = sk->state == TCP_ESTABLISHED ? TCP_FIN_WAIT1 : TCP_LAST_ACK;
        return TCP_ACTION_FIN;
    }
    sk->state = TCP_CLOSE;
    return 0;
}
void net_reset_timer(sock* sk, int reason, unsigned long) { sk->timer_reason = reason; }
sock** tcp_ehash;
int tcp_ehash_size;
sock* tcp_listening_hash[TCP_LHTABLE_SIZE];
kmem_cache* tcp_openreq_cachep;

extern "C" {
tcp_mib tcp_statistics;
net_mib net_statistics;
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 10;
int sysctl_tcp_max_ka_probes = 5;
int sysctl_tcp_keepalive_time = 720000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_retries1 = 7;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 18000;
int sysctl_tcp_stdurg = 0;
}
extern "C" int kill_proc(pid_t, int, int) { return 0; }
extern "C" int kill_pg(pid_t, int, int) { return 0; }
int net_ratelimit() { return 1; }

namespace {

// ---------------------------------------------------------------------------
// Segments leaving the connection.

struct sent_seg {
    u32 seq, ack;
    u8 flags;
    u16 window;
    u16 urg;
    int hdr_len;
    std::vector<u8> opts;
    std::vector<u8> data;
};
std::vector<sent_seg> sent;

void fake_xmit(sk_buff* skb)
{
    auto* th = reinterpret_cast<tcphdr*>(skb->data);
    sent_seg s;
    s.seq = ntohl(th->seq);
    s.ack = ntohl(th->ack_seq);
    s.flags = th->flags;
    s.window = ntohs(th->window);
    s.urg = ntohs(th->urg_ptr);
    s.hdr_len = tcp_doff(th) * 4;
    s.opts.assign(skb->data + 20, skb->data + s.hdr_len);
    s.data.assign(skb->data + s.hdr_len, skb->data + skb->len);
    sent.push_back(s);
    kfree_skb(skb);
}
void fake_check(sock*, tcphdr*, int, sk_buff*) {}
int rebuild_result;
int fake_rebuild(sock*) { return rebuild_result; }

const tcp_af_ops fake_ops = {fake_xmit, fake_check, fake_rebuild, nullptr, nullptr, nullptr, 20,
                             nullptr,   nullptr,    nullptr,      16};
prot fake_prot;

void no_state_change(sock*) {}
void no_data_ready(sock*, int) {}
void no_write_space(sock*) {}

// A connection in ESTABLISHED: we send from 1000, the peer from 5000.
struct conn {
    sock* sk;
    tcp_conn* tp;

    conn()
    {
        static bool buffers_ready = (skb_init(), true);
        (void)buffers_ready;
        sent.clear();
        rebuild_result = 0;
        entered_time_wait = 0;
        fake_prot.max_header = TCP_MAX_HEADER;
        sk = static_cast<sock*>(calloc(1, sizeof(sock)));
        tp = tcp_sk(sk);
        skb_queue_head_init(&sk->recv_queue);
        skb_queue_head_init(&sk->send_queue);
        skb_queue_head_init(&sk->backlog_queue);
        skb_queue_head_init(&sk->error_queue);
        skb_queue_head_init(&tp->ofo_queue);
        sk->prot = &fake_prot;
        sk->recv_buf = sk->send_buf = 65536;
        sk->state = TCP_ESTABLISHED;
        sk->alloc_mask = GFP_ATOMIC;
        sk->state_change = no_state_change;
        sk->data_ready = no_data_ready;
        sk->write_space = no_write_space;
        sk->error_report = no_state_change;
        tp->af_ops = &fake_ops;
        tcp_init_xmit_timers(sk);
        tp->header_len = 20;
        tp->mss_cur = 1000;
        tp->mss_limit = 1000;
        tp->cwnd = 10;
        tp->ssthresh = 0x7fffffff;
        tp->rto = 300;
        tp->rttvar = 300;
        tp->snd_una = tp->snd_nxt = tp->queued_end_seq = 1000;
        tp->snd_wl1 = 5000;
        tp->snd_wl2 = 1000;
        tp->snd_wnd = tp->max_snd_wnd = 60000;
        tp->rcv_nxt = tp->read_seq = tp->rcv_adv_base = tp->irs = 5000;
        tp->irs = 4999;
        tp->rcv_wnd = 32000;
        tp->window_clamp = 65535;
        tp->rcv_mss_estimate = 1000;
    }
    ~conn()
    {
        skb_queue_purge(&sk->recv_queue);
        skb_queue_purge(&sk->send_queue);
        skb_queue_purge(&tp->ofo_queue);
        free(sk);
    }

    // Queues n bytes as the socket calls would, and lets output decide.
    sk_buff* write(u32 n, u8 flags = TCP_FLAG_ACK, int force = 0)
    {
        sk_buff* skb = sock_wmalloc(sk, TCP_HEADROOM + 1000, 1, GFP_KERNEL);
        skb_reserve(skb, TCP_HEADROOM);
        memset(skb_put(skb, n), 'd', n);
        skb->csum = 0;
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        tcb->flags = flags;
        tcb->sack_state = 0;
        tcb->urgent_ptr = 0;
        tcb->seq = tp->queued_end_seq;
        tcb->end_seq = tcb->seq + n + ((flags & TCP_FLAG_FIN) ? 1 : 0);
        tcp_send_skb(sk, skb, force);
        return skb;
    }

    // A segment from the peer; opts must be a multiple of 4 bytes.
    sk_buff* seg(u32 seq, u32 ack, u8 flags, u32 n = 0, std::vector<u8> opts = {}, u16 window = 60000,
                 u16 urg = 0, u8 fill = 'x')
    {
        unsigned hlen = 20 + opts.size();
        sk_buff* skb = alloc_skb(hlen + n + 16, GFP_ATOMIC);
        auto* th = reinterpret_cast<tcphdr*>(skb_put(skb, hlen));
        memset(th, 0, 20);
        th->seq = htonl(seq);
        th->ack_seq = htonl(ack);
        tcp_set_doff(th, hlen / 4);
        th->flags = flags;
        th->window = htons(window);
        th->urg_ptr = htons(urg);
        memcpy(th + 1, opts.data(), opts.size());
        memset(skb_put(skb, n), fill, n);
        skb->transport_hdr = reinterpret_cast<unsigned char*>(th);
        skb->used = 0;  // as the IPv4 entry leaves it
        skb_set_owner_r(skb, sk);
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = seq;
        tcb->end_seq = seq + n + ((flags & TCP_FLAG_SYN) ? 1 : 0) + ((flags & TCP_FLAG_FIN) ? 1 : 0);
        tcb->ack_seq = ack;
        return skb;
    }

    // Delivers a segment as the IPv4 entry would; returns the reset request.
    int deliver(sk_buff* skb)
    {
        auto* th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
        int r = sk->state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, th, skb->len)
                                             : tcp_rcv_state_process(sk, skb, th, skb->len);
        if (r)
            kfree_skb(skb);
        return r;
    }

    int ack(u32 ack_no, std::vector<u8> opts = {}, u16 window = 60000)
    {
        return deliver(seg(tp->rcv_nxt, ack_no, TCP_FLAG_ACK, 0, opts, window));
    }
};

std::vector<u8> sack_opt(std::vector<std::pair<u32, u32>> blocks)
{
    std::vector<u8> o = {1, 1, 5, u8(2 + 8 * blocks.size())};
    for (auto [s, e] : blocks)
        for (u32 v : {s, e})
            for (int sh = 24; sh >= 0; sh -= 8)
                o.push_back(u8(v >> sh));
    return o;
}

// ---------------------------------------------------------------------------
// Arithmetic.

TEST(TcpArith, SequenceOrderHoldsAcrossTheWrap)
{
    EXPECT_TRUE(before(0xFFFFFFF0u, 0x10u));
    EXPECT_TRUE(after(0x10u, 0xFFFFFFF0u));
    EXPECT_FALSE(before(5u, 5u));

    struct {
        u32 rcv_nxt, rcv_wnd, seq, end;
        bool ok;
    } cases[] = {
        {100, 1000, 100, 200, true},           // in order
        {100, 0, 100, 100, true},              // empty at a shut window
        {100, 0, 100, 101, false},             // data at a shut window
        {100, 1000, 50, 150, true},            // partly old
        {100, 1000, 50, 100, false},           // entirely old
        {100, 1000, 1100, 1100, true},         // empty at the right edge
        {100, 1000, 1100, 1101, false},        // beyond the right edge
        {0xFFFFFF00, 0x200, 0xFFFFFFF0, 0x10, true},  // across the wrap
    };
    for (auto& c : cases)
        EXPECT_EQ(tcp_sequence_ok(c.rcv_nxt, c.rcv_wnd, c.rcv_nxt, c.seq, c.end), c.ok)
            << c.rcv_nxt << " " << c.seq << "-" << c.end;
}

TEST(TcpArith, RoundTripEstimateAndTimeoutStayInBounds)
{
    u32 srtt = 0, rttvar = 0;
    tcp_rtt_sample(srtt, rttvar, 10);
    EXPECT_EQ(srtt, 80u);
    EXPECT_EQ(rttvar, 40u);
    // 10 + 40 = 50, + 50/4 + 50 >> (2 - 1)
    EXPECT_EQ(tcp_rto_from(srtt, rttvar, 2), 50u + 12 + 25);
    tcp_rtt_sample(srtt, rttvar, 18);
    EXPECT_EQ(srtt, 88u);       // 80 + (18 - 10)
    EXPECT_EQ(rttvar, 38u);     // 40 + (8 - 10)
    u32 s0 = 0, v0 = 0;
    tcp_rtt_sample(s0, v0, 0);  // a zero sample counts as one tick
    EXPECT_EQ(s0, 8u);

    EXPECT_EQ(tcp_rto_bound(1), TCP_RTO_MIN);
    EXPECT_EQ(tcp_rto_bound(500000), TCP_RTO_MAX);
    EXPECT_EQ(tcp_rto_bound(700), 700u);

    u32 expect[] = {300, 600, 1200, 2400, 4800, 9600, 12000, 12000};
    for (u32 shift = 0; shift < 8; shift++)
        EXPECT_EQ(tcp_backoff_time(300, shift), expect[shift]) << shift;
    EXPECT_EQ(tcp_backoff_time(300, 40), TCP_RTO_MAX);
}

TEST(TcpArith, CongestionWindowGrowsAndHalves)
{
    u32 cwnd = 2;
    u16 counter = 0;
    tcp_cwnd_grow(cwnd, counter, 3);
    tcp_cwnd_grow(cwnd, counter, 3);
    EXPECT_EQ(cwnd, 4u);  // slow start up to the threshold
    for (int i = 0; i < 4; i++)
        tcp_cwnd_grow(cwnd, counter, 3);
    EXPECT_EQ(cwnd, 4u);  // then one segment per window
    tcp_cwnd_grow(cwnd, counter, 3);
    EXPECT_EQ(cwnd, 5u);
    EXPECT_EQ(counter, 0);

    EXPECT_EQ(tcp_halved_threshold(60000, 1000, 20), 10u);  // cwnd limits
    EXPECT_EQ(tcp_halved_threshold(8000, 1000, 20), 4u);    // window limits
    EXPECT_EQ(tcp_halved_threshold(1000, 1000, 20), 2u);    // at least 2
    EXPECT_EQ(tcp_halved_threshold(1000, 0, 1), 2u);
}

TEST(TcpArith, InitialWindowAndShiftAreBounded)
{
    struct {
        u32 space, mss, clamp;
        int scale;
        u32 wnd, shift, out_clamp;
    } cases[] = {
        {30000, 1460, 0, 1, 29200, 0, 65535},                         // rounded to segments
        {200000, 1000, 0, 1, 32767, 2, 65535u << 2},                  // shift grows with space
        {1u << 30, 1000, 0, 1, 32767, 14, 65535u << 14},              // never beyond 14
        {200000, 1000, 0, 0, 32767, 0, 65535},                        // no scaling
        {200000, 1000, 50000, 1, 32767, 0, 50000},                    // the route's clamp
    };
    for (auto& c : cases) {
        u32 wnd = 0, clamp = c.clamp;
        u8 shift = 99;
        tcp_initial_window(c.space, c.mss, &wnd, &clamp, c.scale, &shift);
        EXPECT_EQ(wnd, c.wnd) << c.space;
        EXPECT_EQ(shift, c.shift) << c.space;
        EXPECT_EQ(clamp, c.out_clamp) << c.space;
    }
}

TEST(TcpArith, SegmentSizeAndWindowChoice)
{
    EXPECT_EQ(tcp_mss_for_pmtu(1500, 20, 65535, 20, 0), 1460);
    EXPECT_EQ(tcp_mss_for_pmtu(1500, 20, 65535, 32, 0), 1448);
    EXPECT_EQ(tcp_mss_for_pmtu(1500, 20, 536, 20, 8), 528);
    EXPECT_EQ(tcp_mss_for_pmtu(44, 20, 65535, 20, 0), 8);  // never below 8

    EXPECT_EQ(tcp_window_choice(30000, 30500, 1000), 30000u);  // within a segment: kept
    EXPECT_EQ(tcp_window_choice(20000, 30500, 1000), 30000u);  // grown by whole segments
    EXPECT_EQ(tcp_window_choice(32000, 30500, 1000), 30000u);  // beyond the free space
}

TEST(TcpArith, PawsRefusesOnlyOldDataSegments)
{
    EXPECT_TRUE(tcp_paws_reject(99, 100, 10, true));
    EXPECT_FALSE(tcp_paws_reject(99, 100, 10, false));  // a pure ACK passes
    EXPECT_FALSE(tcp_paws_reject(100, 100, 10, true));
    EXPECT_FALSE(tcp_paws_reject(99, 100, TCP_PAWS_24DAYS, true));  // the stored stamp is too old
    EXPECT_TRUE(tcp_paws_reject(0xFFFFFFF0, 0x10, 10, true));       // across the wrap
}

TEST(TcpArith, SynOptionLayouts)
{
    struct {
        int opts;
        std::vector<u8> bytes;
    } cases[] = {
        {TCPOPT_FLAG_TS | TCPOPT_FLAG_SACK | TCPOPT_FLAG_WSCALE,
         {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9, 1, 3, 3, 5}},
        {TCPOPT_FLAG_TS, {2, 4, 0x05, 0xB4, 1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9}},
        {TCPOPT_FLAG_SACK | TCPOPT_FLAG_WSCALE, {2, 4, 0x05, 0xB4, 1, 1, 4, 2, 1, 3, 3, 5}},
        {0, {2, 4, 0x05, 0xB4}},
    };
    for (auto& c : cases) {
        u8 buf[40];
        int n = tcp_syn_build_options(buf, 1460, c.opts, 5, 7, 9);
        EXPECT_EQ(std::vector<u8>(buf, buf + n), c.bytes) << c.opts;
        EXPECT_EQ(tcp_syn_header_len(c.opts), 20 + n) << c.opts;
    }
}

// ---------------------------------------------------------------------------
// Options of received segments.

TEST(TcpInput, OptionParsingToleratesBadLengths)
{
    conn c;
    tcp_conn scratch{};
    auto parse = [&](u8 flags, std::vector<u8> opts) {
        scratch = tcp_conn{};
        scratch.mss_limit = 65535;
        sk_buff* skb = c.seg(1, 0, flags, 0, opts);
        tcp_parse_options(nullptr, reinterpret_cast<tcphdr*>(skb->transport_hdr), &scratch, 0);
        kfree_skb(skb);
    };

    parse(TCP_FLAG_SYN, {2, 4, 0, 0});  // MSS 0 counts as 536
    EXPECT_EQ(scratch.mss_limit, 536);
    parse(TCP_FLAG_SYN, {2, 4, 0x05, 0xB4});
    EXPECT_EQ(scratch.mss_limit, 1460);
    parse(TCP_FLAG_SYN, {1, 1, 1, 0});  // no MSS option: 536
    EXPECT_EQ(scratch.mss_limit, 536);
    parse(TCP_FLAG_ACK, {2, 4, 0x05, 0xB4});  // MSS only on a SYN
    EXPECT_EQ(scratch.mss_limit, 65535);

    netfake::reset();
    parse(TCP_FLAG_SYN, {1, 3, 3, 15});
    EXPECT_EQ(scratch.wscale_agreed, 1);
    EXPECT_EQ(scratch.snd_wind_scale, 14);
    EXPECT_EQ(netfake::count("Illegal window scaling value 15 >14 received."), 1);

    parse(TCP_FLAG_SYN, {8, 1, 0, 0});  // a length below 2 ends the walk
    EXPECT_EQ(scratch.ts_seen, 0);
    parse(TCP_FLAG_SYN, {1, 8, 10, 0});  // longer than what is left
    EXPECT_EQ(scratch.ts_seen, 0);
    parse(TCP_FLAG_SYN, {0, 1, 3, 3, 4, 0, 0, 0});  // end of list stops
    EXPECT_EQ(scratch.wscale_agreed, 0);

    parse(TCP_FLAG_SYN, {4, 2, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0});
    EXPECT_EQ(scratch.sack_agreed, 1);
    EXPECT_EQ(scratch.ts_seen, 1);
    EXPECT_EQ(scratch.peer_ts_val, 0x100u);
    EXPECT_EQ(scratch.peer_ts_ecr, 0x200u);

    int save = sysctl_tcp_window_scaling;
    sysctl_tcp_window_scaling = 0;
    parse(TCP_FLAG_SYN, {1, 3, 3, 2});
    EXPECT_EQ(scratch.wscale_agreed, 0);
    sysctl_tcp_window_scaling = save;
}

// ---------------------------------------------------------------------------
// Output.

TEST(TcpOutput, SmallSegmentsAreHeldBackAsConfigured)
{
    conn c;
    c.write(1);  // idle: goes at once
    ASSERT_EQ(sent.size(), 1u);
    c.write(1);  // one in flight: held so that more can join it
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(c.tp->first_unsent, nullptr);
    c.ack(1001);  // the acknowledgement lets it go
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].seq, 1001u);

    conn k;
    k.sk->nonagle = 2;  // corked
    k.write(500);
    EXPECT_EQ(sent.size(), 0u);
    k.write(10, TCP_FLAG_ACK | TCP_FLAG_URG);  // urgent data is never held
    tcp_push_queued(k.sk);                    // as the end of a send does
    EXPECT_EQ(sent.size(), 2u);

    conn n;
    n.sk->nonagle = 1;
    n.write(1);
    n.write(1);
    EXPECT_EQ(sent.size(), 2u);
}

// What an acknowledgement lets go is sent from the receive path (a bottom
// half, or the backlog with bottom halves held off): its clone may not
// wait for memory, whatever the socket's own priority.
TEST(TcpOutput, SegmentsLetGoByAnAcknowledgementAreClonedAtomically)
{
    conn c;
    c.sk->alloc_mask = GFP_KERNEL;  // as a socket of a process has it
    c.write(1);
    c.write(1);  // held behind the first
    ASSERT_EQ(sent.size(), 1u);
    netfake::cache_alloc_masks.clear();
    c.ack(1001);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_FALSE(netfake::cache_alloc_masks.empty());
    for (int mask : netfake::cache_alloc_masks)
        EXPECT_EQ(mask, GFP_ATOMIC);
}

TEST(TcpOutput, WindowAndSegmentLimitsAndSplitting)
{
    conn c;
    c.tp->snd_wnd = 1500;
    c.tp->cwnd = 10;
    c.write(1000);
    c.write(1000);
    ASSERT_EQ(sent.size(), 1u);  // the second would pass the right edge
    c.ack(2000, {}, 3000);
    ASSERT_EQ(sent.size(), 2u);

    // A segment longer than the current segment size is split on the way.
    conn d;
    d.tp->mss_cur = 400;
    d.write(1000, TCP_FLAG_ACK, 1);
    tcp_write_xmit(d.sk);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data.size(), 400u);
    EXPECT_EQ(sent[2].seq, 1800u);
    EXPECT_EQ(sent[2].data.size(), 200u);
    EXPECT_EQ(d.tp->unacked_segments, 3u);
    EXPECT_EQ(skb_queue_len(&d.sk->send_queue), 3u);
}

TEST(TcpOutput, AdvertisedRightEdgeNeverMovesLeft)
{
    conn c;
    c.tp->rcv_wnd = 20000;
    tcp_send_ack(c.sk);
    u32 edge = sent.back().ack + sent.back().window;
    // The receive memory fills up: the window offered shrinks only as the
    // left edge moves.
    atomic_set(&c.sk->recv_alloc, 60000);
    tcp_send_ack(c.sk);
    EXPECT_EQ(sent.back().ack + sent.back().window, edge);
    c.tp->rcv_nxt += 3000;
    tcp_send_ack(c.sk);
    EXPECT_EQ(sent.back().ack + sent.back().window, edge);
    atomic_set(&c.sk->recv_alloc, 0);
}

// A receive buffer smaller than one segment (3000 bytes of window against
// segments of 3872): once the window has closed and the reader has freed
// the buffer, it opens again to what the buffer holds. In whole segments
// of the free space it would stay shut for good.
TEST(TcpOutput, AWindowSmallerThanASegmentOpensAgainOnceRead)
{
    conn c;
    c.sk->recv_buf = 6000;
    c.tp->mss_cur = 3872;
    c.tp->rcv_wnd = 0;
    atomic_set(&c.sk->recv_alloc, 5000);  // the window's bytes, unread
    EXPECT_EQ(__tcp_select_window(c.sk), 0u);
    atomic_set(&c.sk->recv_alloc, 0);     // all read
    EXPECT_EQ(__tcp_select_window(c.sk), 3000u);
    tcp_send_ack(c.sk);
    EXPECT_EQ(sent.back().window, 3000u);
    // A buffer of a segment or more keeps its windows in whole segments.
    conn d;
    d.sk->recv_buf = 20000;
    d.tp->mss_cur = 3872;
    d.tp->rcv_wnd = 0;
    EXPECT_EQ(__tcp_select_window(d.sk), 7744u);
}

TEST(TcpOutput, SynCarriesItsOptionsAndABoundedWindow)
{
    conn c;
    c.sk->state = TCP_CLOSE;
    c.tp->mss_limit = 65535;
    c.sk->recv_buf = 1 << 20;
    c.sk->prot->hash = [](sock*) {};
    sk_buff* buff = sock_wmalloc(c.sk, TCP_HEADROOM + 16, 0, GFP_KERNEL);
    c.tp->queued_end_seq = 7000;
    tcp_connect(c.sk, buff, 1500);
    ASSERT_EQ(sent.size(), 1u);
    const sent_seg& s = sent[0];
    EXPECT_EQ(s.flags, TCP_FLAG_SYN);
    EXPECT_EQ(s.seq, 7000u);
    EXPECT_LE(s.window, 32767);
    EXPECT_EQ(s.hdr_len, 40);
    // Time stamps take 12 bytes of each segment: the MSS offered is what
    // fits a 1500-byte path without them.
    EXPECT_EQ(c.tp->mss_cur, 1448);
    EXPECT_EQ(std::vector<u8>(s.opts.begin(), s.opts.begin() + 8), (std::vector<u8>{2, 4, 0x05, 0xB4, 4, 2, 8, 10}));
    EXPECT_EQ(s.opts[16], 1);
    EXPECT_EQ(s.opts[17], 3);
    EXPECT_EQ(s.opts[19], c.tp->rcv_wind_scale);
    EXPECT_LE(c.tp->rcv_wind_scale, 14);
    EXPECT_LE(c.tp->window_clamp, 65535u << c.tp->rcv_wind_scale);
    EXPECT_EQ(c.sk->state, TCP_SYN_SENT);
    EXPECT_EQ(c.tp->snd_nxt, 7001u);
    EXPECT_EQ(tcp_statistics.ActiveOpens, 1u);
}

TEST(TcpOutput, RetransmittedFinAfterItsDataIsBare)
{
    conn c;
    c.write(100, TCP_FLAG_ACK | TCP_FLAG_FIN);
    ASSERT_EQ(sent.size(), 1u);
    c.tp->snd_una = 1100;  // the data was acknowledged, the FIN not
    tcp_retransmit_skb(c.sk, skb_peek(&c.sk->send_queue));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].seq, 1100u);
    EXPECT_TRUE(sent[1].data.empty());
    EXPECT_TRUE(sent[1].flags & TCP_FLAG_FIN);
    EXPECT_EQ(tcp_statistics.RetransSegs, 1u);
}

// ---------------------------------------------------------------------------
// Acknowledgements and retransmission.

TEST(TcpAck, KarnRuleAndTimeoutBackoff)
{
    conn c;
    c.write(500);
    jiffies = jiffies + 40;
    tcp_retransmit_timer((unsigned long)c.sk);  // resent once
    EXPECT_EQ(c.tp->rto, 600u);
    EXPECT_EQ(c.tp->backoff_shift, 1u);
    EXPECT_EQ(c.tp->cwnd, 1u);
    EXPECT_EQ(c.tp->rto_expiries, 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].seq, 1000u);

    jiffies = jiffies + 10;
    c.ack(1500);  // ambiguous sample: the estimate stays
    EXPECT_EQ(c.tp->srtt, 0u);
    EXPECT_EQ(c.tp->rto, 600u);
    EXPECT_EQ(c.tp->rto_expiries, 0);  // nothing left in flight

    c.write(500);
    jiffies = jiffies + 30;
    c.ack(2000);  // sent once: a sample
    EXPECT_EQ(c.tp->srtt, 240u);
    EXPECT_EQ(c.tp->backoff_shift, 0u);
    EXPECT_GE(c.tp->rto, TCP_RTO_MIN);
    EXPECT_LE(c.tp->rto, TCP_RTO_MAX);

    // The time-out doubles up to the ceiling.
    c.write(500);
    for (int i = 0; i < 12; i++)
        tcp_retransmit_timer((unsigned long)c.sk);
    EXPECT_EQ(c.tp->rto, TCP_RTO_MAX);
}

TEST(TcpAck, ConnectTimesOutAfterTheSynRetries)
{
    conn c;
    c.sk->state = TCP_SYN_SENT;
    c.sk->daddr = 0x0100007f;
    c.sk->dport = 80;
    c.write(0, TCP_FLAG_SYN);
    c.tp->rto = 300;
    std::vector<u32> intervals;
    for (int i = 0; i < 11 && c.sk->state == TCP_SYN_SENT; i++) {
        intervals.push_back(c.tp->rto);
        tcp_retransmit_timer((unsigned long)c.sk);
    }
    EXPECT_EQ(intervals, (std::vector<u32>{300, 600, 1200, 2400, 4800, 9600, 12000, 12000, 12000, 12000, 12000}));
    EXPECT_EQ(c.sk->state, TCP_CLOSE);
    EXPECT_EQ(c.sk->err, ETIMEDOUT);
    EXPECT_EQ(c.sk->daddr, 0u);
    EXPECT_EQ(c.sk->dport, 0);
}

TEST(TcpAck, FastRetransmitAndRecoveryExit)
{
    for (int extra_dups : {0, 2}) {
        conn c;
        for (int i = 0; i < 6; i++)
            c.write(1000);
        ASSERT_EQ(sent.size(), 6u);
        c.ack(2000);  // the first arrives
        u32 cwnd = c.tp->cwnd;
        c.ack(2000);
        c.ack(2000);
        EXPECT_EQ(sent.size(), 6u);
        c.ack(2000);  // the third duplicate
        u32 h = tcp_halved_threshold(c.tp->snd_wnd, 1000, cwnd);
        ASSERT_EQ(sent.size(), 7u);
        EXPECT_EQ(sent[6].seq, 2000u);
        EXPECT_EQ(c.tp->ssthresh, h);
        EXPECT_EQ(c.tp->cwnd, h + 3);
        EXPECT_EQ(c.tp->recovery_seq, 7000u);
        for (int i = 0; i < extra_dups; i++)
            c.ack(2000);
        EXPECT_EQ(c.tp->cwnd, h + 3 + extra_dups);
        c.ack(7000);  // everything through recovery_seq
        EXPECT_EQ(c.tp->recovery_seq, 0u);
        // Halving sticks only after more than three duplicates.
        if (extra_dups)
            EXPECT_EQ(c.tp->cwnd, h);
        else
            EXPECT_EQ(c.tp->cwnd, h + 3);
    }
}

TEST(TcpAck, SackedSegmentsStartRecoveryAtTheFirstDuplicate)
{
    conn c;
    c.tp->sack_agreed = 1;
    c.tp->ts_agreed = 1;
    c.tp->header_len = 32;
    c.tp->mss_cur = 988;
    for (int i = 0; i < 6; i++)
        c.write(988);
    sent.clear();
    std::vector<u8> opts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 1};
    for (u8 b : sack_opt({{1988, 5940}}))
        opts.push_back(b);
    c.ack(1000, opts);
    EXPECT_EQ(c.tp->fack_count, 5u);
    ASSERT_EQ(sent.size(), 1u);  // the hole goes again at once
    EXPECT_EQ(sent[0].seq, 1000u);
    EXPECT_EQ(sent[0].hdr_len, 32);
    EXPECT_NE(c.tp->recovery_seq, 0u);
    EXPECT_EQ(c.tp->retrans_in_flight, 1u);
    // The retransmission timer forgets the reports.
    tcp_retransmit_timer((unsigned long)c.sk);
    int marked = 0;
    for (sk_buff* skb = c.sk->send_queue.next; skb != skb_queue_end(&c.sk->send_queue); skb = skb->next)
        marked += TCP_SKB_CB(skb)->sack_state & TCPCB_SACKED_ACKED;
    EXPECT_EQ(marked, 0);
}

TEST(TcpAck, OutOfRangeAcksAreIgnored)
{
    conn c;
    c.write(100);
    tcphdr th{};
    tcp_set_doff(&th, 5);
    EXPECT_EQ(tcp_ack(c.sk, &th, 5000, 1200, 20), 0);  // beyond snd_nxt
    EXPECT_EQ(tcp_ack(c.sk, &th, 5000, 900, 20), 0);   // before snd_una
    EXPECT_EQ(tcp_ack(c.sk, &th, 5000, 1100, 20), 1);
    EXPECT_EQ(c.tp->snd_una, 1100u);
}

// ---------------------------------------------------------------------------
// Receive queueing and SACK blocks.

std::vector<std::pair<u32, u32>> blocks(tcp_conn* tp)
{
    std::vector<std::pair<u32, u32>> v;
    for (int i = 0; i < tp->sack_count; i++)
        v.push_back({tp->sack_blocks[i].start_seq, tp->sack_blocks[i].end_seq});
    return v;
}

TEST(TcpRecv, SackBlocksDescribeTheOutOfOrderQueue)
{
    conn c;
    c.tp->sack_agreed = 1;
    c.tp->prediction_word = 0;
    // Segments 2, 4 and 3 of 100 bytes each, 1 missing.
    c.deliver(c.seg(5100, 1000, TCP_FLAG_ACK, 100));
    EXPECT_EQ(blocks(c.tp), (std::vector<std::pair<u32, u32>>{{5100, 5200}}));
    EXPECT_EQ(sent.back().opts, sack_opt({{5100, 5200}}));  // acknowledged at once
    c.deliver(c.seg(5300, 1000, TCP_FLAG_ACK, 100));
    EXPECT_EQ(blocks(c.tp), (std::vector<std::pair<u32, u32>>{{5300, 5400}, {5100, 5200}}));
    c.deliver(c.seg(5200, 1000, TCP_FLAG_ACK, 100));
    EXPECT_EQ(blocks(c.tp), (std::vector<std::pair<u32, u32>>{{5100, 5400}}));
    EXPECT_EQ(skb_queue_len(&c.tp->ofo_queue), 3u);

    c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK, 100));  // the hole filled
    EXPECT_EQ(c.tp->rcv_nxt, 5400u);
    EXPECT_EQ(c.tp->sack_count, 0);
    EXPECT_EQ(skb_queue_len(&c.sk->recv_queue), 4u);
    EXPECT_TRUE(skb_queue_empty(&c.tp->ofo_queue));
    EXPECT_EQ(c.tp->prediction_word, tcp_prediction_word(20, c.tp->snd_wnd));
    u32 seq = 5000;
    for (sk_buff* skb = c.sk->recv_queue.next; skb != skb_queue_end(&c.sk->recv_queue); skb = skb->next) {
        EXPECT_EQ(TCP_SKB_CB(skb)->seq, seq);
        EXPECT_EQ(skb->len, 100u);
        seq += 100;
    }
}

TEST(TcpRecv, WithTimeStampsTheOldestOfFourGapsIsDropped)
{
    conn c;
    c.tp->sack_agreed = 1;
    c.tp->ts_agreed = 1;
    for (u32 s : {5100u, 5300u, 5500u, 5700u})
        c.deliver(c.seg(s, 1000, TCP_FLAG_ACK, 100));
    EXPECT_EQ(blocks(c.tp), (std::vector<std::pair<u32, u32>>{{5700, 5800}, {5500, 5600}, {5300, 5400}}));
}

TEST(TcpRecv, DuplicateOutOfOrderSegmentsKeepTheLongerCopy)
{
    conn c;
    c.tp->sack_agreed = 1;
    c.deliver(c.seg(5100, 1000, TCP_FLAG_ACK, 100));
    c.deliver(c.seg(5100, 1000, TCP_FLAG_ACK, 50));  // shorter: dropped
    ASSERT_EQ(skb_queue_len(&c.tp->ofo_queue), 1u);
    EXPECT_EQ(c.tp->ofo_queue.next->len, 100u);
    c.deliver(c.seg(5100, 1000, TCP_FLAG_ACK, 200));  // longer: replaces
    ASSERT_EQ(skb_queue_len(&c.tp->ofo_queue), 1u);
    EXPECT_EQ(c.tp->ofo_queue.next->len, 200u);
    EXPECT_EQ(blocks(c.tp), (std::vector<std::pair<u32, u32>>{{5100, 5300}}));
}

TEST(TcpRecv, AckDecisions)
{
    conn c;
    c.tp->ack_timeout = 20;
    // One small pushed segment: delayed, with a short time-out.
    c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_PSH, 10));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(c.tp->ack_timeout & ~TCP_QUICKACK, 2u);
    EXPECT_EQ(c.tp->acks_owed, 1);
    // Two full segments unacknowledged: at once.
    c.deliver(c.seg(5010, 1000, TCP_FLAG_ACK, 1000));
    c.deliver(c.seg(6010, 1000, TCP_FLAG_ACK, 1000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, 7010u);
    EXPECT_EQ(c.tp->acks_owed, 0);
    // Old data: the ACK was lost, answer at once.
    c.deliver(c.seg(5010, 1000, TCP_FLAG_ACK, 1000));
    EXPECT_EQ(sent.size(), 2u);
    // A segment beyond the window is answered with an ACK and dropped.
    c.deliver(c.seg(900000, 1000, TCP_FLAG_ACK, 10));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(c.tp->rcv_nxt, 7010u);
}

TEST(TcpRecv, UrgentPointerFollowsStdurg)
{
    for (int stdurg : {0, 1}) {
        conn c;
        sysctl_tcp_stdurg = stdurg;
        u8 data[4] = {'a', 'b', '!', 'c'};
        sk_buff* skb = c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_URG, 4, {}, 60000, 2);
        memcpy(skb->data + 20, data, 4);
        c.deliver(skb);
        u32 expect = stdurg ? 5002 : 5001;
        EXPECT_EQ(c.tp->urgent_seq, expect);
        EXPECT_EQ(c.tp->urgent_state, URG_VALID | data[expect - 5000]);
    }
    sysctl_tcp_stdurg = 0;
}

TEST(TcpRecv, FinMovesTheStateAndIsAcknowledgedAtOnce)
{
    struct {
        u8 from, to;
        int time_wait;
    } cases[] = {
        {TCP_ESTABLISHED, TCP_CLOSE_WAIT, 0},
        {TCP_FIN_WAIT1, TCP_CLOSING, 0},
        {TCP_FIN_WAIT2, TCP_CLOSE, 1},
    };
    for (auto& k : cases) {
        conn c;
        c.sk->state = k.from;
        if (k.from == TCP_FIN_WAIT1)
            c.tp->snd_nxt = c.tp->queued_end_seq = 1001;  // our FIN is out
        c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_FIN, 0));
        EXPECT_EQ(c.sk->state, k.to) << int(k.from);
        EXPECT_EQ(entered_time_wait, k.time_wait);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].ack, 5001u);
        EXPECT_EQ(c.tp->peer_fin_seq, 5001u);
    }
}

// The peer's FIN without data, at the expected place, needs no room in the
// buffer: it is taken while our window is shut, in ESTABLISHED and in the
// states of our own close alike. Refused, it also hid the acknowledgement
// of our own FIN that it carried: a close from both ends at once then
// resent FINs from FIN-WAIT-1 and CLOSING for ever. Data at a shut window
// is still refused.
TEST(TcpRecv, AFinWithoutDataIsTakenAtAShutWindow)
{
    struct {
        u8 from, to;
        u32 data, ack;
        int time_wait;
    } cases[] = {
        {TCP_ESTABLISHED, TCP_CLOSE_WAIT, 0, 1000, 0},
        {TCP_FIN_WAIT2, TCP_CLOSE, 0, 1000, 1},
        {TCP_FIN_WAIT1, TCP_CLOSE, 0, 1001, 1},  // our FIN acknowledged with it
        {TCP_ESTABLISHED, TCP_ESTABLISHED, 1, 1000, 0},
    };
    for (auto& k : cases) {
        conn c;
        c.sk->state = k.from;
        if (k.from == TCP_FIN_WAIT1)
            c.tp->snd_nxt = c.tp->queued_end_seq = 1001;  // our FIN is out
        c.tp->rcv_wnd = 0;
        c.deliver(c.seg(5000, k.ack, TCP_FLAG_ACK | TCP_FLAG_FIN, k.data));
        EXPECT_EQ(c.sk->state, k.to) << int(k.from) << " " << k.data;
        EXPECT_EQ(entered_time_wait, k.time_wait) << int(k.from);
        EXPECT_EQ(c.tp->rcv_nxt, k.data ? 5000u : 5001u);
        EXPECT_EQ(c.tp->snd_una, k.ack);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().ack, k.data ? 5000u : 5001u);
    }
}

TEST(TcpRecv, ResetsAndSynsInTheWindow)
{
    conn c;
    EXPECT_EQ(c.deliver(c.seg(5000, 1000, TCP_FLAG_SYN)), 1);  // a new SYN in the window
    EXPECT_EQ(c.sk->state, TCP_CLOSE);
    EXPECT_EQ(c.sk->err, ECONNRESET);

    conn s;
    s.sk->state = TCP_SYN_SENT;
    s.tp->snd_nxt = 1001;
    // A reset that does not acknowledge our SYN comes from anyone.
    EXPECT_EQ(s.deliver(s.seg(0, 0, TCP_FLAG_RST)), 0);
    EXPECT_EQ(s.sk->state, TCP_SYN_SENT);
    EXPECT_EQ(s.deliver(s.seg(0, 1001, TCP_FLAG_RST | TCP_FLAG_ACK)), 0);
    EXPECT_EQ(s.sk->state, TCP_CLOSE);
    EXPECT_EQ(s.sk->err, ECONNREFUSED);
}

// ---------------------------------------------------------------------------
// The socket calls over the same connection.

struct user_conn : conn {
    waitqueue* wq = nullptr;
    user_conn() { sk->sleep = &wq; }

    int send(const char* data, int n, unsigned flags = 0)
    {
        iovec iov = {const_cast<char*>(data), long(n)};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_flags = flags;
        return tcp_do_sendmsg(sk, &m);
    }
    int recv(char* buf, int n, int flags = 0)
    {
        iovec iov = {buf, long(n)};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return tcp_recvmsg(sk, &m, n, 1, flags, nullptr);
    }
};

TEST(TcpCalls, SmallWritesCoalesceWhileOneIsUnacknowledged)
{
    user_conn c;
    EXPECT_EQ(c.send("a", 1), 1);
    ASSERT_EQ(sent.size(), 1u) << "the first byte of an idle connection goes at once";
    EXPECT_EQ(sent[0].data.size(), 1u);
    EXPECT_EQ(c.send("b", 1), 1);
    EXPECT_EQ(c.send("c", 1), 1);
    EXPECT_EQ(sent.size(), 1u) << "held back behind the unacknowledged byte";
    c.ack(1001);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(sent[1].data.begin(), sent[1].data.end()), "bc");
    EXPECT_EQ(sent[1].seq, 1001u);
}

TEST(TcpCalls, ReadsPeekAndTheOutOfBandByte)
{
    user_conn c;
    c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_PSH, 4, {}, 60000, 0, 'p'));
    char buf[16] = {};
    EXPECT_EQ(c.recv(buf, 2, MSG_PEEK), 2);
    EXPECT_EQ(c.tp->read_seq, 5000u) << "peeking leaves the read position";
    EXPECT_EQ(c.recv(buf, 16), 4);
    EXPECT_EQ(std::string(buf, 4), "pppp");
    EXPECT_EQ(c.recv(buf, 16), -EAGAIN);

    // An urgent byte at 5004 (urgent field 1 with stdurg off): the stream
    // skips it, the out-of-band read gives it once.
    c.deliver(c.seg(5004, 1000, TCP_FLAG_ACK | TCP_FLAG_URG, 3, {}, 60000, 1, 'u'));
    EXPECT_EQ(c.recv(buf, 16, MSG_OOB), 1);
    EXPECT_EQ(buf[0], 'u');
    EXPECT_EQ(c.recv(buf, 16, MSG_OOB), -EINVAL) << "already read";
    EXPECT_EQ(c.recv(buf, 16), 2) << "the urgent byte is not in the stream";

    user_conn inl;
    inl.sk->oob_inline = 1;
    inl.deliver(inl.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_URG, 3, {}, 60000, 1, 'i'));
    EXPECT_EQ(inl.recv(buf, 16, MSG_OOB), -EINVAL);
    EXPECT_EQ(inl.recv(buf, 16), 3) << "read inline";
}

TEST(TcpCalls, OptionsAndTheirLimits)
{
    user_conn c;
    struct {
        int opt, val, err;
    } sets[] = {
        {TCP_MAXSEG, 0, -EINVAL}, {TCP_MAXSEG, 40000, -EINVAL}, {TCP_MAXSEG, 536, 0},
        {TCP_NODELAY, 1, 0},      {TCP_CORK, 1, -EINVAL},       {TCP_NODELAY, 0, 0},
        {TCP_CORK, 1, 0},         {TCP_NODELAY, 1, -EINVAL},    {TCP_CORK, 0, 0},
        {99, 1, -ENOPROTOOPT},
    };
    for (auto& s : sets) {
        SCOPED_TRACE(testing::Message() << "option " << s.opt << " = " << s.val);
        EXPECT_EQ(tcp_setsockopt(c.sk, SOL_TCP, s.opt, reinterpret_cast<char*>(&s.val), 4), s.err);
    }
    int v = 1;
    EXPECT_EQ(tcp_setsockopt(c.sk, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), 2), -EINVAL);
    EXPECT_EQ(c.tp->user_mss_limit, 536);
    int out = 0;
    int len = 2;
    EXPECT_EQ(tcp_getsockopt(c.sk, SOL_TCP, TCP_MAXSEG, reinterpret_cast<char*>(&out), &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(out, 536);
}

TEST(TcpCalls, CloseWithUnreadDataResetsAndOtherwiseSendsFin)
{
    {
        user_conn c;
        c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_PSH, 10));
        sent.clear();
        tcp_close(c.sk, 0);
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent.back().flags & TCP_FLAG_RST);
        EXPECT_EQ(c.sk->state, TCP_CLOSE);
    }
    {
        user_conn c;
        tcp_close(c.sk, 0);
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent.back().flags & TCP_FLAG_FIN);
        EXPECT_EQ(c.sk->state, TCP_FIN_WAIT1);
        EXPECT_TRUE(c.sk->dead);
    }
}

// The peer's acknowledgement of the FIN came while close held the sock,
// and runs as close lets it go: the orphan it leaves in FIN-WAIT-2 has its
// life limit as if it had come after.
TEST(TcpCalls, AnOrphanThatCloseLeavesInFinWait2HasALifeLimit)
{
    user_conn c;
    c.sk->backlog_rcv = [](sock* sk, sk_buff* skb) {
        auto* th = reinterpret_cast<tcphdr*>(skb->transport_hdr);
        if (tcp_rcv_state_process(sk, skb, th, skb->len))
            kfree_skb(skb);
        return 0;
    };
    // The FIN takes sequence number 1000.
    skb_queue_tail(&c.sk->backlog_queue, c.seg(5000, 1001, TCP_FLAG_ACK));
    tcp_close(c.sk, 0);
    EXPECT_TRUE(sent.back().flags & TCP_FLAG_FIN);
    EXPECT_EQ(c.sk->state, TCP_FIN_WAIT2);
    EXPECT_TRUE(c.sk->dead);
    EXPECT_EQ(c.sk->timer_reason, TIME_CLOSE);
}

TEST(TcpCalls, PollReportsInputOutputAndHangUp)
{
    user_conn c;
    socket so{};
    so.sock = c.sk;
    EXPECT_EQ(tcp_poll(nullptr, &so, nullptr), POLLOUT | POLLWRNORM);
    c.deliver(c.seg(5000, 1000, TCP_FLAG_ACK | TCP_FLAG_PSH, 3));
    EXPECT_EQ(tcp_poll(nullptr, &so, nullptr), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
    c.sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
    EXPECT_EQ(tcp_poll(nullptr, &so, nullptr), POLLIN | POLLRDNORM | POLLHUP);
    c.sk->state = TCP_SYN_SENT;
    EXPECT_EQ(tcp_poll(nullptr, &so, nullptr), POLLHUP) << "nothing to read or write while connecting";
}

}  // namespace
