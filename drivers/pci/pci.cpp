// The PCI device list: the scan of every bus reachable from bus 0 (numbering
// the buses behind PCI-to-PCI bridges), the look-ups drivers find their
// devices with, configuration access by device, the list's quirks and the
// "pci=" option.
#include "pci_internal.h"
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>

pci_bus pci_root;
pci_dev* pci_devices;
pci_dev** pci_last_dev_p = &pci_devices;
int pci_reverse;
int isa_dma_bridge_buggy;

pci_dev* pci_find_slot(unsigned int bus, unsigned int devfn)
{
    for (pci_dev* dev = pci_devices; dev; dev = dev->next)
        if (dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    return nullptr;
}

pci_dev* pci_find_device(unsigned int vendor, unsigned int device, pci_dev* from)
{
    pci_dev* dev = from ? from->next : pci_devices;
    for (; dev; dev = dev->next)
        if (dev->vendor == vendor && dev->device == device)
            return dev;
    return nullptr;
}

pci_dev* pci_find_class(unsigned int class_code, pci_dev* from)
{
    pci_dev* dev = from ? from->next : pci_devices;
    for (; dev; dev = dev->next)
        if (dev->class_ == class_code)
            return dev;
    return nullptr;
}

int pcibios_find_class(unsigned int class_code, unsigned short index, u8* bus, u8* devfn)
{
    unsigned n = 0;
    for (pci_dev* dev = pci_find_class(class_code, nullptr); dev; dev = pci_find_class(class_code, dev)) {
        if (n++ == index) {
            *bus = dev->bus->number;
            *devfn = u8(dev->devfn);
            return PCIBIOS_SUCCESSFUL;
        }
    }
    return PCIBIOS_DEVICE_NOT_FOUND;
}

int pcibios_find_device(unsigned short vendor, unsigned short device, unsigned short index, u8* bus,
                        u8* devfn)
{
    unsigned n = 0;
    for (pci_dev* dev = pci_find_device(vendor, device, nullptr); dev; dev = pci_find_device(vendor, device, dev)) {
        if (n++ == index) {
            *bus = dev->bus->number;
            *devfn = u8(dev->devfn);
            return PCIBIOS_SUCCESSFUL;
        }
    }
    return PCIBIOS_DEVICE_NOT_FOUND;
}

int pci_read_config_byte(pci_dev* dev, u8 where, u8* val)
{
    return pcibios_read_config_byte(dev->bus->number, u8(dev->devfn), where, val);
}
int pci_read_config_word(pci_dev* dev, u8 where, u16* val)
{
    return pcibios_read_config_word(dev->bus->number, u8(dev->devfn), where, val);
}
int pci_read_config_dword(pci_dev* dev, u8 where, u32* val)
{
    return pcibios_read_config_dword(dev->bus->number, u8(dev->devfn), where, val);
}
int pci_write_config_byte(pci_dev* dev, u8 where, u8 val)
{
    return pcibios_write_config_byte(dev->bus->number, u8(dev->devfn), where, val);
}
int pci_write_config_word(pci_dev* dev, u8 where, u16 val)
{
    return pcibios_write_config_word(dev->bus->number, u8(dev->devfn), where, val);
}
int pci_write_config_dword(pci_dev* dev, u8 where, u32 val)
{
    return pcibios_write_config_dword(dev->bus->number, u8(dev->devfn), where, val);
}

void pci_set_master(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_MASTER)) {
        printk("PCI: Enabling bus mastering for device %02x:%02x\n", dev->bus->number, dev->devfn);
        cmd |= PCI_COMMAND_MASTER;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    u8 lat;
    pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
    if (lat < 16) {
        printk("PCI: Increasing latency timer of device %02x:%02x to 64\n", dev->bus->number, dev->devfn);
        pci_write_config_byte(dev, PCI_LATENCY_TIMER, 64);
    }
}

