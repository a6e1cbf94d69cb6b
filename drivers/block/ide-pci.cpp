// IDE controllers on the PCI bus: the table of known chips, the scan of the
// device list, switching a chip's channels into a usable mode, handing them
// interface slots with their ports and interrupt lines, and finding each
// channel's bus-master engine.
#include <vemox/ide.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/pci.h>
#include <asm/io.h>

namespace {

constexpr u16 VID_INTEL = 0x8086, VID_VIA = 0x1106, VID_PROMISE = 0x105A, VID_PCTECH = 0x1042,
              VID_CMD = 0x1095, VID_NS = 0x100B, VID_SI = 0x1039, VID_HOLTEK = 0x9412, VID_OPTI = 0x1045,
              VID_TEKRAM = 0x1DE1, VID_ARTOP = 0x1191, VID_WINBOND = 0x10AD, VID_UMC = 0x1060,
              VID_TTI = 0x1103, VID_CYRIX = 0x1078;

constexpr ide_pci_enablebit ON = {0, 0, 0};

constexpr u8 PCI_PROG_IF = 0x09;
constexpr u8 PROGIF_NATIVE0 = 0x01, PROGIF_SWITCH0 = 0x02, PROGIF_NATIVE1 = 0x04, PROGIF_SWITCH1 = 0x08;
constexpr u8 PROGIF_BUSMASTER = 0x80;
constexpr u32 CLASS_STORAGE_RAID = 0x0104;

// Where complaints about a controller's missing base registers go.
constexpr const char* REPORT_TO = "the Vemox kernel issue tracker\n";

bool is(const ide_pci_chipset* d, u16 vendor, u16 device) { return d->vendor == vendor && d->device == device; }

// The 24-bit class as the chip reports it now (its interface bits change when
// the channels are switched), or the one read at the scan.
u32 current_class(pci_dev* dev)
{
    u32 class_rev;
    if (pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev))
        return dev->class_;
    return class_rev >> 8;
}

}  // namespace

