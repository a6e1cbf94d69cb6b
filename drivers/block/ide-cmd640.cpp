// The CMD640 controller: its two channels cannot run commands at the same
// time and its read-ahead must match what each drive can take. It is found
// through either PCI configuration mechanism or, when asked for, through its
// local-bus index port; every register access is atomic across processors.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/system.h>
#include <asm/hardirq.h>

extern "C" {
int cmd640_vlb;
}

namespace {

constexpr u16 PCI_CONF_ADDR = 0xCF8, PCI_CONF_DATA = 0xCFC;
constexpr u8 CFR = 0x50;        // configuration: revision in bits 0-1, 0x20 on the local bus
constexpr u8 CNTRL = 0x51;      // bit 0x08: secondary enabled; 0x40/0x80: drive 0/1 read-ahead off
constexpr u8 CMDTIM = 0x52;
constexpr u8 ARTTIM23 = 0x57;   // 0x04/0x08: drive 2/3 read-ahead off
constexpr u8 DRWTIM23 = 0x59;
constexpr u8 BRST = 0x5B;
constexpr u16 SECONDARY_SELECT = 0x176;

u32 cmd640_key;
const char* cmd640_bus_type;
ide_hwif* cmd_hwif0;
ide_hwif* cmd_hwif1;
ide_drive* cmd_drives[4];

u8 (*get_cmd640_reg)(u8 reg);
void (*put_cmd640_reg)(u8 reg, u8 val);

void pause() { outb(0, 0x80); }
u8 in_p(u16 port)
{
    u8 v = inb(port);
    pause();
    return v;
}
void out_p(u8 v, u16 port)
{
    outb(v, port);
    pause();
}

// Runs one access with interrupts off on every processor.
template <typename F>
auto atomically(F f)
{
    unsigned long flags = __global_save_flags();
    __global_cli();
    auto r = f();
    __global_restore_flags(flags);
    return r;
}

u8 get_cmd640_reg_pci1(u8 reg)
{
    return atomically([reg] {
        outl(cmd640_key | (reg & 0xFC), PCI_CONF_ADDR);
        pause();
        return in_p(u16(PCI_CONF_DATA + (reg & 3)));
    });
}
void put_cmd640_reg_pci1(u8 reg, u8 val)
{
    atomically([reg, val] {
        outl(cmd640_key | (reg & 0xFC), PCI_CONF_ADDR);
        pause();
        out_p(val, u16(PCI_CONF_DATA + (reg & 3)));
        return 0;
    });
}

u8 get_cmd640_reg_pci2(u8 reg)
{
    return atomically([reg] {
        out_p(0x10, PCI_CONF_ADDR);
        u8 b = in_p(u16(cmd640_key + reg));
        out_p(0, PCI_CONF_ADDR);
        return b;
    });
}
void put_cmd640_reg_pci2(u8 reg, u8 val)
{
    atomically([reg, val] {
        out_p(0x10, PCI_CONF_ADDR);
        out_p(val, u16(cmd640_key + reg));
        out_p(0, PCI_CONF_ADDR);
        return 0;
    });
}

u8 get_cmd640_reg_vlb(u8 reg)
{
    return atomically([reg] {
        out_p(reg, u16(cmd640_key));
        return in_p(u16(cmd640_key + 4));
    });
}
void put_cmd640_reg_vlb(u8 reg, u8 val)
{
    atomically([reg, val] {
        out_p(reg, u16(cmd640_key));
        out_p(val, u16(cmd640_key + 4));
        return 0;
    });
}

bool match_pci_cmd640_device()
{
    static const u8 ids[4] = {0x95, 0x10, 0x40, 0x06};  // vendor 0x1095, device 0x0640
    for (u8 i = 0; i < 4; i++) {
        if (get_cmd640_reg(i) != ids[i])
            return false;
    }
    return true;
}

bool probe_for_cmd640_pci1()
{
    get_cmd640_reg = get_cmd640_reg_pci1;
    put_cmd640_reg = put_cmd640_reg_pci1;
    for (cmd640_key = 0x80000000u; cmd640_key <= 0x8000F800u; cmd640_key += 0x800) {
        if (match_pci_cmd640_device())
            return true;
    }
    return false;
}

bool probe_for_cmd640_pci2()
{
    get_cmd640_reg = get_cmd640_reg_pci2;
    put_cmd640_reg = put_cmd640_reg_pci2;
    for (cmd640_key = 0xC000; cmd640_key <= 0xCF00; cmd640_key += 0x100) {
        if (match_pci_cmd640_device())
            return true;
    }
    return false;
}

bool probe_for_cmd640_vlb()
{
    get_cmd640_reg = get_cmd640_reg_vlb;
    put_cmd640_reg = put_cmd640_reg_vlb;
    cmd640_key = 0x178;
    u8 b = get_cmd640_reg(CFR);
    if (b != 0xFF && b != 0 && !(b & 0x20))
        return true;
    cmd640_key = 0x78;
    b = get_cmd640_reg(CFR);
    return b != 0xFF && b != 0 && (b & 0x20);
}

// Does anything answer at the secondary channel's drive-select register?
bool secondary_port_responding()
{
    return atomically([] {
        static const u8 patterns[2] = {0x0A, 0x1A};
        for (u8 v : patterns) {
            out_p(v, SECONDARY_SELECT);
            udelay(100);
            if ((in_p(SECONDARY_SELECT) & 0x1F) == v)
                return true;
        }
        return false;
    });
}

// Drives whose read-ahead is off may unmask interrupts but get no 32-bit
// transfers; drives with read-ahead on the opposite.
void check_prefetch(unsigned index)
{
    static const u8 reg[4] = {CNTRL, CNTRL, ARTTIM23, ARTTIM23};
    static const u8 bit[4] = {0x40, 0x80, 0x04, 0x08};
    ide_drive* drive = cmd_drives[index];
    if (get_cmd640_reg(reg[index]) & bit[index]) {
        drive->no_unmask = 0;
        drive->no_io_32bit = 1;
        drive->io_32bit = 0;
    } else {
        drive->no_unmask = 1;
        drive->unmask = 0;
        drive->no_io_32bit = 0;
    }
}

void setup_device_ptrs()
{
    cmd_hwif0 = &ide_hwifs[0];
    cmd_hwif1 = &ide_hwifs[1];
    for (ide_hwif& h : ide_hwifs) {
        if (h.chipset != ide_unknown && h.chipset != ide_generic)
            continue;
        if (h.io_ports[IDE_DATA_OFFSET] == 0x1F0)
            cmd_hwif0 = &h;
        else if (h.io_ports[IDE_DATA_OFFSET] == 0x170)
            cmd_hwif1 = &h;
    }
    cmd_drives[0] = &cmd_hwif0->drives[0];
    cmd_drives[1] = &cmd_hwif0->drives[1];
    cmd_drives[2] = &cmd_hwif1->drives[0];
    cmd_drives[3] = &cmd_hwif1->drives[1];
}

}  // namespace

