// The device layer, the frame paths and the set-up helpers with fake
// ticks and devices: unit names, the built-in list and its probes, the
// "ether=" option, placeholders adopted by drivers, the log rate limiter,
// the backlog's hysteresis and delivery to taps and handlers.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include "../../../drivers/net/net_probes.h"
#include <vemox/datalink.h>
#include <vemox/etherdevice.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/pkt_sched.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>
#include <vector>
#include <vemox/init_entries.h>
#include <vemox/proc_fs.h>
#include <vemox/skbuff.h>
#include <vemox/time.h>

// What the device layer needs of other subsystems.
proc_entry* proc_net;
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
void get_fast_time(timeval* tv)
{
    tv->tv_sec = 1;
    tv->tv_usec = 0;
}
int bh_marks;
void mark_bh(int) { bh_marks++; }
void init_bh(int, void (*)()) {}
unsigned long probe_irq_on() { return 0; }
int probe_irq_off(unsigned long) { return 0; }
void mod_timer(timer_list*, unsigned long) {}
int notifier_chain_register(notifier_block** list, notifier_block* nb)
{
    nb->next = *list;
    *list = nb;
    return 0;
}
int notifier_chain_unregister(notifier_block**, notifier_block*) { return 0; }
// The configuration lock is never contended here, and traffic-control
// requests are not part of these tests.
void rtnl_lock() {}
void rtnl_unlock() {}
void rtnl_shlock() {}
void rtnl_shunlock() {}
extern "C" {
unsigned securebits;
}
int pktsched_init() { return 0; }

namespace {

class Netdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
    }
};

// Runs once: the start-up over the built-in list, which also ends the
// boot phase for the other tests.
void start_once()
{
    static bool started;
    if (!started) {
        started = true;
        char ints_text[] = "eth0";
        int ints[] = {4, 10, 0x300, 0, 0};
        eth_setup(ints_text, ints);
        netdevice* eth0 = dev_get("eth0");
        ASSERT_NE(eth0, nullptr);
        EXPECT_EQ(eth0->irq, 10u);
        EXPECT_EQ(eth0->io_base, 0x300u);
        net_dev_init();
    }
}

