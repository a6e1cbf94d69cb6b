// Host tests of the IDE chipset code over a fake PCI configuration space and
// port layer: the PCI scan and channel set-up, the CMD640 and RZ1000
// quirks, bus-master descriptor tables and the DMA procedure, the DMA drive
// lists, the PIO helpers, and the writable /proc/ide files.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "fake_log.h"
#include "ide_fakes.h"
#include "kernel_fakes.h"
#include "pci_proc_fakes.h"
#include <vemox/ide.h>
#include <vemox/pci.h>
#include <vemox/proc_fs.h>
#include <asm/page.h>

namespace {

using idefake::pci_cfg;

// A CMD640 behind one of its three access paths.
enum class Cmd640Bus { none, pci1, pci2, vlb178, vlb78 };
struct Cmd640 {
    Cmd640Bus bus = Cmd640Bus::none;
    unsigned device = 3;  // PCI device number
    u8 reg[256] = {};
    bool reg5b_sticks = true;
    // Does the secondary channel answer: always, only with 0x51 bit 0x08, never.
    enum { always, when_enabled, never } secondary = when_enabled;
};

// Ports: plain registers that read back what was last written (or what the
// test preset), every write logged, plus the CMD640's paths.
struct Ports {
    std::map<u16, u32> val;
    std::vector<std::pair<u16, u32>> writes;
    Cmd640 chip;
    u32 conf1_addr = 0;
    u8 conf2_enable = 0;
    u8 vlb_index = 0;

    bool secondary_answers() const
    {
        return chip.secondary == Cmd640::always ||
               (chip.secondary == Cmd640::when_enabled && (chip.reg[0x51] & 0x08));
    }
    u8* cmd_reg(u16 port)
    {
        switch (chip.bus) {
        case Cmd640Bus::pci1:
            if (port >= 0xCFC && port < 0xD00 && conf1_addr == (0x80000000u | chip.device << 11 | (conf1_addr & 0xFC)))
                return &chip.reg[(conf1_addr & 0xFC) + (port & 3)];
            break;
        case Cmd640Bus::pci2:
            if (conf2_enable == 0x10 && port == 0xC000 + 0x100 * chip.device + (port & 0xFF))
                return &chip.reg[port & 0xFF];
            break;
        case Cmd640Bus::vlb178:
            if (port == 0x17C)
                return &chip.reg[vlb_index];
            break;
        case Cmd640Bus::vlb78:
            if (port == 0x7C)
                return &chip.reg[vlb_index];
            break;
        default:
            break;
        }
        return nullptr;
    }
    u8 in(u16 port)
    {
        if (u8* r = cmd_reg(port))
            return *r;
        if (port == 0x176 && chip.bus != Cmd640Bus::none)
            return secondary_answers() ? u8(val[port]) : 0xFF;
        auto it = val.find(port);
        return it == val.end() ? 0xFF : u8(it->second);
    }
    void out(u32 v, u16 port, int size)
    {
        if (port == 0x80)
            return;
        writes.push_back({port, v});
        if (size == 4 && port == 0xCF8) {
            conf1_addr = v;
            return;
        }
        if (size == 1 && port == 0xCF8) {
            conf2_enable = u8(v);
            return;
        }
        if (size == 1 && ((chip.bus == Cmd640Bus::vlb178 && port == 0x178) ||
                          (chip.bus == Cmd640Bus::vlb78 && port == 0x78))) {
            vlb_index = u8(v);
            return;
        }
        if (u8* r = cmd_reg(port)) {
            if (r == &chip.reg[0x5B] && !chip.reg5b_sticks)
                return;
            *r = u8(v);
            return;
        }
        val[port] = v;
    }
    bool wrote(u16 port, u32 v) const
    {
        for (auto& w : writes)
            if (w.first == port && w.second == v)
                return true;
        return false;
    }
};
Ports* ports;

u8 in8(u16 p) { return ports->in(p); }
void out8(u8 v, u16 p) { ports->out(v, p, 1); }
u16 in16(u16 p) { return ports->in(p); }
void out16(u16 v, u16 p) { ports->out(v, p, 2); }
u32 in32(u16 p) { return ports->in(p); }
void out32(u32 v, u16 p) { ports->out(v, p, 4); }

pci_bus bus0;

class IdePci : public ::testing::Test {
protected:
    Ports p;
    std::vector<pci_dev*> devs;

    void SetUp() override
    {
        ports = &p;
        fake::port_in = in8;
        fake::port_out = out8;
        fake::port_inw = in16;
        fake::port_outw = out16;
        fake::port_inl = in32;
        fake::port_outl = out32;
        fake::klog.clear();
        fake::has_capability = 1;
        idefake::pci_reset();
        idefake::proc_reset();
        pci_devices = nullptr;
        for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
            init_hwif_data(i);
        init_ide_data();
        cmd640_vlb = 0;
        jiffies = 1000;
    }
    void TearDown() override
    {
        for (ide_hwif& h : ide_hwifs) {
            if (h.dma_base)
                ide_release_dma(&h);
        }
        for (pci_dev* d : devs)
            delete d;
        fake::port_in = nullptr;
        fake::port_out = nullptr;
        fake::port_inw = nullptr;
        fake::port_outw = nullptr;
        fake::port_inl = nullptr;
        fake::port_outl = nullptr;
        idefake::on_schedule = nullptr;
    }

    // A device on bus 0, appended to the device list; its configuration space
    // holds the ids, the class, the command word and the base registers.
    pci_dev* add(u16 vendor, u16 device, u32 class_, u16 command, std::vector<u32> bars = {}, unsigned irq = 0)
    {
        pci_dev* d = new pci_dev{};
        d->bus = &bus0;
        d->devfn = PCI_DEVFN(unsigned(devs.size()) + 1, 1);
        d->vendor = vendor;
        d->device = device;
        d->class_ = class_;
        d->irq = irq;
        for (size_t i = 0; i < bars.size(); i++)
            d->base_address[i] = bars[i];
        u8* c = pci_cfg[d].cfg;
        std::memset(c, 0, 256);
        c[0] = u8(vendor), c[1] = u8(vendor >> 8), c[2] = u8(device), c[3] = u8(device >> 8);
        c[4] = u8(command), c[5] = u8(command >> 8);
        c[9] = u8(class_), c[10] = u8(class_ >> 8), c[11] = u8(class_ >> 16);
        c[0x3C] = u8(irq);
        pci_dev** tail = &pci_devices;
        while (*tail)
            tail = &(*tail)->next;
        *tail = d;
        devs.push_back(d);
        return d;
    }
    static bool logged(const char* text) { return fake::klog.find(text) != std::string::npos; }
};

constexpr u16 IO_MASTER = PCI_COMMAND_IO | PCI_COMMAND_MASTER;

// --- the PCI scan -------------------------------------------------------------

TEST_F(IdePci, CompatibilityModePiix3GetsLegacyPortsAndBusMasterEngines)
{
    pci_dev* d = add(0x8086, 0x7010, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xC001});
    pci_cfg[d].cfg[0x41] = 0x80;
    pci_cfg[d].cfg[0x43] = 0x80;
    p.val[0xC002] = 0x20;  // the firmware left drive 0 in DMA
    p.val[0xC00A] = 0x00;
    ide_scan_pcibus();

