// The board's own ways out that need no firmware: switching off through the
// power-management function of the PIIX4 south bridge, and the panic port
// of an emulated machine.
#include <vemox/reboot.h>
#include <vemox/types.h>
#include <asm/io.h>

namespace {

// PCI configuration space through the 0xcf8/0xcfc ports.
u32 pci_config_read(unsigned device, unsigned function, unsigned reg)
{
    outl(0x80000000u | (device << 11) | (function << 8) | (reg & 0xfc), 0xcf8);
    return inl(0xcfc);
}

constexpr u32 PIIX4_PM_ID = 0x71138086;  // device and vendor
constexpr unsigned PIIX4_PMBA = 0x40;     // power-management I/O base
constexpr unsigned PIIX4_PMREGMISC = 0x80;  // bit 0: the I/O space is on
constexpr unsigned PM1_CNT = 4;           // offset of the control register
constexpr u16 SLP_EN = 1 << 13;           // sleep now, in the type of bits 10-12
constexpr u16 SLP_TYP_SOFT_OFF = 0 << 10;

// The panic port answers the events it knows (bit 0: panicked); with no
// device behind it the bus answers all ones.
constexpr u16 PANIC_PORT = 0x505;
constexpr u8 PANIC_EVENT_PANICKED = 1;

}  // namespace

// Finds the PIIX4's power-management function on the first bus and, when
// the firmware turned its registers on, asks for the soft-off state.
void chipset_power_off()
{
    for (unsigned device = 0; device < 32; device++) {
        if (pci_config_read(device, 3, 0) != PIIX4_PM_ID)
            continue;
        if (!(pci_config_read(device, 3, PIIX4_PMREGMISC) & 1))
            return;
        u16 base = u16(pci_config_read(device, 3, PIIX4_PMBA) & 0xffc0);
        if (base)
            outw(SLP_TYP_SOFT_OFF | SLP_EN, u16(base + PM1_CNT));
        return;
    }
}

void machine_panic_report()
{
    u8 events = inb(PANIC_PORT);
    if (events != 0xff && (events & PANIC_EVENT_PANICKED))
        outb(PANIC_EVENT_PANICKED, PANIC_PORT);
}
