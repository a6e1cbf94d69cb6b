// IPv4 output over a hand-made route whose output function records what
// it is given: datagrams built from a copy-in callback (whole, fragmented
// from the end, refused for DF), splitting of built datagrams, the link
// hand-off and the reply glue's checksum.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include <vemox/firewall.h>
#include <vemox/ip.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <asm/checksum.h>

namespace {

struct sent_datagram {
    std::vector<u8> bytes;  // from the IPv4 header on
    unsigned headroom;
};
std::vector<sent_datagram> sent;

int record_output(sk_buff* skb)
{
    sent.push_back({std::vector<u8>(skb->data, skb->data + skb->len), (unsigned)skb_headroom(skb)});
    kfree_skb(skb);
    return 0;
}

u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

// Payload byte at offset i of the datagram: recognisable per position.
u8 payload_byte(unsigned i) { return (u8)(i * 7 + 3); }

int fill_payload(const void*, char* to, unsigned offset, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        to[i] = (char)payload_byte(offset + i);
    return 0;
}

int failing_fill(const void*, char*, unsigned, unsigned) { return 1; }

class IpOutput : public ::testing::Test {
protected:
    netdevice dev{};
    rt_cache_entry rt{};
    sock sk{};

    void SetUp() override
    {
        static bool started = (skb_init(), true);
        (void)started;
        sent.clear();
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        dev.mtu = 1500;
        dev.header_len = 14;
        rt.u.dev = &dev;
        rt.u.path_mtu = 1500;
        rt.u.output = record_output;
        atomic_set(&rt.u.use, 1);
        rt.rt_src = 0x0100000A;  // 10.0.0.1 as stored
        rt.rt_dst = 0x0200000A;
        sk.send_buf = 1 << 20;
        sk.alloc_mask = GFP_KERNEL;
        sk.protocol = 17;
        sk.ip.ttl = 64;
        sk.ip.mc_ttl = 1;
        sk.write_space = [](sock*) {};
        fwchain_init();
    }
    void TearDown() override { sent.clear(); }

    int send(unsigned payload, int flags = 0)
    {
        ip_send_params ipc{rt.rt_dst, 0, nullptr};
        return ip_build_xmit(&sk, fill_payload, nullptr, payload, &ipc, &rt, flags);
    }
};

// Checks one sent datagram: a valid header with the given fragment field
// and length, carrying the payload bytes from offset on.
void expect_fragment(const sent_datagram& d, u16 frag_field, unsigned payload_len, unsigned offset)
{
    ASSERT_GE(d.bytes.size(), 20u);
    const u8* h = d.bytes.data();
    EXPECT_EQ(h[0], 0x45);
    EXPECT_EQ(be16(h + 2), payload_len + 20);
    EXPECT_EQ(d.bytes.size(), payload_len + 20);
    EXPECT_EQ(be16(h + 6), frag_field);
    EXPECT_EQ(ip_fast_csum(h, 5), 0) << "header checksum";
    EXPECT_EQ(d.headroom % 16, 0u) << "link headroom is a multiple of 16";
    EXPECT_GE(d.headroom, 14u);
    for (unsigned i = 0; i < payload_len; i++)
        if (h[20 + i] != payload_byte(offset + i)) {
            ADD_FAILURE() << "payload byte " << offset + i;
            break;
        }
}

}  // namespace

TEST_F(IpOutput, FullMtuPayloadGoesOutWhole)
{
    ASSERT_EQ(send(1480), 0);
    ASSERT_EQ(sent.size(), 1u);
    expect_fragment(sent[0], 0, 1480, 0);
    const u8* h = sent[0].bytes.data();
    EXPECT_EQ(h[8], 64);   // TTL
    EXPECT_EQ(h[9], 17);   // protocol
    EXPECT_EQ(memcmp(h + 12, &rt.rt_src, 4), 0);
    EXPECT_EQ(memcmp(h + 16, &rt.rt_dst, 4), 0);
    EXPECT_EQ(ip_statistics.IpFragCreates, 0u);
}

TEST_F(IpOutput, OneByteOverIsFragmentedLastFirst)
{
    ASSERT_EQ(send(1481), 0);
    ASSERT_EQ(sent.size(), 2u);
    // The tail goes first, so the head (with the transport header) is
    // built after the callback has seen every byte.
    expect_fragment(sent[0], 1480 / 8, 1, 1480);
    expect_fragment(sent[1], 0x2000, 1480, 0);
    EXPECT_EQ(be16(sent[0].bytes.data() + 4), be16(sent[1].bytes.data() + 4)) << "one identification";
    EXPECT_EQ(ip_statistics.IpFragCreates, 2u);
}

TEST_F(IpOutput, EvenSplitKeepsAFullLastFragment)
{
    ASSERT_EQ(send(2960), 0);
    ASSERT_EQ(sent.size(), 2u);
    expect_fragment(sent[0], 1480 / 8, 1480, 1480);
    expect_fragment(sent[1], 0x2000, 1480, 0);
}

