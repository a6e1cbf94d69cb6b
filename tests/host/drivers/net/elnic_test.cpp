// The LAN coprocessor driver against the board model: the probe and its
// PROM check, the chip start-up, the command queue and its time-outs,
// transmit, receive, the interrupt handler and the multicast set-up.
#include <gtest/gtest.h>
#include <cstdlib>
#include <malloc.h>
#include "card_fakes.h"
#include "driver_env.h"
#include "elnic_model.h"
#include "../../net/net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/etherdevice.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

using namespace elnic;

extern "C" module vemox_this_module;
module vemox_this_module;

namespace {
elnic_model::chip board;
int pages_live;
bool page_fail;
netdevice pristine;
}  // namespace

// The page allocator and the device registration, as the driver sees them.
unsigned long __get_free_pages(unsigned, unsigned long order)
{
    if (page_fail)
        return 0;
    pages_live++;
    return reinterpret_cast<unsigned long>(aligned_alloc(4096, 4096u << order));
}
void free_pages(unsigned long addr, unsigned long)
{
    if (addr) {
        pages_live--;
        free(reinterpret_cast<void*>(addr));
    }
}
int register_netdev(netdevice* dev)
{
    if (!dev->name[0])
        strcpy(dev->name, "eth0");
    return dev->init ? dev->init(dev) : 0;
}
void unregister_netdev(netdevice*) {}

namespace {

class Elnic : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool saved;
        if (!saved) {
            pristine = dev_elnic;
            saved = true;
            // Keep every buffer on the heap, so that one set of top bits
            // maps the chip's bus addresses back.
            mallopt(M_MMAP_THRESHOLD, 64 << 20);
            skb_init();
        }
        dev_elnic = pristine;
        dev_elnic.name[0] = 0;
        netfake::reset();
        cardfake::reset();
        board.reset_state();
        board.prom_sum();
        fake::port_in = [](u16 p) { return board.in8(p); };
        fake::port_out = [](u8 v, u16 p) { board.out8(v, p); };
        fake::port_outw = [](u16 v, u16 p) { board.out16(v, p); };
        probed = 0;
        open_count = 0;
        i596_debug = 6;
        debug = -1;
        page_fail = false;
        skbs_before = atomic_read(&net_skbcount);
    }
    void TearDown() override
    {
        if (opened)
            i596_close(dev());
        if (loaded)
            cleanup_module();
        fake::port_in = nullptr;
        fake::port_out = nullptr;
        fake::port_outw = nullptr;
        received.clear();
    }

    netdevice* dev() { return &dev_elnic; }
    i596_shared_area* lp() { return static_cast<i596_shared_area*>(dev_elnic.priv); }
    netdevice_stats& stats() { return lp()->stats; }

    void load()
    {
        ASSERT_EQ(init_module(), 0) << netfake::log;
        loaded = true;
        board.high = u32(dev_elnic.mem_start) & ~BUS_MASK;
    }
    void open()
    {
        load();
        ASSERT_EQ(i596_open(dev()), 0) << netfake::log;
        opened = true;
        settle();
        for (int i = 0; i < RX_RING_SIZE; i++)
            ASSERT_EQ(reinterpret_cast<uintptr_t>(lp()->rbds[i].v_data) & ~BUS_MASK, board.high);
    }
    void close()
    {
        ASSERT_EQ(i596_close(dev()), 0);
        opened = false;
    }
    // Delivers the interrupt until the board has nothing more to say.
    void settle()
    {
        for (int i = 0; i < 100 && board.pending; i++) {
            board.pending = false;
            i596_interrupt(int(DEFAULT_IRQ), dev(), nullptr);
        }
    }
    sk_buff* frame(u32 len, u32 room = 200, u8 fill = 0x11)
    {
        sk_buff* skb = alloc_skb(len + room, GFP_ATOMIC);
        memset(skb->head, 0xAA, skb->end - skb->head);  // what the buffer held before
        u8* d = skb_put(skb, len);
        memset(d, fill, len);
        d[12] = 0x08;
        d[13] = 0x00;
        return skb;
    }
    std::vector<u8> wire_frame(size_t len, u8 fill)
    {
        std::vector<u8> f(len, fill);
        memcpy(f.data(), dev_elnic.hw_addr, 6);
        f[12] = 0x08;
        f[13] = 0x00;
        return f;
    }
    int live_skbs() { return atomic_read(&net_skbcount) - skbs_before; }

    bool loaded = false, opened = false;
    int skbs_before = 0;
};

