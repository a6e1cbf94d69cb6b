// The pocket adapter against a scripted parallel port: every byte the
// driver puts on the data and control lines is recorded, and an adapter
// model answers on the status lines (register nibbles, the serial EEPROM
// and the packet-data stream).
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>
#include "card_test.h"
#include "driver_env.h"
#include "../../net/net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include "../../../../drivers/net/atp.h"
#include "../../../../drivers/net/net_probes.h"
#include <vemox/etherdevice.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/timer.h>
#include <asm/io.h>

void mod_timer(timer_list* t, unsigned long expires) { t->expires = expires; }

namespace {

using namespace atp;

constexpr u32 BASE = 0x378;
constexpr u16 DATA = BASE, STATUS = BASE + 1, CONTROL = BASE + 2;

struct op {
    u16 port;
    int value;  // -1 for a read
    bool operator==(const op& o) const { return port == o.port && value == o.value; }
};

// The adapter behind the port.
struct adapter {
    std::vector<op> ops;
    u8 data = 0, control = 0x0C;
    bool present = true;
    int selected = -1;                     // register selected for reading
    u8 shown = 0;                        // what the status lines show for it
    std::map<int, std::deque<u8>> nibbles; // raw status values per register, in turn
    std::map<int, u8> fixed;               // ... or always this one
    // The serial EEPROM on registers 6 and 7.
    u16 eeprom[64] = {};
    int clocks = 0;
    u32 shifted = 0;
    int ee_addr = 0;
    u8 ee_out = 0;
    // The packet-data stream: bytes, and where the reader is.
    std::vector<u8> stream;
    size_t pos = 0;
    bool high = false, high_read = false;
    // Decoded register writes: (register | 0x10 for high nibble, value).
    std::vector<u8> seq;
    std::vector<std::pair<int, int>> writes;

    void select_low()
    {
        if (high && high_read)
            pos++;
        high = false;
        high_read = false;
    }

    void clock_eeprom(u8 v)
    {
        u8 n = v & 0x0F;
        if (n == 0x04) {  // deselected
            clocks = 0;
            shifted = 0;
            return;
        }
        if ((n & 0x0E) != 0x02)
            return;  // clock low
        clocks++;
        shifted = shifted << 1 | (n & 1);
        if (clocks == 10)
            ee_addr = int(shifted & 0x3F);
        if (clocks <= 11)
            ee_out = 0;
        else
            ee_out = (eeprom[ee_addr] >> (15 - (clocks - 12))) & 1;
    }

    // Register writes, from the byte sequences of low, high and byte writes.
    void decode(u8 b)
    {
        if ((b & 0xE0) == 0xE0 && seq.size() >= 4) {
            seq.push_back(b);
            int reg = seq[0] & 0x1F;
            int value;
            if (seq.size() == 9)
                value = (seq[3] & 0x0F) | (seq[5] & 0x0F) << 4;
            else
                value = b & 0x0F;
            writes.push_back({reg, value});
            if ((reg & 0x0F) == PROM_CMD && (reg & 0x10))
                clock_eeprom(b);
            seq.clear();
            return;
        }
        if ((b & 0xE0) == 0xE0)
            seq.clear();
        if (!seq.empty() || (b & 0xE0) == 0xE0)
            seq.push_back(b);
    }

    void out(u8 v, u16 port)
    {
        ops.push_back({port, v});
        if (port == DATA) {
            data = v;
            if ((v & 0xE0) == RdAddr) {
                selected = v & 0x1F;
                // One value per selection, for both status reads.
                auto q = nibbles.find(selected);
                auto f = fixed.find(selected);
                if (q != nibbles.end() && !q->second.empty()) {
                    shown = q->second.front();
                    q->second.pop_front();
                } else {
                    shown = f != fixed.end() ? f->second : 0;
                }
                if ((selected & 0x0F) == MAR) {
                    if (selected & 0x10)
                        high = true;
                    else
                        select_low();
                }
            }
            decode(v);
        } else if (port == CONTROL) {
            if ((selected & 0x0F) == MAR) {
                if (v & 0x08)
                    select_low();
                else
                    high = true;
            }
            control = v;
        }
    }