namespace {

void pci_read_bases(pci_dev* dev, unsigned int howmany)
{
    for (unsigned reg = 0; reg < howmany; reg++) {
        u32 l;
        pcibios_read_config_dword(dev->bus->number, u8(dev->devfn), u8(PCI_BASE_ADDRESS_0 + (reg << 2)), &l);
        if (l == 0xffffffff)
            continue;
        dev->base_address[reg] = l;
        // A 64-bit memory register also takes the next one.
        if ((l & 7) == 4 && reg + 1 < howmany) {
            reg++;
            pcibios_read_config_dword(dev->bus->number, u8(dev->devfn), u8(PCI_BASE_ADDRESS_0 + (reg << 2)), &l);
            if (l) {
                printk("PCI: Unable to handle 64-bit address for device %02x:%02x\n", dev->bus->number,
                       dev->devfn);
                dev->base_address[reg - 1] = 0;
            }
        }
    }
}

// The peer host bridges whose bus-number register is not a bridge's.
bool peer_host_bridge(const pci_dev* dev)
{
    switch (dev->vendor) {
    case 0x1166: return dev->device == 0x0008 || dev->device == 0x0009 || dev->device == 0x0011;
    case 0x0e11: return dev->device == 0x6010;
    case 0x8086: return dev->device == 0x84ca || dev->device == 0x84cb;
    }
    return false;
}

bool root_bus_with_secondary(unsigned number)
{
    for (pci_bus* b = &pci_root; b; b = b->next)
        if (b->secondary == number)
            return true;
    return false;
}

pci_dev* scan_function(pci_bus* bus, unsigned devfn, u8 hdr_type)
{
    u32 l;
    if (pcibios_read_config_dword(bus->number, u8(devfn), PCI_VENDOR_ID, &l))
        return nullptr;
    if (l == 0xffffffff || l == 0x00000000 || l == 0x0000ffff || l == 0xffff0000)
        return nullptr;
    pci_dev* dev = static_cast<pci_dev*>(kmalloc(sizeof(pci_dev), GFP_ATOMIC));
    if (!dev) {
        printk(KERN_ERR "pci: out of memory.\n");
        return nullptr;
    }
    memset(dev, 0, sizeof(*dev));
    dev->bus = bus;
    dev->devfn = devfn;
    dev->vendor = u16(l & 0xffff);
    dev->device = u16(l >> 16);

    u8 cmd, tmp;
    pcibios_read_config_byte(bus->number, u8(devfn), PCI_COMMAND, &cmd);
    pcibios_write_config_byte(bus->number, u8(devfn), PCI_COMMAND, u8(cmd | PCI_COMMAND_MASTER));
    pcibios_read_config_byte(bus->number, u8(devfn), PCI_COMMAND, &tmp);
    dev->master = (tmp & PCI_COMMAND_MASTER) ? 1 : 0;
    pcibios_write_config_byte(bus->number, u8(devfn), PCI_COMMAND, cmd);

    u32 class_rev;
    pcibios_read_config_dword(bus->number, u8(devfn), PCI_CLASS_REVISION, &class_rev);
    dev->class_ = class_rev >> 8;
    dev->hdr_type = hdr_type;
    unsigned cls = dev->class_ >> 8;
    bool ok = true;
    switch (hdr_type & 0x7f) {
    case PCI_HEADER_TYPE_NORMAL:
        if (cls == PCI_CLASS_BRIDGE_PCI) {
            ok = false;
            break;
        }
        u8 pin, line;
        pcibios_read_config_byte(bus->number, u8(devfn), PCI_INTERRUPT_PIN, &pin);
        line = 0;
        if (pin)
            pcibios_read_config_byte(bus->number, u8(devfn), PCI_INTERRUPT_LINE, &line);
        dev->irq = line;
        pci_read_bases(dev, 6);
        pcibios_read_config_dword(bus->number, u8(devfn), PCI_ROM_ADDRESS, &dev->rom_address);
        break;
    case PCI_HEADER_TYPE_BRIDGE:
        if (cls != PCI_CLASS_BRIDGE_PCI) {
            ok = false;
            break;
        }
        pci_read_bases(dev, 2);
        pcibios_read_config_dword(bus->number, u8(devfn), PCI_ROM_ADDRESS1, &dev->rom_address);
        break;
    case PCI_HEADER_TYPE_CARDBUS:
        if (cls != PCI_CLASS_BRIDGE_CARDBUS) {
            ok = false;
            break;
        }
        pci_read_bases(dev, 1);
        break;
    default:
        ok = false;
    }
    if (!ok) {
        printk(KERN_ERR "PCI: %02x:%02x [%04x/%04x/%06x] has unknown header type %02x, ignoring.\n", bus->number,
               dev->devfn, dev->vendor, dev->device, dev->class_, hdr_type);
        kfree(dev);
        return nullptr;
    }
    if (dev->rom_address == 0xffffffff)
        dev->rom_address = 0;
    return dev;
}

void scan_bridges(pci_bus* bus, unsigned int& max)
{
    for (pci_dev* dev = bus->devices; dev; dev = dev->sibling) {
        if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI || peer_host_bridge(dev))
            continue;
        u32 buses;
        pcibios_read_config_dword(bus->number, u8(dev->devfn), PCI_PRIMARY_BUS, &buses);
        if ((buses & 0xffffff) && root_bus_with_secondary((buses >> 8) & 0xff))
            continue;  // a peer bus already scanned
        pci_bus* child = static_cast<pci_bus*>(kmalloc(sizeof(pci_bus), GFP_ATOMIC));
        if (!child) {
            printk(KERN_ERR "pci: out of memory for bridge.\n");
            continue;
        }
        memset(child, 0, sizeof(*child));
        child->next = bus->children;
        bus->children = child;
        child->self = dev;
        child->parent = bus;
        max++;
        child->number = child->secondary = u8(max);
        child->primary = bus->secondary;
        child->subordinate = 0xff;

        u16 cr;
        pcibios_read_config_word(bus->number, u8(dev->devfn), PCI_COMMAND, &cr);
        pcibios_write_config_word(bus->number, u8(dev->devfn), PCI_COMMAND, 0);
        pcibios_write_config_word(bus->number, u8(dev->devfn), PCI_STATUS, 0xffff);
        pcibios_read_config_dword(bus->number, u8(dev->devfn), PCI_PRIMARY_BUS, &buses);
        if (buses & 0xffffff) {
            // Numbered by the firmware: keep its numbers.
            child->primary = u8(buses & 0xff);
            child->secondary = u8((buses >> 8) & 0xff);
            child->subordinate = u8((buses >> 16) & 0xff);
            child->number = child->secondary;
            unsigned cmax = pci_scan_bus(child);
            if (cmax > max)
                max = cmax;
        } else {
            buses = (buses & 0xff000000) | u32(child->primary) | u32(child->secondary) << 8 |
                    u32(child->subordinate) << 16;
            pcibios_write_config_dword(bus->number, u8(dev->devfn), PCI_PRIMARY_BUS, buses);
            max = pci_scan_bus(child);
            child->subordinate = u8(max);
            buses = (buses & 0xff00ffff) | u32(child->subordinate) << 16;
            pcibios_write_config_dword(bus->number, u8(dev->devfn), PCI_PRIMARY_BUS, buses);
        }
        pcibios_write_config_word(bus->number, u8(dev->devfn), PCI_COMMAND, cr);
    }
}