extern "C" {

const ide_pci_chipset ide_pci_chipsets[] = {
    {VID_INTEL, 0x122E, "PIIX", nullptr, {{0x41, 0x80, 0x80}, {0x43, 0x80, 0x80}}, 1, 0},
    {VID_INTEL, 0x1230, "PIIX", nullptr, {{0x41, 0x80, 0x80}, {0x43, 0x80, 0x80}}, 1, 0},
    {VID_INTEL, 0x7010, "PIIX3", nullptr, {{0x41, 0x80, 0x80}, {0x43, 0x80, 0x80}}, 1, 0},
    {VID_INTEL, 0x7111, "PIIX4", nullptr, {{0x41, 0x80, 0x80}, {0x43, 0x80, 0x80}}, 1, 0},
    {VID_VIA, 0x0571, "VP_IDE", nullptr, {{0x40, 0x02, 0x02}, {0x40, 0x01, 0x01}}, 1, 0},
    {VID_PROMISE, 0x4D33, "PDC20246", nullptr, {{0x50, 0x02, 0x02}, {0x50, 0x04, 0x04}}, 0, 16},
    {VID_PCTECH, 0x1000, "RZ1000", ide_init_rz1000, {ON, ON}, 1, 0},
    {VID_PCTECH, 0x1001, "RZ1001", ide_init_rz1000, {ON, ON}, 1, 0},
    {VID_CMD, 0x0640, "CMD640", IDE_IGNORE_CHIP, {ON, ON}, 1, 0},
    {VID_NS, 0xD001, "NS87410", nullptr, {{0x43, 0x08, 0x08}, {0x47, 0x08, 0x08}}, 1, 0},
    {VID_SI, 0x5513, "SIS5513", nullptr, {{0x4A, 0x02, 0x02}, {0x4A, 0x04, 0x04}}, 1, 0},
    {VID_CMD, 0x0646, "CMD646", nullptr, {ON, {0x51, 0x80, 0x80}}, 1, 0},
    {VID_HOLTEK, 0x6565, "HT6565", nullptr, {ON, ON}, 1, 0},
    {VID_OPTI, 0xC621, "OPTI621", nullptr, {{0x45, 0x80, 0x00}, {0x40, 0x08, 0x00}}, 1, 0},
    {VID_OPTI, 0xD568, "OPTI621X", nullptr, {{0x45, 0x80, 0x00}, {0x40, 0x08, 0x00}}, 1, 0},
    {VID_TEKRAM, 0xDC29, "TRM290", IDE_IGNORE_CHIP, {ON, ON}, 1, 0},
    {VID_NS, 0x0002, "NS87415", IDE_IGNORE_CHIP, {ON, ON}, 1, 0},
    {VID_ARTOP, 0x0005, "AEC6210", nullptr, {ON, ON}, 0, 0},
    {VID_WINBOND, 0x0105, "W82C105", IDE_IGNORE_CHIP, {{0x40, 0x01, 0x01}, {0x40, 0x10, 0x10}}, 1, 0},
    {VID_UMC, 0x886A, "UM8886A", nullptr, {ON, ON}, 1, 0},
    {VID_UMC, 0x673A, "UM8886BF", nullptr, {ON, ON}, 1, 0},
    {VID_TTI, 0x0003, "HPT343", nullptr, {ON, ON}, 0, 16},
    {VID_CYRIX, 0x0102, "CS5530", nullptr, {ON, ON}, 1, 112},
    {0, 0, "PCI_IDE", nullptr, {ON, ON}, 1, 0},
};
const int ide_pci_chipset_rows = int(sizeof(ide_pci_chipsets) / sizeof(ide_pci_chipsets[0]));

ide_hwif* ide_match_hwif(unsigned long io_base, u8 bootable, const char* name)
{
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        if (hwif->io_ports[IDE_DATA_OFFSET] == io_base && hwif->chipset == ide_generic)
            return hwif;
    }
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        if (hwif->io_ports[IDE_DATA_OFFSET] != io_base)
            continue;
        if (hwif->chipset == ide_unknown)
            return hwif;
        printk("%s: port 0x%04lx already claimed by %s\n", name, io_base, hwif->name);
        return nullptr;
    }
    // A free slot: chips the firmware may boot from take the lowest; others
    // keep the first two for the legacy channels while they can.
    for (int h = bootable ? 0 : 2; h < MAX_HWIFS; h++) {
        if (ide_hwifs[h].chipset == ide_unknown)
            return &ide_hwifs[h];
    }
    for (int h = 0; h < 2; h++) {
        if (ide_hwifs[h].chipset == ide_unknown)
            return &ide_hwifs[h];
    }
    printk("%s: too many IDE interfaces, no room in table\n", name);
    return nullptr;
}

int ide_setup_pci_baseregs(pci_dev* dev, const char* name)
{
    u8 progif = 0;
    constexpr u8 native = PROGIF_NATIVE0 | PROGIF_NATIVE1;
    if (pci_read_config_byte(dev, PCI_PROG_IF, &progif) || (progif & native) != native) {
        constexpr u8 switchable = PROGIF_SWITCH0 | PROGIF_SWITCH1;
        if ((progif & switchable) != switchable) {
            printk("%s: device not capable of full native PCI mode\n", name);
            return 1;
        }
        printk("%s: placing both ports into native PCI mode\n", name);
        pci_write_config_byte(dev, PCI_PROG_IF, progif | native);
        if (pci_read_config_byte(dev, PCI_PROG_IF, &progif) || (progif & native) != native) {
            printk("%s: rewrite of PROGIF failed, wanted 0x%04x, got 0x%04x\n", name, progif | native, progif);
            return 1;
        }
    }
    for (int reg = 0; reg < 4; reg++) {
        if (!dev->base_address[reg]) {
            printk("%s: Missing I/O address #%d, please report to %s", name, reg, REPORT_TO);
            return 1;
        }
    }
    return 0;
}