TEST_F(Netdev, StartUpLeavesLoopbackAlone)
{
    // Before start-up: placeholders are adopted by drivers in unit order.
    {
        netdevice* a = init_etherdev(nullptr, 10);
        netdevice* b = init_etherdev(nullptr, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a->name, "eth0");
        EXPECT_STREQ(b->name, "eth1");
        EXPECT_EQ(a, dev_get("eth0"));
        EXPECT_NE(a->priv, nullptr);
        EXPECT_EQ(a->init, nullptr);
        EXPECT_EQ(b->priv, nullptr);
        EXPECT_EQ(a->hw_type, ARPHRD_ETHER);
        EXPECT_EQ(a->mtu, 1500u);
        EXPECT_EQ(a->flags, 0x1002);
    }
    start_once();
    netdevice* lo = dev_get("lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(dev_base, lo);
    // The two adopted placeholders stay (no init hook any more); every
    // other placeholder was removed.
    EXPECT_STREQ(lo->next->name, "eth0");
    EXPECT_STREQ(lo->next->next->name, "eth1");
    EXPECT_EQ(lo->next->next->next, nullptr);
    EXPECT_EQ(lo->ifindex, 1);
    EXPECT_EQ(lo->iflink, 1);
}

TEST_F(Netdev, PlaceholdersBehindEth0AreNotProbed)
{
    netdevice dev{};
    dev.io_base = 0xffe0;
    EXPECT_EQ(ethif_probe(&dev), -19);
    dev.io_base = 1;
    EXPECT_EQ(ethif_probe(&dev), 1);
    EXPECT_EQ(fcif_probe(&dev), 1);
    EXPECT_EQ(trif_probe(&dev), 1);
    EXPECT_EQ(fddiif_probe(&dev), 1);
}

int probe_calls;
int refusing_probe(netdevice*)
{
    probe_calls++;
    return -19;
}

TEST_F(Netdev, FailedAutoprobeIsNotRepeated)
{
    net_probe list[] = {{refusing_probe, 0}, {nullptr, 0}};
    netdevice dev{};
    probe_calls = 0;
    EXPECT_EQ(probe_list(&dev, list), -19);
    EXPECT_EQ(probe_list(&dev, list), -19);
    EXPECT_EQ(probe_calls, 1);
    dev.io_base = 0x300;  // a fixed base is always tried
    EXPECT_EQ(probe_list(&dev, list), -19);
    EXPECT_EQ(probe_calls, 2);
}

TEST_F(Netdev, UnitNamesStopAt99)
{
    start_once();
    netdevice* made[100];
    for (int i = 0; i < 100; i++) {
        int err;
        made[i] = dev_alloc("tst%d", &err);
        ASSERT_NE(made[i], nullptr) << i;
        EXPECT_EQ(err, i);
        ASSERT_EQ(register_netdevice(made[i]), 0);
    }
    int err = 0;
    EXPECT_EQ(dev_alloc("tst%d", &err), nullptr);
    EXPECT_EQ(err, -23);
    for (netdevice* d : made) {
        EXPECT_EQ(unregister_netdevice(d), 0);
        kfree(d);
    }
}

TEST_F(Netdev, RateLimitPrintsTenOfElevenThenTheSuppressionCount)
{
    jiffies = jiffies + 100000;  // a full bucket
    net_ratelimit();
    jiffies = jiffies + 100000;
    int printed = 0;
    for (int i = 0; i < 11; i++)
        printed += net_ratelimit();
    EXPECT_EQ(printed, 10);
    netfake::log.clear();
    jiffies = jiffies + 500;
    EXPECT_EQ(net_ratelimit(), 1);
    EXPECT_NE(netfake::log.find("NET: 1 messages suppressed.\n"), std::string::npos);
}

int handled, tapped;
sk_buff* handler_got;
int count_handler(sk_buff* skb, netdevice*, packet_type*)
{
    handled++;
    handler_got = skb;
    kfree_skb(skb);
    return 0;
}
int count_tap(sk_buff* skb, netdevice*, packet_type*)
{
    tapped++;
    kfree_skb(skb);
    return 0;
}

sk_buff* frame(netdevice* dev)
{
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    skb_put(skb, 20);
    skb->link_hdr = skb->data;
    skb->dev = dev;
    skb->protocol = htons(0x88B5);
    return skb;
}

TEST_F(Netdev, BacklogDropsUntilSeenEmptyAndLastReceiverGetsTheBuffer)
{
    start_once();
    netdevice* lo = dev_get("lo");
    int live = netfake::kmalloc_live;
    u32 dropped = netdev_rx_dropped;
    for (int i = 0; i < 301; i++)
        netif_rx(frame(lo));
    netif_rx(frame(lo));  // 301 queued: refused
    EXPECT_EQ(netdev_rx_dropped - dropped, 1u);
    EXPECT_EQ(netdev_dropping, 1);
    // No handler: the bottom half frees all, and accepts again.
    net_bh();
    EXPECT_EQ(netdev_dropping, 0);
    EXPECT_EQ(netfake::kmalloc_live, live);

    packet_type handler = {htons(0x88B5), nullptr, count_handler, nullptr, nullptr};
    packet_type tap = {htons(ETH_P_ALL), nullptr, count_tap, nullptr, nullptr};
    dev_add_pack(&handler);
    dev_add_pack(&tap);
    handled = tapped = 0;
    sk_buff* skb = frame(lo);
    netif_rx(skb);
    net_bh();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(tapped, 1);
    EXPECT_EQ(handler_got, skb);  // the tap got the clone
    dev_remove_pack(&tap);
    dev_remove_pack(&handler);
    EXPECT_EQ(netfake::kmalloc_live, live);
}

int uploads;
void count_upload(netdevice*) { uploads++; }

TEST_F(Netdev, MulticastUsesAndPromiscuityCounts)
{
    netdevice dev{};
    char name[16] = "mc0";
    dev.name = name;
    dev.flags = IFF_UP;
    dev.set_multicast_list = count_upload;
    const u8 group[6] = {1, 0, 0x5e, 0, 0, 1};
    uploads = 0;
    EXPECT_EQ(dev_mc_delete(&dev, group, 6, 1), -2);  // never added
    EXPECT_EQ(dev_mc_add(&dev, group, 6, 1), 0);
    EXPECT_EQ(dev_mc_add(&dev, group, 6, 1), 0);  // a second global add counts once
    EXPECT_EQ(dev.mc_count, 1);
    EXPECT_EQ(dev.mc_list->dmi_users, 1);
    EXPECT_EQ(dev_mc_add(&dev, group, 6, 0), 0);
    EXPECT_EQ(dev.mc_list->dmi_users, 2);
    EXPECT_EQ(dev_mc_delete(&dev, group, 6, 1), 0);
    EXPECT_EQ(dev_mc_delete(&dev, group, 6, 1), -2);  // the global use is gone
    EXPECT_EQ(dev_mc_delete(&dev, group, 6, 0), 0);
    EXPECT_EQ(dev.mc_list, nullptr);
    EXPECT_EQ(dev.mc_count, 0);
    EXPECT_EQ(uploads, 2);  // the entry came and went

    netfake::log.clear();
    dev_set_promiscuity(&dev, 1);
    dev_set_promiscuity(&dev, 1);
    EXPECT_EQ(netfake::count("entered promiscuous mode"), 1);
    dev_set_promiscuity(&dev, -1);
    EXPECT_EQ(netfake::count("left promiscuous mode"), 0);
    dev_set_promiscuity(&dev, -1);
    EXPECT_EQ(netfake::count("device mc0 left promiscuous mode\n"), 1);
    EXPECT_FALSE(dev.flags & IFF_PROMISC);
}

int client_calls, client_len;
int count_client(sk_buff* skb, netdevice*, packet_type*)
{
    client_calls++;
    client_len = int(skb->len);
    kfree_skb(skb);
    return 0;
}

TEST_F(Netdev, Llc8022AndSnapDispatch)
{
    snap_proto_init(nullptr);
    datalink_proto* dl = register_8022_client(0xe0, count_client);
    ASSERT_NE(dl, nullptr);
    EXPECT_EQ(register_8022_client(0xe0, count_client), nullptr);  // taken
    const u8 id[5] = {0, 0, 0, 0x81, 0x37};
    ASSERT_NE(register_snap_client(id, count_client), nullptr);
    struct {
        u8 bytes[8];
        int calls;
        int left;  // payload length the client sees
    } cases[] = {
        {{0xe0, 0xe0, 0x03, 1, 2, 3, 4, 5}, 1, 5},
        {{0x42, 0x42, 0x03, 1, 2, 3, 4, 5}, 0, 0},                  // no such SAP: freed
        {{0xaa, 0xaa, 0x03, 0, 0, 0, 0x81, 0x37}, 1, 0},              // SNAP
        {{0xaa, 0xaa, 0x03, 0, 0, 0, 0x80, 0x9b}, 0, 0},              // unknown SNAP: freed
    };
    int live = netfake::kmalloc_live;
    for (auto& c : cases) {
        client_calls = 0;
        sk_buff* skb = alloc_skb(32, GFP_ATOMIC);
        memcpy(skb_put(skb, 8), c.bytes, 8);
        skb->transport_hdr = skb->network_hdr = skb->data;
        p8022_rcv(skb, nullptr, nullptr);
        EXPECT_EQ(client_calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(client_len, c.left);
        }
    }
    EXPECT_EQ(netfake::kmalloc_live, live);
    unregister_8022_client(0xe0);
    unregister_snap_client(id);
}

TEST_F(Netdev, FlagRequestsKeepTheDevicesOwnBitsAndCountPromiscuityEdges)
{
    netdevice dev{};
    char name[16] = "fl0";
    dev.name = name;
    dev_init_scheduler(&dev);  // as registration does
    dev.flags = IFF_BROADCAST | IFF_LOOPBACK;  // 0x0a, kept
    // Asks for up too: opening is the up edge, the rest come from the request.
    EXPECT_EQ(dev_change_flags(&dev, 0xffff & ~(IFF_PROMISC | IFF_ALLMULTI)), 0);
    EXPECT_EQ(dev.flags, (0x0a | 0xfce4 | IFF_UP | IFF_RUNNING) & ~(IFF_PROMISC | IFF_ALLMULTI));
    netfake::log.clear();
    unsigned f = dev.flags;
    EXPECT_EQ(dev_change_flags(&dev, f | IFF_PROMISC), 0);
    EXPECT_EQ(dev_change_flags(&dev, f | IFF_PROMISC), 0);  // no edge: one user
    EXPECT_EQ(dev.promiscuity, 1);
    EXPECT_EQ(dev_change_flags(&dev, f), 0);
    EXPECT_EQ(dev.promiscuity, 0);
    EXPECT_EQ(netfake::count("device fl0 entered promiscuous mode\n"), 1);
    EXPECT_EQ(netfake::count("device fl0 left promiscuous mode\n"), 1);
    EXPECT_EQ(dev_change_flags(&dev, f & ~IFF_UP), 0);
    EXPECT_FALSE(dev.flags & (IFF_UP | IFF_RUNNING));
}

std::vector<unsigned long> events;
int record_event(notifier_block*, unsigned long event, void*)
{
    events.push_back(event);
    return 0;
}

// Interface requests by name: an alias suffix names the device and comes
// back in reads; renames only while down and to a free name; an MTU
// request that changes nothing sends no event.
TEST_F(Netdev, InterfaceRequestsFollowNamesAndAnnounceChanges)
{
    start_once();
    netdevice* lo = dev_get("lo");
    ASSERT_NE(lo, nullptr);
    static notifier_block nb = {record_event, nullptr, 0};
    register_netdevice_notifier(&nb);
    ASSERT_EQ(dev_open(lo), 0);
    events.clear();

    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo:1");
    EXPECT_EQ(dev_ioctl(IOC_IF_GET_MTU, &ifr), 0);
    EXPECT_EQ(ifr.ifr_ivalue, 3924);
    EXPECT_STREQ(ifr.ifr_name, "lo:1");
    strcpy(ifr.ifr_name, "nosuch:1");
    EXPECT_EQ(dev_ioctl(IOC_IF_GET_MTU, &ifr), -ENODEV);

    auto set_name = [](const char* from, const char* to) {
        ifreq r{};
        strcpy(r.ifr_name, from);
        strcpy(reinterpret_cast<char*>(&r) + IFNAMSIZ, to);
        return dev_ioctl(IOC_IF_SET_NAME, &r);
    };
    auto set_mtu = [](int mtu) {
        ifreq r{};
        strcpy(r.ifr_name, "lo");
        r.ifr_ivalue = mtu;
        return dev_ioctl(IOC_IF_SET_MTU, &r);
    };
    EXPECT_EQ(set_name("lo", "lo7"), -EBUSY);
    EXPECT_EQ(set_mtu(3924), 0);
    EXPECT_EQ(set_mtu(0), -EINVAL);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(set_mtu(2000), 0);
    EXPECT_EQ(events, std::vector<unsigned long>{NETDEV_CHANGEMTU});
    EXPECT_EQ(set_mtu(3924), 0);

    ASSERT_EQ(dev_close(lo), 0);
    events.clear();
    EXPECT_EQ(set_name("lo", "eth0"), -EEXIST);
    EXPECT_EQ(set_name("lo:3", "lo7"), 0);
    EXPECT_EQ(dev_get("lo7"), lo);
    EXPECT_EQ(events, std::vector<unsigned long>{NETDEV_CHANGENAME});
    EXPECT_EQ(set_name("lo7", "lo"), 0);
    EXPECT_EQ(dev_ioctl(IOC_IF_SET_LINK, &ifr), -EINVAL);
    EXPECT_EQ(dev_ioctl(0x89a0, &ifr), -EINVAL);
    unregister_netdevice_notifier(&nb);
}

}  // namespace
