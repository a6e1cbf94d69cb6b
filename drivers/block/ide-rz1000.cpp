// The RZ1000 and RZ1001 controllers corrupt data when their read-ahead is on
// and the two channels overlap: switch it off, or else keep the channels
// from overlapping and the drives from unmasking interrupts.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/pci.h>

extern "C" void ide_init_rz1000(ide_hwif* hwif)
{
    constexpr u8 CONTROL = 0x40;
    constexpr u16 READ_AHEAD = 0x2000;
    hwif->chipset = ide_rz1000;
    u16 reg = 0;
    pci_dev* dev = hwif->pci_devp;
    if (!pci_read_config_word(dev, CONTROL, &reg) && !pci_write_config_word(dev, CONTROL, reg & u16(~READ_AHEAD))) {
        printk("%s: disabled chipset read-ahead (buggy RZ1000/RZ1001)\n", hwif->name);
        return;
    }
    hwif->serialized = 1;
    hwif->drives[0].no_unmask = 1;
    hwif->drives[1].no_unmask = 1;
    printk("%s: serialized, disabled unmasking (buggy RZ1000/RZ1001)\n", hwif->name);
}