unsigned ide_special_settings(pci_dev* dev, const char* name)
{
    switch (dev->device) {
    case 0x4D33:
    case 0x0005:
        if (dev->rom_address) {
            pci_write_config_dword(dev, PCI_ROM_ADDRESS, dev->rom_address | 1);
            printk(KERN_INFO "%s: ROM enabled at 0x%08lx\n", name, static_cast<unsigned long>(dev->rom_address));
        }
        if ((dev->class_ >> 8) == CLASS_STORAGE_RAID) {
            u8 irq = 0, irq2 = 0;
            pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
            pci_read_config_byte(dev, 0xBC, &irq2);
            if (irq != irq2) {
                printk("%s: IRQ1 %d IRQ2 %d\n", name, irq, irq2);
                pci_write_config_byte(dev, 0xBC, irq);
            }
        }
        return dev->irq;
    case 0x0003:
        return dev->irq;
    default:
        return 0;
    }
}

unsigned long ide_get_or_set_dma_base(ide_hwif* hwif, int extra, const char* name)
{
    unsigned long dma_base;
    if (hwif->mate && hwif->mate->dma_base) {
        dma_base = hwif->mate->dma_base - (hwif->channel ? 0 : 8);
    } else {
        dma_base = hwif->pci_devp->base_address[4] & ~3ul;
        if (!dma_base || dma_base == 0xFFFFFFFCul) {
            printk("%s: dma_base is invalid (0x%04lx)\n", name, dma_base);
            return 0;
        }
    }
    if (extra)
        request_region(dma_base + 16, unsigned(extra), name);
    dma_base += hwif->channel ? 8 : 0;
    hwif->dma_extra = u32(extra);
    if (inb(u16(dma_base + BM_STATUS)) & BM_STAT_SIMPLEX) {
        printk("%s: simplex device:  DMA disabled\n", name);
        return 0;
    }
    return dma_base;
}