    ide_hwif& h0 = ide_hwifs[0];
    ide_hwif& h1 = ide_hwifs[1];
    EXPECT_EQ(h0.io_ports[IDE_DATA_OFFSET], 0x1F0);
    EXPECT_EQ(h0.io_ports[IDE_CONTROL_OFFSET], 0x3F6);
    EXPECT_EQ(h1.io_ports[IDE_DATA_OFFSET], 0x170);
    EXPECT_EQ(h1.io_ports[IDE_CONTROL_OFFSET], 0x376);
    EXPECT_EQ(h0.chipset, ide_pci);
    EXPECT_EQ(h1.channel, 1);
    EXPECT_EQ(h0.irq, 0);  // probed later
    EXPECT_EQ(h0.mate, &h1);
    EXPECT_EQ(h1.mate, &h0);
    EXPECT_EQ(h0.dma_base, 0xC000u);
    EXPECT_EQ(h1.dma_base, 0xC008u);
    EXPECT_EQ(h0.dmaproc, ide_dmaproc);
    EXPECT_NE(h0.dmatable, nullptr);
    EXPECT_EQ(h0.autodma, 0);
    EXPECT_TRUE(logged("PIIX3: IDE controller on PCI bus 00 dev 09\n"));
    EXPECT_TRUE(logged("PIIX3: not 100% native mode: will probe irqs later\n"));
    EXPECT_TRUE(logged("    ide0: BM-DMA at 0xc000-0xc007, BIOS settings: hda:DMA, hdb:pio\n"));
    EXPECT_TRUE(logged("    ide1: BM-DMA at 0xc008-0xc00f, BIOS settings: hdc:pio, hdd:pio\n"));
    // The table never crosses a 64 KB boundary.
    unsigned long t = reinterpret_cast<unsigned long>(h0.dmatable);
    EXPECT_EQ(t >> 16, (t + PRD_BYTES - 1) >> 16);

    // A second controller on the same legacy ports finds them taken.
    pci_dev* d2 = add(0x8086, 0x7111, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xD001});
    pci_cfg[d2].cfg[0x41] = 0x80;
    pci_cfg[d2].cfg[0x43] = 0x80;
    fake::klog.clear();
    ide_setup_pci_device(d2, &ide_pci_chipsets[3]);
    EXPECT_TRUE(logged("PIIX4: port 0x01f0 already claimed by ide0\n"));
    EXPECT_TRUE(logged("PIIX4: port 0x0170 already claimed by ide1\n"));
    EXPECT_EQ(h0.pci_devp, d);
}

TEST_F(IdePci, DisabledChannelAndNoEnabledPort)
{
    pci_dev* d = add(0x8086, 0x7010, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xC001});
    pci_cfg[d].cfg[0x43] = 0x80;  // channel 0 off
    ide_scan_pcibus();
    EXPECT_EQ(ide_hwifs[0].chipset, ide_unknown);
    EXPECT_EQ(ide_hwifs[1].chipset, ide_pci);
    EXPECT_EQ(ide_hwifs[1].mate, nullptr);

    pci_dev* e = add(0x8086, 0x7111, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xD001});
    fake::klog.clear();
    ide_setup_pci_device(e, &ide_pci_chipsets[3]);
    EXPECT_TRUE(logged("PIIX4: neither IDE port enabled (BIOS)\n"));
}

TEST_F(IdePci, NativeModeControllerTakesItsBaseRegistersAndIrq)
{
    add(0x1234, 0x5678, 0x01018F, PCI_COMMAND_IO, {0xE001, 0xE101, 0xE201, 0xE301, 0xE401}, 11);
    p.val[0xE402] = p.val[0xE40A] = 0;
    ide_scan_pcibus();
    EXPECT_TRUE(logged("PCI_IDE: unknown IDE controller on PCI bus 00 device 09, VID=1234, DID=5678\n"));
    EXPECT_TRUE(logged("PCI_IDE: 100% native mode on irq 11\n"));
    ide_hwif& h0 = ide_hwifs[0];
    ide_hwif& h1 = ide_hwifs[1];
    EXPECT_EQ(h0.io_ports[IDE_DATA_OFFSET], 0xE000);
    EXPECT_EQ(h0.io_ports[IDE_STATUS_OFFSET], 0xE007);
    EXPECT_EQ(h0.io_ports[IDE_CONTROL_OFFSET], 0xE102);
    EXPECT_EQ(h1.io_ports[IDE_DATA_OFFSET], 0xE200);
    EXPECT_EQ(h1.io_ports[IDE_CONTROL_OFFSET], 0xE302);
    EXPECT_EQ(h0.irq, 11);
    EXPECT_EQ(h1.irq, 11);
    // Bus mastering was off: switched on, automatic DMA left off.
    EXPECT_EQ(pci_cfg[devs[0]].cfg[PCI_COMMAND] & PCI_COMMAND_MASTER, PCI_COMMAND_MASTER);
    EXPECT_EQ(h0.dma_base, 0xE400u);
    EXPECT_EQ(h1.dma_base, 0xE408u);
    EXPECT_EQ(h0.autodma, 0);
}

TEST_F(IdePci, BusMasteringThatWillNotTurnOnLeavesPio)
{
    pci_dev* d = add(0x1234, 0x0001, 0x010180, PCI_COMMAND_IO, {0, 0, 0, 0, 0xC001});
    idefake::pci_write_masks[{d, PCI_COMMAND}] = 0xFB;  // bit 2 is hard-wired to 0
    p.val[0xC002] = 0;
    ide_scan_pcibus();
    EXPECT_TRUE(logged("ide0: PCI_IDE error updating PCICMD\n"));
    EXPECT_TRUE(logged("ide0: PCI_IDE Bus-Master DMA disabled (BIOS)\n"));
    EXPECT_EQ(ide_hwifs[0].dmaproc, nullptr);
    EXPECT_EQ(ide_hwifs[0].chipset, ide_pci);  // still usable with PIO
}

TEST_F(IdePci, InconsistentBaseRegistersSkipThePort)
{
    add(0x1234, 0x0002, 0x010185, PCI_COMMAND_IO, {0xE001, 0, 0xE201, 0xE301}, 10);
    ide_scan_pcibus();
    EXPECT_TRUE(logged("PCI_IDE: inconsistent baseregs (BIOS) for port 0, skipping\n"));
    EXPECT_EQ(ide_hwifs[0].io_ports[IDE_DATA_OFFSET], 0xE200);  // the first free slot took port 1
    EXPECT_EQ(ide_hwifs[0].channel, 1);
    EXPECT_EQ(ide_hwifs[0].mate, nullptr);
}

