// The LANCE core against a controller model behind the register seam, and
// the shared-memory ISA card's probe and open on fake ports and a fake
// memory window.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <cstring>
#include <vector>
#include "card_test.h"
#include "driver_env.h"
#include "lance_model.h"
#include "../../net/net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include "../../../../drivers/net/lance.h"
#include "../../../../drivers/net/net_probes.h"
#include <vemox/etherdevice.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/timer.h>

namespace {

using namespace lance;

lance_model* model;
void m_set_rap(netdevice*, int reg) { model->rap = reg; }
void m_write(netdevice*, int reg, u16 v) { model->rap = reg; model->write(reg, v); }
u16 m_read(netdevice*, int reg) { model->rap = reg; return model->read(reg); }
u16 m_rread(netdevice*) { return model->read(model->rap); }
void m_reset(netdevice*) { model->reset(); }
const board test_board = {"TEST", m_set_rap, m_write, m_read, m_rread, m_reset, false};

u8 status_bits(const desc* d) { return u8(d->u >> 24); }

constexpr u32 BUS = 0x00345000;  // the controller's view differs from the kernel's
const u8 MAC[6] = {0x00, 0x00, 0x5A, 0x12, 0x34, 0x56};

std::vector<u8> frame(size_t len, u8 fill, const u8* dst = MAC)
{
    std::vector<u8> f(len, fill);
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, "\x02\x00\x00\x00\x00\x01", 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
}

sk_buff* skb_of(const std::vector<u8>& f)
{
    sk_buff* skb = alloc_skb(u32(f.size()) + 16, GFP_ATOMIC);
    memcpy(skb_put(skb, u32(f.size())), f.data(), f.size());
    return skb;
}

struct LanceCore : CardTest {
    u8 area[AREA_SIZE];
    lance_model m{area, BUS};

    void SetUp() override
    {
        CardTest::SetUp();
        memset(area, 0x77, sizeof(area));
        model = &m;
        memcpy(dev.hw_addr, MAC, 6);
        ASSERT_EQ(lance_setup(&dev, &test_board, area, BUS), 0);
        lance_install(&dev);
    }
    void TearDown() override { kfree(dev.priv); }

    SK_priv& p() { return lance_of(&dev)->p; }
    void interrupt() { SK_interrupt(5, &dev, nullptr); }
    void start()
    {
        ASSERT_EQ(SK_lance_init(&dev, 0), 0);
        dev.start = 1;
        dev.tbusy = 0;
    }
    desc* tmd(int i) { return reinterpret_cast<desc*>(area + TMD_RING) + i; }
    desc* rmd(int i) { return reinterpret_cast<desc*>(area + RMD_RING) + i; }
};

TEST_F(LanceCore, StartWritesTheBlockAndRingsInTheControllersAddresses)
{
    start();
    EXPECT_EQ(m.resets, 1);
    EXPECT_EQ(m.inits, 1);
    EXPECT_EQ(m.csr[3], 0x0002);
    EXPECT_EQ(m.csr[1], u16(BUS & 0xFFFF));
    EXPECT_EQ(m.csr[2], u16(BUS >> 16));
    EXPECT_EQ(m.mode, 0);
    EXPECT_EQ(0, memcmp(m.paddr, MAC, 6));
    EXPECT_EQ(m.rx_ring, BUS + RMD_RING);
    EXPECT_EQ(m.tx_ring, BUS + TMD_RING);
    EXPECT_EQ(m.rx_len, 8);
    EXPECT_EQ(m.tx_len, 2);
    auto* ib = reinterpret_cast<init_block*>(area);
    EXPECT_EQ(ib->laddr[0] | ib->laddr[1], 0u);  // no multicast filter
    for (int i = 0; i < RMDNUM; i++) {
        EXPECT_EQ(rmd(i)->u, (BUS + RX_BUFS + i * BUF_SIZE) | 0x80000000u) << i;
        EXPECT_EQ(rmd(i)->blen, -1518);
        EXPECT_EQ(rmd(i)->mlen, 0);
    }
    for (int i = 0; i < TMDNUM; i++)
        EXPECT_EQ(tmd(i)->u, (BUS + TX_BUFS + i * BUF_SIZE) | 0x03000000u) << i;
    // Acknowledged, interrupts on, running.
    EXPECT_EQ(m.csr[0] & 0x0142, 0x0042);
    EXPECT_EQ(dev.flags & IFF_MULTICAST, 0);
    EXPECT_EQ(dev.start_xmit, SK_send_packet);
}

// A board that programs the address filter: each group opens the bit its
// address's CRC names (worked out independently of the driver), all
// groups open every bit.
TEST_F(LanceCore, GroupFilterOpensTheBitsOfTheDevicesGroups)
{
    static const board filter_board = {"TEST", m_set_rap, m_write, m_read, m_rread, m_reset, true};
    kfree(dev.priv);
    dev.flags = IFF_BROADCAST | IFF_MULTICAST;
    ASSERT_EQ(lance_setup(&dev, &filter_board, area, BUS), 0);
    lance_install(&dev);
    EXPECT_NE(dev.flags & IFF_MULTICAST, 0);
    dev_mc_entry second{nullptr, {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01}, 6, 1, 0};
    dev_mc_entry first{&second, {0x01, 0x00, 0x5E, 0x09, 0x09, 0x09}, 6, 1, 0};
    dev.mc_list = &first;
    dev.mc_count = 2;
    start();
    auto* ib = reinterpret_cast<init_block*>(area);
    EXPECT_EQ(ib->laddr[0], 1u << 2);    // 01:00:5e:09:09:09
    EXPECT_EQ(ib->laddr[1], 1u << 1);    // 01:00:5e:7f:00:01, bit 33
    dev.flags |= IFF_ALLMULTI;
    start();
    EXPECT_EQ(ib->laddr[0] & ib->laddr[1], ~0u);
    dev.mc_list = nullptr;
    dev.mc_count = 0;
}

TEST_F(LanceCore, ControllerThatNeverReadsTheBlockIsPolledAHundredTimes)
{
    m.never_idon = true;
    EXPECT_EQ(SK_lance_init(&dev, 0), -1);
    EXPECT_EQ(m.csr0_reads, 100);
    EXPECT_EQ(netfake::count("eth0: can't init am7990, status: 0004 init_block: 0x345000\n"), 1)
        << netfake::log;
}

TEST_F(LanceCore, ShortFrameGoesOutAsSixtyBytesWithAZeroPad)
{
    start();
    // A long frame first leaves its bytes in both buffers.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(SK_send_packet(skb_of(frame(300, 0xEE)), &dev), 0);
        interrupt();
    }
    auto f = frame(42, 0x42);
    ASSERT_EQ(SK_send_packet(skb_of(f), &dev), 0);
    EXPECT_EQ(tmd(0)->blen, -60);
    ASSERT_EQ(m.sent.size(), 3u);
    const auto& out = m.sent[2];
    ASSERT_EQ(out.size(), 60u);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin()));
    for (size_t i = 42; i < 60; i++)
        EXPECT_EQ(out[i], 0) << i;
    interrupt();
    EXPECT_EQ(p().stats.tx_packets, 3u);
    EXPECT_EQ(p().stats.tx_bytes, 642u);
    EXPECT_EQ(dev.tbusy, 0u);
    EXPECT_EQ(m.csr[0] & 0x0040, 0x0040);  // interrupts back on
}

