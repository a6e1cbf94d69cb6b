// PCI configuration access: the direct mechanisms 1 and 2, the exported
// calls that route every access through the method chosen at start-up
// under pci_lock, the choice of that method and the "pci=" words.
#include "pci_internal.h"
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <asm/io.h>
#include <asm/system.h>

u32 pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2;
s32 pci_bios_present;
u32 pci_last_io_addr = 0x5800;
spinlock_t pci_lock = SPIN_LOCK_UNLOCKED;

namespace {

// Mechanism 1: one 32-bit address at 0xcf8, the data window at 0xcfc.
constexpr u32 conf1_address(u8 bus, u8 devfn, u8 where)
{
    return 0x80000000u | u32(bus) << 16 | u32(devfn) << 8 | (where & 0xfcu);
}

int pci_conf1_read_config_byte(u8 bus, u8 devfn, u8 where, u8* val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    *val = inb(u16(0xcfc + (where & 3)));
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf1_read_config_word(u8 bus, u8 devfn, u8 where, u16* val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    *val = inw(u16(0xcfc + (where & 2)));
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf1_read_config_dword(u8 bus, u8 devfn, u8 where, u32* val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    *val = inl(0xcfc);
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf1_write_config_byte(u8 bus, u8 devfn, u8 where, u8 val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    outb(val, u16(0xcfc + (where & 3)));
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf1_write_config_word(u8 bus, u8 devfn, u8 where, u16 val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    outw(val, u16(0xcfc + (where & 2)));
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf1_write_config_dword(u8 bus, u8 devfn, u8 where, u32 val)
{
    outl(conf1_address(bus, devfn, where), 0xcf8);
    outl(val, 0xcfc);
    return PCIBIOS_SUCCESSFUL;
}

// Mechanism 2: enable the function and bus, then the device's registers
// appear at 0xc000 | device << 8; only devices 0-15 are reachable.
template <typename Access>
int conf2_access(u8 bus, u8 devfn, Access access)
{
    if (devfn & 0x80)
        return PCIBIOS_DEVICE_NOT_FOUND;
    outb(u8(0xf0 | (PCI_FUNC(devfn) << 1)), 0xcf8);
    outb(bus, 0xcfa);
    access(u16(0xc000 | (PCI_SLOT(devfn) << 8)));
    outb(0, 0xcf8);
    return PCIBIOS_SUCCESSFUL;
}
int pci_conf2_read_config_byte(u8 bus, u8 devfn, u8 where, u8* val)
{
    return conf2_access(bus, devfn, [&](u16 port) { *val = inb(u16(port | where)); });
}
int pci_conf2_read_config_word(u8 bus, u8 devfn, u8 where, u16* val)
{
    return conf2_access(bus, devfn, [&](u16 port) { *val = inw(u16(port | where)); });
}
int pci_conf2_read_config_dword(u8 bus, u8 devfn, u8 where, u32* val)
{
    return conf2_access(bus, devfn, [&](u16 port) { *val = inl(u16(port | where)); });
}
int pci_conf2_write_config_byte(u8 bus, u8 devfn, u8 where, u8 val)
{
    return conf2_access(bus, devfn, [&](u16 port) { outb(val, u16(port | where)); });
}
int pci_conf2_write_config_word(u8 bus, u8 devfn, u8 where, u16 val)
{
    return conf2_access(bus, devfn, [&](u16 port) { outw(val, u16(port | where)); });
}
int pci_conf2_write_config_dword(u8 bus, u8 devfn, u8 where, u32 val)
{
    return conf2_access(bus, devfn, [&](u16 port) { outl(val, u16(port | where)); });
}

int pci_stub_rb(u8, u8, u8, u8*) { return PCIBIOS_FUNC_NOT_SUPPORTED; }
int pci_stub_rw(u8, u8, u8, u16*) { return PCIBIOS_FUNC_NOT_SUPPORTED; }
int pci_stub_rd(u8, u8, u8, u32*) { return PCIBIOS_FUNC_NOT_SUPPORTED; }
int pci_stub_wb(u8, u8, u8, u8) { return PCIBIOS_FUNC_NOT_SUPPORTED; }
int pci_stub_ww(u8, u8, u8, u16) { return PCIBIOS_FUNC_NOT_SUPPORTED; }
int pci_stub_wd(u8, u8, u8, u32) { return PCIBIOS_FUNC_NOT_SUPPORTED; }

// A method is believed when bus 0 holds a host bridge or a VGA controller,
// or a device of one of the two vendors whose boards lack both.
int pci_sanity_check(pci_access* o)
{
    if (pci_probe & PCI_NO_CHECKS)
        return 1;
    for (unsigned devfn = 0; devfn < 256; devfn++) {
        u16 x;
        if ((!o->read_config_word(0, u8(devfn), PCI_CLASS_DEVICE, &x) &&
             (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)) ||
            (!o->read_config_word(0, u8(devfn), PCI_VENDOR_ID, &x) && (x == 0x8086 || x == 0x0e11)))
            return 1;
    }
    return 0;
}

pci_access* pci_check_direct()
{
    unsigned long flags;
    __save_flags(flags);
    __cli();
    if (pci_probe & PCI_PROBE_CONF1) {
        outb(0x01, 0xcfb);
        u32 saved = inl(0xcf8);
        outl(0x80000000, 0xcf8);
        if (inl(0xcf8) == 0x80000000 && pci_sanity_check(&pci_direct_conf1)) {
            outl(saved, 0xcf8);
            __restore_flags(flags);
            printk("PCI: Using configuration type 1\n");
            return &pci_direct_conf1;
        }
        outl(saved, 0xcf8);
    }
    if (pci_probe & PCI_PROBE_CONF2) {
        outb(0x00, 0xcfb);
        outb(0x00, 0xcf8);
        outb(0x00, 0xcfa);
        if (inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2)) {
            __restore_flags(flags);
            printk("PCI: Using configuration type 2\n");
            return &pci_direct_conf2;
        }
    }
    __restore_flags(flags);
    return nullptr;
}

// Runs one access under pci_lock with interrupts off.
template <typename Call>
int locked(Call call)
{
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    int r = call();
    spin_unlock_irqrestore(&pci_lock, flags);
    return r;
}

}  // namespace

pci_access pci_access_none = {0, pci_stub_rb, pci_stub_rw, pci_stub_rd, pci_stub_wb, pci_stub_ww, pci_stub_wd};
pci_access pci_direct_conf1 = {1,
                               pci_conf1_read_config_byte,
                               pci_conf1_read_config_word,
                               pci_conf1_read_config_dword,
                               pci_conf1_write_config_byte,
                               pci_conf1_write_config_word,
                               pci_conf1_write_config_dword};
pci_access pci_direct_conf2 = {1,
                               pci_conf2_read_config_byte,
                               pci_conf2_read_config_word,
                               pci_conf2_read_config_dword,
                               pci_conf2_write_config_byte,
                               pci_conf2_write_config_word,
                               pci_conf2_write_config_dword};
pci_access* access_pci = &pci_access_none;

int pcibios_present() { return access_pci->found; }

int pcibios_read_config_byte(u8 bus, u8 devfn, u8 where, u8* val)
{
    return locked([&] { return access_pci->read_config_byte(bus, devfn, where, val); });
}
int pcibios_read_config_word(u8 bus, u8 devfn, u8 where, u16* val)
{
    if (where & 1)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return locked([&] { return access_pci->read_config_word(bus, devfn, where, val); });
}
int pcibios_read_config_dword(u8 bus, u8 devfn, u8 where, u32* val)
{
    if (where & 3)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return locked([&] { return access_pci->read_config_dword(bus, devfn, where, val); });
}
int pcibios_write_config_byte(u8 bus, u8 devfn, u8 where, u8 val)
{
    return locked([&] { return access_pci->write_config_byte(bus, devfn, where, val); });
}
int pcibios_write_config_word(u8 bus, u8 devfn, u8 where, u16 val)
{
    if (where & 1)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return locked([&] { return access_pci->write_config_word(bus, devfn, where, val); });
}
int pcibios_write_config_dword(u8 bus, u8 devfn, u8 where, u32 val)
{
    if (where & 3)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return locked([&] { return access_pci->write_config_dword(bus, devfn, where, val); });
}

__init void pcibios_init()
{
    pci_access* bios = nullptr;
    pci_access* dir = nullptr;
    if (pci_probe & PCI_PROBE_BIOS)
        bios = pci_find_bios();
    if (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_CONF2))
        dir = pci_check_direct();
    if (dir)
        access_pci = dir;
    else if (bios)
        access_pci = bios;
}

__init char* pcibios_setup(char* str)
{
    if (!strcmp(str, "off")) {
        pci_probe = 0;
        return nullptr;
    }
    if (!strncmp(str, "io=", 3)) {
        char* p;
        unsigned long x = simple_strtoul(str + 3, &p, 16);
        if (p && *p == 0) {
            pci_last_io_addr = u32(x);
            return nullptr;
        }
        return str;
    }
    if (!strcmp(str, "bios")) {
        pci_probe = PCI_PROBE_BIOS;
        return nullptr;
    }
    if (!strcmp(str, "nobios")) {
        pci_probe &= ~PCI_PROBE_BIOS;
        return nullptr;
    }
    if (!strcmp(str, "nosort")) {
        pci_probe |= PCI_NO_SORT;
        return nullptr;
    }
    if (!strcmp(str, "conf1")) {
        pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
        return nullptr;
    }
    if (!strcmp(str, "conf2")) {
        pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
        return nullptr;
    }
    if (!strcmp(str, "nopeer")) {
        pci_probe |= PCI_NO_PEER_FIXUP;
        return nullptr;
    }
    return str;
}