TEST_F(IdePci, SimplexEngineDisablesDma)
{
    add(0x8086, 0x122E, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xC001});
    pci_cfg[devs[0]].cfg[0x41] = 0x80;
    p.val[0xC002] = 0x80;
    ide_scan_pcibus();
    EXPECT_TRUE(logged("PIIX: simplex device:  DMA disabled\n"));
    EXPECT_TRUE(logged("ide0: PIIX Bus-Master DMA disabled (BIOS)\n"));
    EXPECT_EQ(ide_hwifs[0].dma_base, 0u);
}

TEST_F(IdePci, InvalidDmaBaseAndBusyPorts)
{
    add(0x1234, 0x0003, 0x010180, IO_MASTER, {0, 0, 0, 0, 0});
    ide_scan_pcibus();
    EXPECT_TRUE(logged("PCI_IDE: dma_base is invalid (0x0000)\n"));
    EXPECT_EQ(ide_hwifs[0].dmaproc, nullptr);
}

TEST_F(IdePci, ChipQuirksOfTheTable)
{
    // UM8886A: fixed interrupt lines. AEC6210: serialised channels, not bootable.
    pci_dev* um = add(0x1060, 0x886A, 0x010100, PCI_COMMAND_IO);
    ide_setup_pci_device(um, &ide_pci_chipsets[19]);
    EXPECT_EQ(ide_hwifs[0].irq, 14);
    EXPECT_EQ(ide_hwifs[1].irq, 15);

    for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
        init_hwif_data(i);
    pci_dev* aec = add(0x1191, 0x0005, 0x018085, PCI_COMMAND_IO, {0xE001, 0xE101, 0xE201, 0xE301}, 9);
    ide_setup_pci_device(aec, &ide_pci_chipsets[17]);
    // Not bootable: slots 2 to 5 first.
    EXPECT_EQ(ide_hwifs[2].io_ports[IDE_DATA_OFFSET], 0xE000);
    EXPECT_EQ(ide_hwifs[3].io_ports[IDE_DATA_OFFSET], 0xE200);
    EXPECT_EQ(ide_hwifs[2].serialized, 1u);
    EXPECT_EQ(ide_hwifs[3].serialized, 1u);
    EXPECT_EQ(ide_hwifs[2].mate, &ide_hwifs[3]);
}

TEST_F(IdePci, IgnoredAndNonIdeDevices)
{
    add(0x1095, 0x0640, 0x010100, PCI_COMMAND_IO);
    add(0x8086, 0x1237, 0x060000, PCI_COMMAND_IO);  // a host bridge
    ide_scan_pcibus();
    EXPECT_TRUE(logged("CMD640: ignored by ide_scan_pci_device() (uses own driver)\n"));
    EXPECT_EQ(fake::klog.find("PCI_IDE"), std::string::npos);
    EXPECT_EQ(ide_hwifs[0].chipset, ide_unknown);

    idefake::pci_bios = 0;
    add(0x8086, 0x7010, 0x010180, IO_MASTER);
    fake::klog.clear();
    probe_for_hwifs();
    EXPECT_EQ(ide_hwifs[0].chipset, ide_unknown);
}

TEST_F(IdePci, DisabledDeviceIsSwitchedToNativeModeWhenItCan)
{
    pci_dev* d = add(0x1234, 0x0004, 0x01018A, 0, {0xE001, 0xE101, 0xE201, 0xE301});
    ide_scan_pcibus();
    EXPECT_TRUE(logged("PCI_IDE: placing both ports into native PCI mode\n"));
    EXPECT_TRUE(logged("PCI_IDE: device enabled (Vemox)\n"));
    EXPECT_TRUE(logged("PCI_IDE: will probe irqs later\n"));
    EXPECT_EQ(pci_cfg[d].cfg[0x09], 0x8F);
    EXPECT_EQ(pci_cfg[d].cfg[PCI_COMMAND] & PCI_COMMAND_IO, PCI_COMMAND_IO);
    EXPECT_EQ(ide_hwifs[0].io_ports[IDE_DATA_OFFSET], 0xE000);
    EXPECT_EQ(ide_hwifs[0].irq, 0);

    struct Case {
        u32 class_;
        std::vector<u32> bars;
        bool progif_sticks;
        const char* message;
    } cases[] = {
        {0x010180, {0xE001, 0xE101, 0xE201, 0xE301}, true, "device not capable of full native PCI mode\n"},
        {0x01018A, {0xE001, 0xE101, 0xE201, 0xE301}, false, "rewrite of PROGIF failed, wanted 0x008f, got 0x008a\n"},
        {0x01018F, {0xE001, 0xE101, 0, 0xE301}, true, "Missing I/O address #2, please report to "},
    };
    for (const Case& c : cases) {
        for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
            init_hwif_data(i);
        pci_dev* e = add(0x1234, 0x0005, c.class_, 0, c.bars);
        if (!c.progif_sticks)
            idefake::pci_write_masks[{e, 0x09}] = 0;
        fake::klog.clear();
        ide_setup_pci_device(e, &ide_pci_chipsets[ide_pci_chipset_rows - 1]);
        EXPECT_TRUE(logged(c.message)) << fake::klog;
        EXPECT_TRUE(logged("PCI_IDE: device disabled (BIOS)\n")) << c.message;
        EXPECT_EQ(ide_hwifs[0].chipset, ide_unknown);
    }
}

TEST_F(IdePci, PromiseRomAndRaidInterruptCopy)
{
    pci_dev* d = add(0x105A, 0x4D33, 0x010400, PCI_COMMAND_IO, {}, 10);
    d->rom_address = 0xFEB00000;
    pci_cfg[d].cfg[0xBC] = 5;
    EXPECT_EQ(ide_special_settings(d, "PDC20246"), 10u);
    EXPECT_TRUE(logged("<6>PDC20246: ROM enabled at 0xfeb00000\n"));
    EXPECT_TRUE(logged("PDC20246: IRQ1 10 IRQ2 5\n"));
    EXPECT_EQ(pci_cfg[d].cfg[0xBC], 10);
    EXPECT_EQ(pci_cfg[d].cfg[0x30], 0x01);
    pci_dev* other = add(0x8086, 0x7010, 0x010180, 0, {}, 10);
    EXPECT_EQ(ide_special_settings(other, "PIIX3"), 0u);
}

TEST_F(IdePci, MatchHwifPrefersOptionSlotsAndKeepsLegacySlotsForBootableChips)
{
    ide_hwifs[4].io_ports[IDE_DATA_OFFSET] = 0x1F0;
    ide_hwifs[4].chipset = ide_generic;
    EXPECT_EQ(ide_match_hwif(0x1F0, 1, "X"), &ide_hwifs[4]);
    EXPECT_EQ(ide_match_hwif(0xE000, 0, "X"), &ide_hwifs[2]);
    EXPECT_EQ(ide_match_hwif(0xE000, 1, "X"), &ide_hwifs[0]);
    for (ide_hwif& h : ide_hwifs)
        h.chipset = ide_pci;
    EXPECT_EQ(ide_match_hwif(0xE000, 1, "X"), nullptr);
    EXPECT_TRUE(logged("X: too many IDE interfaces, no room in table\n"));
}

