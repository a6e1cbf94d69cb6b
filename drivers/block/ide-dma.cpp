// Bus-master DMA of PCI IDE channels: the descriptor tables and the pool
// they come from, the DMA procedure every such interface uses (start, end,
// interrupt test, on/off), the interrupt handler of disk transfers, and the
// choice of whether a drive may use DMA at all.
#include <vemox/ide.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

// Models that get DMA without further checks, and models that never do.
// Both lists match the whole model text.
const char* const good_dma_drives[] = {"Micropolis 2112A", "CONNER CTMA 4000", "CONNER CTT8000-A", "ST34342A",
                                       nullptr};
const char* const bad_dma_drives[] = {"WDC AC11000H", "WDC AC22100H", "WDC AC32500H", "WDC AC33100H",
                                      "WDC AC31600H", nullptr};

// Descriptor tables come two to a block of two pages (only the first page is
// used, so a table never crosses a 64 KB boundary). A block goes back when
// both of its tables are free; one interface's removal never touches the
// other table of its block.
constexpr unsigned TABLES_PER_BLOCK = 2;
constexpr unsigned BLOCK_ORDER = 1;
struct table_block {
    unsigned long addr;  // 0: slot unused
    u8 in_use;           // bit n: table n handed out
};
table_block table_blocks[MAX_HWIFS];

u32* table_get()
{
    table_block* empty = nullptr;
    for (table_block& b : table_blocks) {
        if (!b.addr) {
            if (!empty)
                empty = &b;
            continue;
        }
        for (unsigned n = 0; n < TABLES_PER_BLOCK; n++) {
            if (!(b.in_use & (1u << n))) {
                b.in_use |= u8(1u << n);
                return reinterpret_cast<u32*>(b.addr + n * PRD_BYTES);
            }
        }
    }
    if (!empty)
        return nullptr;
    unsigned long addr = __get_free_pages(GFP_KERNEL, BLOCK_ORDER);
    if (!addr)
        return nullptr;
    empty->addr = addr;
    empty->in_use = 1;
    return reinterpret_cast<u32*>(addr);
}

void table_put(u32* table)
{
    unsigned long t = reinterpret_cast<unsigned long>(table);
    for (table_block& b : table_blocks) {
        if (!b.addr || t < b.addr || t >= b.addr + TABLES_PER_BLOCK * PRD_BYTES)
            continue;
        b.in_use &= u8(~(1u << ((t - b.addr) / PRD_BYTES)));
        if (!b.in_use) {
            free_pages(b.addr, BLOCK_ORDER);
            b.addr = 0;
        }
        return;
    }
}

bool model_in(const ide_drive* drive, const char* const* list)
{
    const char* model = reinterpret_cast<const char*>(drive->id->model);
    size_t len = strnlen(model, sizeof(drive->id->model));
    for (; *list; list++) {
        if (strlen(*list) == len && !memcmp(*list, model, len))
            return true;
    }
    return false;
}

unsigned long bus_address(const void* p) { return __pa(reinterpret_cast<unsigned long>(p)); }

}  // namespace

