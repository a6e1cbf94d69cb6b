// The shared-memory ISA card: probe over fake configuration ports and a
// fake ISA hole, and open with the controller model answering behind the
// window's data, command and start registers.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include "card_test.h"
#include "lance_model.h"
#include "../../net/net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include "../../../../drivers/net/lance.h"
#include "../../../../drivers/net/net_probes.h"
#include <vemox/netdevice.h>

namespace {

constexpr u32 WINDOW = 0xCC000;
constexpr u32 CARD = 0x220;

// The card's configuration ports and its window registers.
struct g16 {
    std::map<u16, u8> ports;        // what each port reads
    std::vector<std::pair<u16, u8>> writes;
    u16 data = 0;
    u8 cmd = 0;
    lance_model* ctl = nullptr;
};
g16* card;

void port_out(u8 v, u16 port)
{
    card->writes.push_back({port, v});
    card->ports[port] = v;
}
u8 port_in(u16 port)
{
    auto it = card->ports.find(port);
    return it == card->ports.end() ? 0xff : it->second;
}

u8* win() { return cardfake::isa_at(WINDOW); }

void mmio_write(u16 v, volatile void* a, int)
{
    auto* p = static_cast<volatile u8*>(a);
    if (p == win() + 0x3FF0) {
        card->data = v;
    } else if (p == win() + 0x3FF2) {
        card->cmd = u8(v);
        if (v == 0x00)
            card->ctl->reset();
    } else if (p == win() + 0x3FF3 && v == 0x80) {
        if (card->cmd == 0x09)
            card->ctl->rap = card->data;
        else if (card->cmd == 0x08)
            card->ctl->write(card->ctl->rap, card->data);
        else if (card->cmd == 0x0A)
            card->data = card->ctl->read(card->ctl->rap);
    } else {
        *p = u8(v);
    }
}
u16 mmio_read(const volatile void* a, int size)
{
    auto* p = static_cast<const volatile u8*>(a);
    if (p == win() + 0x3FF0)
        return card->data;
    if (p == win() + 0x3FF2)
        return card->cmd;  // never busy
    return size == 1 ? *p : u16(p[0] | p[1] << 8);
}

struct SkG16 : CardTest {
    g16 c;
    lance_model m{cardfake::isa_at(WINDOW), 0};

