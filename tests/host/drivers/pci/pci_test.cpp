// The PCI list over a fake configuration space: the direct mechanisms'
// port protocol, the exported calls' alignment rules, the sanity check,
// scanning (functions, header types, 64-bit bases, bridge numbering),
// ghosts, I/O assignment, BIOS-order sorting, the option words, the name
// tables and the /proc texts and device files.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "../../../../drivers/pci/pci_internal.h"
#include "../../fakes/kernel_fakes.h"
#include "../../fakes/klog.h"
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>

// ---------------------------------------------------------------------------
// What the PCI code calls outside itself.

namespace {
std::vector<std::pair<unsigned long, unsigned long>> busy_regions;
}  // namespace

void* kmalloc(size_t size, int) { return malloc(size); }
void kfree(const void* p) { free(const_cast<void*>(p)); }
int check_region(unsigned long from, unsigned long extent)
{
    for (auto& r : busy_regions)
        if (from < r.first + r.second && r.first < from + extent)
            return -16;
    return 0;
}
int skip_ioapic_setup = 1;
namespace fake {
task_struct* current_task;
}
namespace {
std::map<std::tuple<int, int, int>, int> apic_table;
}
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
    auto it = apic_table.find({bus, slot, pin});
    return it == apic_table.end() ? -1 : it->second;
}
proc_entry proc_root;
proc_entry* proc_bus;
inode_operations proc_array_inode_operations;
namespace {
std::vector<proc_entry*> created;
}
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    proc_entry* e = static_cast<proc_entry*>(calloc(1, sizeof(proc_entry)));
    e->name = strdup(name);
    e->mode = mode;
    e->parent = parent;
    created.push_back(e);
    return e;
}
void remove_proc_entry(const char*, proc_entry*) {}
int proc_register(proc_entry*, proc_entry* dp)
{
    created.push_back(dp);
    return 0;
}

// The BIOS's "find device" answers for the sorting tests.
namespace {
std::vector<std::pair<u8, u8>> bios_order;  // bus, devfn
}
int pci_bios_find_device(u16 vendor, u16 device, u16 index, u8* bus, u8* devfn)
{
    int n = 0;
    for (auto& bd : bios_order) {
        pci_dev* d = pci_find_slot(bd.first, bd.second);
        u16 v = d ? d->vendor : 0, dv = d ? d->device : 0;
        if (!d) {
            // A device the list does not hold: matches any ids.
            v = vendor, dv = device;
        }
        if (v == vendor && dv == device && n++ == index) {
            *bus = bd.first;
            *devfn = bd.second;
            return 0;
        }
    }
    return PCIBIOS_DEVICE_NOT_FOUND;
}
pci_access* pci_find_bios() { return nullptr; }

namespace {

// ---------------------------------------------------------------------------
// A configuration space: 256 bytes per function, with the writable bits of
// each base address register given by its size.

struct function {
    u8 regs[256] = {};
    u32 bar_size[6] = {};  // 0: the register is absent (reads 0)
    bool io[6] = {};
};

struct config_space {
    std::map<std::pair<int, int>, function> fns;  // (bus, devfn)