// Quirks of the device list.
void quirk_passive_release(pci_dev*, int)
{
    for (pci_dev* d = pci_find_device(0x8086, 0x7000, nullptr); d; d = pci_find_device(0x8086, 0x7000, d)) {
        u8 dlc;
        pci_read_config_byte(d, 0x82, &dlc);
        if (!(dlc & 2)) {
            printk("PIIX3: Enabling Passive Release\n");
            dlc |= 2;
            pci_write_config_byte(d, 0x82, dlc);
        }
    }
}

void quirk_isa_dma_hangs(pci_dev*, int)
{
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        printk(KERN_INFO "Activating ISA DMA hang workarounds.\n");
    }
}

const char* const quirk_names[] = {"Passive release enable", "Work around ISA DMA hangs"};

struct quirk_info {
    u16 vendor;
    u16 device;
    void (*handler)(pci_dev*, int);
    int name;  // index in quirk_names
    int data;
};

const quirk_info quirk_list[] = {
    {0x8086, 0x1237, quirk_passive_release, 0, 0},
    {0x1106, 0x0586, quirk_isa_dma_hangs, 1, 0},
    {0x1106, 0x0596, quirk_isa_dma_hangs, 1, 0},
};

}  // namespace

unsigned int pci_scan_bus(pci_bus* bus)
{
    pci_dev** bus_last = &bus->devices;
    bool is_multi = false;
    u8 hdr_type = 0;
    for (unsigned devfn = 0; devfn < 0xff; devfn++) {
        if (PCI_FUNC(devfn) && !is_multi)
            continue;
        if (pcibios_read_config_byte(bus->number, u8(devfn), PCI_HEADER_TYPE, &hdr_type))
            continue;
        if (!PCI_FUNC(devfn))
            is_multi = hdr_type & 0x80;
        pci_dev* dev = scan_function(bus, devfn, hdr_type);
        if (!dev)
            continue;
        *bus_last = dev;
        bus_last = &dev->sibling;
        if (pci_reverse) {
            dev->next = pci_devices;
            if (!pci_devices)
                pci_last_dev_p = &dev->next;
            pci_devices = dev;
        } else {
            *pci_last_dev_p = dev;
            pci_last_dev_p = &dev->next;
        }
    }
    pcibios_fixup_bus(bus);

    unsigned int max = bus->secondary;
    for (pci_bus* b = &pci_root; b; b = b->next)
        if (b->subordinate > max)
            max = b->subordinate;
    scan_bridges(bus, max);
    return max;
}