    u8 in(u16 port)
    {
        ops.push_back({port, -1});
        if (port == DATA)
            return present ? data : 0xFF;
        if (port == CONTROL)
            return control;
        if (port != STATUS || !present)
            return 0xFF;
        if ((selected & 0x0F) == MAR) {
            u8 b = pos < stream.size() ? stream[pos] : 0;
            if (high)
                high_read = true;
            return u8(((high ? b >> 4 : b) & 0x0F) << 3);
        }
        if (selected == PROM_DATA)
            return u8(ee_out << 3);
        return shown;
    }

    std::vector<u8> data_writes() const
    {
        std::vector<u8> v;
        for (auto& o : ops)
            if (o.port == DATA && o.value >= 0)
                v.push_back(u8(o.value));
        return v;
    }
    int count_write(int reg, int value) const
    {
        int n = 0;
        for (auto& w : writes)
            n += w.first == reg && w.second == value;
        return n;
    }
};
adapter* ad;
void port_out(u8 v, u16 port) { ad->out(v, port); }
u8 port_in(u16 port) { return ad->in(port); }

const u8 MAC[6] = {0x00, 0x80, 0xC8, 0x12, 0x34, 0x56};

std::vector<u8> frame(size_t len, u8 fill)
{
    std::vector<u8> f(len, fill);
    memcpy(f.data(), MAC, 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
}

struct Atp : CardTest {
    adapter a;

    Atp() : CardTest("eth1") {}
    void SetUp() override
    {
        CardTest::SetUp();
        ad = &a;
        fake::port_out = port_out;
        fake::port_in = port_in;
        a.fixed[CMR1] = 0x08;
        a.fixed[CMR2_h] = 0x10;
        for (int i = 0; i < 3; i++)
            a.eeprom[i] = u16(MAC[2 * i] << 8 | MAC[2 * i + 1]);
    }
    void TearDown() override
    {
        fake::port_out = nullptr;
        fake::port_in = nullptr;
        kfree(dev.priv);
    }
    atp_priv* lp() { return static_cast<atp_priv*>(dev.priv); }
    void found()
    {
        dev.io_base = BASE;
        ASSERT_EQ(atp_init(&dev), 0) << netfake::log;
        a.ops.clear();
        a.writes.clear();
    }
    // A frame waiting in the adapter: header, then the data.
    void queue_frame(const std::vector<u8>& f, u16 count, u16 status = 0x01)
    {
        a.stream.clear();
        a.pos = 0;
        a.high = a.high_read = false;
        const u16 head[4] = {0, count, status, 0x1234};
        for (u16 h : head) {
            a.stream.push_back(u8(h));
            a.stream.push_back(u8(h >> 8));
        }
        a.stream.insert(a.stream.end(), f.begin(), f.end());
    }
};

TEST_F(Atp, RegisterAccessCommandBytes)
{
    struct row {
        void (*run)();
        std::vector<u8> bytes;
    };
    const row rows[] = {
        {[] { read_nibble(BASE, CMR1); }, {0xEC, 0xCC, 0xEC}},
        {[] { read_nibble(BASE, CMR2_h); }, {0xFD, 0xDD, 0xFD}},
        {[] { write_reg(BASE, CMR2, CMR2_IRQOUT); }, {0xED, 0x4D, 0x4D, 0x49, 0x09, 0x09, 0xE9}},
        {[] { write_reg_high(BASE, CMR1, CMR1h_RESET); }, {0xFC, 0x5C, 0x5C, 0x54, 0x14, 0x14, 0xF4}},
        {[] { write_reg_byte(BASE, PAR0 + 2, 0xA5); }, {0xE2, 0x42, 0x42, 0x45, 0x05, 0x0A, 0x1A, 0x1A, 0xEA}},
        {[] { trigger_send(BASE, 0x13C); },
         {0xE6, 0x46, 0x46, 0x4C, 0x0C, 0x03, 0x13, 0x13, 0xE3, 0xE7, 0x47, 0x47, 0x41, 0x01, 0x01, 0xE1,
          0xEC, 0x4C, 0x4C, 0x44, 0x04, 0x04, 0xE4}},
    };
    for (const row& r : rows) {
        a.ops.clear();
        r.run();
        EXPECT_EQ(a.data_writes(), r.bytes);
    }
    a.ops.clear();
    read_nibble(BASE, ISR);
    int status_reads = 0;
    for (auto& o : a.ops)
        status_reads += o.port == STATUS;
    EXPECT_EQ(status_reads, 2);
}

TEST_F(Atp, WritePacketInFastAndSlowModes)
{
    const u8 pkt[3] = {0x12, 0x34, 0x56};  // odd: a zero byte rounds it up, never read from the buffer
    write_packet(BASE, 3, pkt, 0);
    EXPECT_EQ(a.ops, (std::vector<op>{{DATA, 0xEE}, {DATA, 0x4E}, {DATA, 0x02}, {DATA, 0x11}, {DATA, 0x04},
                                      {DATA, 0x13}, {DATA, 0x06}, {DATA, 0x15}, {DATA, 0x00}, {DATA, 0x10},
                                      {DATA, 0xFF}, {CONTROL, 0x14}}));
    a.ops.clear();
    write_packet(BASE, 2, pkt, 1);
    EXPECT_EQ(a.ops, (std::vector<op>{{DATA, 0xEE}, {CONTROL, 0x18}, {DATA, 0x4E}, {DATA, 0x42}, {DATA, 0x02},
                                      {DATA, 0x01}, {CONTROL, 0x10}, {DATA, 0x04}, {CONTROL, 0x18},
                                      {DATA, 0x13}, {CONTROL, 0x10}, {DATA, 0xFF}, {CONTROL, 0x14}}));
}

TEST_F(Atp, ReadBlockInEveryMode)
{
    // Status reads per byte: modes 0-1 five, 2-3 four, 4-5 two, 6-7 four.
    const int reads_per_byte[8] = {5, 5, 4, 4, 2, 2, 4, 4};
    std::vector<u8> bytes = {0x00, 0xFF, 0xA5, 0x5A, 0x12, 0x87, 0x3C, 0xC3};
    for (int mode = 0; mode < 8; mode++) {
        a.ops.clear();
        a.stream = bytes;
        a.pos = 0;
        a.high = a.high_read = false;
        u8 out[8] = {};
        outb(EOC | MAR, DATA);
        read_block(BASE, 8, out, mode);
        EXPECT_EQ(std::vector<u8>(out, out + 8), bytes) << "mode " << mode;
        int status_reads = 0;
        for (auto& o : a.ops)
            status_reads += o.port == STATUS;
        EXPECT_EQ(status_reads, 8 * reads_per_byte[mode]) << "mode " << mode;
        // The header is asked for with the high-nibble address in modes 0-3.
        auto w = a.data_writes();
        EXPECT_EQ(std::count(w.begin(), w.end(), u8(0xDE)), mode <= 3 ? 1 : 8) << mode;
        EXPECT_EQ(w.back(), 0xFE);
        EXPECT_EQ(a.ops.back(), (op{CONTROL, 0x04}));
    }
}

TEST_F(Atp, StationAddressFromTheEeprom)
{
    a.eeprom[0] = 0x0012;
    a.eeprom[1] = 0x3456;
    a.eeprom[2] = 0x789A;
    dev.io_base = BASE;
    get_node_ID(&dev);
    EXPECT_EQ(0, memcmp(dev.hw_addr, "\x00\x12\x34\x56\x78\x9A", 6));
    // Three words and the blank test: 27 clocks each, then deselect.
    EXPECT_EQ(a.count_write(0x10 | PROM_CMD, 0x04), 4);
    EXPECT_EQ(a.count_write(CMR2, CMR2_EEPROM), 1);
    EXPECT_EQ(a.writes.back(), (std::pair<int, int>{CMR2, CMR2_NULL}));

    // A blank first word: the address is in words 15 to 17.
    a.eeprom[0] = 0xFFFF;
    a.eeprom[15] = 0x0080;
    a.eeprom[16] = 0xC8AB;
    a.eeprom[17] = 0xCDEF;
    get_node_ID(&dev);
    EXPECT_EQ(0, memcmp(dev.hw_addr, "\x00\x80\xC8\xAB\xCD\xEF", 6));
}

TEST_F(Atp, ProbeFindsTheAdapter)
{
    dev.mem_start = 0;
    dev.io_base = 0;
    ASSERT_EQ(atp_init(&dev), 0) << netfake::log;
    EXPECT_EQ(dev.io_base, BASE);
    EXPECT_EQ(dev.irq, 7u);
    EXPECT_EQ(dev.media_port, 4);
    EXPECT_EQ(0, memcmp(dev.hw_addr, MAC, 6));
    EXPECT_EQ(netfake::count("eth1: Pocket adapter found at 0x378, IRQ 7, SAPROM 00:80:C8:12:34:56.\n"), 1)
        << netfake::log;
    EXPECT_EQ(lp()->addr_mode, CMR2h_Normal);
    EXPECT_EQ(netfake::last_timer->expires, jiffies + 25);
    // Left in reset, as a printer port.
    EXPECT_EQ(a.writes.back(), (std::pair<int, int>{0x10 | CMR1, CMR1h_RESET}));
}

TEST_F(Atp, PortWithoutTheAdapterKeepsItsControlRegister)
{
    a.fixed[CMR1] = 0x78;  // a printer port's status lines
    a.control = 0x0C;
    dev.io_base = BASE;
    EXPECT_EQ(atp_init(&dev), 19);
    EXPECT_EQ(a.control, 0x0C);
    EXPECT_EQ(dev.priv, nullptr);
    // Base 1 turns probing off.
    a.ops.clear();
    dev.io_base = 1;
    EXPECT_EQ(atp_init(&dev), 6);
    EXPECT_TRUE(a.ops.empty());
}

TEST_F(Atp, ShortFrameGoesOutAsSixtyBytesPaddedWithZeros)
{
    found();
    auto f = frame(42, 0x42);
    sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
    memcpy(skb_put(skb, 42), f.data(), 42);
    memset(skb->tail, 0xEE, 22);  // what lies past the frame must not go out
    ASSERT_EQ(net_send_packet(skb, &dev), 0);
    // The written data: 0x4E, then two nibbles per byte.
    auto w = a.data_writes();
    auto start = std::find(w.begin(), w.end(), u8(0x4E));
    ASSERT_NE(start, w.end());
    std::vector<u8> sent;
    for (auto it = start + 1; it + 1 < w.end() && *it != 0xFF; it += 2)
        sent.push_back(u8((it[0] & 0x0F) | (it[1] & 0x0F) << 4));
    ASSERT_EQ(sent.size(), 60u);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), sent.begin()));
    for (size_t i = 42; i < 60; i++)
        EXPECT_EQ(sent[i], 0) << i;
    EXPECT_EQ(a.count_write(TxCNT0, 60), 1);
    EXPECT_EQ(a.count_write(CMR1, CMR1_Xmit), 1);
    EXPECT_EQ(dev.tbusy, 1u);
    EXPECT_EQ(lp()->tx_unit_busy, 1);
}