TEST_F(LanceCore, TransmitErrorBitsReachTheirCountersAndUnderflowRestarts)
{
    struct row {
        u16 err;
        u32 netdevice_stats::*counter;
        bool tdr;
    };
    const row rows[] = {
        {TX_RTRY, &netdevice_stats::tx_aborted_errors, false},
        {TX_LCOL, &netdevice_stats::tx_window_errors, false},
        {TX_LCAR | 0x0005, &netdevice_stats::tx_carrier_errors, true},
        {TX_UFLO, &netdevice_stats::tx_fifo_errors, false},
    };
    start();
    int errors = 0;
    for (const row& r : rows) {
        int inits = m.inits;
        netfake::log.clear();
        m.tx_error = r.err;
        ASSERT_EQ(SK_send_packet(skb_of(frame(100, 1)), &dev), 0);
        interrupt();
        errors++;
        EXPECT_EQ(p().stats.*r.counter, 1u) << std::hex << r.err;
        EXPECT_EQ(p().stats.tx_errors, u32(errors));
        EXPECT_EQ(netfake::count("eth0: TX error:"), 1);
        EXPECT_EQ(netfake::count("eth0: tdr-problems \n"), r.tdr ? 1 : 0);
        EXPECT_EQ(m.inits, inits + (r.err == TX_UFLO ? 1 : 0));
        EXPECT_EQ(dev.tbusy, 0u);
    }
    EXPECT_EQ(p().stats.tx_packets, 0u);
    // A frame that needed retries went out and is counted as sent.
    m.tx_status_bits = MORE;
    ASSERT_EQ(SK_send_packet(skb_of(frame(100, 1)), &dev), 0);
    interrupt();
    EXPECT_EQ(p().stats.collisions, 1u);
    EXPECT_EQ(p().stats.tx_packets, 1u);
}

