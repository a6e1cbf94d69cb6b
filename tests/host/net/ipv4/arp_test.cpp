// ARP over the real neighbour core, routing and addresses, with a fake
// Ethernet device that records what it sends: multicast mapping, answers
// to requests and probes, learning, gratuitous requests, and the lock time
// of replies.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include "addr_text.h"
#include "../../fakes/kernel_fakes.h"
#include <uapi/arp.h>
#include <uapi/netdev_ioctl.h>
#include <vemox/arp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <uapi/errno.h>
#include <uapi/route.h>

extern volatile unsigned long jiffies;

namespace {
netdevice eth0;
char eth0_name[] = "eth0";
std::vector<std::vector<u8>> sent;  // ARP payloads handed to the device
const u8 our_mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const u8 peer_mac[6] = {0x52, 0x54, 0, 0xAA, 0xBB, 0xCC};
const u8 other_mac[6] = {0x52, 0x54, 0, 0xDD, 0xEE, 0xFF};
}  // namespace

int dev_queue_xmit(sk_buff* skb)
{
    sent.emplace_back(skb->network_hdr, skb->tail);
    kfree_skb(skb);
    return 0;
}
netdevice* dev_get_by_index(int i) { return i == eth0.ifindex ? &eth0 : nullptr; }
netdevice* dev_get(const char* name) { return strcmp(name, "eth0") == 0 ? &eth0 : nullptr; }

namespace {

int fake_header(sk_buff* skb, netdevice*, u16, const void*, const void*, unsigned) { return skb_push(skb, 14) ? 14 : -1; }


// An ARP frame as it arrives (link header already pulled).
sk_buff* arp_frame(u16 op, const u8* sha, const char* sip, const u8* tha, const char* tip, u8 pkt_type = PACKET_HOST)
{
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb_reserve(skb, 16);
    u8* p = skb_put(skb, 28);
    u16 v = __builtin_bswap16(1);
    memcpy(p, &v, 2);
    v = __builtin_bswap16(0x0800);
    memcpy(p + 2, &v, 2);
    p[4] = 6;
    p[5] = 4;
    v = __builtin_bswap16(op);
    memcpy(p + 6, &v, 2);
    memcpy(p + 8, sha, 6);
    u32 a = ip(sip);
    memcpy(p + 14, &a, 4);
    if (tha)
        memcpy(p + 18, tha, 6);
    else
        memset(p + 18, 0, 6);
    a = ip(tip);
    memcpy(p + 24, &a, 4);
    skb->dev = &eth0;
    skb->pkt_type = pkt_type;
    skb->protocol = __builtin_bswap16(0x0806);
    skb->dst = nullptr;
    skb->fw_mark = 0;
    skb->stamp.tv_sec = 0;
    return skb;
}

struct arp_view {
    u16 op;
    const u8* sha;
    u32 sip;
    const u8* tha;
    u32 tip;
};
arp_view view(const std::vector<u8>& f)
{
    arp_view v;
    u16 op;
    memcpy(&op, f.data() + 6, 2);
    v.op = __builtin_bswap16(op);
    v.sha = f.data() + 8;
    memcpy(&v.sip, f.data() + 14, 4);
    v.tha = f.data() + 18;
    memcpy(&v.tip, f.data() + 24, 4);
    return v;
}

neighbour* entry_for(const char* a)
{
    u32 k = ip(a);
    return __neigh_lookup(&arp_tbl, &k, &eth0, 0);
}

class Arp : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        static bool started = [] {
            skb_init();
            arp_init();
            ip_fib_init();
            memset(&eth0, 0, sizeof(eth0));
            eth0.name = eth0_name;
            eth0.ifindex = 2;
            eth0.flags = IFF_UP | IFF_BROADCAST;
            eth0.mtu = 1500;
            eth0.hw_type = ARPHRD_ETHER;
            eth0.header_len = 14;
            eth0.addr_len = 6;
            memcpy(eth0.hw_addr, our_mac, 6);
            memset(eth0.broadcast, 0xFF, 6);
            eth0.build_header = fake_header;
            inet_ifa* ifa = inet_alloc_ifa();
            ifa->ifa_local = ifa->ifa_address = ip("10.0.0.1");
            ifa->ifa_prefixlen = 24;
            ifa->ifa_mask = ip("255.255.255.0");
            ifa->ifa_broadcast = ip("10.0.0.255");
            strcpy(ifa->ifa_label, "eth0");
            EXPECT_EQ(inet_set_ifa(&eth0, ifa), 0);
            return true;
        }();
        (void)started;
        sent.clear();
        neigh_ifdown(&arp_tbl, &eth0);
    }
};