TEST_F(IpOutput, DontFragmentRefusesWhatNeedsSplitting)
{
    sk.ip.pmtudisc = IP_PMTUDISC_DO;
    EXPECT_EQ(send(1481), -90);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(send(1480), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(be16(sent[0].bytes.data() + 6), 0x4000);

    // "Want" sets DF only while the route's MTU is not locked.
    sent.clear();
    sk.ip.pmtudisc = IP_PMTUDISC_WANT;
    rt.u.metrics_lock = 1u << 2;
    ASSERT_EQ(send(100), 0);
    EXPECT_EQ(be16(sent[0].bytes.data() + 6), 0);
}

TEST_F(IpOutput, OversizeAndBadUserMemoryFail)
{
    EXPECT_EQ(send(65535 - 20 + 1), -90);
    ip_send_params ipc{rt.rt_dst, 0, nullptr};
    EXPECT_EQ(ip_build_xmit(&sk, failing_fill, nullptr, 100, &ipc, &rt, 0), -14);
    EXPECT_EQ(ip_build_xmit(&sk, failing_fill, nullptr, 3000, &ipc, &rt, 0), -14);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ip_statistics.IpOutDiscards, 2u);
    EXPECT_EQ(atomic_read(&sk.send_alloc), 0) << "send space given back";

    // A header-included datagram larger than the device is refused whole.
    sk.ip.hdrincl = 1;
    EXPECT_EQ(ip_build_xmit(&sk, fill_payload, nullptr, 1501, &ipc, &rt, 0), -90);
}

TEST_F(IpOutput, MulticastRoutesUseTheMulticastTtl)
{
    rt.rt_flags = RTCF_MULTICAST;
    ASSERT_EQ(send(10), 0);
    EXPECT_EQ(sent[0].bytes[8], 1);
}

TEST_F(IpOutput, FragmentSplitsABuiltDatagram)
{
    // A 4000-byte payload over a 1500-byte route, itself a middle fragment
    // (offset 800, MF): every piece keeps its place and MF.
    unsigned payload = 4000;
    sk_buff* skb = alloc_skb(payload + 20 + 32, GFP_KERNEL);
    skb_reserve(skb, 16);
    auto* h = reinterpret_cast<u8*>(skb_put(skb, payload + 20));
    skb->network_hdr = h;
    memset(h, 0, 20);
    h[0] = 0x45;
    h[2] = (u8)((payload + 20) >> 8);
    h[3] = (u8)(payload + 20);
    h[6] = 0x20 | 0x40;  // MF and DF
    h[7] = 100;          // offset 800
    h[8] = 9;
    for (unsigned i = 0; i < payload; i++)
        h[20 + i] = payload_byte(800 + i);
    dst_hold(&rt.u);
    skb->dst = &rt.u;

    ip_fragment(skb, record_output);
    ASSERT_EQ(sent.size(), 3u);
    expect_fragment(sent[0], 0x2000 | 100, 1480, 800);
    expect_fragment(sent[1], 0x2000 | (100 + 185), 1480, 2280);
    expect_fragment(sent[2], 0x2000 | (100 + 370), 1040, 3760);
    EXPECT_EQ(ip_statistics.IpFragOKs, 1u);
    EXPECT_EQ(ip_statistics.IpFragCreates, 3u);
    EXPECT_EQ(atomic_read(&rt.u.use), 1) << "route references returned";
}

TEST(IpOutputLink, HandOffUsesHeaderCacheThenNeighbourElseFails)
{
    static std::vector<std::vector<u8>> frames;
    static bool started = (skb_init(), true);
    (void)started;
    netdevice dev{};
    dev.header_len = 14;
    hw_header_cache hh{};
    for (int i = 0; i < 4; i++)
        hh.hh_data[i] = 0x11111111u * (i + 1);
    hh.hh_output = [](sk_buff* skb) {
        frames.emplace_back(skb->data, skb->data + skb->len);
        kfree_skb(skb);
        return 0;
    };
    dst d{};
    d.dev = &dev;
    d.hh = &hh;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 16);
    memset(skb_put(skb, 20), 0xAB, 20);
    skb->dst = &d;
    atomic_inc(&d.use);
    ASSERT_EQ(__ip_finish_output(skb), 0);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 34u);
    // The link header is the last 14 bytes of the cached 16.
    EXPECT_EQ(memcmp(frames[0].data(), reinterpret_cast<u8*>(hh.hh_data) + 2, 14), 0);
    EXPECT_EQ(frames[0][14], 0xAB);

    d.hh = nullptr;
    skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 16);
    skb_put(skb, 20);
    skb->dst = &d;
    atomic_inc(&d.use);
    EXPECT_EQ(__ip_finish_output(skb), -22);
}

TEST(IpReplyGlue, CopiesAcrossPiecesAndStoresTheChecksum)
{
    static bool started = (skb_init(), true);
    (void)started;
    u8 head[8] = {1, 2, 0, 0, 5, 6, 7, 8};  // checksum slot at word 1
    u8 body[6] = {9, 10, 11, 12, 13, 14};
    ip_reply_arg arg{};
    arg.iov[0] = {head, sizeof(head)};
    arg.iov[1] = {body, sizeof(body)};
    arg.n_iov = 2;
    arg.csumoffset = 1;

    u8 out[14] = {};
    // The tail first, as the fragmenting path does, then the head.
    ASSERT_EQ(ip_reply_glue_bits(&arg, reinterpret_cast<char*>(out) + 10, 10, 4), 0);
    ASSERT_EQ(ip_reply_glue_bits(&arg, reinterpret_cast<char*>(out), 0, 10), 0);
    EXPECT_EQ(memcmp(out + 8, body, 6), 0);
    EXPECT_EQ(out[0], 1);
    // The stored sum makes the whole message sum to zero.
    EXPECT_EQ(csum_fold(csum_partial(out, sizeof(out), 0)), 0);
}