TEST_F(LanceCore, PendingTransmitIsBusyThenTimesOutAndRestarts)
{
    start();
    // The model completes at once: hold completion back by stopping it.
    m.csr[0] &= u16(~0x0002);
    jiffies = 5000;
    ASSERT_EQ(SK_send_packet(skb_of(frame(60, 1)), &dev), 0);
    ASSERT_EQ(SK_send_packet(skb_of(frame(60, 2)), &dev), 0);
    EXPECT_EQ(dev.tbusy, 1u);  // both descriptors are the controller's
    sk_buff* skb = skb_of(frame(60, 3));
    jiffies = 5014;
    EXPECT_EQ(SK_send_packet(skb, &dev), 1);
    int inits = m.inits;
    jiffies = 5015;
    EXPECT_EQ(SK_send_packet(skb, &dev), 0);
    EXPECT_EQ(netfake::count("eth0: xmitter timed out, try to restart!\n"), 1);
    EXPECT_EQ(m.inits, inits + 1);
    EXPECT_EQ(dev.last_tx_time, 5015u);
}

TEST_F(LanceCore, FramesArriveWithoutTheCheckSequenceAcrossTheRingWrap)
{
    start();
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 20; i++) {
        sent.push_back(frame(60 + 50 * i, u8(i)));
        ASSERT_TRUE(m.receive(sent.back()));
        interrupt();
    }
    ASSERT_EQ(received.size(), 20u);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(received[i], sent[i]) << i;
    EXPECT_EQ(p().stats.rx_packets, 20u);
    EXPECT_EQ(p().rmdnum, 20 % 8);
    for (int i = 0; i < RMDNUM; i++)
        EXPECT_EQ(status_bits(rmd(i)), OWN) << i;
}

TEST_F(LanceCore, OversizedFrameIsOneLengthErrorAndTheNextFramesArrive)
{
    start();
    ASSERT_TRUE(m.receive(frame(1600, 0x16)));
    auto next = frame(100, 0x01), after = frame(64, 0x02);
    ASSERT_TRUE(m.receive(next));
    ASSERT_TRUE(m.receive(after));
    interrupt();
    EXPECT_EQ(p().stats.rx_length_errors, 1u);
    EXPECT_EQ(p().stats.rx_errors, 1u);
    EXPECT_EQ(netfake::count("eth0: packet too long\n"), 1);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], next);
    EXPECT_EQ(received[1], after);
}

TEST_F(LanceCore, ReceiveErrorsAreCountedAndHandedBack)
{
    start();
    ASSERT_TRUE(m.receive(frame(100, 1), FRAM));
    ASSERT_TRUE(m.receive(frame(100, 2), CRC));
    interrupt();
    EXPECT_EQ(p().stats.rx_errors, 2u);
    EXPECT_EQ(p().stats.rx_frame_errors, 1u);
    EXPECT_EQ(p().stats.rx_crc_errors, 1u);
    EXPECT_EQ(netfake::count("eth0: RX error:"), 2);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(status_bits(rmd(0)), OWN);
    EXPECT_EQ(status_bits(rmd(1)), OWN);
}

TEST_F(LanceCore, FailedAllocationDropsOneFrameAndTheLoopMovesOn)
{
    start();
    ASSERT_TRUE(m.receive(frame(100, 1)));
    netfake::kmalloc_fail = 1;
    interrupt();
    netfake::kmalloc_fail = 0;
    EXPECT_EQ(p().stats.rx_dropped, 1u);
    EXPECT_EQ(netfake::count("eth0: Couldn't allocate sk_buff, deferring packet.\n"), 1);
    auto f = frame(100, 2);
    ASSERT_TRUE(m.receive(f));
    interrupt();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], f);
}

TEST_F(LanceCore, MissedFrameCountsADrop)
{
    start();
    for (int i = 0; i < RMDNUM; i++)
        ASSERT_TRUE(m.receive(frame(64, u8(i))));
    EXPECT_FALSE(m.receive(frame(64, 9)));
    interrupt();
    EXPECT_EQ(p().stats.rx_dropped, 1u);
    EXPECT_EQ(received.size(), size_t(RMDNUM));
    EXPECT_EQ(netfake::count("eth0: error: "), 1);
}

TEST_F(LanceCore, PromiscuousDeviceRestartsInPromiscuousModeAndCloseStops)
{
    start();
    dev.flags |= IFF_PROMISC;
    dev.set_multicast_list(&dev);
    EXPECT_EQ(m.mode, MODE_PROM);
    dev.flags &= ~IFF_PROMISC;
    dev.set_multicast_list(&dev);
    EXPECT_EQ(m.mode, 0);
    std::string expect = "eth0: Shutting TEST down CSR0 0x";
    for (int shift = 12; shift >= 0; shift -= 4)
        expect += "0123456789abcdef"[(m.csr[0] >> shift) & 15];
    expect += "\n";
    lance_stop(&dev);
    EXPECT_EQ(netfake::count(expect), 1) << netfake::log;
    EXPECT_EQ(m.csr[0] & 0x0004, 0x0004);
    EXPECT_EQ(dev.start, 0);
    EXPECT_EQ(dev.tbusy, 1u);
}

}  // namespace