extern "C" int ide_probe_for_cmd640x()
{
    if (cmd640_vlb && probe_for_cmd640_vlb()) {
        cmd640_bus_type = "VLB";
    } else {
        cmd640_vlb = 0;
        if (probe_for_cmd640_pci1())
            cmd640_bus_type = "PCI (type1)";
        else if (probe_for_cmd640_pci2())
            cmd640_bus_type = "PCI (type2)";
        else
            return 0;
    }
    put_cmd640_reg(BRST, 0xBD);
    if (get_cmd640_reg(BRST) != 0xBD) {
        printk("ide: cmd640 init failed: wrong value in reg 0x5b\n");
        return 0;
    }
    put_cmd640_reg(BRST, 0);
    u8 cfr = get_cmd640_reg(CFR);
    int revision = cfr & 0x03;
    if (!revision) {
        printk("ide: bad cmd640 revision: %d\n", revision);
        return 0;
    }
    setup_device_ptrs();
    printk("%s: buggy cmd640%c interface on %s, config=0x%02x\n", cmd_hwif0->name, 'a' + revision - 1,
           cmd640_bus_type, cfr);
    cmd_hwif0->chipset = ide_cmd640;
    put_cmd640_reg(CMDTIM, 0);
    put_cmd640_reg(DRWTIM23, 0x40);

    const char* port2;
    bool second = false;
    if (cmd_hwif1->noprobe) {
        port2 = "not probed";
    } else {
        u8 b = get_cmd640_reg(CNTRL);
        if (secondary_port_responding()) {
            if (b & 0x08) {
                port2 = "okay";
                second = true;
            } else if (cmd640_vlb) {
                port2 = "alive";
                second = true;
            } else {
                port2 = "not cmd640";
            }
        } else {
            put_cmd640_reg(CNTRL, b ^ 0x08);
            if (secondary_port_responding()) {
                port2 = "enabled";
                second = true;
            } else {
                put_cmd640_reg(CNTRL, b);
                port2 = "not responding";
            }
        }
    }
    if (second) {
        cmd_hwif0->serialized = cmd_hwif1->serialized = 1;
        cmd_hwif0->mate = cmd_hwif1;
        cmd_hwif1->mate = cmd_hwif0;
        cmd_hwif1->chipset = ide_cmd640;
        cmd_hwif1->channel = 1;
    }
    printk("%s: %sserialized, secondary interface %s\n", cmd_hwif1->name, second ? "" : "not ", port2);
    for (unsigned d = 0; d < (second ? 4u : 2u); d++) {
        check_prefetch(d);
        printk("cmd640: drive%d timings/prefetch(%s) preserved\n", d, cmd_drives[d]->no_io_32bit ? "off" : "on");
    }
    return 1;
}