TEST_F(Elnic, ProbeChecksPromSumAndPrefix)
{
    struct {
        u8 prom[8];
        int result;
    } cases[] = {
        {{0x00, 0x00, 0x49, 0x12, 0x34, 0x56, 0x00, 0x1b}, 0},          // adds up to 0x100
        {{0x00, 0x00, 0x4a, 0x12, 0x34, 0x56, 0x00, 0x1a}, -ENODEV},    // sum right, prefix wrong
        {{0x00, 0x00, 0x49, 0x12, 0x34, 0x56, 0x00, 0x1c}, -ENODEV},    // sum off by one
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -ENODEV},    // no board
    };
    for (auto& c : cases) {
        probed = 0;
        memcpy(board.prom, c.prom, 8);
        cardfake::regions.clear();
        EXPECT_EQ(ielnic_probe(dev()), c.result) << int(c.prom[2]);
        EXPECT_EQ(cardfake::regions.size(), c.result ? 0u : 1u);
        if (!c.result) {
            EXPECT_EQ(memcmp(dev_elnic.hw_addr, c.prom, 6), 0);
            free_pages(dev_elnic.mem_start, 0);
        }
    }
    // Only the first call probes.
    EXPECT_EQ(ielnic_probe(dev()), -ENODEV);
    EXPECT_EQ(pages_live, 0);
}

TEST_F(Elnic, LoadTakesPortsPageAndNamesTheDevice)
{
    io = 0x280;
    irq = 5;
    load();
    io = 0x300;
    irq = 10;
    EXPECT_STREQ(dev_elnic.name, "eth0");
    EXPECT_EQ(dev_elnic.io_base, 0x300u);  // the board's own port and line
    EXPECT_EQ(dev_elnic.irq, 10u);
    ASSERT_EQ(cardfake::regions.size(), 1u);
    EXPECT_EQ(cardfake::regions[0].start, 0x300u);
    EXPECT_EQ(cardfake::regions[0].num, 17u);
    EXPECT_STREQ(cardfake::regions[0].name, "i596");
    EXPECT_EQ(lp()->scb.cmd, I596_NULL);
    EXPECT_EQ(lp()->scb.rfd, I596_NULL);
    EXPECT_NE(netfake::log.find("eth0: elnic at 0x300, 00 00 49 12 34 56 IRQ 10.\n"), std::string::npos)
        << netfake::log;
    cleanup_module();
    loaded = false;
    EXPECT_TRUE(cardfake::regions.empty());
    EXPECT_EQ(pages_live, 0);
    EXPECT_EQ(dev_elnic.priv, nullptr);
}

TEST_F(Elnic, LoadFailuresLeaveNothingClaimed)
{
    // The probe's own answer is the load's: ports in use or no memory,
    // not an I/O error.
    cardfake::regions.push_back({0x300, 1, "other"});
    EXPECT_EQ(init_module(), -ENODEV);
    EXPECT_NE(netfake::log.find("elnic: IO address 0x0300 in use\n"), std::string::npos);
    EXPECT_EQ(cardfake::regions.size(), 1u);

    cardfake::regions.clear();
    probed = 0;
    page_fail = true;
    EXPECT_EQ(init_module(), -ENOMEM);
    EXPECT_TRUE(cardfake::regions.empty());
}

TEST_F(Elnic, DebugZeroSilencesTheBannerButKeepsTheAddress)
{
    debug = 0;
    load();
    EXPECT_EQ(i596_debug, 0);
    EXPECT_EQ(netfake::log.find("elnic at"), std::string::npos);
    EXPECT_EQ(dev_elnic.hw_addr[3], 0x12);
}