TEST_F(Arp, MulticastGroupsMapToLinkAddresses)
{
    u8 ha[8];
    struct {
        const char* group;
        u8 mac[6];
    } cases[] = {{"224.1.2.3", {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
                 {"239.129.2.3", {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
                 {"224.0.0.251", {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}}};
    for (auto& c : cases) {
        ASSERT_EQ(arp_mc_map(ip(c.group), ha, &eth0, 0), 0);
        EXPECT_EQ(memcmp(ha, c.mac, 6), 0) << c.group;
    }
    netdevice tr = eth0;
    char trname[] = "tr0";
    tr.name = trname;
    tr.hw_type = ARPHRD_IEEE802;
    ASSERT_EQ(arp_mc_map(ip("224.1.2.3"), ha, &tr, 0), 0);
    const u8 functional[6] = {0xC0, 0, 0, 0x04, 0, 0};
    EXPECT_EQ(memcmp(ha, functional, 6), 0);
    netdevice other = eth0;
    other.hw_type = 512;
    EXPECT_EQ(arp_mc_map(ip("224.1.2.3"), ha, &other, 0), -EINVAL);
    ASSERT_EQ(arp_mc_map(ip("224.1.2.3"), ha, &other, 1), 0);
    EXPECT_EQ(ha[0], 0xFF);
}

TEST_F(Arp, RequestsForUsAreAnsweredAndTheSenderLearnt)
{
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.7", nullptr, "10.0.0.1", PACKET_BROADCAST), &eth0, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    arp_view v = view(sent[0]);
    EXPECT_EQ(v.op, 2);
    EXPECT_EQ(memcmp(v.sha, our_mac, 6), 0);
    EXPECT_EQ(v.sip, ip("10.0.0.1"));
    EXPECT_EQ(memcmp(v.tha, peer_mac, 6), 0);
    EXPECT_EQ(v.tip, ip("10.0.0.7"));
    neighbour* n = entry_for("10.0.0.7");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
    neigh_release(n);

    // Not for us, not forwarding: no answer.
    sent.clear();
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.7", nullptr, "10.0.0.9", PACKET_BROADCAST), &eth0, nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Arp, ProbesForOurAddressAreAnsweredToTheAddress)
{
    arp_rcv(arp_frame(1, peer_mac, "0.0.0.0", nullptr, "10.0.0.1", PACKET_BROADCAST), &eth0, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    arp_view v = view(sent[0]);
    EXPECT_EQ(v.op, 2);
    EXPECT_EQ(v.sip, ip("10.0.0.1"));
    EXPECT_EQ(v.tip, ip("10.0.0.1"));
    EXPECT_EQ(memcmp(v.tha, our_mac, 6), 0);
    EXPECT_EQ(entry_for("0.0.0.0"), nullptr);

    // A probe for someone else's address: silence.
    sent.clear();
    arp_rcv(arp_frame(1, peer_mac, "0.0.0.0", nullptr, "10.0.0.8", PACKET_BROADCAST), &eth0, nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Arp, GratuitousRequestsLearnNothingNew)
{
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.50", nullptr, "10.0.0.50", PACKET_BROADCAST), &eth0, nullptr);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(entry_for("10.0.0.50"), nullptr);
    // Malformed frames are dropped: a wrong address length, loopback targets.
    sk_buff* skb = arp_frame(1, peer_mac, "10.0.0.7", nullptr, "10.0.0.1", PACKET_BROADCAST);
    skb->data[4] = 8;
    arp_rcv(skb, &eth0, nullptr);
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.7", nullptr, "127.0.0.1", PACKET_BROADCAST), &eth0, nullptr);
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.7", nullptr, "10.0.0.1", PACKET_OTHERHOST), &eth0, nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Arp, RepliesWithinTheLockTimeDoNotOverride)
{
    arp_rcv(arp_frame(1, peer_mac, "10.0.0.7", nullptr, "10.0.0.1", PACKET_BROADCAST), &eth0, nullptr);
    neighbour* n = entry_for("10.0.0.7");
    ASSERT_NE(n, nullptr);
    n->updated = jiffies;
    jiffies = jiffies + 50;
    arp_rcv(arp_frame(2, other_mac, "10.0.0.7", our_mac, "10.0.0.1"), &eth0, nullptr);
    EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
    jiffies = jiffies + 100;
    arp_rcv(arp_frame(2, other_mac, "10.0.0.7", our_mac, "10.0.0.1"), &eth0, nullptr);
    EXPECT_EQ(memcmp(n->ha, other_mac, 6), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    neigh_release(n);
}

TEST_F(Arp, OutputRoutesAreBoundToTheirNextHop)
{
    rt_cache_entry* rt = nullptr;
    ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.7"), 0, 0, 0), 0);
    ASSERT_NE(rt->u.neighbour, nullptr);
    u32 key;
    memcpy(&key, rt->u.neighbour->primary_key, 4);
    EXPECT_EQ(key, ip("10.0.0.7"));
    dst_release(&rt->u);
    // The broadcast address needs no resolution.
    ASSERT_EQ(ip_route_output(&rt, ip("10.0.0.255"), 0, 0, 0), 0);
    ASSERT_NE(rt->u.neighbour, nullptr);
    EXPECT_EQ(rt->u.neighbour->nud_state, NUD_NOARP);
    EXPECT_EQ(rt->u.neighbour->ha[0], 0xFF);
    dst_release(&rt->u);
    rt_run_flush();
}

arp_ioctl_record arp_req(const char* addr, const u8* mac, int flags, const char* dev = "eth0")
{
    arp_ioctl_record r;
    memset(&r, 0, sizeof(r));
    u16 family = 2;
    memcpy(r.pa, &family, 2);
    u32 a = ip(addr);
    memcpy(r.pa + 4, &a, 4);
    if (mac) {
        u16 type = ARPHRD_ETHER;
        memcpy(r.ha, &type, 2);
        memcpy(r.ha + 2, mac, 6);
    }
    r.flags = flags;
    if (dev)
        strcpy(r.dev, dev);
    return r;
}

TEST_F(Arp, StaticEntriesAreSetListedAndDeleted)
{
    fake::has_capability = true;
    arp_ioctl_record r = arp_req("10.0.0.20", peer_mac, ATF_COM | ATF_PERM);
    ASSERT_EQ(arp_ioctl(IOC_SET_ARP, &r), 0);
    arp_ioctl_record g = arp_req("10.0.0.20", nullptr, 0);
    ASSERT_EQ(arp_ioctl(IOC_GET_ARP, &g), 0);
    EXPECT_EQ(g.flags, ATF_COM | ATF_PERM);
    EXPECT_EQ(memcmp(g.ha + 2, peer_mac, 6), 0);

    // A learnt entry beside it.
    arp_rcv(arp_frame(1, other_mac, "10.0.0.7", nullptr, "10.0.0.1", PACKET_BROADCAST), &eth0, nullptr);
    static char page[4096];
    char* start;
    int n = arp_get_info(page, &start, 0, 4096, 0);
    std::string text(start, n);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "IP address       HW type     Flags       HW address            Mask     Device\n");
    EXPECT_NE(text.find("10.0.0.20        0x1         0x6         52:54:00:AA:BB:CC     *                 eth0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("10.0.0.7         0x1         0x2         52:54:00:DD:EE:FF     *                 eth0\n"),
              std::string::npos)
        << text;

    // Deleted: failed, listed without flags until the collector takes it.
    r = arp_req("10.0.0.20", nullptr, 0);
    ASSERT_EQ(arp_ioctl(IOC_DEL_ARP, &r), 0);
    n = arp_get_info(page, &start, 0, 4096, 0);
    text.assign(start, n);
    EXPECT_NE(text.find("10.0.0.20        0x1         0x0         "), std::string::npos) << text;
    r = arp_req("10.0.0.99", nullptr, 0);
    EXPECT_EQ(arp_ioctl(IOC_DEL_ARP, &r), -ENXIO);

    // A window of the text starts inside its first line.
    int whole = arp_get_info(page, &start, 0, 4096, 0);
    n = arp_get_info(page, &start, 5, 10, 0);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(start, 10), text.substr(5, 10));
    EXPECT_EQ(arp_get_info(page, &start, whole, 100, 0), 0);

    // Refusals.
    r = arp_req("10.0.0.21", peer_mac, ATF_NETMASK);
    EXPECT_EQ(arp_ioctl(IOC_SET_ARP, &r), -EINVAL);
    r = arp_req("10.0.0.21", peer_mac, ATF_COM, "eth9");
    EXPECT_EQ(arp_ioctl(IOC_SET_ARP, &r), -ENODEV);
    r = arp_req("10.0.0.21", nullptr, 0, nullptr);
    EXPECT_EQ(arp_ioctl(IOC_GET_ARP, &r), -ENODEV);
    fake::has_capability = false;
    r = arp_req("10.0.0.21", peer_mac, ATF_COM);
    EXPECT_EQ(arp_ioctl(IOC_SET_ARP, &r), -EPERM);
    fake::has_capability = true;
}

TEST_F(Arp, PublishingWithMaskZeroProxiesTheWholeDevice)
{
    fake::has_capability = true;
    arp_ioctl_record r = arp_req("10.0.0.30", nullptr, ATF_PUBL | ATF_NETMASK);
    ASSERT_EQ(arp_ioctl(IOC_SET_ARP, &r), 0);
    EXPECT_EQ(in_dev_of(&eth0)->cnf.proxy_arp, 1);
    arp_ioctl_record g = arp_req("10.0.0.30", nullptr, 0);
    EXPECT_EQ(arp_ioctl(IOC_GET_ARP, &g), -ENXIO);
    ASSERT_EQ(arp_ioctl(IOC_DEL_ARP, &r), 0);
    EXPECT_EQ(in_dev_of(&eth0)->cnf.proxy_arp, 0);

    // A proxy entry for one address is listed with flags 0xc.
    r = arp_req("10.0.0.31", nullptr, ATF_PUBL);
    ASSERT_EQ(arp_ioctl(IOC_SET_ARP, &r), 0);
    static char page[4096];
    char* start;
    int n = arp_get_info(page, &start, 0, 4096, 0);
    std::string text(start, n);
    EXPECT_NE(text.find("10.0.0.31        0x1         0xc         00:00:00:00:00:00     *                 eth0\n"),
              std::string::npos)
        << text;
    ASSERT_EQ(arp_ioctl(IOC_DEL_ARP, &r), 0);
}

}  // namespace
