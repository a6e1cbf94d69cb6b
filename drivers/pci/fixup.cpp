// Repairs of what the firmware left wrong, run once after the scan: peer
// host bridges it did not report, ghost devices of boards that mirror
// slots, I/O windows left unassigned, decoding left off, interrupt lines
// the I/O APIC delivers under other numbers, and the BIOS's device order.
#include "pci_internal.h"
#include <vemox/config.h>
#include <vemox/init.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>

namespace {

void pci_fixup_peer_bus_scan(int first, int last)
{
    if (!first) {
        if (!last)
            return;
        first = 1;
    }
    for (;;) {
        pci_scan_peer_bridge(first);
        pci_bus* b = &pci_root;
        while (b && b->number != first)
            b = b->next;
        if (!b || b->subordinate >= last)
            return;
        first = b->subordinate + 1;
    }
}

void pci_fixup_i450nx(pci_dev* d)
{
    for (u8 reg = 0xd0; reg <= 0xd3; reg += 3) {
        u8 first, last;
        pci_read_config_byte(d, reg, &first);
        pci_read_config_byte(d, u8(reg + 2), &last);
        pci_fixup_peer_bus_scan(first, last);
    }
    pci_probe |= PCI_NO_PEER_FIXUP;
}

void peer_bridge_pair(pci_dev* d, u8 first_reg, const char* fmt)
{
    pci_probe |= PCI_NO_PEER_FIXUP;
    u8 first, last;
    pci_read_config_byte(d, first_reg, &first);
    pci_read_config_byte(d, u8(first_reg + 1), &last);
    printk(fmt, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
    pci_fixup_peer_bus_scan(first, last);
}

void pci_fixup_serverworks(pci_dev* d)
{
    peer_bridge_pair(d, 0x44, "PCI: Scanning ServerWorks HE/LE Peer Bus Bridge %02x/%02x\n");
}

void pci_fixup_compaq(pci_dev* d)
{
    peer_bridge_pair(d, 0xc8, "PCI: Scanning Compaq Peer Bus Bridge %02x/%02x\n");
}

void pci_fixup_umc_ide(pci_dev* d)
{
    for (int i = 0; i < 4; i++)
        d->base_address[i] |= 1;
}

struct dev_ex {
    u16 vendor;
    u16 device;
    void (*handler)(pci_dev*);
    const char* comment;
};

const dev_ex dev_ex_table[] = {
    {0x8086, 0x84ca, pci_fixup_i450nx, "Scanning peer host bridges"},
    {0x1166, 0x0008, pci_fixup_serverworks, "Scanning peer host bridges"},
    {0x1166, 0x0009, pci_fixup_serverworks, "Scanning peer host bridges"},
    {0x1166, 0x0011, pci_fixup_serverworks, "Scanning peer host bridges"},
    {0x0e11, 0x6010, pci_fixup_compaq, "Scanning peer host bridges"},
    {0x1060, 0x673a, pci_fixup_umc_ide, "Working around UM8886BF bugs"},
};

void pcibios_scan_buglist(pci_bus* b)
{
    for (pci_dev* d = b->devices; d; d = d->sibling) {
        for (const dev_ex& e : dev_ex_table) {
            if (e.vendor == d->vendor && e.device == d->device) {
                printk("PCI: %02x:%02x [%04x/%04x]: %s\n", b->number, d->devfn, d->vendor, d->device, e.comment);
                e.handler(d);
            }
        }
    }
}

bool mirrors(const pci_dev* d, const pci_dev* e)
{
    if (e->devfn != d->devfn + 128 || e->vendor != d->vendor || e->device != d->device || e->class_ != d->class_)
        return false;
    for (int i = 0; i < 6; i++)
        if (d->base_address[i] != e->base_address[i])
            return false;
    return true;
}

void pcibios_fixup_ghosts(pci_bus* b)
{
    int mirror = 0;  // the first half's host bridges
    pci_dev* d;
    for (d = b->devices; d && d->devfn < 128; d = d->sibling) {
        if ((d->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
            mirror++;
        pci_dev* e;
        for (e = d->sibling; e; e = e->sibling)
            if (mirrors(d, e))
                break;
        if (!e)
            return;  // no mirror: no ghosts
    }
    if (!mirror)
        return;
    printk("PCI: Ignoring ghost devices on bus %d\n", b->number);
    for (pci_dev** p = &b->devices; *p; p = &(*p)->sibling) {
        if ((*p)->devfn >= 128) {
            *p = nullptr;
            break;
        }
    }
    pci_dev** z = &pci_devices;
    while (*z) {
        pci_dev* x = *z;
        if (x->bus == b && x->devfn >= 128) {
            *z = x->next;
            if (pci_last_dev_p == &x->next)
                pci_last_dev_p = z;
            kfree(x);
        } else {
            z = &x->next;
        }
    }
}

void pcibios_fixup_peer_bridges()
{
    if (access_pci == &pci_direct_conf2)
        return;
    int n = 0;
    for (pci_dev* d = pci_root.devices; d; d = d->sibling)
        if ((d->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
            n++;
    n--;
    for (int b = pci_root.subordinate + 1; b < 256; b++) {
        int found = 0;
        for (int devfn = 0; devfn < 256; devfn += 8) {
            u16 l;
            if (pcibios_read_config_word(u8(b), u8(devfn), PCI_VENDOR_ID, &l) || l == 0 || l == 0xffff)
                continue;
            if (pci_bios_present) {
                u16 device;
                pcibios_read_config_word(u8(b), u8(devfn), PCI_DEVICE_ID, &device);
                bool known = false;
                for (u16 idx = 0;; idx++) {
                    u8 bb, dd;
                    if (pci_bios_find_device(l, device, idx, &bb, &dd))
                        break;
                    if (bb == b && dd == devfn) {
                        known = true;
                        break;
                    }
                }
                if (!known)
                    break;
            }
            found++;
            u16 cls;
            if (!pcibios_read_config_word(u8(b), u8(devfn), PCI_CLASS_DEVICE, &cls) && cls == PCI_CLASS_BRIDGE_HOST)
                n++;
        }
        if (n-- <= 0)
            break;
        if (found) {
            printk("PCI: Discovered primary peer bus %02x\n", b);
            pci_bus* nb = pci_scan_peer_bridge(b);
            if (nb)
                b = nb->subordinate;
        }
    }
}

void pcibios_fixup_io_addr(pci_dev* dev, int idx)
{
    if (!pci_last_io_addr) {
        printk("PCI: Unassigned I/O space for %02x:%02x\n", dev->bus->number, dev->devfn);
        return;
    }
    unsigned cls = dev->class_ >> 8;
    if ((cls == PCI_CLASS_STORAGE_IDE && idx < 4) || cls == PCI_CLASS_DISPLAY_VGA)
        return;
    u8 reg = u8(PCI_BASE_ADDRESS_0 + 4 * idx);
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_IO));
    pci_write_config_dword(dev, reg, ~0u);
    u32 a;
    pci_read_config_dword(dev, reg, &a);
    u32 size = ((~(a & ~3u)) & 0xffff) + 1;
    bool ok = false;
    if (size > 256) {
        printk("PCI: Device %02x:%02x asks for %u I/O ports, cannot assign, please report it\n", dev->bus->number,
               dev->devfn, size);
    } else {
        do {
            a = (pci_last_io_addr + size - 1) & ~(size - 1);
            pci_last_io_addr = a + size;
        } while (check_region(a, size));
        printk("PCI: Assigning I/O space %04x-%04x to device %02x:%02x\n", a, a + size - 1, dev->bus->number,
               dev->devfn);
        pci_write_config_dword(dev, reg, a | 1);
        u32 r;
        pci_read_config_dword(dev, reg, &r);
        if ((r & ~3u) == a) {
            dev->base_address[idx] = r;
            ok = true;
        } else {
            printk("PCI: Address setup failed, got %04x\n", r);
        }
    }
    if (!ok) {
        pci_write_config_dword(dev, reg, 0);
        dev->base_address[idx] = 0;
    }
    pci_write_config_word(dev, PCI_COMMAND, cmd);
}

int pci_irq_vector(int bus, int slot, int pin)
{
#if CONFIG_X86_IO_APIC
    return IO_APIC_get_PCI_irq_vector(bus, slot, pin);
#else
    (void)bus, (void)slot, (void)pin;
    return -1;
#endif
}

bool ioapic_routing()
{
#if CONFIG_X86_IO_APIC
    return !skip_ioapic_setup;
#else
    return false;
#endif
}

void pcibios_fixup_devices()
{
    for (pci_dev* dev = pci_devices; dev; dev = dev->next) {
        bool has_io = false, has_mem = false;
        for (int i = 0; i < 6; i++) {
            u32 a = dev->base_address[i];
            if (a & 1) {
                has_io = true;
                u32 addr = a & ~3u;
                if (!addr || addr == ~3u)
                    pcibios_fixup_io_addr(dev, i);
            } else if (a & 0xfffffff0) {
                has_mem = true;
            }
        }
        unsigned cls = dev->class_ >> 8;
        if (cls != PCI_CLASS_DISPLAY_VGA && cls != PCI_CLASS_STORAGE_IDE) {
            u16 cmd;
            pci_read_config_word(dev, PCI_COMMAND, &cmd);
            if (has_io && !(cmd & PCI_COMMAND_IO)) {
                printk("PCI: Enabling I/O for device %02x:%02x\n", dev->bus->number, dev->devfn);
                cmd |= PCI_COMMAND_IO;
                pci_write_config_word(dev, PCI_COMMAND, cmd);
            }
            if (has_mem && !(cmd & PCI_COMMAND_MEMORY)) {
                printk("PCI: Enabling memory for device %02x:%02x\n", dev->bus->number, dev->devfn);
                cmd |= PCI_COMMAND_MEMORY;
                pci_write_config_word(dev, PCI_COMMAND, cmd);
            }
        }
        if (ioapic_routing()) {
            u8 pin;
            pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
            if (pin) {
                pin--;
                int irq = pci_irq_vector(dev->bus->number, int(PCI_SLOT(dev->devfn)), pin);
                if (irq < 0 && dev->bus->parent && dev->bus->self) {
                    pci_dev* bridge = dev->bus->self;
                    pin = u8((PCI_SLOT(dev->devfn) + pin) % 4);
                    irq = pci_irq_vector(bridge->bus->number, int(PCI_SLOT(bridge->devfn)), pin);
                    if (irq >= 0)
                        printk(KERN_WARNING "PCI: using PPB(B%d,I%d,P%d) to get irq %d\n", bridge->bus->number,
                               PCI_SLOT(bridge->devfn), pin, irq);
                }
                if (irq >= 0) {
                    printk("PCI->APIC IRQ transform: (B%d,I%d,P%d) -> %d\n", dev->bus->number,
                           PCI_SLOT(dev->devfn), pin, irq);
                    dev->irq = u32(irq);
                }
            }
        }
        if (dev->irq >= 224)
            dev->irq = 0;
    }
}

// Puts the devices in the order the BIOS's "find device" call gives them.
void pcibios_sort()
{
    pci_dev* sorted = nullptr;
    pci_dev** last = &sorted;
    while (pci_devices) {
        pci_dev* d = pci_devices;
        bool moved = false;
        for (u16 idx = 0;; idx++) {
            u8 bus, devfn;
            if (pci_bios_find_device(d->vendor, d->device, idx, &bus, &devfn))
                break;
            pci_dev** p = &pci_devices;
            while (*p && !((*p)->bus->number == bus && (*p)->devfn == devfn))
                p = &(*p)->next;
            if (!*p) {
                printk("PCI: BIOS reporting unknown device %02x:%02x\n", bus, devfn);
                break;
            }
            pci_dev* e = *p;
            *p = e->next;
            *last = e;
            last = &e->next;
            e->next = nullptr;
            if (e == d)
                moved = true;
        }
        if (!moved) {
            printk("PCI: Device %02x:%02x not found by BIOS\n", d->bus->number, d->devfn);
            pci_dev** p = &pci_devices;
            while (*p != d)
                p = &(*p)->next;
            *p = d->next;
            *last = d;
            last = &d->next;
            d->next = nullptr;
        }
    }
    pci_devices = sorted;
    pci_last_dev_p = last;
}

}  // namespace

void pcibios_fixup_bus(pci_bus* b)
{
    pcibios_fixup_ghosts(b);
    pcibios_scan_buglist(b);
}

__init void pcibios_fixup()
{
    if (!(pci_probe & PCI_NO_PEER_FIXUP))
        pcibios_fixup_peer_bridges();
    pcibios_fixup_devices();
    if ((pci_probe & PCI_BIOS_SORT) && !(pci_probe & PCI_NO_SORT))
        pcibios_sort();
}