// --- CMD640 and RZ1000 ------------------------------------------------------------

struct Cmd640Case {
    const char* name;
    Cmd640Bus bus;
    int vlb_option;
    decltype(Cmd640::secondary) secondary;
    u8 cntrl;  // register 0x51 as the firmware left it
    const char* bus_text;
    const char* state;
    bool serialized;
};

TEST_F(IdePci, Cmd640FoundByEachAccessMethodWithSecondaryOutcomes)
{
    const Cmd640Case cases[] = {
        {"pci1 okay", Cmd640Bus::pci1, 0, Cmd640::when_enabled, 0x08, "PCI (type1)", "okay", true},
        {"pci1 not cmd640", Cmd640Bus::pci1, 0, Cmd640::always, 0x00, "PCI (type1)", "not cmd640", false},
        {"pci2 enabled", Cmd640Bus::pci2, 0, Cmd640::when_enabled, 0x00, "PCI (type2)", "enabled", true},
        {"pci2 silent", Cmd640Bus::pci2, 0, Cmd640::never, 0x40, "PCI (type2)", "not responding", false},
        {"vlb 0x178 alive", Cmd640Bus::vlb178, 1, Cmd640::always, 0x00, "VLB", "alive", true},
        {"vlb 0x78 okay", Cmd640Bus::vlb78, 1, Cmd640::when_enabled, 0x08, "VLB", "okay", true},
    };
    for (const Cmd640Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
            init_hwif_data(i);
        p = Ports{};
        p.chip.bus = c.bus;
        p.chip.secondary = c.secondary;
        u8* r = p.chip.reg;
        r[0] = 0x95, r[1] = 0x10, r[2] = 0x40, r[3] = 0x06;
        r[0x50] = c.bus == Cmd640Bus::vlb78 ? 0x22 : 0x02;  // revision b
        r[0x51] = c.cntrl;
        cmd640_vlb = c.vlb_option;
        fake::klog.clear();
        ASSERT_EQ(ide_probe_for_cmd640x(), 1) << fake::klog;
        char line[128];
        snprintf(line, sizeof line, "ide0: buggy cmd640b interface on %s, config=0x%02x\n", c.bus_text, r[0x50]);
        EXPECT_TRUE(logged(line)) << fake::klog;
        snprintf(line, sizeof line, "ide1: %sserialized, secondary interface %s\n", c.serialized ? "" : "not ",
                 c.state);
        EXPECT_TRUE(logged(line)) << fake::klog;
        EXPECT_EQ(ide_hwifs[0].chipset, ide_cmd640);
        EXPECT_EQ(ide_hwifs[0].serialized, c.serialized ? 1u : 0u);
        EXPECT_EQ(ide_hwifs[1].chipset, c.serialized ? ide_cmd640 : ide_unknown);
        EXPECT_EQ(ide_hwifs[0].mate, c.serialized ? &ide_hwifs[1] : nullptr);
        EXPECT_EQ(r[0x52], 0);
        EXPECT_EQ(r[0x59], 0x40);
        EXPECT_EQ(r[0x5B], 0);
        // "enabled" leaves the secondary on; "not responding" restores the register.
        EXPECT_EQ(r[0x51], std::string(c.state) == "enabled" ? 0x08 : c.cntrl);
        EXPECT_EQ(logged("cmd640: drive3 timings"), c.serialized);
    }
}

TEST_F(IdePci, Cmd640RefusalsAndPrefetch)
{
    EXPECT_EQ(ide_probe_for_cmd640x(), 0);  // nothing there
    p.chip.bus = Cmd640Bus::pci1;
    u8* r = p.chip.reg;
    r[0] = 0x95, r[1] = 0x10, r[2] = 0x40, r[3] = 0x06;
    r[0x50] = 0x01;
    p.chip.reg5b_sticks = false;
    EXPECT_EQ(ide_probe_for_cmd640x(), 0);
    EXPECT_TRUE(logged("ide: cmd640 init failed: wrong value in reg 0x5b\n"));
    p.chip.reg5b_sticks = true;
    r[0x50] = 0x00;
    EXPECT_EQ(ide_probe_for_cmd640x(), 0);
    EXPECT_TRUE(logged("ide: bad cmd640 revision: 0\n"));

    // A local-bus request that finds nothing there falls back to PCI.
    r[0x50] = 0x01;
    r[0x51] = 0x40;  // drive 0 read-ahead off, drive 1 on
    ide_hwifs[1].noprobe = 1;
    ide_hwifs[0].drives[0].io_32bit = 1;
    ide_hwifs[0].drives[1].unmask = 1;
    cmd640_vlb = 1;
    fake::klog.clear();
    EXPECT_EQ(ide_probe_for_cmd640x(), 1);
    EXPECT_EQ(cmd640_vlb, 0);
    EXPECT_TRUE(logged("on PCI (type1)"));
    EXPECT_TRUE(logged("ide1: not serialized, secondary interface not probed\n"));
    EXPECT_TRUE(logged("cmd640: drive0 timings/prefetch(off) preserved\n"));
    EXPECT_TRUE(logged("cmd640: drive1 timings/prefetch(on) preserved\n"));
    ide_drive& d0 = ide_hwifs[0].drives[0];
    ide_drive& d1 = ide_hwifs[0].drives[1];
    EXPECT_EQ(d0.no_io_32bit, 1u);
    EXPECT_EQ(d0.io_32bit, 0);
    EXPECT_EQ(d0.no_unmask, 0u);
    EXPECT_EQ(d1.no_unmask, 1u);
    EXPECT_EQ(d1.unmask, 0);
    EXPECT_EQ(d1.no_io_32bit, 0u);
}

TEST_F(IdePci, Rz1000ReadAheadOffOrSerialised)
{
    pci_dev* d = add(0x1042, 0x1000, 0x010000, PCI_COMMAND_IO);
    pci_cfg[d].cfg[0x40] = 0x12;
    pci_cfg[d].cfg[0x41] = 0x3F;
    ide_scan_pcibus();
    EXPECT_EQ(pci_cfg[d].cfg[0x41], 0x1F);
    EXPECT_EQ(pci_cfg[d].cfg[0x40], 0x12);
    EXPECT_TRUE(logged("ide0: disabled chipset read-ahead (buggy RZ1000/RZ1001)\n"));
    EXPECT_EQ(ide_hwifs[0].chipset, ide_rz1000);
    EXPECT_EQ(ide_hwifs[0].serialized, 0u);

    idefake::pci_write_fails.insert({d, 0x40});
    ide_hwif& h = ide_hwifs[1];
    h.pci_devp = d;
    ide_init_rz1000(&h);
    EXPECT_TRUE(logged("ide1: serialized, disabled unmasking (buggy RZ1000/RZ1001)\n"));
    EXPECT_EQ(h.serialized, 1u);
    EXPECT_EQ(h.drives[0].no_unmask, 1u);
    EXPECT_EQ(h.drives[1].no_unmask, 1u);
}

