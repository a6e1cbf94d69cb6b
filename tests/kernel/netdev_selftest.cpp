// Self-tests of the network devices: after start-up only the loopback
// device is left on the list; frames sent through it come back through the
// receive backlog and the network bottom half to a handler and a tap;
// registration sends its events and names units; the Ethernet header
// builder and classifier treat a table of frames as the wire would.
#include "selftest.h"
#include <vemox/etherdevice.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <uapi/errno.h>

namespace {

constexpr u16 TEST_PROTO = 0x88B5;

int handler_calls, handler_host, tap_out, tap_in, frees;

int test_handler(sk_buff* skb, netdevice*, packet_type*)
{
    handler_calls++;
    if (skb->pkt_type == PACKET_HOST && skb->len == 40 && skb->data[0] == 0x5a)
        handler_host++;
    kfree_skb(skb);
    return 0;
}

int test_tap(sk_buff* skb, netdevice*, packet_type*)
{
    if (skb->protocol == htons(TEST_PROTO)) {
        if (skb->pkt_type == PACKET_OUTGOING)
            tap_out++;
        else if (skb->pkt_type == PACKET_HOST)
            tap_in++;
    }
    kfree_skb(skb);
    return 0;
}

void count_free(sk_buff*) { frees++; }

sk_buff* test_frame(netdevice* dev)
{
    sk_buff* skb = alloc_skb(ETH_HLEN + 40, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, ETH_HLEN);
    memset(skb_put(skb, 40), 0x5a, 40);
    skb->network_hdr = skb->data;
    skb->dev = dev;
    skb->protocol = htons(TEST_PROTO);
    dev->build_header(skb, dev, TEST_PROTO, nullptr, nullptr, skb->len);
    return skb;
}

void wait_for(const int& counter, int target)
{
    for (int i = 0; i < 100 && counter < target; i++) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(1);
    }
}

}  // namespace

SELFTEST(netdev_loopback_alone_after_start_up)
{
    int failed = 0;
    netdevice* lo = dev_get("lo");
    failed += CHECK(lo != nullptr);
    if (!lo)
        return failed;
    // A run with the emulator's test card has it as eth0, right after lo.
    netdevice* card = dev_get("eth0");
    failed += CHECK(dev_base == lo && lo->next == card && (!card || card->next == nullptr));
    failed += CHECK(lo->ifindex > 0 && lo->iflink == lo->ifindex);
    failed += CHECK(dev_get_by_index(lo->ifindex) == lo);
    failed += CHECK(dev_get("eth1") == nullptr && dev_get("tr0") == nullptr && dev_get("fddi0") == nullptr &&
                    dev_get("fc0") == nullptr);
    failed += CHECK(lo->hw_type == ARPHRD_LOOPBACK && lo->mtu == 3924 && (lo->flags & IFF_LOOPBACK));
    failed += CHECK(dev_boot_phase == 0);
    return failed;
}

SELFTEST(netdev_frames_through_loopback)
{
    int failed = 0;
    netdevice* lo = dev_get("lo");
    if (!lo)
        return CHECK(lo != nullptr);
    packet_type handler = {htons(TEST_PROTO), nullptr, test_handler, nullptr, nullptr};
    // A tap's data names its socket; its own socket's frames are not shown.
    static int tap_owner;
    packet_type tap = {htons(ETH_P_ALL), nullptr, test_tap, &tap_owner, nullptr};
    dev_add_pack(&handler);
    dev_add_pack(&tap);
    failed += CHECK(netdev_nit == 1);

    failed += CHECK(dev_change_flags(lo, lo->flags | IFF_UP) == 0);
    failed += CHECK((lo->flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING));
    netdevice_stats before = *lo->get_stats(lo);
    constexpr int N = 5;
    for (int i = 0; i < N; i++) {
        sk_buff* skb = test_frame(lo);
        failed += CHECK(skb != nullptr);
        if (skb)
            dev_queue_xmit(skb);
    }
    wait_for(handler_calls, N);
    wait_for(tap_in, N);
    failed += CHECK(handler_calls == N && handler_host == N);
    failed += CHECK(tap_out == N && tap_in == N);
    netdevice_stats* after = lo->get_stats(lo);
    failed += CHECK(after->rx_packets - before.rx_packets == N && after->tx_packets - before.tx_packets == N);
    failed += CHECK(after->rx_bytes - before.rx_bytes == N * 40);

    // Down: the frame is freed, no handler sees it.
    failed += CHECK(dev_change_flags(lo, lo->flags & ~IFF_UP) == 0);
    failed += CHECK(!(lo->flags & IFF_UP));
    sk_buff* skb = test_frame(lo);
    if (skb) {
        skb->destructor = count_free;
        dev_queue_xmit(skb);
    }
    wait_for(handler_calls, N + 1);
    failed += CHECK(frees == 1 && handler_calls == N && tap_out == N);

    dev_remove_pack(&tap);
    dev_remove_pack(&handler);
    failed += CHECK(netdev_nit == 0);
    return failed;
}