TEST_F(Elnic, StartUpWritesPortsInOrderAndQueuesThreeCommands)
{
    load();
    board.ops.clear();
    ASSERT_EQ(i596_open(dev()), 0);
    opened = true;
    u32 scp = bus(&lp()->scp) | 2;
    std::vector<elnic_model::port_op> want = {
        {0x300, 0, 2}, {0x300, 0, 2}, {0x30f, 4, 1}, {0x300, scp & 0xffff, 2}, {0x300, scp >> 16, 2},
        {0x310, ~0u, 1}, {0x30f, 4, 1}, {0x304, 0, 2},
    };
    ASSERT_GE(board.ops.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), board.ops.begin()));
    EXPECT_EQ(lp()->scp.sysbus, 0x00440000u);
    EXPECT_TRUE(board.ru_ready);
    ASSERT_EQ(cardfake::irqs.size(), 1u);
    EXPECT_STREQ(cardfake::irqs[0].name, "ielnic");
    EXPECT_EQ(open_count, 1);

    settle();
    EXPECT_EQ(board.configures.size(), 1u);
    EXPECT_EQ(board.last_config, std::vector<u8>(init_setup, init_setup + 14));
    EXPECT_EQ(memcmp(board.station, dev_elnic.hw_addr, 6), 0);
    EXPECT_EQ(lp()->cmd_backlog, 0);
    EXPECT_EQ(lp()->cmd_head, reinterpret_cast<i596_cmd*>(I596_NULL));
    EXPECT_NE(netfake::log.find("eth0: link ok.\n"), std::string::npos);
    EXPECT_EQ(lp()->cf_cmd.cmd.command, 0);
}

TEST_F(Elnic, StartUpTimeOutFailsOpenAndARetryWorks)
{
    load();
    board.init_stuck = true;
    int skbs = live_skbs();
    EXPECT_EQ(i596_open(dev()), -EAGAIN);
    EXPECT_NE(netfake::log.find("eth0: initialization timed out, status"), std::string::npos);
    EXPECT_NE(netfake::log.find("eth0: Failed to initialise elnic\n"), std::string::npos);
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(open_count, 0);
    EXPECT_EQ(live_skbs(), skbs);

    board.init_stuck = false;
    ASSERT_EQ(i596_open(dev()), 0);
    opened = true;
    EXPECT_EQ(cardfake::irqs.size(), 1u);
    EXPECT_EQ(open_count, 1);
}

TEST_F(Elnic, OpenFailsWhenTheLineOrBuffersAreTaken)
{
    load();
    cardfake::busy_irqs.insert(10);
    EXPECT_EQ(i596_open(dev()), -EAGAIN);
    EXPECT_NE(netfake::log.find("eth0: IRQ 10 not free\n"), std::string::npos);
    cardfake::busy_irqs.clear();

    netfake::kmalloc_fail = 1;
    EXPECT_EQ(i596_open(dev()), -EAGAIN);
    netfake::kmalloc_fail = 0;
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(live_skbs(), 0);
    EXPECT_EQ(open_count, 0);
}

TEST_F(Elnic, CloseAbortsUnitsAndReleasesEverything)
{
    open();
    board.cu_stuck = true;
    i596_start_xmit(frame(100), dev());
    close();
    EXPECT_EQ(board.scb_commands.back(), CUC_ABORT_RX_ABORT);
    EXPECT_FALSE(board.ru_ready);
    EXPECT_EQ(stats().tx_aborted_errors, 1u);
    EXPECT_EQ(lp()->tx_cmds[0].cmd.command, 0);
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(live_skbs(), 0);
    EXPECT_EQ(open_count, 0);
}

TEST_F(Elnic, ShortFramesArePaddedWithZerosAndFullFramesSentWhole)
{
    open();
    struct {
        u32 len, room;
        size_t sent;
    } cases[] = {{42, 200, 60}, {42, 0, 60}, {59, 0, 60}, {60, 0, 60}, {1514, 0, 1514}};
    for (auto& c : cases) {
        board.wire.clear();
        sk_buff* skb = frame(c.len, c.room, 0x5A);
        ASSERT_EQ(i596_start_xmit(skb, dev()), 0);
        settle();
        ASSERT_EQ(board.wire.size(), 1u) << c.len;
        auto& f = board.wire[0];
        ASSERT_EQ(f.size(), c.sent) << c.len;
        for (size_t i = 14; i < c.len; i++)
            ASSERT_EQ(f[i], 0x5A);
        for (size_t i = c.len; i < f.size(); i++)
            ASSERT_EQ(f[i], 0) << c.len << " byte " << i;
    }
    EXPECT_EQ(stats().tx_packets, 5u);
    EXPECT_EQ(stats().tx_bytes, 60u * 4 + 1514);
    EXPECT_EQ(live_skbs(), RX_RING_SIZE);
}