// --- bus-master DMA ---------------------------------------------------------------

class IdeDma : public IdePci {
protected:
    ide_group group{};
    request rq{};
    alignas(4096) u32 table[PRD_ENTRIES * 2];
    std::vector<buffer_head> bhs;
    ide_drive* drive = &ide_hwifs[0].drives[0];

    void SetUp() override
    {
        IdePci::SetUp();
        ide_hwif& h = ide_hwifs[0];
        h.group = &group;
        h.dmatable = table;
        h.dma_base = 0xC000;
        h.dmaproc = ide_dmaproc;
        group.current_rq = &rq;
        group.drive = drive;
        group.hwif = &h;
    }
    static char* phys(unsigned long a) { return reinterpret_cast<char*>(PAGE_OFFSET + a); }
    // A chain of buffers at the given physical addresses and sizes.
    void chain(std::vector<std::pair<unsigned long, unsigned long>> pieces)
    {
        bhs.assign(pieces.size(), buffer_head{});
        unsigned long sectors = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            bhs[i].b_data = phys(pieces[i].first);
            bhs[i].b_size = pieces[i].second;
            bhs[i].b_reqnext = i + 1 < pieces.size() ? &bhs[i + 1] : nullptr;
            sectors += pieces[i].second >> 9;
        }
        rq.bh = &bhs[0];
        rq.buffer = bhs[0].b_data;
        rq.nr_sectors = sectors;
        rq.current_nr_sectors = pieces[0].second >> 9;
    }
};

TEST_F(IdeDma, TableSplitsAt64KBoundariesAndMarksTheLastEntry)
{
    // 128 KB contiguous, starting 4 KB below a 64 KB boundary, in 1 KB buffers.
    std::vector<std::pair<unsigned long, unsigned long>> pieces;
    for (unsigned long a = 0x1F000; a < 0x1F000 + 0x20000; a += 1024)
        pieces.push_back({a, 1024});
    chain(pieces);
    ASSERT_EQ(ide_build_dmatable(drive), 3);
    EXPECT_EQ(table[0], 0x1F000u);
    EXPECT_EQ(table[1], 0x1000u);
    EXPECT_EQ(table[2], 0x20000u);
    EXPECT_EQ(table[3], 0u);  // 65536 bytes
    EXPECT_EQ(table[4], 0x30000u);
    EXPECT_EQ(table[5], 0x8000F000u);

    // Without a buffer chain: the request's own buffer and sector count.
    rq.bh = nullptr;
    rq.buffer = phys(0x40000);
    rq.nr_sectors = 8;
    ASSERT_EQ(ide_build_dmatable(drive), 1);
    EXPECT_EQ(table[0], 0x40000u);
    EXPECT_EQ(table[1], 0x80001000u);

    // Buffers that are not contiguous start new entries.
    chain({{0x50000, 1024}, {0x50400, 1024}, {0x60000, 512}});
    ASSERT_EQ(ide_build_dmatable(drive), 2);
    EXPECT_EQ(table[1], 0x800u);
    EXPECT_EQ(table[2], 0x60000u);
    EXPECT_EQ(table[3], 0x80000200u);
}

TEST_F(IdeDma, UnmappableRequestsAreRefused)
{
    chain({{0x50000, 1024}, {0x60002, 512}});
    EXPECT_EQ(ide_build_dmatable(drive), 0);
    EXPECT_TRUE(logged("hda: misaligned DMA buffer\n"));

    std::vector<std::pair<unsigned long, unsigned long>> pieces;
    for (unsigned long i = 0; i < 256; i++)
        pieces.push_back({0x100000 + i * 0x1000, 512});
    chain(pieces);
    EXPECT_EQ(ide_build_dmatable(drive), 0);
    EXPECT_TRUE(logged("hda: DMA table too small\n"));
    pieces.pop_back();
    chain(pieces);
    EXPECT_EQ(ide_build_dmatable(drive), 255);
    EXPECT_EQ(table[2 * 254 + 1], 0x80000200u);

    // The read then goes by PIO: the procedure says so and touches no engine.
    chain({{0x60002, 512}});
    p.writes.clear();
    EXPECT_EQ(ide_dmaproc(ide_dma_read, drive), 1);
    EXPECT_TRUE(p.writes.empty());
    EXPECT_EQ(drive->waiting_for_dma, 0);
}

TEST_F(IdeDma, ReadAndWriteProgramTheEngineAndIssueTheCommand)
{
    chain({{0x50000, 4096}});
    p.val[0xC002] = 0x26;
    EXPECT_EQ(ide_dmaproc(ide_dma_read, drive), 0);
    std::vector<std::pair<u16, u32>> want = {
        {0xC004, u32(__pa(reinterpret_cast<unsigned long>(table)))}, {0xC000, 0x08}, {0xC002, 0x26},
        {0x1F7, 0xC8}, {0xC000, 0x09}};
    EXPECT_EQ(p.writes, want);
    EXPECT_EQ(drive->waiting_for_dma, 1);
    EXPECT_EQ(group.handler, ide_dma_intr);

    p.writes.clear();
    p.val[0xC000] = 0;
    EXPECT_EQ(ide_dmaproc(ide_dma_write, drive), 0);
    EXPECT_TRUE(p.wrote(0xC000, 0x00));
    EXPECT_TRUE(p.wrote(0x1F7, 0xCA));
    EXPECT_TRUE(p.wrote(0xC000, 0x01));

    // Packet devices: the engine is prepared but neither command nor start.
    drive->media = ide_cdrom;
    p.writes.clear();
    EXPECT_EQ(ide_dmaproc(ide_dma_read, drive), 0);
    EXPECT_FALSE(p.wrote(0x1F7, 0xC8));
    EXPECT_EQ(p.writes.back().first, 0xC002);
}

