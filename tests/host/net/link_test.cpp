// The link layers: Token Ring source routes learnt and used, oversized
// routes refused, FDDI and Fibre Channel header lengths, and the Ethernet
// copy-and-sum of short frames.
#include <gtest/gtest.h>
#include <cstring>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/etherdevice.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/skbuff.h>

proc_entry* proc_net;
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
void mod_timer(timer_list*, unsigned long) {}

namespace {

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
        memset(&dev, 0, sizeof(dev));
        dev.name = name;
        dev.addr_len = 6;
        memset(dev.broadcast, 0xff, 6);
        const u8 own[6] = {0x40, 0, 0, 0, 0, 1};
        memcpy(dev.hw_addr, own, 6);
    }
    char name[16] = "tr0";
    netdevice dev;
};

// A received frame from `src` with the routing field `rcf` (host order)
// and segments.
void receive(netdevice* dev, const u8* src, u16 rcf, const u16* segs, int nsegs)
{
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    auto* trh = reinterpret_cast<trh_hdr*>(skb_put(skb, 60));
    memset(trh, 0, 60);
    memcpy(trh->daddr, dev->hw_addr, 6);
    memcpy(trh->saddr, src, 6);
    trh->saddr[0] |= 0x80;
    trh->rcf = htons(rcf);
    for (int i = 0; i < nsegs; i++)
        trh->rseg[i] = htons(segs[i]);
    tr_type_trans(skb, dev);
    kfree_skb(skb);
}

// Sends a frame to `dest`; returns its routing control (host order) and
// the header length actually carried.
u16 send(netdevice* dev, const u8* dest, int* carried, u16* first_seg)
{
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 64);
    skb_put(skb, 10);
    int hl = tr_header(skb, dev, 0x1234, dest, nullptr, 10);
    EXPECT_EQ(hl, 32);
    auto* trh = reinterpret_cast<trh_hdr*>(skb->data);
    *carried = int(skb->len) - 10;
    *first_seg = ntohs(trh->rseg[0]);
    u16 rcf = ntohs(trh->rcf);
    kfree_skb(skb);
    return rcf;
}

TEST_F(Link, TokenRingRoutesAreLearntAndUsedReversed)
{
    const u8 station[6] = {0x40, 0, 0, 0, 0, 9};
    int carried;
    u16 seg;
    // Unknown: limited broadcast with 2 routing bytes.
    EXPECT_EQ(send(&dev, station, &carried, &seg), 0xC220);
    EXPECT_EQ(carried, 14 + 2);
    // A reply with a 6-byte route.
    const u16 segs[] = {0x0011, 0x0022};
    receive(&dev, station, 0x0630, segs, 2);
    EXPECT_EQ(send(&dev, station, &carried, &seg), 0x06B0);  // direction bit flipped
    EXPECT_EQ(carried, 14 + 6);
    EXPECT_EQ(seg, 0x0011);
}

TEST_F(Link, OversizedOrOddRoutesAreNotLearnt)
{
    const u16 segs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct {
        u8 last;
        u16 rcf;
    } cases[] = {{0x21, 0x1f30}, {0x22, 0x1430}, {0x23, 0x0730}};
    for (auto c : cases) {
        const u8 station[6] = {0x40, 0, 0, 0, 0, c.last};
        receive(&dev, station, c.rcf, segs, 8);
        int carried;
        u16 seg;
        // Known as a station on the local ring: no routing field at all.
        send(&dev, station, &carried, &seg);
        EXPECT_EQ(carried, 14) << std::hex << c.rcf;
    }
}

TEST_F(Link, FddiAndFibreChannelHeaders)
{
    const u8 dest[6] = {1, 2, 3, 4, 5, 6};
    struct {
        int (*build)(sk_buff*, netdevice*, u16, const void*, const void*, unsigned);
        u16 type;
        int len;
    } cases[] = {{fddi_header, 0x0800, 21}, {fddi_header, 0x1234, 13}, {fc_header, 0x0806, 20},
                 {fc_header, 0x1234, 12}};
    for (auto c : cases) {
        sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
        skb_reserve(skb, 32);
        EXPECT_EQ(c.build(skb, &dev, c.type, dest, nullptr, 0), c.len);
        EXPECT_EQ(int(skb->len), c.len);
        skb_pull(skb, unsigned(c.len));
        EXPECT_EQ(c.build(skb, &dev, c.type, nullptr, nullptr, 0), -c.len);
        kfree_skb(skb);
    }
}

TEST_F(Link, CopyAndSumStopsAtAShortFrame)
{
    // A 20-byte frame typed IPv4 sits at the end of its buffer: copying 34
    // bytes would read past it.
    u8 src[20] = {};
    src[12] = 0x08;
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    memset(skb->data, 0xee, 64);
    eth_copy_and_sum(skb, src, 20, 0);
    EXPECT_EQ(skb->data[19], 0);
    EXPECT_EQ(skb->data[20], 0xee);
    kfree_skb(skb);
}

}  // namespace

// The destination decides the frame's class, whichever of its six bytes
// differs from the device's own or broadcast address.
TEST_F(Link, EthernetDestinationGivesThePacketType)
{
    dev.header_len = ETH_HLEN;
    struct {
        const char* what;
        u8 dest[6];
        u8 type;
    } cases[] = {
        {"own address", {0x40, 0, 0, 0, 0, 1}, PACKET_HOST},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, PACKET_BROADCAST},
        {"group, last byte short of broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, PACKET_MULTICAST},
        {"group, fifth byte short of broadcast", {0xff, 0xff, 0xff, 0xff, 0xfe, 0xff}, PACKET_MULTICAST},
        {"IP group", {0x01, 0x00, 0x5e, 0, 0, 1}, PACKET_MULTICAST},
        {"other host, first byte", {0x42, 0, 0, 0, 0, 1}, PACKET_OTHERHOST},
        {"other host, fourth byte", {0x40, 0, 0, 1, 0, 1}, PACKET_OTHERHOST},
        {"other host, fifth byte", {0x40, 0, 0, 0, 1, 1}, PACKET_OTHERHOST},
        {"other host, last byte", {0x40, 0, 0, 0, 0, 3}, PACKET_OTHERHOST},
    };
    for (auto& c : cases) {
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        auto* eth = reinterpret_cast<ethhdr*>(skb_put(skb, ETH_HLEN + 20));
        memset(eth, 0, ETH_HLEN + 20);
        memcpy(eth->h_dest, c.dest, 6);
        eth->h_proto = htons(ETH_P_IP);
        skb->pkt_type = PACKET_HOST;
        EXPECT_EQ(eth_type_trans(skb, &dev), htons(ETH_P_IP)) << c.what;
        EXPECT_EQ(skb->pkt_type, c.type) << c.what;
        EXPECT_EQ(skb->len, 20u) << c.what;
        kfree_skb(skb);
    }
}