TEST_F(Atp, SixteenthTransmitErrorAbortsAndRestarts)
{
    found();
    dev.last_rx_time = u32(jiffies);
    for (int i = 1; i <= 16; i++) {
        a.writes.clear();
        a.nibbles[ISR] = {u8(ISR_TxErr << 3)};
        net_interrupt(7, &dev, nullptr);
        EXPECT_EQ(lp()->stats.collisions, u32(i));
        if (i < 16) {
            EXPECT_EQ(a.count_write(CMR1, CMR1_ReXmit | CMR1_Xmit), 1) << i;
            EXPECT_EQ(lp()->stats.tx_aborted_errors, 0u);
        }
    }
    EXPECT_EQ(lp()->stats.tx_aborted_errors, 1u);
    EXPECT_EQ(a.count_write(CMR1, CMR1_ReXmit | CMR1_Xmit), 0);
    EXPECT_EQ(a.count_write(0x10 | CMR1, CMR1h_RESET), 1);  // restarted
    EXPECT_EQ(dev.interrupt, 0u);
}

TEST_F(Atp, ReceivedCountsGiveFramesOrLengthErrors)
{
    found();
    struct row {
        u16 count;
        int frame_len;  // what reaches netif_rx, -1 for nothing
    };
    const row rows[] = {{64, 60}, {1518, 1514}, {18, 14}, {17, 0}, {3, 0}, {0, 0}};
    u32 length_errors = 0;
    for (const row& r : rows) {
        received.clear();
        a.writes.clear();
        auto f = frame(r.frame_len > 0 ? size_t(r.frame_len) : 14, 0x33);
        queue_frame(f, r.count);
        net_rx(&dev);
        if (r.count >= 18) {
            ASSERT_EQ(received.size(), 1u) << r.count;
            EXPECT_EQ(received[0], f) << r.count;
        } else {
            EXPECT_TRUE(received.empty()) << r.count;
            length_errors++;
        }
        EXPECT_EQ(lp()->stats.rx_length_errors, length_errors);
        EXPECT_EQ(a.count_write(CMR1, CMR1_NextPkt), 1) << r.count;
    }
    // A bad status restarts the adapter without the next-packet command.
    a.writes.clear();
    queue_frame(frame(60, 1), 64, 0x05);
    net_rx(&dev);
    EXPECT_EQ(a.count_write(CMR1, CMR1_NextPkt), 0);
    EXPECT_EQ(a.count_write(0x10 | CMR1, CMR1h_RESET), 1);
}