extern "C" {

int ide_build_dmatable(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    buffer_head* bh = rq->bh;
    u32* table = drive->hwif->dmatable;
    unsigned count = 0;
    do {
        unsigned long addr, size;
        if (!bh) {
            addr = bus_address(rq->buffer);
            size = rq->nr_sectors << 9;
        } else {
            // One run while the next buffer continues the last physically.
            addr = bus_address(bh->b_data);
            size = bh->b_size;
            while ((bh = bh->b_reqnext) != nullptr) {
                if (addr + size != bus_address(bh->b_data))
                    break;
                size += bh->b_size;
            }
        }
        if (addr & 3) {
            printk("%s: misaligned DMA buffer\n", drive->name);
            return 0;
        }
        while (size) {
            if (++count >= PRD_ENTRIES) {
                printk("%s: DMA table too small\n", drive->name);
                return 0;
            }
            unsigned long piece = 0x10000 - (addr & 0xffff);
            if (piece > size)
                piece = size;
            *table++ = u32(addr);
            *table++ = u32(piece & 0xffff);
            addr += piece;
            size -= piece;
        }
    } while (bh);
    if (!count) {
        printk("%s: empty DMA table?\n", drive->name);
        return 0;
    }
    table[-1] |= PRD_LAST;
    return int(count);
}

int check_drive_lists(ide_drive* drive, int good_bad)
{
    if (!drive->id)
        return 0;
    return model_in(drive, good_bad ? good_dma_drives : bad_dma_drives);
}

int config_drive_for_dma(ide_drive* drive)
{
    hd_driveid* id = drive->id;
    ide_hwif* hwif = drive->hwif;
    if (id && (id->capability & 1) && hwif->autodma) {
        if (check_drive_lists(drive, 0)) {
            printk("%s: Disabling (U)DMA for %s\n", drive->name, reinterpret_cast<const char*>(id->model));
            return hwif->dmaproc(ide_dma_off, drive);
        }
        if ((id->field_valid & 4) && (id->dma_ultra & (id->dma_ultra >> 8) & 7))
            return hwif->dmaproc(ide_dma_on, drive);
        if ((id->field_valid & 2) &&
            ((id->dma_mword & 0x404) == 0x404 || (id->dma_1word & 0x404) == 0x404))
            return hwif->dmaproc(ide_dma_on, drive);
        if (check_drive_lists(drive, 1))
            return hwif->dmaproc(ide_dma_on, drive);
    }
    return hwif->dmaproc(ide_dma_off_quietly, drive);
}

int ide_dma_intr(ide_drive* drive)
{
    int dma_failed = drive->hwif->dmaproc(ide_dma_end, drive);
    u8 stat = GET_STAT(drive);
    if (OK_STAT(stat, READY_STAT | SEEK_STAT, u8(drive->bad_wstat | DRQ_STAT))) {
        if (!dma_failed) {
            // The whole request moved at once: complete it buffer by buffer.
            ide_group* group = HWGROUP(drive);
            ide_end_request_sectors(1, group, long(group->current_rq->nr_sectors));
            return IDE_FINISHED;
        }
        printk("%s: dma_intr: bad DMA status\n", drive->name);
    }
    return ide_error(drive, "dma_intr", stat);
}

int ide_dmaproc(int func, ide_drive* drive)
{
    ide_hwif* hwif = drive->hwif;
    u16 base = u16(hwif->dma_base);
    switch (func) {
    case ide_dma_off:
        printk("%s: DMA disabled\n", drive->name);
        [[fallthrough]];
    case ide_dma_off_quietly:
        drive->using_dma = 0;
        return 0;
    case ide_dma_on:
        drive->using_dma = 1;
        return 0;
    case ide_dma_check:
        return config_drive_for_dma(drive);
    case ide_dma_read:
    case ide_dma_write:
        if (!ide_build_dmatable(drive))
            return 1;
        outl(u32(bus_address(hwif->dmatable)), u16(base + BM_TABLE));
        outb(func == ide_dma_read ? BM_CMD_TO_MEMORY : 0, u16(base + BM_COMMAND));
        outb(inb(u16(base + BM_STATUS)) | BM_STAT_ERROR | BM_STAT_INTR, u16(base + BM_STATUS));
        drive->waiting_for_dma = 1;
        if (drive->media != ide_disk)
            return 0;
        ide_set_handler(drive, ide_dma_intr, WAIT_CMD, nullptr);
        OUT_BYTE(func == ide_dma_read ? WIN_READDMA : WIN_WRITEDMA, IDE_COMMAND_REG(drive));
        [[fallthrough]];
    case ide_dma_begin:
        outb(inb(u16(base + BM_COMMAND)) | BM_CMD_START, u16(base + BM_COMMAND));
        return 0;
    case ide_dma_end: {
        drive->waiting_for_dma = 0;
        outb(inb(u16(base + BM_COMMAND)) & u8(~BM_CMD_START), u16(base + BM_COMMAND));
        u8 stat = inb(u16(base + BM_STATUS));
        outb(stat | BM_STAT_ERROR | BM_STAT_INTR, u16(base + BM_STATUS));
        return (stat & (BM_STAT_ACTIVE | BM_STAT_ERROR | BM_STAT_INTR)) != BM_STAT_INTR;
    }
    case ide_dma_test_irq:
        return (inb(u16(base + BM_STATUS)) & BM_STAT_INTR) ? 1 : 0;
    default:
        printk("ide_dmaproc: unsupported func: %d\n", func);
        return 1;
    }
}

void ide_setup_dma(ide_hwif* hwif, unsigned long dma_base, unsigned num_ports)
{
    printk("    %s: BM-DMA at 0x%04lx-0x%04lx", hwif->name, dma_base, dma_base + num_ports - 1);
    if (check_region(dma_base, num_ports)) {
        printk(" -- ERROR, PORT ADDRESSES ALREADY IN USE\n");
        return;
    }
    request_region(dma_base, num_ports, hwif->name);
    hwif->dma_base = u32(dma_base);
    hwif->dmatable = table_get();
    if (!hwif->dmatable) {
        printk(" -- ERROR, UNABLE TO ALLOCATE PRD TABLE\n");
        return;
    }
    hwif->dmaproc = ide_dmaproc;
    if (hwif->chipset != ide_trm290) {
        u8 stat = inb(u16(dma_base + BM_STATUS));
        printk(", BIOS settings: %s:%s, %s:%s", hwif->drives[0].name, (stat & BM_STAT_DRIVE0_DMA) ? "DMA" : "pio",
               hwif->drives[1].name, (stat & BM_STAT_DRIVE1_DMA) ? "DMA" : "pio");
    }
    printk("\n");
}

int ide_release_dma(ide_hwif* hwif)
{
    if (hwif->dmatable) {
        table_put(hwif->dmatable);
        hwif->dmatable = nullptr;
    }
    hwif->dmaproc = nullptr;
    if (hwif->dma_extra && hwif->channel == 0)
        release_region(hwif->dma_base + 16, hwif->dma_extra);
    release_region(hwif->dma_base, 8);
    return 1;
}

}  // extern "C"