void ide_setup_pci_device(pci_dev* dev, const ide_pci_chipset* d)
{
    bool autodma = false;  // DMA only when asked for: by a boot option or a setting
    bool tried_config = false;
    u16 pcicmd = 0;
    for (;;) {
        if (pci_read_config_word(dev, PCI_COMMAND, &pcicmd)) {
            printk("%s: error accessing PCI regs\n", d->name);
            return;
        }
        if (pcicmd & PCI_COMMAND_IO)
            break;
        if (tried_config || ide_setup_pci_baseregs(dev, d->name)) {
            printk("%s: device disabled (BIOS)\n", d->name);
            return;
        }
        tried_config = true;
        autodma = false;
        pci_write_config_word(dev, PCI_COMMAND, pcicmd | PCI_COMMAND_IO);
    }
    if (tried_config)
        printk("%s: device enabled (Vemox)\n", d->name);

    u32 cls = current_class(dev);
    bool ide_class = (cls >> 8) == PCI_CLASS_STORAGE_IDE;
    unsigned pciirq;
    if ((cls & ~u32(0xFF & ~(PROGIF_NATIVE0 | PROGIF_NATIVE1))) !=
        ((PCI_CLASS_STORAGE_IDE << 8) | PROGIF_NATIVE0 | PROGIF_NATIVE1)) {
        printk("%s: not 100%% native mode: will probe irqs later\n", d->name);
        pciirq = ide_special_settings(dev, d->name);
    } else if (tried_config) {
        printk("%s: will probe irqs later\n", d->name);
        pciirq = 0;
    } else if (!(pciirq = dev->irq)) {
        printk("%s: bad irq (%d): will probe later\n", d->name, pciirq);
    } else {
        printk("%s: 100%% native mode on irq %d\n", d->name, pciirq);
    }

    ide_hwif* mate = nullptr;
    for (unsigned port = 0; port <= 1; port++) {
        const ide_pci_enablebit& e = d->enablebits[port];
        u8 tmp = 0;
        if (e.reg && (pci_read_config_byte(dev, e.reg, &tmp) || (tmp & e.mask) != e.val))
            continue;
        unsigned long ctl = 0, base = 0;
        if (!ide_class || (cls & (port ? PROGIF_NATIVE1 : PROGIF_NATIVE0))) {
            ctl = dev->base_address[2 * port + 1] & ~3ul;
            base = dev->base_address[2 * port] & ~7ul;
        }
        if ((ctl && !base) || (base && !ctl)) {
            printk("%s: inconsistent baseregs (BIOS) for port %d, skipping\n", d->name, port);
            continue;
        }
        if (!ctl)
            ctl = port ? 0x374 : 0x3F4;
        if (!base)
            base = port ? 0x170 : 0x1F0;
        ide_hwif* hwif = ide_match_hwif(base, d->bootable, d->name);
        if (!hwif)
            continue;
        if (hwif->io_ports[IDE_DATA_OFFSET] != base) {
            for (int i = 0; i < 8; i++)
                hwif->io_ports[IDE_DATA_OFFSET + i] = u16(base + i);
            hwif->io_ports[IDE_CONTROL_OFFSET] = u16(ctl | 2);
            hwif->noprobe = !hwif->io_ports[IDE_DATA_OFFSET];
        }
        hwif->chipset = ide_pci;
        hwif->pci_devp = dev;
        hwif->pci_vendor = d->vendor;
        hwif->pci_device = d->device;
        hwif->channel = u8(port);
        if (!hwif->irq)
            hwif->irq = int(pciirq);
        if (mate) {
            hwif->mate = mate;
            mate->mate = hwif;
            if (is(d, VID_ARTOP, 0x0005))
                hwif->serialized = mate->serialized = 1;
        }
        if (is(d, VID_UMC, 0x886A) || is(d, VID_UMC, 0x673A))
            hwif->irq = port ? 15 : 14;
        if (is(d, VID_SI, 0x5513))
            autodma = false;
        if (autodma)
            hwif->autodma = 1;
        if (is(d, VID_PROMISE, 0x4D33) || is(d, VID_ARTOP, 0x0005) || is(d, VID_TTI, 0x0003) ||
            is(d, VID_CYRIX, 0x0102) || (ide_class && (cls & PROGIF_BUSMASTER))) {
            unsigned long dma_base = ide_get_or_set_dma_base(hwif, mate ? 0 : int(d->extra), d->name);
            if (dma_base && !(pcicmd & PCI_COMMAND_MASTER)) {
                hwif->autodma = 0;
                if (pci_write_config_word(dev, PCI_COMMAND, pcicmd | PCI_COMMAND_MASTER) ||
                    pci_read_config_word(dev, PCI_COMMAND, &pcicmd) || !(pcicmd & PCI_COMMAND_MASTER)) {
                    printk("%s: %s error updating PCICMD\n", hwif->name, d->name);
                    dma_base = 0;
                }
            }
            if (dma_base)
                ide_setup_dma(hwif, dma_base, 8);
            else
                printk("%s: %s Bus-Master DMA disabled (BIOS)\n", hwif->name, d->name);
        }
        if (d->init_hwif)
            d->init_hwif(hwif);
        mate = hwif;
    }
    if (!mate)
        printk("%s: neither IDE port enabled (BIOS)\n", d->name);
}

void ide_scan_pcibus()
{
    if (!pcibios_present())
        return;
    for (pci_dev* dev = pci_devices; dev; dev = dev->next) {
        const ide_pci_chipset* d = ide_pci_chipsets;
        while (d->vendor && !(d->vendor == dev->vendor && d->device == dev->device))
            d++;
        if (d->init_hwif == IDE_IGNORE_CHIP) {
            printk("%s: ignored by ide_scan_pci_device() (uses own driver)\n", d->name);
            continue;
        }
        unsigned bus = dev->bus ? dev->bus->number : 0;
        if (!d->vendor) {
            if ((dev->class_ >> 8) != PCI_CLASS_STORAGE_IDE)
                continue;
            printk("%s: unknown IDE controller on PCI bus %02x device %02x, VID=%04x, DID=%04x\n", d->name, bus,
                   dev->devfn, dev->vendor, dev->device);
        } else {
            printk("%s: IDE controller on PCI bus %02x dev %02x\n", d->name, bus, dev->devfn);
        }
        ide_setup_pci_device(dev, d);
    }
}

}  // extern "C"