TEST_F(IdeDma, EndAndInterruptTestReadTheEngineStatus)
{
    struct {
        u8 status;
        int end;
        int irq;
    } cases[] = {{0x04, 0, 1}, {0x05, 1, 1}, {0x06, 1, 1}, {0x00, 1, 0}, {0x24, 0, 1}};
    for (auto& c : cases) {
        p.val[0xC000] = 0x09;
        p.val[0xC002] = c.status;
        EXPECT_EQ(ide_dmaproc(ide_dma_test_irq, drive), c.irq) << int(c.status);
        drive->waiting_for_dma = 1;
        EXPECT_EQ(ide_dmaproc(ide_dma_end, drive), c.end) << int(c.status);
        EXPECT_EQ(drive->waiting_for_dma, 0);
        EXPECT_EQ(p.val[0xC000], 0x08u);  // stopped
        EXPECT_EQ(p.val[0xC002], u32(c.status | 0x06));
    }
    EXPECT_EQ(ide_dmaproc(9, drive), 1);
    EXPECT_TRUE(logged("ide_dmaproc: unsupported func: 9\n"));
    drive->using_dma = 1;
    EXPECT_EQ(ide_dmaproc(ide_dma_off, drive), 0);
    EXPECT_TRUE(logged("hda: DMA disabled\n"));
    EXPECT_EQ(drive->using_dma, 0);
}

TEST_F(IdeDma, InterruptCompletesEveryBufferOrClimbsTheLadder)
{
    chain({{0x50000, 1024}, {0x50400, 1024}, {0x50800, 2048}});
    p.val[0x1F7] = READY_STAT | SEEK_STAT;
    p.val[0xC002] = 0x04;
    idefake::requests_ended = 0;
    EXPECT_EQ(ide_dma_intr(drive), IDE_FINISHED);
    EXPECT_EQ(idefake::requests_ended, 1);  // the fake ends the whole request per call
    EXPECT_EQ(group.current_rq, nullptr);

    group.current_rq = &rq;
    chain({{0x50000, 1024}});
    rq.errors = 0;
    p.val[0xC002] = 0x06;  // engine error
    ide_dma_intr(drive);
    EXPECT_TRUE(logged("hda: dma_intr: bad DMA status\n"));
    EXPECT_EQ(rq.errors, 1);
}

