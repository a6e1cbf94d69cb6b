// Self-tests of the network card drivers on the emulator's hardware.
//
// With the emulator's PCI LANCE card wired to a host peer (one datagram per
// frame, tests/guest/netcards_wire.py), eth0 runs the LANCE core on a real
// wire: the guest asks the peer for a batch of frames (for this station,
// broadcast, multicast, another station, one too long for a buffer) in
// normal and then promiscuous mode, sends short, typed and 802.3 frames,
// and then exchanges 1000 frames each way (the peer's paced by the guest's
// acknowledgements). The host side compares the
// capture with what the guest counted. Without the card or the peer the
// test says so and checks nothing.
//
// The pocket adapter's probe on the emulator's parallel port finds no
// adapter and leaves the port's control register as it was.
#include "selftest.h"
#include "../../drivers/net/lance.h"
#include <vemox/etherdevice.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/io.h>
#include <uapi/errno.h>

int atp_init(netdevice* dev);

namespace {

constexpr u16 WIRE_PROTO = 0x88B5;
constexpr int BULK = 1000;

// What arrived, by the kind byte after the Ethernet header.
int got[128];
int bad_bytes;
int end_marks[4];

// Every frame of the peer carries its kind, its index and a pattern:
// byte i of the payload after the first four is (kind + i) & 0xff.
int wire_handler(sk_buff* skb, netdevice*, packet_type*)
{
    if (skb->len >= 4) {
        u8 kind = skb->data[0];
        if (kind == 'E' && skb->data[1] < 4) {
            end_marks[skb->data[1]]++;
        } else if (kind < 128) {
            got[kind]++;
            for (u32 i = 4; i < skb->len; i++)
                if (skb->data[i] != u8(kind + i)) {
                    bad_bytes++;
                    break;
                }
        }
    }
    kfree_skb(skb);
    return 0;
}

packet_type wire_type = {htons(WIRE_PROTO), nullptr, wire_handler, nullptr, nullptr};

int send_frame(netdevice* dev, const u8* dst, u16 proto, u8 kind, u8 arg, u32 len)
{
    sk_buff* skb = alloc_skb(len + ETH_HLEN + 16, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, 16);
    u8* p = skb_put(skb, ETH_HLEN + len);
    memcpy(p, dst, ETH_ALEN);
    memcpy(p + ETH_ALEN, dev->hw_addr, ETH_ALEN);
    p[12] = u8(proto >> 8);
    p[13] = u8(proto);
    u8* d = p + ETH_HLEN;
    for (u32 i = 0; i < len; i++)
        d[i] = u8(kind + i);
    if (len > 0)
        d[0] = kind;
    if (len > 1)
        d[1] = arg;
    skb->dev = dev;
    skb->priority = 0;
    return dev_queue_xmit(skb);
}

const u8 broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void sleep_ticks(int n)
{
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(n);
}

// Asks the peer for batch n and waits for its end mark. While it waits it
// tells the peer, every tick, how many bulk frames have come up (an 'A'
// frame with the count's low byte): the peer keeps no more than a receive
// ring's worth unanswered, so a guest held up by a busy host misses none.
bool batch(netdevice* dev, int n)
{
    int acked = got['P'];
    for (int tries = 0; tries < 5 && end_marks[n] == 0; tries++) {
        send_frame(dev, broadcast, WIRE_PROTO, 'R', u8(n), 46);
        for (int i = 0; i < 200 && end_marks[n] == 0; i++) {
            sleep_ticks(1);
            if (got['P'] != acked) {
                acked = got['P'];
                send_frame(dev, broadcast, WIRE_PROTO, 'A', u8(acked), 46);
            }
        }
    }
    return end_marks[n] != 0;
}

// Prints eth0's line of /proc/net/dev as its producer writes it (the file
// system is not mounted while the self-tests run), for the host to compare
// with its capture.
void print_proc_net_dev_line()
{
    proc_entry* de = proc_net ? proc_net->subdir : nullptr;
    while (de && !(de->namelen == 3 && !memcmp(de->name, "dev", 3)))
        de = de->next;
    if (!de || !de->read_proc) {
        printk("netcards: no /proc/net/dev\n");
        return;
    }
    char* page = reinterpret_cast<char*>(get_free_page(GFP_KERNEL));
    if (!page)
        return;
    char* start = nullptr;
    int eof = 0;
    int n = de->read_proc(page, &start, 0, int(PAGE_SIZE) - 1, &eof, de->data);
    page[n > 0 ? n : 0] = 0;
    for (char* line = page; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (strstr(line, "eth0:"))
            printk("netcards: /proc/net/dev %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
    free_page(reinterpret_cast<unsigned long>(page));
}

}  // namespace

SELFTEST(netcards_lance_core_on_the_wire)
{
    int failed = 0;
    netdevice* dev = dev_get("eth0");
    if (!dev || dev->get_stats != SK_get_stats) {
        printk("netcards: no LANCE card, wire test skipped\n");
        return 0;
    }
    wire_type.dev = dev;
    dev_add_pack(&wire_type);
    failed += CHECK(dev_open(dev) == 0);

    // Normal mode: this station and broadcasts only; the long frame is a
    // length error and what follows it arrives.
    if (!batch(dev, 1)) {
        printk("netcards: no wire peer, wire test skipped\n");
        dev_close(dev);
        dev_remove_pack(&wire_type);
        return failed;
    }
    netdevice_stats* st = dev->get_stats(dev);
    failed += CHECK(got['U'] == 1 && got['B'] == 1 && got['N'] == 1);
    failed += CHECK(got['M'] == 0 && got['O'] == 0 && got['L'] == 0);
    failed += CHECK(st->rx_length_errors == 1);

    // Promiscuous mode: everything on the wire.
    dev_set_promiscuity(dev, 1);
    failed += CHECK(batch(dev, 2));
    failed += CHECK(got['U'] == 2 && got['B'] == 2 && got['N'] == 2 && got['M'] == 1 && got['O'] == 1);
    failed += CHECK(got['L'] == 0 && st->rx_length_errors == 2);
    dev_set_promiscuity(dev, -1);

    // Frames for the capture: a 42-byte frame (60 on the wire, zero pad),
    // and an 802.3 frame whose type field is its length.
    const u8 peer[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    failed += CHECK(send_frame(dev, peer, WIRE_PROTO, 'S', 0, 28) == 0);
    failed += CHECK(send_frame(dev, peer, 0x0026, 0x42, 0x42, 0x26) == 0);

    // 1000 each way.
    for (int i = 0; i < BULK; i++) {
        while (send_frame(dev, peer, WIRE_PROTO, 'T', u8(i), 200) != 0)
            sleep_ticks(1);
        if ((i & 7) == 7)
            sleep_ticks(1);  // the queue holds 100: let it drain
    }
    failed += CHECK(batch(dev, 3));
    failed += CHECK(got['P'] == BULK);
    failed += CHECK(bad_bytes == 0);
    sleep_ticks(20);
    printk("netcards: eth0 rx_packets %u tx_packets %u rx_bytes %u tx_bytes %u rx_errors %u "
           "rx_length_errors %u tx_errors %u rx_dropped %u\n",
           st->rx_packets, st->tx_packets, st->rx_bytes, st->tx_bytes, st->rx_errors,
           st->rx_length_errors, st->tx_errors, st->rx_dropped);
    failed += CHECK(st->tx_errors == 0 && st->rx_dropped == 0);
    print_proc_net_dev_line();
    send_frame(dev, peer, WIRE_PROTO, 'Q', 0, 46);  // tells the peer the run is over
    sleep_ticks(10);
    dev_close(dev);
    dev_remove_pack(&wire_type);
    return failed;
}

SELFTEST(netcards_pocket_probe_leaves_the_printer_port)
{
    int failed = 0;
    constexpr u16 base = 0x378;
    outb(0x5A, base);
    if (inb(base) != 0x5A) {
        printk("netcards: no parallel port, pocket probe test skipped\n");
        return 0;
    }
    outb(0x0C, base + 2);
    u8 before = inb(base + 2);
    netdevice dev{};
    char name[IFNAMSIZ] = "tst0";
    dev.name = name;
    dev.io_base = base;
    failed += CHECK(atp_init(&dev) == ENODEV);
    failed += CHECK(inb(base + 2) == before);
    failed += CHECK(dev.priv == nullptr);
    return failed;
}