TEST_F(Elnic, FullRingDropsThe65thFrame)
{
    open();
    board.cu_stuck = true;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(i596_start_xmit(frame(100), dev()), 0);
    EXPECT_EQ(stats().tx_dropped, 0u);
    i596_debug |= 0x8;
    EXPECT_EQ(i596_start_xmit(frame(100), dev()), 0);
    EXPECT_EQ(stats().tx_dropped, 1u);
    EXPECT_EQ(stats().tx_packets, 64u);
    EXPECT_NE(netfake::log.find("eth0: xmit ring full, dropping packet.\n"), std::string::npos);
    EXPECT_EQ(live_skbs(), 64 + RX_RING_SIZE);
}

TEST_F(Elnic, CompletionsFreeBuffersAndCountStatusBits)
{
    open();
    board.tx_error = 0x0020 | 0x0400 | 0x1000;  // collision, carrier, aborted; heartbeat bit clear
    i596_start_xmit(frame(100), dev());
    settle();
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_EQ(stats().collisions, 1u);
    EXPECT_EQ(stats().tx_carrier_errors, 1u);
    EXPECT_EQ(stats().tx_aborted_errors, 1u);
    EXPECT_EQ(stats().tx_heartbeat_errors, 1u);
    board.tx_error = 0x0040 | 0x0800;
    i596_start_xmit(frame(100), dev());
    settle();
    EXPECT_EQ(stats().tx_errors, 2u);
    EXPECT_EQ(stats().collisions, 2u);
    EXPECT_EQ(stats().tx_heartbeat_errors, 1u);
    EXPECT_EQ(live_skbs(), RX_RING_SIZE);
    EXPECT_EQ(lp()->tx_cmds[0].cmd.command, 0);
    EXPECT_EQ(lp()->tx_cmds[1].cmd.command, 0);
}

TEST_F(Elnic, StuckTransmitterIsKickedThenReset)
{
    open();
    // Nothing sent since the start: reset.
    dev_elnic.tbusy = 1;
    dev_elnic.last_tx_time = u32(jiffies) - 5;
    board.ops.clear();
    EXPECT_EQ(i596_start_xmit(frame(100), dev()), 0);
    EXPECT_NE(netfake::log.find("eth0: transmit timed out, status resetting.\n"), std::string::npos);
    EXPECT_NE(netfake::log.find("eth0: Resetting board.\n"), std::string::npos);
    EXPECT_EQ(stats().tx_errors, 1u);
    settle();
    // Frames went out since: kick with both units started.
    netfake::log.clear();
    dev_elnic.tbusy = 1;
    dev_elnic.last_tx_time = u32(jiffies) - 5;
    board.scb_commands.clear();
    EXPECT_EQ(i596_start_xmit(frame(100), dev()), 0);
    EXPECT_NE(netfake::log.find("eth0: Kicking board.\n"), std::string::npos);
    EXPECT_EQ(netfake::log.find("Resetting"), std::string::npos);
    EXPECT_EQ(board.scb_commands.front(), CUC_START | RX_START);
    EXPECT_EQ(lp()->last_restart, 1u);
    settle();
    EXPECT_EQ(dev_elnic.tbusy, 0u);
    // Four ticks: not yet a time-out.
    dev_elnic.tbusy = 1;
    dev_elnic.last_tx_time = u32(jiffies) - 4;
    sk_buff* skb = frame(100);
    EXPECT_EQ(i596_start_xmit(skb, dev()), 1);
    skb_free(skb);
    dev_elnic.tbusy = 0;
}