TEST_F(IdeDma, DrivesListsAndTheDmaCheck)
{
    hd_driveid id{};
    drive->id = &id;
    drive->present = 1;
    ide_hwifs[0].autodma = 1;
    id.capability = 1;
    struct Case {
        const char* model;
        u16 field_valid, mword, ultra;
        int using_dma;
        bool disabling_message;
    } cases[] = {
        {"WDC AC31600H", 2, 0x0404, 0, 0, true},       // bad list, exact
        {"WDC AC31600H-2", 2, 0x0404, 0, 1, false},    // only begins with it
        {"QEMU HARDDISK", 2, 0x0407, 0, 1, false},     // multi-word mode 2 selected
        {"QEMU HARDDISK", 2, 0x0007, 0, 0, false},     // supported, not selected
        {"QEMU HARDDISK", 4, 0, 0x0101, 1, false},     // Ultra DMA mode 0
        {"ST34342A", 0, 0, 0, 1, false},               // good list
        {"ST34342AX", 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::memset(id.model, 0, sizeof id.model);
        std::memcpy(id.model, c.model, std::strlen(c.model));
        id.field_valid = c.field_valid;
        id.dma_mword = c.mword;
        id.dma_ultra = c.ultra;
        drive->using_dma = 1 - c.using_dma;
        fake::klog.clear();
        EXPECT_EQ(ide_dmaproc(ide_dma_check, drive), 0);
        EXPECT_EQ(drive->using_dma, c.using_dma) << c.model;
        EXPECT_EQ(logged("hda: Disabling (U)DMA for WDC AC31600H\n"), c.disabling_message) << c.model;
    }
    ide_hwifs[0].autodma = 0;
    std::memcpy(id.model, "ST34342A", 9);
    drive->using_dma = 1;
    fake::klog.clear();
    config_drive_for_dma(drive);
    EXPECT_EQ(drive->using_dma, 0);
    EXPECT_EQ(fake::klog, "");  // quietly
    drive->id = nullptr;
}

TEST_F(IdePci, DescriptorTablesShareBlocksAndGoBackWhenBothAreFree)
{
    int before = idefake::pages_allocated;
    for (int i = 0; i < 3; i++) {
        p.val[0xC002 + 8 * i] = 0;
        ide_setup_dma(&ide_hwifs[i], 0xC000 + 8 * i, 8);
    }
    EXPECT_EQ(idefake::pages_allocated, before + 2);
    u32* t1 = ide_hwifs[1].dmatable;
    t1[0] = 0x1234;
    ide_release_dma(&ide_hwifs[0]);
    EXPECT_EQ(idefake::pages_allocated, before + 2);  // ide1 still uses the block
    EXPECT_EQ(t1[0], 0x1234u);
    ide_setup_dma(&ide_hwifs[0], 0xC000, 8);  // reuses the free half
    EXPECT_EQ(idefake::pages_allocated, before + 2);
    for (int i = 0; i < 3; i++)
        ide_release_dma(&ide_hwifs[i]);
    EXPECT_EQ(idefake::pages_allocated, before);
    EXPECT_EQ(ide_hwifs[0].dmaproc, nullptr);
}

// --- PIO helpers -----------------------------------------------------------------

TEST_F(IdePci, PioBlacklistIsAPrefixMatchInOrder)
{
    EXPECT_EQ(ide_scan_pio_blacklist("WDC AC21200H"), 4);
    EXPECT_EQ(ide_scan_pio_blacklist("WDC AC2120"), 0);
    EXPECT_EQ(ide_scan_pio_blacklist("WDC AC21201"), 0);  // "WDC AC2120" prefix
    EXPECT_EQ(ide_scan_pio_blacklist("QUANTUM FIREBALL ST3.2A"), 3);
    EXPECT_EQ(ide_scan_pio_blacklist("QEMU HARDDISK"), -1);
}

TEST_F(IdePci, BestPioMode)
{
    hd_driveid id{};
    ide_drive* drive = &ide_hwifs[0].drives[0];
    struct Case {
        const char* model;
        u8 tpio, capability;
        u16 field_valid, modes, iordy_cycle, cycle;
        u8 wanted, max;
        ide_pio_data want;
    } cases[] = {
        {"X", 0, 0x08, 2, 0x01, 180, 0, 255, 5, {2, 1, 1, 0, 240}},   // word 64 bit 0: mode 3, one down
        {"X", 0, 0x08, 2, 0x02, 120, 0, 255, 5, {4, 1, 0, 0, 120}},
        {"X", 0, 0x08, 2, 0x04, 100, 0, 255, 3, {3, 1, 0, 0, 180}},   // capped by the maximum
        {"X", 4, 0x00, 2, 0x00, 0, 400, 255, 5, {1, 0, 1, 0, 400}},   // timing mode 4 is taken as 2, then 1
        {"X", 0, 0x00, 0, 0x00, 0, 0, 255, 5, {0, 0, 0, 0, 600}},
        {"WDC AC21200H", 4, 0x08, 2, 0x04, 0, 0, 255, 5, {4, 1, 1, 1, 120}},
        {"X", 0, 0x00, 0, 0x00, 0, 0, 3, 5, {3, 0, 0, 0, 180}},       // asked for
    };
    for (const Case& c : cases) {
        std::memset(&id, 0, sizeof id);
        std::memcpy(id.model, c.model, std::strlen(c.model) + 1);
        id.tPIO = c.tpio;
        id.capability = c.capability;
        id.field_valid = c.field_valid;
        id.eide_pio_modes = c.modes;
        id.eide_pio_iordy = c.iordy_cycle;
        id.eide_pio = c.cycle;
        drive->id = &id;
        ide_pio_data d{};
        EXPECT_EQ(ide_get_best_pio_mode(drive, c.wanted, c.max, &d), c.want.pio_mode) << c.model << int(c.modes);
        EXPECT_EQ(std::memcmp(&d, &c.want, sizeof d), 0)
            << int(d.pio_mode) << " " << int(d.use_iordy) << " " << int(d.overridden) << " " << int(d.blacklisted)
            << " " << d.cycle_time;
    }
    drive->id = nullptr;
    EXPECT_EQ(ide_get_best_pio_mode(drive, 255, 5, nullptr), 0);
}

TEST_F(IdePci, BusSpeedIsFixedByTheFirstCall)
{
    system_bus_speed = 0;
    idebus_parameter = 0;
    EXPECT_EQ(ide_system_bus_speed(), 40);
    EXPECT_TRUE(logged("ide: Assuming 40MHz system bus speed for PIO modes; override with idebus=xx\n"));
    idebus_parameter = 33;
    EXPECT_EQ(ide_system_bus_speed(), 40);
    system_bus_speed = 0;
    fake::klog.clear();
    EXPECT_EQ(ide_system_bus_speed(), 33);
    EXPECT_TRUE(logged("ide: Assuming 33MHz system bus speed for PIO modes\n"));
    system_bus_speed = 0;
    idebus_parameter = 0;
    idefake::pci_bios = 0;
    EXPECT_EQ(ide_system_bus_speed(), 50);
    system_bus_speed = 0;
}

// --- /proc/ide ---------------------------------------------------------------------

class IdeProc : public IdePci {
protected:
    pci_dev* dev = nullptr;
    hd_driveid id{};
    ide_group groups[2]{};

    void SetUp() override
    {
        IdePci::SetUp();
        dev = add(0x8086, 0x7010, 0x010180, IO_MASTER, {0, 0, 0, 0, 0xC001});
        pci_cfg[dev].cfg[0x41] = 0x80;
        pci_cfg[dev].cfg[0x43] = 0x80;
        ide_scan_pcibus();
        ide_hwifs[0].present = 1;
        ide_hwifs[1].present = 1;
        ide_hwifs[0].group = &groups[0];
        ide_hwifs[1].group = &groups[1];
        ide_drive& d = ide_hwifs[0].drives[0];
        d.present = 1;
        d.id = &id;
        std::memcpy(id.model, "QEMU HARDDISK", 14);
        ide_add_generic_settings(&d);
        proc_ide_create();
    }
    void TearDown() override
    {
        ide_drive& d = ide_hwifs[0].drives[0];
        while (d.settings)
            ide_remove_setting(&d, d.settings->name);
        d.id = nullptr;
        IdePci::TearDown();
    }
    std::string read(const std::string& path)
    {
        proc_entry* e = idefake::proc_find(path);
        if (!e || !e->read_proc)
            return "<missing>";
        static char page[4096];
        std::string out;
        for (off_t off = 0;;) {
            char* start = nullptr;
            int eof = 0;
            int n = e->read_proc(page, &start, off, 100, &eof, e->data);
            out.append(start ? start : page + off, size_t(n));
            off += n;
            if (eof || n <= 0)
                break;
        }
        return out;
    }
    int write(const std::string& path, const std::string& text)
    {
        proc_entry* e = idefake::proc_find(path);
        return e && e->write_proc ? e->write_proc(nullptr, text.data(), text.size(), e->data) : -999;
    }
};

TEST_F(IdeProc, TreeLayoutAndTexts)
{
    struct {
        const char* path;
        mode_t mode;
    } files[] = {
        {"ide/ide0/channel", S_IFREG | 0444}, {"ide/ide0/config", S_IFREG | 0644},
        {"ide/ide0/mate", S_IFREG | 0444},    {"ide/ide0/model", S_IFREG | 0444},
        {"ide/ide0/hda/driver", S_IFREG | 0444}, {"ide/ide0/hda/identify", S_IFREG | 0400},
        {"ide/ide0/hda/media", S_IFREG | 0444},  {"ide/ide0/hda/model", S_IFREG | 0444},
        {"ide/ide0/hda/settings", S_IFREG | 0600}, {"ide/hda", S_IFLNK | 0777},
        {"ide/ide1/channel", S_IFREG | 0444},
    };
    for (auto& f : files) {
        proc_entry* e = idefake::proc_find(f.path);
        ASSERT_NE(e, nullptr) << f.path;
        EXPECT_EQ(e->mode, f.mode) << f.path;
    }
    EXPECT_EQ(idefake::proc_find("ide/ide0/hdb"), nullptr);
    EXPECT_EQ(idefake::proc_find("ide/ide0/hda/capacity"), nullptr);  // no subdriver
    EXPECT_EQ(read("ide/ide0/channel"), "0\n");
    EXPECT_EQ(read("ide/ide1/channel"), "1\n");
    EXPECT_EQ(read("ide/ide0/mate"), "ide1\n");
    EXPECT_EQ(read("ide/ide0/model"), "pci\n");
    EXPECT_EQ(read("ide/ide0/hda/driver"), "(none)\n");
    EXPECT_EQ(read("ide/ide0/hda/media"), "disk\n");
    EXPECT_EQ(read("ide/ide0/hda/model"), "QEMU HARDDISK\n");
    char link[64];
    proc_entry* l = idefake::proc_find("ide/hda");
    EXPECT_EQ(l->readlink_proc(l, link), 8);
    EXPECT_EQ(std::string(link, 8), "ide0/hda");
    ide_hwifs[1].present = 0;
    EXPECT_EQ(read("ide/ide0/mate"), "(none)\n");
    ide_hwifs[0].chipset = 12;
    EXPECT_EQ(read("ide/ide0/model"), "(unknown)\n");
}

TEST_F(IdeProc, ConfigShowsTheWholeSpaceWithUnreadableBytes)
{
    idefake::pci_read_fails.insert({dev, 0x2F});
    std::string text = read("ide/ide0/config");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "pci bus 00 device 09 vid 8086 did 7010 channel 0\n");
    std::string second = text.substr(text.find('\n') + 1, 48);
    EXPECT_EQ(second, "86 80 10 70 05 00 00 00 00 80 01 01 00 00 00 00\n");
    EXPECT_NE(text.find("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ??\n"), std::string::npos);
    EXPECT_TRUE(logged("proc_ide_read_config: error 134 reading bus 00 dev 09 reg 0x2f\n"));
    EXPECT_EQ(text.size(), 49 + 16 * 48u);
    ide_hwifs[1].pci_devp = nullptr;
    EXPECT_EQ(read("ide/ide1/config"), "(none)\n");
}