    void SetUp() override
    {
        CardTest::SetUp();
        card = &c;
        c.ctl = &m;
        fake::port_out = port_out;
        fake::port_in = port_in;
        fake::mmio_write = mmio_write;
        fake::mmio_read = mmio_read;
        c.ports[CARD] = 0xFD;
        c.ports[CARD + 1] = 0x6A;
        const u8 addr[6] = {0x00, 0x00, 0x5A, 0x11, 0x22, 0x33};
        for (int i = 0; i < 6; i++)
            cardfake::isa_at(WINDOW + 0x3FC0)[2 * i] = addr[i];
    }
    void TearDown() override
    {
        fake::reset();
        fake::port_out = nullptr;
        fake::port_in = nullptr;
        kfree(dev.priv);
    }
    void put_rom(u32 at) { memcpy(cardfake::isa_at(at), "\x55\xAA\x10\x50\x06\x33", 6); }
    std::vector<u8> pos_writes(u32 port)
    {
        std::vector<u8> v;
        for (auto& w : c.writes)
            if (w.first == port)
                v.push_back(w.second);
        return v;
    }
};

TEST_F(SkG16, AutoprobeFindsTheCardAndOpensTheWindow)
{
    c.ports[CARD + 2] = 0x00;
    ASSERT_EQ(SK_init(&dev), 0) << netfake::log;
    EXPECT_EQ(dev.io_base, CARD);
    EXPECT_EQ(pos_writes(CARD + 2), (std::vector<u8>{0x02, 0x03}));
    EXPECT_EQ(pos_writes(CARD + 3), (std::vector<u8>{0x33}));
    const u8 addr[6] = {0x00, 0x00, 0x5A, 0x11, 0x22, 0x33};
    EXPECT_EQ(0, memcmp(dev.hw_addr, addr, 6));
    EXPECT_EQ(netfake::count("eth0: Schneider & Koch Netcard found at 0x220, HW addr: 0x00:00:5a:11:22:33\n"),
              1)
        << netfake::log;
    ASSERT_EQ(cardfake::regions.size(), 1u);
    EXPECT_EQ(cardfake::regions[0].start, CARD);
    EXPECT_EQ(cardfake::regions[0].num, 8u);
    EXPECT_STREQ(cardfake::regions[0].name, "sk_g16");
    EXPECT_EQ(lance_of(&dev)->p.ram, cardfake::isa_at(WINDOW));
    EXPECT_EQ(dev.flags & IFF_MULTICAST, 0);
}

TEST_F(SkG16, BootRomOnTheWindowIsSwitchedOffAndTheWindowStays)
{
    put_rom(WINDOW);
    ASSERT_EQ(SK_init(&dev), 0);
    EXPECT_EQ(netfake::count("SK_G16: RAM + ROM are set to the same address 0x0cc000\n"
                             "   Check configuration. Now switching off Boot_ROM\n"),
              1)
        << netfake::log;
    EXPECT_EQ(pos_writes(CARD + 3), (std::vector<u8>{0x33}));
    EXPECT_EQ(lance_of(&dev)->p.ram, cardfake::isa_at(WINDOW));
}

TEST_F(SkG16, BootRomElsewhereStaysOn)
{
    put_rom(0xD0000);
    ASSERT_EQ(SK_init(&dev), 0);
    EXPECT_EQ(pos_writes(CARD + 2), (std::vector<u8>{0x02, 0x01}));
    EXPECT_EQ(netfake::count("switching off"), 0);
}

TEST_F(SkG16, ProbeRefusals)
{
    // Not the card's address block.
    cardfake::isa_at(WINDOW + 0x3FC0)[4] = 0x5B;
    EXPECT_EQ(SK_init(&dev), 19);
    EXPECT_EQ(dev.io_base, 0u);
    EXPECT_TRUE(cardfake::regions.empty());
    // A base below 0x100 is not probed.
    dev.io_base = 0x50;
    c.writes.clear();
    EXPECT_EQ(SK_init(&dev), 6);
    EXPECT_TRUE(c.writes.empty());
    // Ports taken by another driver are not touched.
    dev.io_base = 0;
    cardfake::regions.push_back({CARD, 8, "other"});
    EXPECT_EQ(SK_init(&dev), 19);
    EXPECT_TRUE(c.writes.empty());
}

struct SkG16Open : SkG16 {
    void SetUp() override
    {
        SkG16::SetUp();
        ASSERT_EQ(SK_init(&dev), 0);
        c.writes.clear();
    }
};

TEST_F(SkG16Open, LineTwoIsLineNineWithIndexTwo)
{
    dev.irq = 2;
    ASSERT_EQ(dev.open(&dev), 0) << netfake::log;
    EXPECT_EQ(dev.irq, 9u);
    ASSERT_EQ(cardfake::irqs.size(), 1u);
    EXPECT_EQ(cardfake::irqs[0].irq, 9u);
    EXPECT_STREQ(cardfake::irqs[0].name, "sk_g16");
    EXPECT_EQ(pos_writes(CARD + 4), (std::vector<u8>{2 << 2}));
    EXPECT_EQ(netfake::count("eth0: Schneider & Koch G16 at 0x220, IRQ 9, shared mem at 0x0cc000\n"), 1)
        << netfake::log;
    // The controller was started through the window registers.
    EXPECT_EQ(m.inits, 1);
    EXPECT_EQ(m.csr[1], 0);
    EXPECT_EQ(m.csr[2], 0);
    EXPECT_EQ(m.rx_ring, lance::RMD_RING);
    EXPECT_EQ(dev.start, 1);
    EXPECT_EQ(dev.tbusy, 0u);

    ASSERT_EQ(dev.stop(&dev), 0);
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(netfake::count("eth0: Shutting SK_G16 down CSR0"), 1);
}

TEST_F(SkG16Open, AutoselectTakesTheFirstFreeLine)
{
    cardfake::busy_irqs = {3};
    ASSERT_EQ(dev.open(&dev), 0);
    EXPECT_EQ(dev.irq, 5u);
    EXPECT_EQ(pos_writes(CARD + 4), (std::vector<u8>{1 << 2}));
    dev.stop(&dev);

    cardfake::busy_irqs = {3, 5, 9, 11};
    dev.irq = 0;
    EXPECT_EQ(dev.open(&dev), -11);
    EXPECT_EQ(netfake::count("eth0: unable to get an IRQ\n"), 1);
}

TEST_F(SkG16Open, InvalidPreselectedLineIsRefusedAndReleased)
{
    dev.irq = 7;
    EXPECT_EQ(dev.open(&dev), -11);
    EXPECT_EQ(netfake::count("eth0: Preselected IRQ 7 is invalid for SK_G16 boards"), 1) << netfake::log;
    EXPECT_EQ(cardfake::irq_requests, (std::vector<unsigned>{7}));
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(dev.start, 0);

    cardfake::busy_irqs = {11};
    dev.irq = 11;
    EXPECT_EQ(dev.open(&dev), -11);
    EXPECT_EQ(netfake::count("eth0: unable to get selected IRQ\n"), 1);
}

TEST_F(SkG16Open, ControllerThatNeverStartsFailsTheOpenAndFreesTheLine)
{
    m.never_idon = true;
    dev.irq = 5;
    EXPECT_EQ(dev.open(&dev), -11);
    EXPECT_EQ(dev.start, 0);
    EXPECT_TRUE(cardfake::irqs.empty());
    EXPECT_EQ(netfake::count("eth0: can't init am7990"), 1);
}

}  // namespace