TEST_F(Elnic, BacklogResetsAfterTicksLimit)
{
    for (int ticks : {24, 25}) {
        open();
        board.cu_stuck = true;
        jiffies = jiffies + ticks;
        netfake::log.clear();
        for (int i = 0; i < 63; i++)
            i596_start_xmit(frame(100), dev());
        EXPECT_EQ(netfake::log.find("command unit timed out"), std::string::npos);
        i596_start_xmit(frame(100), dev());  // the 64th command
        bool reset = netfake::log.find("eth0: command unit timed out, status resetting.\n") != std::string::npos;
        EXPECT_EQ(reset, ticks == 25) << ticks;
        if (reset) {
            EXPECT_EQ(stats().tx_aborted_errors, 64u);
            EXPECT_EQ(live_skbs(), RX_RING_SIZE);
            EXPECT_EQ(lp()->cmd_backlog, 3);  // the start-up's commands again
        }
        board.cu_stuck = false;
        close();
        cleanup_module();
        loaded = false;
        probed = 0;
        dev_elnic = pristine;
        dev_elnic.name[0] = 0;
        board.reset_state();
        board.prom_sum();
    }
}

TEST_F(Elnic, ReceiveCopiesSmallFramesAndSwapsLargeOnes)
{
    open();
    i596_rbd* first = lp()->rbd_head;
    sk_buff* ring0 = first->skb;
    ASSERT_TRUE(board.receive(wire_frame(100, 0x21)));
    settle();
    EXPECT_EQ(first->skb, ring0);  // copied
    i596_rbd* second = lp()->rbd_head;
    sk_buff* ring1 = second->skb;
    ASSERT_TRUE(board.receive(wire_frame(101, 0x22)));
    settle();
    EXPECT_NE(second->skb, ring1);  // handed up, a fresh buffer in its place
    EXPECT_EQ(second->b_data, bus(second->skb->data));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], wire_frame(100, 0x21));
    EXPECT_EQ(received[1], wire_frame(101, 0x22));
    EXPECT_EQ(stats().rx_packets, 2u);
    EXPECT_EQ(stats().rx_bytes, 201u);

    // No memory: both kinds are dropped and counted, the ring keeps its buffer.
    i596_rbd* third = lp()->rbd_head;
    sk_buff* ring2 = third->skb;
    netfake::kmalloc_fail = 1;
    board.receive(wire_frame(60, 0x23));
    board.receive(wire_frame(600, 0x24));
    settle();
    netfake::kmalloc_fail = 0;
    EXPECT_EQ(third->skb, ring2);
    EXPECT_EQ(stats().rx_dropped, 2u);
    EXPECT_EQ(netfake::count("eth0: i596_rx Memory squeeze, dropping packet.\n"), 2);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(Elnic, ReceiveErrorsAreCountedAndOversizedFramesReturnTheirBuffers)
{
    open();
    board.receive(wire_frame(80, 0x31), STAT_C | 0x0800 | 0x0200);  // CRC and FIFO errors
    settle();
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(stats().rx_crc_errors, 1u);
    EXPECT_EQ(stats().rx_fifo_errors, 1u);

    // Over two buffers: an error, and both buffers come back.
    board.receive(wire_frame(2000, 0x32));
    settle();
    EXPECT_EQ(stats().rx_errors, 2u);
    EXPECT_EQ(stats().rx_length_errors, 1u);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(lp()->rbd_head, &lp()->rbds[3]);
    for (int i = 0; i < RX_RING_SIZE; i++)
        EXPECT_EQ(lp()->rbds[i].count, 0) << i;

    // A count beyond the buffer never reaches skb_put.
    i596_rbd* r = lp()->rbd_head;
    board.receive(wire_frame(64, 0x33));
    r->count = u16(RBD_EOF | RBD_USED | 0x3000);
    settle();
    EXPECT_EQ(stats().rx_errors, 3u);
    EXPECT_TRUE(received.empty());

    board.receive(wire_frame(70, 0x34));
    settle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], wire_frame(70, 0x34));
}

TEST_F(Elnic, StoppedReceiveUnitIsRebuiltAndRestarted)
{
    open();
    i596_debug |= 0x8;
    for (int i = 0; i < RX_RING_SIZE; i++)
        ASSERT_TRUE(board.receive(wire_frame(64, u8(i))));
    EXPECT_FALSE(board.ru_ready);
    settle();
    EXPECT_EQ(received.size(), size_t(RX_RING_SIZE));
    EXPECT_NE(netfake::log.find("eth0: i596 interrupt receive unit inactive, status 0x"), std::string::npos);
    EXPECT_EQ(stats().rx_fifo_errors, 1u);
    EXPECT_TRUE(board.ru_ready);
    EXPECT_EQ(lp()->rfd_head, &lp()->rfds[0]);
    ASSERT_TRUE(board.receive(wire_frame(64, 0x77)));
    settle();
    ASSERT_EQ(received.size(), size_t(RX_RING_SIZE + 1));
    EXPECT_EQ(received.back(), wire_frame(64, 0x77));
}