TEST_F(IdeProc, ConfigWriterChecksEverythingBeforeWritingAnything)
{
    EXPECT_EQ(write("ide/ide0/config", "  P04:0005 R1f6:0a\n"), 17);
    EXPECT_EQ(pci_cfg[dev].cfg[4], 0x05);
    EXPECT_TRUE(p.wrote(0x1F6, 0x0A));
    EXPECT_EQ(write("ide/ide0/config", "P40:12345678 R1f0:beef R1f0:0badcafe"), 36);
    EXPECT_EQ(pci_cfg[dev].cfg[0x43], 0x12);
    EXPECT_TRUE(p.wrote(0x1F0, 0xBEEF));
    EXPECT_TRUE(p.wrote(0x1F0, 0x0BADCAFE));

    struct {
        const char* text;
        const char* reason;
        const char* shown;
    } bad[] = {
        {"P04:07 P05:0005", "misaligned access", "P05:0005"},
        {"P04:07 P42:00000000", "misaligned access", "P42:00000000"},
        {"P04:07 X04:00", "expected 'R' or 'P'", "X04:00"},
        {"P04:07 P:00", "bad/missing register number", "P:00"},
        {"P04:07 P100:00", "bad/missing register number", "P100:00"},
        {"P04:07 R12345:00", "bad/missing register number", "R12345:00"},
        {"P04:07 P04=00", "missing ':'", "P04=00"},
        {"P04:07 P04:005", "bad data, 2/4/8 digits required", "P04:005"},
        {"P04:07 P04:05x", "expected whitespace after data", "P04:05x"},
        {"P04:07 Q\x01\x02 very long item text", "expected 'R' or 'P'", "Q?? very long i"},
    };
    for (auto& b : bad) {
        fake::klog.clear();
        EXPECT_EQ(write("ide/ide0/config", b.text), -22) << b.text;
        std::string want = std::string("parse error\nproc_ide: error: ") + b.reason + ": '" + b.shown + "'\n";
        EXPECT_EQ(fake::klog, want);
        EXPECT_EQ(pci_cfg[dev].cfg[4], 0x05) << "nothing written";
    }
    // A PCI item on an interface without a PCI device.
    ide_hwifs[1].pci_devp = nullptr;
    fake::klog.clear();
    EXPECT_EQ(write("ide/ide1/config", "R170:01 P04:07"), -22);
    EXPECT_TRUE(logged("not a PCI device: 'P04:07'"));
    EXPECT_EQ(write("ide/ide1/config", "R170:01"), 7);

    idefake::pci_write_fails.insert({dev, 0x10});
    fake::klog.clear();
    EXPECT_EQ(write("ide/ide0/config", "P10:ff"), -5);
    EXPECT_TRUE(logged("proc_ide_write_config: error writing byte at bus 00 dev 09 reg 0x10 value 0xff\n"
                       "proc_ide_write_config: error 134\n"));

    fake::has_capability = 0;
    EXPECT_EQ(write("ide/ide0/config", "P04:07"), -13);
    EXPECT_EQ(pci_cfg[dev].cfg[4], 0x05);
}

TEST_F(IdeProc, ConfigWriterGivesUpOnABusyChannel)
{
    ide_group& g1 = groups[1];
    g1.busy = 1;  // the mate's group
    idefake::on_schedule = [] { jiffies = jiffies + 50; };
    EXPECT_EQ(write("ide/ide0/config", "P04:07"), -16);
    EXPECT_TRUE(logged("/proc/ide/ide0/config: channel(s) busy, cannot write\n"));
    EXPECT_EQ(pci_cfg[dev].cfg[4], 0x05);
    static ide_group* busy;
    busy = &g1;
    idefake::on_schedule = [] { busy->busy = 0; };
    EXPECT_EQ(write("ide/ide0/config", "P04:07"), 6);
    EXPECT_EQ(pci_cfg[dev].cfg[4], 0x07);
}

TEST_F(IdeProc, SettingsReadAndWritten)
{
    ide_drive& d = ide_hwifs[0].drives[0];
    std::string text = read("ide/ide0/hda/settings");
    EXPECT_EQ(text.substr(0, 58), "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n----\t\t\t-----\t\t---\t\t---\t\t----\n");
    EXPECT_NE(text.find("unmaskirq               0               0               1               rw\n"),
              std::string::npos)
        << text;

    d.io_32bit = 0;
    d.unmask = 0;
    EXPECT_EQ(write("ide/ide0/hda/settings", " \tunmaskirq:1 io_32bit:3"), 22);
    EXPECT_EQ(d.unmask, 1);
    EXPECT_EQ(d.io_32bit, 3);

    // A value the setting refuses fails the write with the first refusal;
    // the other items are still written. bswap is read-only, as the disk
    // driver adds it.
    ide_add_setting(&d, "bswap", SETTING_READ, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &d.bswap, nullptr);
    struct {
        const char* text;
        int result;
    } refused[] = {
        {"unmaskirq:0 io_32bit:9", -22},  // above the maximum
        {"using_dma:5", -22},             // above the maximum
        {"bswap:1 io_32bit:9", -1},       // read-only, then out of range
        {"io_32bit:9 unmaskirq:0 bswap:1", -22},
    };
    const unsigned dma = d.using_dma;
    for (const auto& c : refused) {
        d.io_32bit = 3;
        d.unmask = 1;
        d.bswap = 0;
        EXPECT_EQ(write("ide/ide0/hda/settings", c.text), c.result) << c.text;
        EXPECT_EQ(d.io_32bit, 3) << c.text;
        EXPECT_EQ(d.bswap, 0) << c.text;
        EXPECT_EQ(d.unmask, strstr(c.text, "unmaskirq:0") ? 0 : 1) << c.text;
    }
    EXPECT_EQ(d.using_dma, dma);
    ide_remove_setting(&d, "bswap");
    d.io_32bit = 0;

    for (const char* bad : {"unmaskirq=1", "unmaskirq:1x", "nosuchsetting:1", "unmaskirq:0 io_32bit"}) {
        d.unmask = 1;
        fake::klog.clear();
        EXPECT_EQ(write("ide/ide0/hda/settings", bad), -22) << bad;
        EXPECT_EQ(fake::klog, "proc_ide_write_settings(): parse error\n");
        EXPECT_EQ(d.unmask, 1) << "nothing changed by " << bad;
    }
    fake::has_capability = 0;
    EXPECT_EQ(write("ide/ide0/hda/settings", "unmaskirq:0"), -13);
    EXPECT_EQ(d.unmask, 1);
    EXPECT_EQ(write("ide/ide0/hda/driver", "ide-disk"), -13);
    fake::has_capability = 1;
    EXPECT_EQ(write("ide/ide0/hda/settings", std::string(5000, ' ')), -22);
}

}  // namespace