pci_bus* pci_scan_peer_bridge(int bus)
{
    pci_bus* b = &pci_root;
    for (;;) {
        if (bus && b != &pci_root && b->number == bus)
            return b;
        if (!b->next)
            break;
        b = b->next;
    }
    pci_bus* nb = static_cast<pci_bus*>(kmalloc(sizeof(pci_bus), GFP_KERNEL));
    if (!nb)
        return nullptr;
    memset(nb, 0, sizeof(*nb));
    b->next = nb;
    nb->number = nb->secondary = u8(bus);
    nb->subordinate = u8(pci_scan_bus(nb));
    return nb;
}

__init void pci_quirks_init()
{
    for (pci_dev* d = pci_devices; d; d = d->next) {
        for (const quirk_info& q : quirk_list) {
            if (q.vendor == d->vendor && q.device == d->device) {
                printk("PCI: %02x:%02x [%04x/%04x]: %s (%02x)\n", d->bus->number, d->devfn, d->vendor,
                       d->device, quirk_names[q.name], q.data);
                q.handler(d, q.data);
            }
        }
    }
}

__init void pci_init()
{
    pcibios_init();
    if (!pcibios_present()) {
        printk("PCI: No PCI bus detected\n");
        return;
    }
    printk("PCI: Probing PCI hardware\n");
    memset(&pci_root, 0, sizeof(pci_root));
    pci_root.subordinate = u8(pci_scan_bus(&pci_root));
    pcibios_fixup();
    pci_quirks_init();
    pci_proc_init();
}

__init void pci_setup(char* str, int*)
{
    while (str) {
        char* k = strchr(str, ',');
        if (k)
            *k++ = 0;
        if (*str && (str = pcibios_setup(str)) && *str) {
            if (!strcmp(str, "reverse"))
                pci_reverse = 1;
            else
                printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
        }
        str = k;
    }
}
