// The multicast forwarding cache's thresholds against the interfaces in
// use, and the checks PIM registers must pass, over fakes of the devices,
// routes and netlink they touch.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include <vemox/inetdevice.h>
#include <vemox/mm.h>
#include <vemox/ip.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <asm/byteorder.h>

// The register device and interface lookup of the control side.
extern "C" {
vif_entry vif_table[MAXVIFS];
u32 vifc_map;
int maxvif;
sock* mroute_socket;
int mroute_do_assert;
int mroute_do_pim;
int reg_vif_num = -1;
netdevice* reg_dev;
}
int ipmr_find_vif(netdevice*) { return NO_VIF; }
int register_netdevice(netdevice*) { return 0; }
int unregister_netdevice(netdevice*) { return 0; }
int dev_open(netdevice*) { return 0; }
inetdev* inetdev_init(netdevice* dev)
{
    static inetdev in_dev;
    in_dev.dev = dev;
    dev->ip_ptr = &in_dev;
    return &in_dev;
}
void ip_fragment(sk_buff* skb, int (*)(sk_buff*)) { kfree_skb(skb); }
void ip_send_check(iphdr*) {}
extern "C" u16 ip_id_count;
u16 ip_id_count;
int netif_rx_count = 0;
void netif_rx(sk_buff* skb)
{
    netif_rx_count++;
    kfree_skb(skb);
}

TEST(ipmr, thresholds_keep_only_slots_in_use_below_maxvif)
{
    mfc_entry* c = ipmr_cache_alloc(GFP_ATOMIC);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->minvif, 32);
    vifc_map = (1u << 1) | (1u << 3) | (1u << 6);
    maxvif = 4;  // slot 6 lies beyond: not considered
    u8 ttls[32];
    memset(ttls, 0, sizeof(ttls));
    ttls[0] = 5;    // slot not in use
    ttls[1] = 1;
    ttls[2] = 7;    // slot not in use
    ttls[3] = 255;  // never
    ttls[6] = 2;
    ipmr_update_threshoulds(c, ttls);
    EXPECT_EQ(c->minvif, 1);
    EXPECT_EQ(c->maxvif, 2);
    EXPECT_EQ(c->ttls[1], 1);
    for (int i : {0, 2, 3, 6})
        EXPECT_EQ(c->ttls[i], 255) << i;
    kfree(c);
    vifc_map = 0;
    maxvif = 0;
}

namespace {
// A PIM version-2 register carrying a datagram to dst.
sk_buff* register_v2(u32 dst, u32 flags, bool whole_sum)
{
    sk_buff* skb = alloc_skb(256, GFP_ATOMIC);
    u8* p = skb_put(skb, 8 + 20 + 4);
    memset(p, 0, 32);
    p[0] = 0x21;
    memcpy(p + 4, &flags, 4);
    iphdr* inner = reinterpret_cast<iphdr*>(p + 8);
    inner->version = 4;
    inner->ihl = 5;
    inner->tot_len = htons(24);
    inner->daddr = dst;
    u32 sum = 0;
    int n = whole_sum ? 32 : 8;
    for (int i = 0; i < n; i += 2)
        sum += u32(p[i] | (p[i + 1] << 8));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    u16 s = u16(~sum);
    memcpy(p + 2, &s, 2);
    skb->transport_hdr = p;
    skb->network_hdr = p;
    return skb;
}
}  // namespace

TEST(ipmr, pim_version_2_registers_are_checked_before_decapsulation)
{
    skb_init();
    struct {
        u32 dst;
        u32 flags;
        bool whole_sum;
        bool have_dev;
        int result;
    } cases[] = {
        {htonl(0xEF010203), 0, false, true, 0},              // header sum
        {htonl(0xEF010203), 0, true, true, 0},               // whole-message sum
        {htonl(0xEF010203), htonl(0x40000000), false, true, -22},  // null register
        {htonl(0x0A000001), 0, false, true, -22},            // unicast inside
        {htonl(0xEF010203), 0, false, false, -22},           // no register device
    };
    for (auto& c : cases) {
        netif_rx_count = 0;
        reg_dev = c.have_dev ? ipmr_reg_vif() : nullptr;
        if (c.have_dev) {
            ASSERT_NE(reg_dev, nullptr);
        }
        sk_buff* skb = register_v2(c.dst, c.flags, c.whole_sum);
        EXPECT_EQ(pim_rcv(skb, u16(skb->len)), c.result) << c.dst;
        EXPECT_EQ(netif_rx_count, c.result == 0 ? 1 : 0);
    }
}