namespace {
unsigned long events[8];
int nevents;
netdevice* event_dev;

int record_event(notifier_block*, unsigned long event, void* data)
{
    if (data == event_dev && nevents < 8)
        events[nevents++] = event;
    return NOTIFY_DONE;
}

int fake_xmit(sk_buff* skb, netdevice*)
{
    kfree_skb(skb);
    return 0;
}

int fake_init(netdevice* dev)
{
    ether_setup(dev);
    dev->start_xmit = fake_xmit;
    return 0;
}
}  // namespace

SELFTEST(netdev_register_events_and_unit_names)
{
    int failed = 0;
    notifier_block nb = {record_event, nullptr, 0};
    failed += CHECK(register_netdevice_notifier(&nb) == 0);

    // With the emulator's test card as eth0 the free units start at 1.
    const bool card = dev_get("eth0") != nullptr;
    const char* first = card ? "eth1" : "eth0";
    const char* second = card ? "eth2" : "eth1";
    int err;
    netdevice* a = dev_alloc("eth%d", &err);
    failed += CHECK(a && strcmp(a->name, first) == 0);
    if (!a)
        return failed;
    a->init = fake_init;
    event_dev = a;
    failed += CHECK(register_netdevice(a) == 0);
    failed += CHECK(dev_get(first) == a && a->ifindex > 0 && a->iflink == a->ifindex);
    failed += CHECK(register_netdevice(a) == -EEXIST);

    netdevice* b = dev_alloc("eth%d", &err);
    failed += CHECK(b && strcmp(b->name, second) == 0);
    failed += CHECK(dev_open(a) == 0 && dev_close(a) == 0);
    unregister_netdev(a);
    failed += CHECK(dev_get(first) == nullptr);
    failed += CHECK(nevents == 4 && events[0] == NETDEV_REGISTER && events[1] == NETDEV_UP &&
                    events[2] == NETDEV_DOWN && events[3] == NETDEV_UNREGISTER);
    failed += CHECK(unregister_netdevice(a) == -ENODEV);
    failed += CHECK(unregister_netdevice_notifier(&nb) == 0);
    failed += CHECK(unregister_netdevice_notifier(&nb) == -ENOENT);
    kfree(a);
    kfree(b);
    return failed;
}

SELFTEST(netdev_ethernet_headers_by_table)
{
    int failed = 0;
    netdevice dev{};
    char name[IFNAMSIZ] = "tst0";
    dev.name = name;
    ether_setup(&dev);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev.hw_addr, own, 6);

    struct row {
        u8 dest[6];
        u16 type_field;
        u8 payload0, payload1;
        u8 pkt_type;
        u16 protocol;  // host order
    };
    const row rows[] = {
        {{0x02, 0, 0, 0, 0, 1}, 0x0800, 0x45, 0, PACKET_HOST, 0x0800},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 0, 1, PACKET_BROADCAST, 0x0806},
        {{0x01, 0, 0x5e, 0, 0, 1}, 0x0800, 0x45, 0, PACKET_MULTICAST, 0x0800},
        {{0x02, 0, 0, 0, 0, 2}, 0x0800, 0x45, 0, PACKET_OTHERHOST, 0x0800},
        {{0x02, 0, 0, 0, 0, 1}, 1500, 0xff, 0xff, PACKET_HOST, ETH_P_802_3},
        {{0x02, 0, 0, 0, 0, 1}, 1500, 0xaa, 0xaa, PACKET_HOST, ETH_P_802_2},
    };
    for (const row& r : rows) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        if (!skb)
            return failed + 1;
        skb_reserve(skb, 16);
        u8* p = skb_put(skb, 46);
        memset(p, 0, 46);
        p[0] = r.payload0;
        p[1] = r.payload1;
        u16 type = r.type_field == 1500 ? ETH_P_802_3 : r.type_field;
        int hl = eth_header(skb, &dev, type, r.dest, nullptr, r.type_field == 1500 ? 1500 : 46);
        failed += CHECK(hl == ETH_HLEN);
        auto* eth = reinterpret_cast<ethhdr*>(skb->data);
        failed += CHECK(ntohs(eth->h_proto) == r.type_field && memcmp(eth->h_source, own, 6) == 0 &&
                        memcmp(eth->h_dest, r.dest, 6) == 0);
        u16 proto = eth_type_trans(skb, &dev);
        failed += CHECK(ntohs(proto) == r.protocol && skb->pkt_type == r.pkt_type && skb->len == 46 &&
                        skb->link_hdr == reinterpret_cast<u8*>(eth));
        kfree_skb(skb);
    }

    // Without a destination the header is incomplete; loopback and no-ARP
    // devices write a zero destination.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    if (skb) {
        skb_reserve(skb, 32);
        failed += CHECK(eth_header(skb, &dev, 0x0800, nullptr, nullptr, 0) == -ETH_HLEN);
        dev.flags |= IFF_NOARP;
        skb_pull(skb, ETH_HLEN);
        failed += CHECK(eth_header(skb, &dev, 0x0800, own, nullptr, 0) == ETH_HLEN);
        const u8 zero[6] = {};
        failed += CHECK(memcmp(skb->data, zero, 6) == 0);
        kfree_skb(skb);
    }
    failed += CHECK(eth_change_mtu(&dev, 1501) == -EINVAL && eth_change_mtu(&dev, 68) == 0 && dev.mtu == 68);
    return failed;
}
