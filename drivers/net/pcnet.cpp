// Test-only glue that lets the LANCE core drive the emulator's PCI LANCE
// (vendor 0x1022, device 0x2000), so that the core meets a real wire in the
// test image. The chip starts in word I/O with the 16-bit initialisation
// block and descriptors, as the ISA card's controller has them; its
// registers are reached through an address port and a data port, and it
// reads the rings by bus mastering from a 16 KB buffer below 16 MB.
#include "lance.h"
#include "net_probes.h"
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/pci.h>
#include <asm/io.h>
#include <asm/page.h>
#include <uapi/errno.h>

namespace {

constexpr u16 PCNET_VENDOR = 0x1022;
constexpr u16 PCNET_DEVICE = 0x2000;
constexpr u32 PCNET_IO_EXTENT = 0x20;
constexpr u16 PCNET_RDP = 0x10;
constexpr u16 PCNET_RAP = 0x12;
constexpr u16 PCNET_RESET = 0x14;
constexpr unsigned long AREA_ORDER = 2;  // 4 pages: the 16 KB area
static_assert((PAGE_SIZE << AREA_ORDER) == lance::AREA_SIZE);

u16 port(netdevice* dev, u16 off) { return u16(dev->io_base + off); }

void pcnet_set_rap(netdevice* dev, int reg) { outw(u16(reg), port(dev, PCNET_RAP)); }

void pcnet_write_reg(netdevice* dev, int reg, u16 value)
{
    pcnet_set_rap(dev, reg);
    outw(value, port(dev, PCNET_RDP));
}

u16 pcnet_rread_reg(netdevice* dev) { return inw(port(dev, PCNET_RDP)); }

u16 pcnet_read_reg(netdevice* dev, int reg)
{
    pcnet_set_rap(dev, reg);
    return pcnet_rread_reg(dev);
}

// Reading the reset port stops the chip and puts its registers back.
void pcnet_reset(netdevice* dev) { inw(port(dev, PCNET_RESET)); }

const lance::board pcnet_board = {
    "PCnet", pcnet_set_rap, pcnet_write_reg, pcnet_read_reg, pcnet_rread_reg, pcnet_reset, true,
};

int pcnet_open(netdevice* dev)
{
    if (request_irq(dev->irq, SK_interrupt, SA_SHIRQ, "pcnet", dev)) {
        printk("%s: unable to get IRQ %d\n", dev->name, dev->irq);
        return -EAGAIN;
    }
    return lance_start(dev, (dev->flags & IFF_PROMISC) ? lance::MODE_PROM : 0);
}

}  // namespace

// Claims the first such card no device holds yet (a machine with two
// cards gets two devices): 0, or -ENODEV / -ENOMEM.
int pcnet_probe(netdevice* dev)
{
    pci_dev* pdev = nullptr;
    u32 ioaddr = 0;
    for (;;) {
        pdev = pci_find_device(PCNET_VENDOR, PCNET_DEVICE, pdev);
        if (!pdev)
            return -ENODEV;
        u32 bar = pdev->base_address[0];
        if (!(bar & 1) || pdev->irq == 0)
            continue;
        ioaddr = bar & ~3u;
        if (!check_region(ioaddr, PCNET_IO_EXTENT))
            break;
    }

    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    pci_write_config_word(pdev, PCI_COMMAND, u16(cmd | PCI_COMMAND_IO));
    pci_set_master(pdev);

    dev->io_base = ioaddr;
    pcnet_reset(dev);
    // After a reset the chip is stopped: anything else is not this chip.
    if (pcnet_read_reg(dev, 0) != lance::CSR0_STOP)
        return -ENODEV;
    for (int i = 0; i < 6; i++)
        dev->hw_addr[i] = inb(u16(ioaddr + i));

    // The controller reaches the area by 24-bit bus addresses.
    unsigned long area = __get_dma_pages(GFP_KERNEL, AREA_ORDER);
    if (!area)
        return -ENOMEM;
    int err = lance_setup(dev, &pcnet_board, reinterpret_cast<u8*>(area), u32(__pa(area)));
    if (err) {
        free_pages(area, AREA_ORDER);
        return err;
    }
    request_region(ioaddr, PCNET_IO_EXTENT, "pcnet");
    dev->irq = pdev->irq;
    dev->open = pcnet_open;
    dev->stop = SK_close;
    lance_install(dev);
    printk("%s: PCnet test card at %#x, IRQ %d, HW addr %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
           ioaddr, dev->irq, dev->hw_addr[0], dev->hw_addr[1], dev->hw_addr[2], dev->hw_addr[3],
           dev->hw_addr[4], dev->hw_addr[5]);
    return 0;
}