TEST_F(Elnic, MulticastListIsCutTo64)
{
    open();
    std::vector<dev_mc_entry> list(70);
    for (int i = 0; i < 70; i++) {
        u8 a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, u8(i)};
        memcpy(list[i].dmi_addr, a, 6);
        list[i].dmi_addrlen = 6;
        list[i].dmi_next = i + 1 < 70 ? &list[i + 1] : nullptr;
    }
    dev_elnic.mc_list = &list[0];
    dev_elnic.mc_count = 70;
    set_multicast_list(dev());
    settle();
    EXPECT_NE(netfake::log.find("eth0: Only 64 multicast addresses supported"), std::string::npos);
    EXPECT_EQ(board.mc_count, 384);
    ASSERT_EQ(board.mc_list.size(), 384u);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(board.mc_list[i * 6 + 5], i);
    dev_elnic.mc_list = nullptr;
    dev_elnic.mc_count = 0;
}

TEST_F(Elnic, NewMulticastListWhileTheFirstIsQueuedIsSentAfterIt)
{
    open();
    dev_mc_entry a{}, b{};
    u8 first[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, second[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    memcpy(a.dmi_addr, first, 6);
    memcpy(b.dmi_addr, second, 6);
    dev_elnic.mc_list = &a;
    dev_elnic.mc_count = 1;
    set_multicast_list(dev());
    // The first is done by the chip but not yet retired; the list changes.
    a.dmi_next = &b;
    dev_elnic.mc_count = 2;
    set_multicast_list(dev());
    EXPECT_EQ(lp()->cmd_backlog, 1);
    settle();
    EXPECT_EQ(board.mc_count, 12);
    ASSERT_EQ(board.mc_list.size(), 12u);
    EXPECT_EQ(board.mc_list[11], 0x02);
    EXPECT_EQ(lp()->cmd_backlog, 0);
    EXPECT_EQ(lp()->cmd_head, reinterpret_cast<i596_cmd*>(I596_NULL));
    dev_elnic.mc_list = nullptr;
    dev_elnic.mc_count = 0;
}

TEST_F(Elnic, PromiscuousChangesQueueOneConfigure)
{
    open();
    size_t before = board.configures.size();
    dev_elnic.flags |= IFF_PROMISC;
    set_multicast_list(dev());
    EXPECT_EQ(board.configures.size(), before + 1);
    set_multicast_list(dev());
    EXPECT_EQ(board.configures.size(), before + 1);
    EXPECT_EQ(netfake::log.find("already queued"), std::string::npos);
    // A change while the first is still pending.
    dev_elnic.flags |= IFF_ALLMULTI;
    set_multicast_list(dev());
    EXPECT_NE(netfake::log.find("eth0: config change request already queued\n"), std::string::npos);
    // The chip had taken the first one before the change: the change goes
    // out in a second configure once the first is retired, not lost.
    settle();
    EXPECT_EQ(board.configures.size(), before + 2);
    EXPECT_EQ(board.last_config[8] & 1, 1);
    EXPECT_EQ(board.last_config[11] & 0x20, 0);
    EXPECT_EQ(lp()->cf_cmd.cmd.command, 0);
    set_multicast_list(dev());
    settle();
    EXPECT_EQ(board.configures.size(), before + 2);
}

// The use count of the module record says whether it may go: one use
// while open, none after a failed start-up or a close.
TEST_F(Elnic, ModuleUseIsHeldWhileOpen)
{
    load();
    vemox_this_module.uc = 0;
    board.init_stuck = true;
    EXPECT_EQ(i596_open(dev()), -EAGAIN);
    EXPECT_EQ(vemox_this_module.uc, 0);
    board.init_stuck = false;
    ASSERT_EQ(i596_open(dev()), 0);
    opened = true;
    EXPECT_EQ(vemox_this_module.uc, 1);
    close();
    EXPECT_EQ(vemox_this_module.uc, 0);
}

}  // namespace