    function& add(int bus, int devfn, u16 vendor, u16 device, u32 class_code, u8 hdr = 0)
    {
        function& f = fns[{bus, devfn}];
        memcpy(f.regs + 0, &vendor, 2);
        memcpy(f.regs + 2, &device, 2);
        u32 cr = class_code << 8 | 1;
        memcpy(f.regs + 8, &cr, 4);
        f.regs[0x0e] = hdr;
        return f;
    }
    bool present(int bus, int devfn) const { return fns.count({bus, devfn}); }
    u32 read(int bus, int devfn, int where, int width)
    {
        auto it = fns.find({bus, devfn});
        if (it == fns.end())
            return width == 4 ? 0xffffffff : width == 2 ? 0xffff : 0xff;
        u32 v = 0;
        memcpy(&v, it->second.regs + where, width);
        return v;
    }
    void write(int bus, int devfn, int where, int width, u32 v)
    {
        auto it = fns.find({bus, devfn});
        if (it == fns.end())
            return;
        function& f = it->second;
        int nbars = (f.regs[0x0e] & 0x7f) == 1 ? 2 : 6;
        if (where >= 0x10 && where < 0x10 + 4 * nbars && width == 4) {
            int i = (where - 0x10) / 4;
            if (!f.bar_size[i]) {
                v = 0;
            } else {
                u32 low = f.io[i] ? 1 : 0;
                v = (v & ~(f.bar_size[i] - 1)) | low;
                if (f.io[i])
                    v &= 0xffff | 1;  // 16-bit I/O decoder
            }
        }
        memcpy(f.regs + where, &v, width);
    }
};

config_space space;

int rb(u8 b, u8 d, u8 w, u8* v) { return *v = u8(space.read(b, d, w, 1)), 0; }
int rw(u8 b, u8 d, u8 w, u16* v) { return *v = u16(space.read(b, d, w, 2)), 0; }
int rd(u8 b, u8 d, u8 w, u32* v) { return *v = space.read(b, d, w, 4), 0; }
int wb(u8 b, u8 d, u8 w, u8 v) { return space.write(b, d, w, 1, v), 0; }
int ww(u8 b, u8 d, u8 w, u16 v) { return space.write(b, d, w, 2, v), 0; }
int wd(u8 b, u8 d, u8 w, u32 v) { return space.write(b, d, w, 4, v), 0; }
pci_access fake_access = {1, rb, rw, rd, wb, ww, wd};

int accesses;
int counting_rw(u8 b, u8 d, u8 w, u16* v)
{
    accesses++;
    return rw(b, d, w, v);
}

void reset_list()
{
    space = {};
    pci_devices = nullptr;
    pci_last_dev_p = &pci_devices;
    memset(&pci_root, 0, sizeof(pci_root));
    pci_reverse = 0;
    pci_probe = 7;
    pci_bios_present = 0;
    pci_last_io_addr = 0x5800;
    access_pci = &fake_access;
    fake::messages.clear();
    busy_regions.clear();
    bios_order.clear();
    apic_table.clear();
    skip_ioapic_setup = 1;
    isa_dma_bridge_buggy = 0;
    fake::reset();
}

std::vector<std::string> listed()
{
    std::vector<std::string> out;
    for (pci_dev* d = pci_devices; d; d = d->next) {
        char b[32];
        snprintf(b, sizeof b, "%02x:%02x.%x %04x:%04x", d->bus->number, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                 d->vendor, d->device);
        out.push_back(b);
    }
    return out;
}

class PciList : public ::testing::Test {
protected:
    void SetUp() override { reset_list(); }
    void scan()
    {
        pci_root.subordinate = u8(pci_scan_bus(&pci_root));
        pcibios_fixup();
    }
};

// ---------------------------------------------------------------------------
// Direct mechanisms over recorded ports.

struct port_log {
    std::vector<std::string> ops;
    u32 next_in = 0;
} ports;

void rec(const char* what, u32 v, u16 port)
{
    char b[64];
    snprintf(b, sizeof b, "%s %x %x", what, v, port);
    ports.ops.push_back(b);
}

TEST(PciMechanisms, Conf1AddressAndDataPorts)
{
    ports = {};
    fake::port_outl = [](u32 v, u16 p) { rec("outl", v, p); };
    fake::port_in = [](u16 p) -> u8 { rec("inb", 0, p); return 0x5a; };
    fake::port_inw = [](u16 p) -> u16 { rec("inw", 0, p); return 0x1234; };
    fake::port_inl = [](u16 p) -> u32 { rec("inl", 0, p); return 0xdeadbeef; };
    u8 b;
    u16 w;
    u32 d;
    EXPECT_EQ(pci_direct_conf1.read_config_byte(2, 0x11, 0x3f, &b), 0);
    EXPECT_EQ(pci_direct_conf1.read_config_word(2, 0x11, 0x3e, &w), 0);
    EXPECT_EQ(pci_direct_conf1.read_config_dword(2, 0x11, 0x3c, &d), 0);
    EXPECT_EQ(b, 0x5a);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(d, 0xdeadbeefu);
    std::vector<std::string> want = {"outl 8002113c cf8", "inb 0 cff", "outl 8002113c cf8", "inw 0 cfe",
                                     "outl 8002113c cf8", "inl 0 cfc"};
    EXPECT_EQ(ports.ops, want);
    fake::port_outl = nullptr;
    fake::port_in = nullptr;
    fake::port_inw = nullptr;
    fake::port_inl = nullptr;
}

TEST(PciMechanisms, Conf2EnablesFunctionAndRefusesHighDevices)
{
    ports = {};
    fake::port_out = [](u8 v, u16 p) { rec("outb", v, p); };
    fake::port_inw = [](u16 p) -> u16 { rec("inw", 0, p); return 0x8086; };
    u16 w;
    // Device 3, function 2, register 0x0a.
    EXPECT_EQ(pci_direct_conf2.read_config_word(1, PCI_DEVFN(3, 2), 0x0a, &w), 0);
    std::vector<std::string> want = {"outb f4 cf8", "outb 1 cfa", "inw 0 c30a", "outb 0 cf8"};
    EXPECT_EQ(ports.ops, want);
    ports.ops.clear();
    EXPECT_EQ(pci_direct_conf2.read_config_word(0, PCI_DEVFN(17, 0), 0, &w), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_TRUE(ports.ops.empty());
    fake::port_out = nullptr;
    fake::port_inw = nullptr;
}

TEST_F(PciList, MisalignedAccessesRefusedWithoutTouchingTheDevice)
{
    pci_access counting = fake_access;
    counting.read_config_word = counting_rw;
    access_pci = &counting;
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    accesses = 0;
    u16 w;
    u32 d;
    u8 b;
    EXPECT_EQ(pcibios_read_config_word(0, 0, 0x03, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(pcibios_read_config_dword(0, 0, 0x02, &d), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(pcibios_write_config_word(0, 0, 0x05, 1), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(pcibios_write_config_dword(0, 0, 0x06, 1), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(accesses, 0);
    EXPECT_EQ(pcibios_read_config_byte(0, 0, 0x03, &b), 0);
    EXPECT_EQ(pcibios_read_config_word(0, 0, 0x02, &w), 0);
    EXPECT_EQ(w, 0x1237);
    EXPECT_EQ(accesses, 1);
    access_pci = &pci_access_none;
    EXPECT_EQ(pcibios_read_config_byte(0, 0, 0, &b), PCIBIOS_FUNC_NOT_SUPPORTED);
    EXPECT_EQ(pcibios_present(), 0);
}

TEST_F(PciList, OptionWords)
{
    struct {
        const char* words;
        u32 probe;
        u32 io;
        const char* complaint;
    } cases[] = {
        {"off", 0, 0x5800, nullptr},
        {"bios", 1, 0x5800, nullptr},
        {"nobios", 6, 0x5800, nullptr},
        {"conf1", 0x402, 0x5800, nullptr},
        {"conf2", 0x404, 0x5800, nullptr},
        {"nosort,nopeer", 0x907, 0x5800, nullptr},
        {"io=a000", 7, 0xa000, nullptr},
        {"io=12k", 7, 0x5800, "PCI: Unknown option `io=12k'\n"},
        {"bogus", 7, 0x5800, "PCI: Unknown option `bogus'\n"},
        {",,reverse", 7, 0x5800, nullptr},
    };
    for (auto& c : cases) {
        reset_list();
        char buf[64];
        strcpy(buf, c.words);
        pci_setup(buf, nullptr);
        EXPECT_EQ(pci_probe, c.probe) << c.words;
        EXPECT_EQ(pci_last_io_addr, c.io) << c.words;
        EXPECT_EQ(fake::messages, c.complaint ? std::string("<3>") + c.complaint : "") << c.words;
    }
    EXPECT_EQ(pci_reverse, 1);
}

TEST_F(PciList, ScanFindsFunctionsAndSkipsAbsentOnes)
{
    space.add(0, PCI_DEVFN(0, 0), 0x8086, 0x1237, 0x060000);
    // Multi-function slot 1: functions 0 and 1.
    space.add(0, PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100, 0x80);
    function& ide = space.add(0, PCI_DEVFN(1, 1), 0x8086, 0x7010, 0x010180);
    ide.bar_size[4] = 16, ide.io[4] = true;
    u32 bmi = 0xc001;
    memcpy(ide.regs + 0x20, &bmi, 4);
    // Single-function slot 3 whose function 1 would answer: never probed.
    space.add(0, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x030000);
    space.add(0, PCI_DEVFN(3, 1), 0x1234, 0x2222, 0x030000);
    // Device ids that mean "nothing here".
    space.add(0, PCI_DEVFN(4, 0), 0xffff, 0x0000, 0);
    // devfn 255 is never probed.
    space.add(0, 255, 0x1234, 0x3333, 0x020000);
    scan();
    std::vector<std::string> want = {"00:00.0 8086:1237", "00:01.0 8086:7000", "00:01.1 8086:7010",
                                     "00:03.0 1234:1111"};
    EXPECT_EQ(listed(), want);
    pci_dev* d = pci_find_device(0x8086, 0x7010, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->class_, 0x010180u);
    EXPECT_EQ(d->base_address[4], 0xc001u);
    EXPECT_EQ(pci_find_class(0x030000, nullptr), pci_find_slot(0, PCI_DEVFN(3, 0)));
    EXPECT_EQ(pci_find_class(0x030000, pci_find_class(0x030000, nullptr)), nullptr);
    u8 bus, devfn;
    EXPECT_EQ(pcibios_find_device(0x8086, 0x7010, 0, &bus, &devfn), 0);
    EXPECT_EQ(devfn, PCI_DEVFN(1, 1));
    EXPECT_EQ(pcibios_find_device(0x8086, 0x7010, 1, &bus, &devfn), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pcibios_find_class(0x060100, 0, &bus, &devfn), 0);
    EXPECT_EQ(devfn, PCI_DEVFN(1, 0));
}

TEST_F(PciList, HeaderTypesAndBases)
{
    // A header type that does not fit the class is dropped with its line.
    space.add(0, PCI_DEVFN(2, 0), 0x1000, 0x0001, 0x060400, 0);
    // A 64-bit memory base with a zero upper half keeps its lower half.
    function& f = space.add(0, PCI_DEVFN(5, 0), 0x1000, 0x0012, 0x010000);
    u32 lo = 0xfebf0004, hi = 0;
    memcpy(f.regs + 0x10, &lo, 4);
    memcpy(f.regs + 0x14, &hi, 4);
    f.regs[0x3d] = 1;
    f.regs[0x3c] = 11;
    u32 rom = 0xffffffff;
    memcpy(f.regs + 0x30, &rom, 4);
    // Another with an upper half: unusable.
    function& g = space.add(0, PCI_DEVFN(6, 0), 0x1000, 0x0013, 0x010000);
    hi = 1;
    memcpy(g.regs + 0x10, &lo, 4);
    memcpy(g.regs + 0x14, &hi, 4);
    scan();
    EXPECT_NE(fake::messages.find("<3>PCI: 00:10 [1000/0001/060400] has unknown header type 00, ignoring.\n"),
              std::string::npos);
    pci_dev* d = pci_find_slot(0, PCI_DEVFN(5, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->base_address[0], 0xfebf0004u);
    EXPECT_EQ(d->base_address[1], 0u);
    EXPECT_EQ(d->irq, 11u);
    EXPECT_EQ(d->rom_address, 0u);
    pci_dev* e = pci_find_slot(0, PCI_DEVFN(6, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->base_address[0], 0u);
    EXPECT_NE(fake::messages.find("PCI: Unable to handle 64-bit address for device 00:30\n"), std::string::npos);
}

TEST_F(PciList, BridgeNumbering)
{
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    // A bridge the firmware left unnumbered, and behind it another.
    space.add(0, PCI_DEVFN(3, 0), 0x1b36, 0x0001, 0x060400, 1);
    space.add(1, PCI_DEVFN(0, 0), 0x1b36, 0x0001, 0x060400, 1);
    space.add(2, PCI_DEVFN(1, 0), 0x8086, 0x100e, 0x020000);
    scan();
    EXPECT_EQ(pci_root.subordinate, 2);
    u32 buses = space.read(0, PCI_DEVFN(3, 0), 0x18, 4);
    EXPECT_EQ(buses & 0xffffff, 0x020100u);  // primary 0, secondary 1, subordinate 2
    buses = space.read(1, 0, 0x18, 4);
    EXPECT_EQ(buses & 0xffffff, 0x020201u);
    pci_dev* nic = pci_find_device(0x8086, 0x100e, nullptr);
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->bus->number, 2);
    EXPECT_EQ(nic->bus->parent->number, 1);
    EXPECT_EQ(nic->bus->parent->self, pci_find_slot(0, PCI_DEVFN(3, 0)));
}

TEST_F(PciList, FirmwareNumberedBridgeKeepsItsNumbers)
{
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    function& br = space.add(0, PCI_DEVFN(3, 0), 0x1b36, 0x0001, 0x060400, 1);
    u32 buses = 0x050500;  // primary 0, secondary 5, subordinate 5
    memcpy(br.regs + 0x18, &buses, 4);
    space.add(5, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x020000);
    scan();
    EXPECT_EQ(pci_root.subordinate, 5);
    pci_dev* nic = pci_find_device(0x8086, 0x100e, nullptr);
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->bus->number, 5);
}

TEST_F(PciList, GhostsOfMirroredSlotsAreDropped)
{
    for (int slot = 0; slot < 2; slot++) {
        space.add(0, PCI_DEVFN(slot, 0), 0x8086, u16(slot ? 0x7000 : 0x1237), slot ? 0x060100 : 0x060000);
        space.add(0, PCI_DEVFN(slot + 16, 0), 0x8086, u16(slot ? 0x7000 : 0x1237), slot ? 0x060100 : 0x060000);
    }
    scan();
    std::vector<std::string> want = {"00:00.0 8086:1237", "00:01.0 8086:7000"};
    EXPECT_EQ(listed(), want);
    EXPECT_NE(fake::messages.find("PCI: Ignoring ghost devices on bus 0\n"), std::string::npos);
    EXPECT_EQ(pci_root.devices->sibling->sibling, nullptr);
}

TEST_F(PciList, NoGhostsWithoutAHostBridgeOrAMirror)
{
    space.add(0, PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100);
    space.add(0, PCI_DEVFN(17, 0), 0x8086, 0x7000, 0x060100);
    scan();
    EXPECT_EQ(listed().size(), 2u);
    reset_list();
    space.add(0, PCI_DEVFN(0, 0), 0x8086, 0x1237, 0x060000);
    space.add(0, PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100);
    space.add(0, PCI_DEVFN(16, 0), 0x8086, 0x1237, 0x060000);
    scan();
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_EQ(fake::messages.find("ghost"), std::string::npos);
}

TEST_F(PciList, UnassignedIoWindowsGetAddresses)
{
    char word[] = "io=a000";
    pci_setup(word, nullptr);
    function& nic = space.add(0, PCI_DEVFN(4, 0), 0x10ec, 0x8029, 0x020000);
    nic.bar_size[0] = 32, nic.io[0] = true;
    u32 one = 1;
    memcpy(nic.regs + 0x10, &one, 4);
    // Asking for 512 ports: left unassigned.
    function& big = space.add(0, PCI_DEVFN(5, 0), 0x10ec, 0x8139, 0x020000);
    big.bar_size[0] = 512, big.io[0] = true;
    memcpy(big.regs + 0x10, &one, 4);
    // The next free window skips a busy region.
    function& third = space.add(0, PCI_DEVFN(6, 0), 0x1011, 0x0009, 0x020000);
    third.bar_size[0] = 32, third.io[0] = true;
    memcpy(third.regs + 0x10, &one, 4);
    busy_regions.push_back({0xa020, 0x10});
    scan();
    EXPECT_EQ(pci_find_slot(0, PCI_DEVFN(4, 0))->base_address[0], 0xa001u);
    EXPECT_NE(fake::messages.find("PCI: Assigning I/O space a000-a01f to device 00:20\n"), std::string::npos);
    EXPECT_EQ(pci_find_slot(0, PCI_DEVFN(5, 0))->base_address[0], 0u);
    EXPECT_EQ(space.read(0, PCI_DEVFN(5, 0), 0x10, 4) & ~3u, 0u);
    EXPECT_EQ(pci_find_slot(0, PCI_DEVFN(6, 0))->base_address[0], 0xa041u);
    // Decoding is switched on for devices that use I/O.
    EXPECT_EQ(space.read(0, PCI_DEVFN(4, 0), 4, 2) & 1, 1u);
    EXPECT_NE(fake::messages.find("PCI: Enabling I/O for device 00:20\n"), std::string::npos);
}

TEST_F(PciList, IrqThroughTheIoApicAndTheBridgePin)
{
    skip_ioapic_setup = 0;
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    space.add(0, PCI_DEVFN(3, 0), 0x1b36, 0x0001, 0x060400, 1);
    function& nic = space.add(1, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x020000);
    nic.regs[0x3d] = 1;  // INTA
    nic.regs[0x3c] = 10;
    apic_table[{0, 3, 2}] = 19;  // the bridge's entry for the rotated pin
    scan();
    EXPECT_EQ(pci_find_device(0x8086, 0x100e, nullptr)->irq, 19u);
    EXPECT_NE(fake::messages.find("<4>PCI: using PPB(B0,I3,P2) to get irq 19\n"), std::string::npos);
}

TEST_F(PciList, SortsInBiosOrder)
{
    pci_probe |= PCI_BIOS_SORT;
    space.add(0, PCI_DEVFN(1, 0), 0x8086, 0x1237, 0x060000);
    space.add(0, PCI_DEVFN(2, 0), 0x10ec, 0x8029, 0x020000);
    space.add(0, PCI_DEVFN(3, 0), 0x10ec, 0x8029, 0x020000);
    space.add(0, PCI_DEVFN(4, 0), 0x1234, 0x1111, 0x030000);
    bios_order = {{0, PCI_DEVFN(3, 0)}, {0, PCI_DEVFN(1, 0)}, {0, PCI_DEVFN(2, 0)}};
    scan();
    std::vector<std::string> want = {"00:01.0 8086:1237", "00:03.0 10ec:8029", "00:02.0 10ec:8029",
                                     "00:04.0 1234:1111"};
    EXPECT_EQ(listed(), want);
    EXPECT_NE(fake::messages.find("PCI: Device 00:20 not found by BIOS\n"), std::string::npos);
    // Appending after the sort goes to the new tail.
    EXPECT_EQ(*pci_last_dev_p, nullptr);
    EXPECT_EQ(pci_last_dev_p, &pci_find_slot(0, PCI_DEVFN(4, 0))->next);
}

TEST_F(PciList, QuirkEnablesPassiveRelease)
{
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    space.add(0, PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100);
    scan();
    pci_quirks_init();
    EXPECT_EQ(space.read(0, PCI_DEVFN(1, 0), 0x82, 1) & 2, 2u);
    EXPECT_NE(fake::messages.find("PCI: 00:00 [8086/1237]: Passive release enable (00)\nPIIX3: Enabling Passive Release\n"),
              std::string::npos);
}

TEST_F(PciList, SanityCheckNeedsAKnownDeviceUnlessSkipped)
{
    // Only an unknown vendor's network card on bus 0.
    space.add(0, PCI_DEVFN(3, 0), 0x10ec, 0x8029, 0x020000);
    pci_probe = PCI_PROBE_CONF1;
    // The check itself is reached through the method choice, which needs
    // the ports; here its rule is checked through conf1 over the fake
    // ports answering from the same space.
    static u32 addr;
    fake::port_out = [](u8, u16) {};
    fake::port_outl = [](u32 v, u16 p) {
        if (p == 0xcf8)
            addr = v;
    };
    fake::port_inl = [](u16 p) -> u32 {
        if (p == 0xcf8)
            return addr;
        return space.read((addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xfc, 4);
    };
    fake::port_inw = [](u16 p) -> u16 {
        return u16(space.read((addr >> 16) & 0xff, (addr >> 8) & 0xff, (addr & 0xfc) | (p & 2), 2));
    };
    access_pci = &pci_access_none;
    pcibios_init();
    EXPECT_EQ(access_pci, &pci_access_none);
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    pcibios_init();
    EXPECT_EQ(access_pci, &pci_direct_conf1);
    EXPECT_NE(fake::messages.find("PCI: Using configuration type 1\n"), std::string::npos);
    // "conf1" skips the check.
    reset_list();
    space.add(0, PCI_DEVFN(3, 0), 0x10ec, 0x8029, 0x020000);
    access_pci = &pci_access_none;
    char w[] = "conf1";
    pci_setup(w, nullptr);
    pcibios_init();
    EXPECT_EQ(access_pci, &pci_direct_conf1);
    fake::port_out = nullptr;
    fake::port_outl = nullptr;
    fake::port_inl = nullptr;
    fake::port_inw = nullptr;
}

// The whole tables: 570 device rows and 138 named vendors, every row's
// vendor among them, and names for every function of the emulator's board
// and of the cards the tests add.
TEST(PciNames, WholeTables)
{
    EXPECT_EQ(dev_info_rows, 570);
    int vendors = 0;
    for (unsigned v = 0; v <= 0xffff; v++)
        vendors += strcmp(pci_strvendor(v), "Unknown vendor") != 0;
    EXPECT_EQ(vendors, 138);
    for (int i = 0; i < dev_info_rows; i++)
        EXPECT_STRNE(pci_strvendor(dev_info[i].vendor), "Unknown vendor") << std::hex << dev_info[i].vendor;
    const struct {
        u16 vendor, device;
    } emulated[] = {
        {0x8086, 0x1237}, {0x8086, 0x7000}, {0x8086, 0x7010}, {0x8086, 0x7113},  // the board
        {0x1234, 0x1111},                                                      // its display
        {0x8086, 0x100e}, {0x1022, 0x2000}, {0x1b36, 0x0001},                  // cards of the tests
        {0x1af4, 0x1004}, {0x8086, 0x7020}, {0x8086, 0x7111}, {0x10ec, 0x8139},
    };
    for (const auto& e : emulated) {
        EXPECT_STRNE(pci_strdev(e.vendor, e.device), "Unknown device") << std::hex << e.vendor << ":" << e.device;
        EXPECT_STRNE(pci_strvendor(e.vendor), "Unknown vendor") << std::hex << e.vendor;
    }
}

TEST(PciNames, TablesAndLookups)
{
    for (int i = 1; i < dev_info_rows; i++) {
        bool ascending = dev_info[i - 1].vendor < dev_info[i].vendor ||
                         (dev_info[i - 1].vendor == dev_info[i].vendor && dev_info[i - 1].device < dev_info[i].device);
        EXPECT_TRUE(ascending) << i;
    }
    for (int i = 0; i < dev_info_rows; i++)
        EXPECT_EQ(pci_lookup_dev(dev_info[i].vendor, dev_info[i].device), &dev_info[i]);
    EXPECT_STREQ(pci_strdev(0x8086, 0x7000), "82371SB PIIX3 ISA");
    EXPECT_STREQ(pci_strdev(0x8086, 0x1237), "82441FX Natoma");
    EXPECT_STREQ(pci_strdev(0x0e11, 0x6010), "Hot Plug PCI Bridge");
    EXPECT_STREQ(pci_strdev(0x8086, 0x0001), "Unknown device");
    EXPECT_STREQ(pci_strvendor(0x1106), "VIA Technologies");
    EXPECT_STREQ(pci_strvendor(0x0e11), "Compaq");
    EXPECT_STREQ(pci_strvendor(0x1000), "NCR");
    EXPECT_STREQ(pci_strvendor(0x1002), "ATI");
    EXPECT_STREQ(pci_strvendor(0x8086), "Intel");
    EXPECT_STREQ(pci_strvendor(0x4444), "Unknown vendor");
    EXPECT_STREQ(pci_strclass(0x060000), "Host bridge");
    EXPECT_STREQ(pci_strclass(0x0c0310), "USB Controller");
    EXPECT_STREQ(pci_strclass(0xff0000), "Hot Swap Controller");
    EXPECT_STREQ(pci_strclass(0x0d0000), "Unknown class");
}

// ---------------------------------------------------------------------------
// The /proc texts.

TEST_F(PciList, DevicesFileLinesAndWindows)
{
    function& h = space.add(0, 0, 0x8086, 0x1237, 0x060000);
    (void)h;
    function& vga = space.add(0, PCI_DEVFN(2, 0), 0x1234, 0x1111, 0x030000);
    u32 bar = 0xfd000008, rom = 0xfebe0000;
    memcpy(vga.regs + 0x10, &bar, 4);
    memcpy(vga.regs + 0x30, &rom, 4);
    function& nic = space.add(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000);
    nic.regs[0x3d] = 1;
    nic.regs[0x3c] = 11;
    scan();
    std::string all =
        "0000\t80861237\t0\t00000000\t00000000\t00000000\t00000000\t00000000\t00000000\t00000000\n"
        "0010\t12341111\t0\tfd000008\t00000000\t00000000\t00000000\t00000000\t00000000\tfebe0000\n"
        "0018\t8086100e\tb\t00000000\t00000000\t00000000\t00000000\t00000000\t00000000\t00000000\n";
    char page[4096];
    // Every window of the text, read through the producer's start pointer.
    for (off_t off = 0; off <= off_t(all.size()); off += 7) {
        for (int count : {1, 5, 90, 3072}) {
            char* start = nullptr;
            int n = get_pci_dev_info(page, &start, off, count, 0);
            std::string want = all.substr(size_t(off), size_t(count));
            ASSERT_EQ(n, int(want.size())) << off << " " << count;
            if (n) {
                EXPECT_EQ(std::string(start, size_t(n)), want) << off << " " << count;
            }
        }
    }
}

TEST_F(PciList, ProcPciTextAndPageLimit)
{
    space.add(0, 0, 0x8086, 0x1237, 0x060000);
    function& nic = space.add(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000);
    nic.regs[0x3d] = 1;
    nic.regs[0x3c] = 11;
    u16 status = 0x0280;  // medium devsel, fast back-to-back
    memcpy(nic.regs + 6, &status, 2);
    nic.regs[0x0d] = 0;
    nic.bar_size[0] = 0x20000;
    nic.bar_size[1] = 64, nic.io[1] = true;
    u32 mem = 0xfebc0000, io = 0xc001;
    memcpy(nic.regs + 0x10, &mem, 4);
    memcpy(nic.regs + 0x14, &io, 4);
    nic.regs[0x04] = 7;
    scan();
    static task_struct me;
    strcpy(me.comm, "cat");
    fake::current_task = &me;
    char page[4096];
    int n = get_pci_list(page);
    std::string text(page, size_t(n));
    EXPECT_EQ(text,
              "PCI devices found:\n"
              "  Bus  0, device   0, function  0:\n"
              "    Host bridge: Intel 82441FX Natoma (rev 1).\n"
              "      Fast devsel.  Master Capable.  No bursts.  \n"
              "  Bus  0, device   3, function  0:\n"
              "    Ethernet controller: Intel 82540EM Gigabit (rev 1).\n"
              "      Medium devsel.  Fast back-to-back capable.  IRQ 11.  Master Capable.  No bursts.  \n"
              "      Non-prefetchable 32 bit memory at 0xfebc0000 [0xfebc0000].\n"
              "      I/O at 0xc000 [0xc001].\n");
    EXPECT_NE(fake::messages.find("<6>cat uses obsolete /proc/pci interface\n"), std::string::npos);
    // Many devices: the text stops at its page with the warning.
    reset_list();
    for (int bus = 0; bus < 1; bus++)
        for (int slot = 0; slot < 32; slot++)
            for (int fn = 0; fn < 8; fn++)
                space.add(bus, PCI_DEVFN(slot, fn), 0x1234, 0x5678, 0x0d0000, fn == 0 ? 0x80 : 0);
    scan();
    n = get_pci_list(page);
    EXPECT_LE(n, 4096);
    text.assign(page, size_t(n));
    const std::string warn = "\nwarning: page-size limit reached!\n";
    ASSERT_GE(text.size(), warn.size());
    EXPECT_EQ(text.substr(text.size() - warn.size()), warn);
    fake::current_task = nullptr;
}

// A device file over the fake proc entry.
struct device_file {
    inode ino{};
    dentry den{};
    file f{};
    proc_entry* e = nullptr;
    explicit device_file(pci_dev* d)
    {
        EXPECT_EQ(pci_proc_attach_device(d), 0);
        e = d->procent;
        ino.u.generic_ip = e;
        den.d_inode = &ino;
        f.f_dentry = &den;
        f.f_op = e->ops->default_file_ops;
    }
    long read(char* buf, size_t n) { return long(f.f_op->read(&f, buf, n, &f.f_pos)); }
    long write(const char* buf, size_t n) { return long(f.f_op->write(&f, buf, n, &f.f_pos)); }
    long seek(long off, int whence) { return long(f.f_op->llseek(&f, off, whence)); }
};

TEST_F(PciList, DeviceFileReadWriteSeek)
{
    function& nic = space.add(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000);
    for (int i = 0x40; i < 256; i++)
        nic.regs[i] = u8(i);
    scan();
    pci_dev* d = pci_find_slot(0, PCI_DEVFN(3, 0));
    device_file df(d);
    EXPECT_STREQ(df.e->name, "03.0");
    EXPECT_STREQ(d->bus->procdir->name, "00");
    EXPECT_EQ(df.e->size, 256u);
    EXPECT_EQ(df.e->mode, S_IFREG | 0644);
    char buf[300];
    // An ordinary user sees the first 64 bytes only.
    fake::has_capability = 0;
    EXPECT_EQ(df.read(buf, 256), 64);
    EXPECT_EQ(memcmp(buf, nic.regs, 64), 0);
    EXPECT_EQ(df.seek(63, 0), 63);
    EXPECT_EQ(df.read(buf, 4), 1);
    fake::has_capability = 1;
    EXPECT_EQ(df.seek(0, 0), 0);
    EXPECT_EQ(df.read(buf, 300), 256);
    EXPECT_EQ(memcmp(buf, nic.regs, 256), 0);
    // Odd start and length: byte, word, dwords, word, byte.
    EXPECT_EQ(df.seek(0x41, 0), 0x41);
    EXPECT_EQ(df.read(buf, 10), 10);
    EXPECT_EQ(memcmp(buf, nic.regs + 0x41, 10), 0);
    // Seeks.
    EXPECT_EQ(df.seek(0, 2), 256);
    EXPECT_EQ(df.read(buf, 4), 0);
    EXPECT_EQ(df.seek(1, 2), -22);
    EXPECT_EQ(df.seek(-1, 0), -22);
    EXPECT_EQ(df.seek(-6, 1), 250);
    EXPECT_EQ(df.seek(0, 3), -22);
    // Writes reach configuration space, clipped at 256.
    EXPECT_EQ(df.seek(0x3c, 0), 0x3c);
    EXPECT_EQ(df.write("\x0a", 1), 1);
    EXPECT_EQ(nic.regs[0x3c], 0x0a);
    EXPECT_EQ(df.seek(254, 0), 254);
    EXPECT_EQ(df.write("abcd", 4), 2);
    EXPECT_EQ(nic.regs[254], 'a');
    EXPECT_EQ(nic.regs[255], 'b');
    EXPECT_EQ(df.write("x", 1), 0);
    // A destination the user may not write to.
    fake::fault_begin = buf;
    fake::fault_end = buf + sizeof buf;
    EXPECT_EQ(df.seek(0, 0), 0);
    EXPECT_EQ(df.read(buf, 16), -22);
    fake::fault_begin = fake::fault_end = nullptr;
}

}  // namespace