TEST_F(Atp, ReceiveThroughTheInterrupt)
{
    found();
    auto f = frame(100, 0x77);
    queue_frame(f, 104);
    a.nibbles[ISR] = {u8(ISR_RxOK << 3), 0};
    a.nibbles[CMR1] = {0x00, u8(CMR1_BufEnb << 3)};  // one frame, then the buffer is empty
    jiffies = 7000;
    net_interrupt(7, &dev, nullptr);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], f);
    EXPECT_EQ(lp()->stats.rx_packets, 1u);
    EXPECT_EQ(dev.last_rx_time, 7000u);
    EXPECT_EQ(a.count_write(ISR, ISR_RxOK), 1);
    EXPECT_EQ(a.ops.back(), (op{DATA, 0xF1}));  // the mask's high nibble restored last
}

TEST_F(Atp, MissedPacketRuleRestartsAfterNineSilentTransmissions)
{
    found();
    jiffies = 10000;
    dev.last_rx_time = u32(jiffies);
    for (int i = 0; i < 9; i++) {
        a.nibbles[ISR] = {u8(ISR_TxOK << 3), 0};
        net_interrupt(7, &dev, nullptr);
    }
    EXPECT_EQ(lp()->stats.tx_packets, 9u);
    // Not yet 100 ticks: nothing happens.
    a.writes.clear();
    jiffies = 10100;
    net_interrupt(7, &dev, nullptr);
    EXPECT_EQ(lp()->stats.rx_missed_errors, 0u);
    jiffies = 10101;
    net_interrupt(7, &dev, nullptr);
    EXPECT_EQ(lp()->stats.rx_missed_errors, 1u);
    EXPECT_EQ(a.count_write(0x10 | CMR1, CMR1h_RESET), 1);
    // The count starts again.
    net_interrupt(7, &dev, nullptr);
    EXPECT_EQ(lp()->stats.rx_missed_errors, 1u);
}

TEST_F(Atp, MulticastMakesThePortPromiscuous)
{
    found();
    dev_mc_entry mc{};
    dev.mc_list = &mc;
    dev.mc_count = 1;
    dev.set_multicast_list(&dev);
    EXPECT_EQ(lp()->addr_mode, CMR2h_PROMISC);
    EXPECT_TRUE(dev.flags & IFF_PROMISC);
    EXPECT_EQ(a.writes.back(), (std::pair<int, int>{0x10 | CMR2, 3}));
    dev.mc_list = nullptr;
    dev.mc_count = 0;
    dev.flags &= ~IFF_PROMISC;
    dev.set_multicast_list(&dev);
    EXPECT_EQ(a.writes.back(), (std::pair<int, int>{0x10 | CMR2, 2}));
}

}  // namespace
