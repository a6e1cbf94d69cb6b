// The shared-memory ISA card: eight configuration ports, a 16 KB memory
// window at 0xCC000 holding the LANCE's rings and buffers, and three window
// registers through which every controller register is reached.
#include "lance.h"
#include "net_probes.h"
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/vmalloc.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <uapi/errno.h>

namespace {

const char SK_NAME[] = "SK_G16";
constexpr u32 SK_IO_EXTENT = 8;

// Configuration ports, from the I/O base.
constexpr u32 SK_POS0 = 0;  // identification: 0xFD
constexpr u32 SK_POS1 = 1;  // identification: 0x6A
constexpr u32 SK_POS2 = 2;  // window control
constexpr u32 SK_POS3 = 3;  // window address, in 16 KB units
constexpr u32 SK_POS4 = 4;  // interrupt line index << 2
constexpr u8 SK_IDLOW = 0xFD;
constexpr u8 SK_IDHIGH = 0x6A;
constexpr u8 POS2_ROM_RAM_OFF = 0x02;
constexpr u8 POS2_RAM_ON = 0x01;

constexpr u32 SK_SHMEM = 0xCC000;
constexpr u8 SK_WINDOW_UNITS = 0x33;  // 0xCC000 >> 14
static_assert(SK_SHMEM >> 14 == SK_WINDOW_UNITS);

// The window registers, at offsets of the window.
constexpr u32 SK_ROM = 0x3FC0;      // boot ROM area; even bytes hold the address
constexpr u32 SK_DATAREG = 0x3FF0;  // 16-bit controller data
constexpr u32 SK_CMDREG = 0x3FF2;
constexpr u32 SK_IOREG = 0x3FF3;
constexpr u8 SK_ADDR = 0x01;        // command: the data register holds a register number
constexpr u8 SK_RESET_OFF = 0x08;   // command: board out of reset
constexpr u8 SK_RAM_OFF = 0x02;     // command: read access
constexpr u8 SK_IORUN = 0x20;       // command register: access in progress
constexpr u8 SK_START = 0x80;
constexpr u8 CMD_SET_RAP = SK_RESET_OFF | SK_ADDR;  // 0x09
constexpr u8 CMD_WRITE = SK_RESET_OFF;              // 0x08
constexpr u8 CMD_READ = SK_RESET_OFF | SK_RAM_OFF;  // 0x0A

constexpr u32 ports[] = {0x100, 0x180, 0x208, 0x220, 0x288, 0x320, 0x328, 0x390};
constexpr u32 rom_candidates[] = {0xC8000, 0xCC000, 0xD0000, 0xD4000, 0xD8000, 0xDC000};
constexpr u8 rom_signature[] = {0x55, 0xAA, 0x10, 0x50, 0x06, 0x33};

u8* window(netdevice* dev) { return lance_of(dev)->p.ram; }

void SK_wait(u8* ram)
{
    while (readb(ram + SK_CMDREG) & SK_IORUN) {
    }
}

void SK_set_RAP(netdevice* dev, int reg)
{
    u8* ram = window(dev);
    writew(u16(reg), ram + SK_DATAREG);
    writeb(CMD_SET_RAP, ram + SK_CMDREG);
    writeb(SK_START, ram + SK_IOREG);
    SK_wait(ram);
}

void SK_write_reg(netdevice* dev, int reg, u16 value)
{
    u8* ram = window(dev);
    SK_set_RAP(dev, reg);
    writew(value, ram + SK_DATAREG);
    writeb(CMD_WRITE, ram + SK_CMDREG);
    writeb(SK_START, ram + SK_IOREG);
    SK_wait(ram);
}

u16 SK_rread_reg(netdevice* dev)
{
    u8* ram = window(dev);
    writeb(CMD_READ, ram + SK_CMDREG);
    writeb(SK_START, ram + SK_IOREG);
    SK_wait(ram);
    return readw(ram + SK_DATAREG);
}

u16 SK_read_reg(netdevice* dev, int reg)
{
    SK_set_RAP(dev, reg);
    return SK_rread_reg(dev);
}

void SK_reset_board(netdevice* dev)
{
    u8* ram = window(dev);
    writeb(0x00, ram + SK_CMDREG);
    udelay(5000);
    writeb(SK_RESET_OFF, ram + SK_CMDREG);
}

const lance::board sk_board = {
    SK_NAME, SK_set_RAP, SK_write_reg, SK_read_reg, SK_rread_reg, SK_reset_board, false,
};

// The address of a boot ROM with the card's signature, or 0.
u32 SK_rom_addr()
{
    for (u32 addr : rom_candidates) {
        auto* rom = static_cast<u8*>(ioremap(addr, sizeof(rom_signature)));
        if (!rom)
            continue;
        bool match = true;
        for (unsigned i = 0; i < sizeof(rom_signature) && match; i++)
            match = readb(rom + i) == rom_signature[i];
        iounmap(rom);
        if (match)
            return addr;
    }
    return 0;
}

int SK_open(netdevice* dev)
{
    constexpr unsigned lines[] = {3, 5, 9, 11};
    u32 ioaddr = dev->io_base;
    int index = -1;

    if (dev->irq == 0) {
        for (int i = 0; i < 4 && index < 0; i++)
            if (request_irq(lines[i], SK_interrupt, 0, "sk_g16", dev) == 0)
                index = i;
        if (index < 0) {
            printk("%s: unable to get an IRQ\n", dev->name);
            return -EAGAIN;
        }
        dev->irq = lines[index];
    } else if (dev->irq == 2) {
        // Line 2 of the first controller is line 9 on a board with two.
        if (request_irq(9, SK_interrupt, 0, "sk_g16", dev)) {
            printk("%s: unable to get IRQ 9\n", dev->name);
            return -EAGAIN;
        }
        dev->irq = 9;
        index = 2;
    } else {
        if (request_irq(dev->irq, SK_interrupt, 0, "sk_g16", dev)) {
            printk("%s: unable to get selected IRQ\n", dev->name);
            return -EAGAIN;
        }
        // Line 9 is reached as line 2 only.
        for (int i = 0; i < 4; i++)
            if (i != 2 && dev->irq == lines[i])
                index = i;
        if (index < 0) {
            printk("%s: Preselected IRQ %d is invalid for %s boards", dev->name, dev->irq, SK_NAME);
            // The line was granted before it was found unusable: give it back.
            free_irq(dev->irq, dev);
            return -EAGAIN;
        }
    }

    outb(u8(index << 2), u16(ioaddr + SK_POS4));
    printk("%s: Schneider & Koch G16 at %#3x, IRQ %d, shared mem at %#08x\n", dev->name, ioaddr,
           dev->irq, SK_SHMEM);

    return lance_start(dev, 0);
}

int SK_probe(netdevice* dev, u32 ioaddr)
{
    u32 rom = SK_rom_addr();
    if (rom == SK_SHMEM)
        printk("%s: RAM + ROM are set to the same address %#08x\n"
               "   Check configuration. Now switching off Boot_ROM\n",
               SK_NAME, rom);
    outb(POS2_ROM_RAM_OFF, u16(ioaddr + SK_POS2));
    outb(SK_WINDOW_UNITS, u16(ioaddr + SK_POS3));
    if (rom == 0 || rom == SK_SHMEM)
        outb(u8(inb(u16(ioaddr + SK_POS2)) | POS2_RAM_ON), u16(ioaddr + SK_POS2));
    else
        outb(POS2_RAM_ON, u16(ioaddr + SK_POS2));  // the ROM elsewhere stays on

    // The window lies in the ISA hole, which the allocator never owns.
    auto* ram = static_cast<u8*>(ioremap(SK_SHMEM, lance::AREA_SIZE));
    if (!ram)
        return ENODEV;
    for (int i = 0; i < 6; i++)
        dev->hw_addr[i] = readb(ram + SK_ROM + 2 * i);
    if (dev->hw_addr[0] != 0x00 || dev->hw_addr[1] != 0x00 || dev->hw_addr[2] != 0x5A) {
        iounmap(ram);
        return ENODEV;
    }

    printk("%s: %s found at %#3x, HW addr: %#04x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
           "Schneider & Koch Netcard", ioaddr, dev->hw_addr[0], dev->hw_addr[1], dev->hw_addr[2],
           dev->hw_addr[3], dev->hw_addr[4], dev->hw_addr[5]);

    int err = lance_setup(dev, &sk_board, ram, 0);  // the controller sees the window from 0
    if (err) {
        iounmap(ram);
        return err;
    }
    request_region(ioaddr, SK_IO_EXTENT, "sk_g16");
    dev->io_base = ioaddr;
    dev->mem_start = SK_SHMEM;
    dev->mem_end = SK_SHMEM + lance::AREA_SIZE;
    dev->open = SK_open;
    dev->stop = SK_close;
    lance_install(dev);
    return 0;
}

}  // namespace

// 0 when a card was found and set up; ENXIO for a base below 0x100 that is
// not 0; ENODEV when no card answers.
int SK_init(netdevice* dev)
{
    u32 base = dev->io_base;
    if (base > 0xFF) {
        if (inb(u16(base + SK_POS0)) == SK_IDLOW || inb(u16(base + SK_POS1)) == SK_IDHIGH)
            return SK_probe(dev, base);
        return ENODEV;
    }
    if (base > 0)
        return ENXIO;

    for (u32 ioaddr : ports) {
        if (check_region(ioaddr, SK_IO_EXTENT))
            continue;
        if (inb(u16(ioaddr + SK_POS0)) != SK_IDLOW || inb(u16(ioaddr + SK_POS1)) != SK_IDHIGH)
            continue;
        if (SK_probe(dev, ioaddr) == 0)
            return 0;
    }
    dev->io_base = base;
    return ENODEV;
}
