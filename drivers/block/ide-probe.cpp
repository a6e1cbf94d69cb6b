// Finding IDE interfaces and drives and bringing them into service: the
// start-up of the driver family, the IDENTIFY probe of each slot with the
// interrupt-line discovery, the clean-up of the identify strings, the BIOS
// fixed-disk tables, hardware groups and their interrupt registration, the
// disk records of each interface, and run-time registration and removal.
#include <vemox/config.h>
#include <vemox/ide.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/fs.h>
#include <vemox/pci.h>
#include <asm/io.h>
#include <asm/system.h>
#include <asm/hardirq.h>
#include <asm/delay.h>
#include <vemox/export.h>

extern "C" {
int initializing;
}

void ide_unregister_group_only(ide_hwif* hwif);

namespace {

ide_module ideprobe_module = {IDE_PROBE_MODULE, ideprobe_init, nullptr, nullptr};

void delay_50ms()
{
    unsigned long timeout = jiffies + 6;
    while (long(jiffies - timeout) < 0) {
    }
}

u8 cmos_read(u8 reg)
{
    outb_p(reg, 0x70);
    return inb_p(0x71);
}

// Text fields of an IDENTIFY answer start with these when the drive already
// sends them in memory order.
bool unswapped_model(const u8* model)
{
    return (model[0] == 'N' && model[1] == 'E') || (model[0] == 'F' && model[1] == 'X') ||
           (model[0] == 'P' && model[1] == 'i');
}

// Reads and interprets the 512-byte answer. Runs with interrupts off. Without
// memory the answer is drained and the drive stays unidentified (false).
bool do_identify(ide_drive* drive, u8 cmd)
{
    hd_driveid* id = static_cast<hd_driveid*>(kmalloc(SECTOR_WORDS * 4, GFP_ATOMIC));
    if (!id) {
        u32 scratch[SECTOR_WORDS];
        ide_input_data(drive, scratch, SECTOR_WORDS);
        printk("%s: no memory for the IDENTIFY data\n", drive->name);
        return false;
    }
    kfree(drive->id);
    ide_input_data(drive, id, SECTOR_WORDS);
    __sti();
    drive->id = id;
    int bswap = 1;
    if (cmd == WIN_PIDENTIFY && unswapped_model(id->model))
        bswap = 0;
    ide_fixstring(id->model, sizeof(id->model), bswap);
    ide_fixstring(id->fw_rev, sizeof(id->fw_rev), bswap);
    ide_fixstring(id->serial_no, sizeof(id->serial_no), bswap);
    id->model[sizeof(id->model) - 1] = 0;
    printk("%s: %s, ", drive->name, id->model);
    drive->present = 1;

    if (cmd == WIN_PIDENTIFY) {
        u8 type = (id->config >> 8) & 0x1f;
        printk("ATAPI ");
        const char* model = reinterpret_cast<const char*>(id->model);
        if (type == 0) {
            if (strstr(model, "CD-ROM")) {
                type = ide_cdrom;
            } else {
                if (!strstr(model, "oppy") && !strstr(model, "poyp") && !strstr(model, "ZIP"))
                    printk("cdrom or floppy?, assuming ");
                if (drive->media != ide_cdrom) {
                    printk("FLOPPY");
                    goto floppy;
                }
                type = ide_cdrom;
            }
        }
        switch (type) {
        case ide_cdrom:
            printk("CDROM");
            drive->removable = 1;
            break;
        case ide_tape:
            printk("TAPE");
            break;
        case ide_optical:
            printk("OPTICAL");
            drive->removable = 1;
            break;
        default:
            printk("UNKNOWN (type %d)", type);
            break;
        }
    floppy:
        printk(" drive\n");
        drive->media = type;
        return true;
    }
    if (id->config & (1 << 7))
        drive->removable = 1;
    if (drive_is_flashcard(drive)) {
        ide_drive* mate = &drive->hwif->drives[(drive - drive->hwif->drives) ^ 1];
        mate->present = 0;
        mate->noprobe = 1;
    }
    drive->media = ide_disk;
    printk("ATA DISK drive\n");
    return true;
}

// 0 identified, 1 timed out, 2 refused.
int try_to_identify(ide_drive* drive, u8 cmd)
{
    ide_hwif* hwif = drive->hwif;
    unsigned long cookie = 0;
    if (!hwif->irq) {
        probe_irq_off(probe_irq_on());
        cookie = probe_irq_on();
        OUT_BYTE(drive->ctl, IDE_CONTROL_REG(drive));
    }
    delay_50ms();
    u16 hd_status;
    u8 a = IN_BYTE(IDE_CONTROL_REG(drive));
    u8 s = IN_BYTE(IDE_STATUS_REG(drive));
    if ((a ^ s) & ~INDEX_STAT) {
        printk("%s: probing with STATUS(0x%02x) instead of ALTSTATUS(0x%02x)\n", drive->name, s, a);
        hd_status = IDE_STATUS_REG(drive);
    } else {
        hd_status = IDE_CONTROL_REG(drive);
    }
    if (cmd == WIN_PIDENTIFY)
        OUT_BYTE(0, IDE_FEATURE_REG(drive));
    OUT_BYTE(cmd, IDE_COMMAND_REG(drive));
    unsigned long timeout = jiffies + (cmd == WIN_IDENTIFY ? WAIT_WORSTCASE / 2 : WAIT_PIDENTIFY);
    int rc;
    // A drive shows busy within 400 ns of the command; one that does not
    // is not waited for here.
    udelay(1);
    while (IN_BYTE(hd_status) & BUSY_STAT) {
        if (long(jiffies - timeout) > 0) {
            if (!hwif->irq)
                probe_irq_off(cookie);
            return 1;
        }
        delay_50ms();
    }
    delay_50ms();
    if (OK_STAT(GET_STAT(drive), DRQ_STAT, BAD_R_STAT)) {
        unsigned long flags;
        local_irq_save(flags);
        rc = do_identify(drive, cmd) ? 0 : 2;
        GET_STAT(drive);
        local_irq_restore(flags);
    } else {
        rc = 2;
    }
    if (!hwif->irq) {
        int irq = probe_irq_off(cookie);
        if (irq > 0) {
            hwif->irq = irq;
            cookie = probe_irq_on();
            OUT_BYTE(drive->ctl | 2, IDE_CONTROL_REG(drive));
            udelay(5);
            probe_irq_off(cookie);
            probe_irq_off(probe_irq_on());
            GET_STAT(drive);
        } else {
            printk("%s: IRQ probe failed (%ld)\n", drive->name, long(irq));
        }
    }
    return rc;
}

void select_unit0(ide_hwif* hwif)
{
    ide_drive* d0 = &hwif->drives[0];
    if (hwif->selectproc)
        hwif->selectproc(d0);
    OUT_BYTE(d0->select, IDE_SELECT_REG(d0));
}

// 0 found, 1 no response, 2 refused, 3 nothing there, 4 skipped.
int do_probe(ide_drive* drive, u8 cmd)
{
    ide_hwif* hwif = drive->hwif;
    if (drive->present && drive->media != ide_disk && cmd == WIN_IDENTIFY)
        return 4;
    delay_50ms();
    if (hwif->selectproc)
        hwif->selectproc(drive);
    OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
    delay_50ms();
    bool unit1 = drive == &hwif->drives[1];
    if (IN_BYTE(IDE_SELECT_REG(drive)) != drive->select && !drive->present) {
        if (unit1) {
            select_unit0(hwif);
            delay_50ms();
        }
        return 3;
    }
    int rc;
    if (OK_STAT(GET_STAT(drive), READY_STAT, BUSY_STAT) || drive->present || cmd == WIN_PIDENTIFY) {
        if ((rc = try_to_identify(drive, cmd)))
            rc = try_to_identify(drive, cmd);
        if (rc == 1 && cmd == WIN_PIDENTIFY && drive->autotune != 2) {
            printk("%s: no response (status = 0x%02x), resetting drive\n", drive->name, GET_STAT(drive));
            delay_50ms();
            OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
            delay_50ms();
            OUT_BYTE(WIN_SRST, IDE_COMMAND_REG(drive));
            unsigned long timeout = jiffies;
            while ((GET_STAT(drive) & BUSY_STAT) && long(jiffies - (timeout + WAIT_WORSTCASE)) < 0)
                delay_50ms();
            rc = try_to_identify(drive, cmd);
        }
        if (rc == 1)
            printk("%s: no response (status = 0x%02x)\n", drive->name, GET_STAT(drive));
        GET_STAT(drive);
    } else {
        rc = 3;
    }
    if (unit1) {
        select_unit0(hwif);
        delay_50ms();
        GET_STAT(drive);
    }
    return rc;
}

void probe_cmos_for_drives(ide_hwif* hwif)
{
    u8 cmos_disks = cmos_read(0x12);
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if ((cmos_disks & (0xf0 >> (unit * 4))) && !drive->present && !drive->nobios) {
            const u8* t = &drive_info[unit * 16];
            unsigned cyl = unsigned(t[0] | t[1] << 8);
            unsigned head = t[2];
            unsigned sect = t[14];
            if (cyl > 0 && head > 0 && sect > 0 && sect < 64) {
                drive->cyl = drive->bios_cyl = u16(cyl);
                drive->head = drive->bios_head = u8(head);
                drive->sect = drive->bios_sect = u8(sect);
                drive->ctl = t[8];
                drive->present = 1;
            } else {
                printk("hd%d: C/H/S=%d/%d/%d from BIOS ignored\n", unit, cyl, head, sect);
            }
        }
    }
}

bool ports_in_use(ide_hwif* hwif)
{
    return check_region(hwif->io_ports[IDE_DATA_OFFSET], 8) ||
           check_region(hwif->io_ports[IDE_CONTROL_OFFSET], 1);
}

void probe_hwif(ide_hwif* hwif)
{
    if (hwif->noprobe)
        return;
    if (hwif->io_ports[IDE_DATA_OFFSET] == 0x1F0)
        probe_cmos_for_drives(hwif);
    bool claim = !(hwif->chipset == ide_4drives && hwif->mate && hwif->mate->present);
    if (claim && ports_in_use(hwif)) {
        int msg = 0;
        for (int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif->drives[unit];
            if (drive->present) {
                drive->present = 0;
                printk("%s: ERROR, PORTS ALREADY IN USE\n", drive->name);
                msg = 1;
            }
        }
        if (!msg)
            printk("%s: ports already in use, skipping probe\n", hwif->name);
        return;
    }
    unsigned long flags;
    __save_flags(flags);
    __sti();
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->noprobe) {
            if (do_probe(drive, WIN_IDENTIFY) >= 2)
                do_probe(drive, WIN_PIDENTIFY);
            if (drive->present && !drive->id) {
                if (drive->media == ide_disk)
                    printk("%s: non-IDE drive, CHS=%d/%d/%d\n", drive->name, drive->cyl, drive->head,
                           drive->sect);
                else if (drive->media == ide_cdrom)
                    printk("%s: ATAPI cdrom (?)\n", drive->name);
                else
                    drive->present = 0;
            }
        }
        if (drive->present && !hwif->present) {
            hwif->present = 1;
            if (claim) {
                request_region(hwif->io_ports[IDE_DATA_OFFSET], 8, hwif->name);
                request_region(hwif->io_ports[IDE_CONTROL_OFFSET], 1, hwif->name);
            }
        }
    }
    if (hwif->reset) {
        printk("%s: reset\n", hwif->name);
        OUT_BYTE(12, hwif->io_ports[IDE_CONTROL_OFFSET]);
        udelay(10);
        OUT_BYTE(8, hwif->io_ports[IDE_CONTROL_OFFSET]);
        unsigned long timeout = jiffies + WAIT_WORSTCASE;
        do {
            delay_50ms();
        } while ((IN_BYTE(hwif->io_ports[IDE_STATUS_OFFSET]) & BUSY_STAT) &&
                 long(jiffies - timeout) < 0);
    }
    __restore_flags(flags);
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (drive->present && drive->autotune == 1 && hwif->tuneproc)
            hwif->tuneproc(drive, 255);
    }
}

void save_match(ide_hwif* hwif, ide_hwif* candidate, ide_hwif** match)
{
    ide_hwif* m = *match;
    if (m && m->group && m->group != candidate->group) {
        if (!candidate->group)
            return;
        printk("%s: potential irq problem with %s and %s\n", hwif->name, candidate->name, m->name);
    }
    if (!m || m->irq != hwif->irq)
        *match = candidate;
}

// 0 on success, 1 when the interface cannot be grouped or get its line.
int init_irq(ide_hwif* hwif)
{
    unsigned long flags = __global_save_flags();
    __global_cli();
    hwif->group = nullptr;
    ide_hwif* match = nullptr;
    for (int i = 0; i < MAX_HWIFS; i++) {
        ide_hwif* h = &ide_hwifs[i];
        if (h == hwif || !h->group)
            continue;
        if (h->irq == hwif->irq) {
            hwif->sharing_irq = h->sharing_irq = 1;
            if (hwif->chipset != ide_pci || h->chipset != ide_pci)
                save_match(hwif, h, &match);
        }
        if (hwif->serialized && hwif->mate && hwif->mate->irq == h->irq)
            save_match(hwif, h, &match);
        if (h->serialized && h->mate && h->mate->irq == hwif->irq)
            save_match(hwif, h, &match);
    }
    ide_group* group;
    bool new_group = false;
    if (match) {
        group = match->group;
    } else {
        group = static_cast<ide_group*>(kmalloc(sizeof(ide_group), GFP_KERNEL));
        if (!group) {
            __global_restore_flags(flags);
            printk("%s: no memory for the hardware group\n", hwif->name);
            return 1;
        }
        new_group = true;
        memset(group, 0, sizeof(*group));
        group->hwif = hwif->next = hwif;
        init_timer(&group->timer);
        group->timer.function = ide_timer_expiry;
        group->timer.data = reinterpret_cast<unsigned long>(group);
    }
    if (!match || match->irq != hwif->irq) {
        unsigned long sa = SA_INTERRUPT | (hwif->chipset == ide_pci ? SA_SHIRQ : 0);
        if (request_irq(unsigned(hwif->irq), ide_intr, sa, hwif->name, group)) {
            if (new_group)
                kfree(group);
            __global_restore_flags(flags);
            return 1;
        }
    }
    unsigned long qflags;
    spin_lock_irqsave(&io_request_lock, qflags);
    hwif->group = group;
    if (!new_group) {
        hwif->next = group->hwif->next;
        group->hwif->next = hwif;
    }
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present)
            continue;
        if (!group->drive) {
            group->drive = drive;
            drive->next = drive;
        } else {
            drive->next = group->drive->next;
            group->drive->next = drive;
        }
    }
    if (!group->hwif)
        group->hwif = group->drive->hwif;
    spin_unlock_irqrestore(&io_request_lock, qflags);
    __global_restore_flags(flags);

    printk("%s at 0x%03x-0x%03x,0x%03x on irq %d", hwif->name, hwif->io_ports[IDE_DATA_OFFSET],
           hwif->io_ports[IDE_DATA_OFFSET] + 7, hwif->io_ports[IDE_CONTROL_OFFSET], hwif->irq);
    if (match)
        printk(" (%sed with %s)", hwif->sharing_irq ? "shar" : "serializ", match->name);
    printk("\n");
    return 0;
}

// Builds the interface's disk record and per-minor tables; 0 when memory
// ran out (the interface is then not put into service).
int init_gendisk(ide_hwif* hwif)
{
    int units;
    for (units = MAX_DRIVES; units > 0; --units) {
        if (hwif->drives[units - 1].present)
            break;
    }
    int minors = units * (1 << PARTN_BITS);
    gendisk* gd = static_cast<gendisk*>(kmalloc(sizeof(gendisk), GFP_KERNEL));
    int* sizes = static_cast<int*>(kmalloc(sizeof(int) * unsigned(minors ? minors : 1), GFP_KERNEL));
    hd_struct* part = static_cast<hd_struct*>(kmalloc(sizeof(hd_struct) * unsigned(minors ? minors : 1), GFP_KERNEL));
    int* bs = static_cast<int*>(kmalloc(sizeof(int) * unsigned(minors ? minors : 1), GFP_KERNEL));
    int* ms = static_cast<int*>(kmalloc(sizeof(int) * unsigned(minors ? minors : 1), GFP_KERNEL));
    int* ra = static_cast<int*>(kmalloc(sizeof(int) * unsigned(minors ? minors : 1), GFP_KERNEL));
    if (!gd || !sizes || !part || !bs || !ms || !ra) {
        kfree(gd);
        kfree(sizes);
        kfree(part);
        kfree(bs);
        kfree(ms);
        kfree(ra);
        printk("%s: no memory for the disk record\n", hwif->name);
        return 0;
    }
    memset(gd, 0, sizeof(*gd));
    memset(sizes, 0, sizeof(int) * unsigned(minors));
    memset(part, 0, sizeof(hd_struct) * unsigned(minors));
    for (int i = 0; i < minors; i++) {
        bs[i] = 1024;
        ms[i] = 128;
        ra[i] = 0x1F000;
    }
    blksize_size[hwif->major] = bs;
    max_sectors[hwif->major] = ms;
    max_readahead[hwif->major] = ra;
    for (int unit = 0; unit < units; unit++)
        hwif->drives[unit].part = &part[unit << PARTN_BITS];
    gd->major = hwif->major;
    gd->major_name = "ide";
    gd->minor_shift = PARTN_BITS;
    gd->max_parts = 1 << PARTN_BITS;
    gd->max_drives = units;
    gd->nr_drives = units;
    gd->part = part;
    gd->sizes = sizes;
    gd->init = ide_geninit;
    gd->private_data = hwif;
    gd->next = nullptr;
    gendisk** pp = &gendisk_head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = gd;
    hwif->gd = major_gendisk[hwif->major] = gd;
    for (int unit = 0; unit < units; unit++) {
        if (hwif->drives[unit].present)
            ide_add_generic_settings(&hwif->drives[unit]);
    }
    return 1;
}

int default_irq(u16 base)
{
    switch (base) {
    case 0x1F0: return 14;
    case 0x170: return 15;
    case 0x1E8: return 11;
    case 0x168: return 10;
    case 0x1E0: return 8;
    case 0x160: return 12;
    }
    return 0;
}

void (*const request_fns[MAX_HWIFS])() = {do_ide0_request, do_ide1_request, do_ide2_request,
                                          do_ide3_request, do_ide4_request, do_ide5_request};

int hwif_init(ide_hwif* hwif)
{
    if (!hwif->present)
        return 0;
    if (!hwif->irq) {
        hwif->irq = default_irq(hwif->io_ports[IDE_DATA_OFFSET]);
        if (!hwif->irq) {
            printk("%s: DISABLED, NO IRQ\n", hwif->name);
            hwif->present = 0;
            return 0;
        }
    }
    hwif->present = 0;
    void (*fn)() = nullptr;
    for (int i = 0; i < MAX_HWIFS; i++) {
        if (ide_hwif_to_major[i] == hwif->major)
            fn = request_fns[i];
    }
    if (!fn) {
        printk("%s: request_fn NOT DEFINED\n", hwif->name);
        return 0;
    }
    if (register_blkdev(hwif->major, hwif->name, &ide_fops)) {
        printk("%s: UNABLE TO GET MAJOR NUMBER %d\n", hwif->name, hwif->major);
        return 0;
    }
    if (init_irq(hwif)) {
        int old_irq = hwif->irq;
        hwif->irq = default_irq(hwif->io_ports[IDE_DATA_OFFSET]);
        if (!hwif->irq) {
            printk("%s: Disabled unable to get IRQ %d.\n", hwif->name, old_irq);
            unregister_blkdev(hwif->major, hwif->name);
            return 0;
        }
        if (init_irq(hwif)) {
            printk("%s: probed IRQ %d and default IRQ %d failed.\n", hwif->name, old_irq, hwif->irq);
            unregister_blkdev(hwif->major, hwif->name);
            return 0;
        }
        printk("%s: probed IRQ %d failed, using default.\n", hwif->name, old_irq);
    }
    if (!init_gendisk(hwif)) {
        ide_unregister_group_only(hwif);
        unregister_blkdev(hwif->major, hwif->name);
        return 0;
    }
    blk_queue* q = &blk_dev[hwif->major];
    q->data = hwif;
    q->request_fn = fn;
    q->queue = ide_get_queue;
    read_ahead[hwif->major] = 8;
    hwif->present = 1;
    return 1;
}

}  // namespace

extern "C" {

void ide_fixstring(u8* s, int bytecount, int byteswap)
{
    u8* p = s;
    u8* end = &s[bytecount & ~1];
    if (byteswap) {
        for (p = end; p != s;) {
            u16* pp = reinterpret_cast<u16*>(p -= 2);
            *pp = u16((*pp >> 8) | (*pp << 8));
        }
    }
    p = s;
    while (s != end && *s == ' ')
        ++s;
    while (s != end && *s) {
        if (*s++ != ' ' || (s != end && *s && *s != ' '))
            *p++ = *(s - 1);
    }
    while (p != end)
        *p++ = '\0';
}

int drive_is_flashcard(ide_drive* drive)
{
    static const char* const names[] = {"KODAK ATA_FLASH", "Hitachi CV", "SunDisk SDCFB",
                                        "ATA_FLASH", "HAGIWARA HPC"};
    hd_driveid* id = drive->id;
    if (drive->removable && id) {
        for (const char* n : names) {
            if (!strncmp(reinterpret_cast<const char*>(id->model), n, strlen(n)))
                return 1;
        }
    }
    return 0;
}

int ideprobe_init()
{
    bool probe[MAX_HWIFS];
    for (int i = 0; i < MAX_HWIFS; i++)
        probe[i] = !ide_hwifs[i].present;
    for (int i = 0; i < MAX_HWIFS; i++) {
        if (probe[i])
            probe_hwif(&ide_hwifs[i]);
    }
    for (int i = 0; i < MAX_HWIFS; i++) {
        if (probe[i])
            hwif_init(&ide_hwifs[i]);
    }
    ide_register_module(&ideprobe_module);
    return 0;
}

// Controllers on the PCI bus and the CMD640 take their slots before the
// drives are probed.
void probe_for_hwifs()
{
    if (pcibios_present())
        ide_scan_pcibus();
    ide_probe_for_cmd640x();
}

void ide_init_builtin_drivers()
{
    probe_for_hwifs();
    ideprobe_init();
    proc_ide_create();
    idedisk_init();
    if constexpr (config::atapi_cdrom)
        ide_cdrom_init();
    if constexpr (config::atapi_floppy)
        idefloppy_init();
}

int ide_init()
{
    init_ide_data();
    initializing = 1;
    ide_init_builtin_drivers();
    initializing = 0;
    return 0;
}

int ide_register(int data_port, int ctl_port, int irq)
{
    ide_hwif* hwif = nullptr;
    for (int pass = 0; pass < 2 && !hwif; pass++) {
        for (int i = 0; i < MAX_HWIFS && !hwif; i++) {
            if (ide_hwifs[i].io_ports[IDE_DATA_OFFSET] == data_port)
                hwif = &ide_hwifs[i];
        }
        for (int i = 0; i < MAX_HWIFS && !hwif; i++) {
            if (!ide_hwifs[i].present)
                hwif = &ide_hwifs[i];
        }
        if (!hwif && pass == 0) {
            for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
                ide_unregister(i);
        }
    }
    if (!hwif)
        return -1;
    if (hwif->present) {
        ide_unregister(hwif->index);
        if (hwif->present)
            return -1;
    }
    for (int i = 0; i < 8; i++)
        hwif->io_ports[i] = u16(data_port + i);
    hwif->io_ports[IDE_CONTROL_OFFSET] = u16(ctl_port ? ctl_port : data_port + 0x206);
    hwif->irq = irq;
    hwif->noprobe = 0;
    ide_init_module(IDE_PROBE_MODULE);
    ide_init_module(IDE_DRIVER_MODULE);
    return hwif->present ? hwif->index : -1;
}

}  // extern "C"

// Takes an interface out of its group and frees the group when it was the
// last one; the group's line is given back when no other member uses it.
// The caller holds the global interrupt lock. A group is never freed while
// it runs a command or its timer is armed (the caller checked it is idle).
void ide_unregister_group_only(ide_hwif* hwif)
{
    ide_group* group = hwif->group;
    if (!group)
        return;
    unsigned long qflags;
    spin_lock_irqsave(&io_request_lock, qflags);
    bool irq_shared = false;
    for (ide_hwif* h = hwif->next; h && h != hwif; h = h->next) {
        if (h->irq == hwif->irq)
            irq_shared = true;
    }
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present || !drive->next)
            continue;
        ide_drive* d = drive;
        while (d->next != drive)
            d = d->next;
        d->next = drive->next;
        if (group->drive == drive)
            group->drive = drive->next == drive ? nullptr : drive->next;
        drive->next = nullptr;
    }
    // Drives of this interface left over as the group's drive (a ring of
    // one) are cleared above; the interface ring is unlinked next.
    ide_hwif* h = hwif;
    while (h->next != hwif)
        h = h->next;
    h->next = hwif->next;
    bool last = hwif->next == hwif;
    if (group->hwif == hwif)
        group->hwif = last ? nullptr : (group->drive ? group->drive->hwif : hwif->next);
    hwif->group = nullptr;
    hwif->next = nullptr;
    if (last)
        del_timer(&group->timer);
    spin_unlock_irqrestore(&io_request_lock, qflags);
    if (!irq_shared)
        free_irq(unsigned(hwif->irq), group);
    if (last)
        kfree(group);
}

extern "C" void ide_unregister(unsigned index)
{
    if (index >= unsigned(MAX_HWIFS))
        return;
    ide_hwif* hwif = &ide_hwifs[index];
    unsigned long flags = __global_save_flags();
    __global_cli();
    if (!hwif->present) {
        __global_restore_flags(flags);
        return;
    }
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present)
            continue;
        if (drive->busy || drive->usage || drive->queue) {
            __global_restore_flags(flags);
            return;
        }
        if (drive->driver && drive->driver->cleanup(drive)) {
            __global_restore_flags(flags);
            return;
        }
    }
    // A command still running on the group (a drive command from another
    // task, a reset poll) keeps the group and its timer alive: refuse.
    ide_group* group = hwif->group;
    if (group) {
        unsigned long qflags;
        spin_lock_irqsave(&io_request_lock, qflags);
        bool busy = group->busy || group->handler || timer_pending(&group->timer);
        spin_unlock_irqrestore(&io_request_lock, qflags);
        if (busy) {
            __global_restore_flags(flags);
            printk("%s: busy, not unregistered\n", hwif->name);
            return;
        }
    }
    hwif->present = 0;
    __global_sti();
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present || !drive->part)
            continue;
        for (int p = 0; p < (1 << PARTN_BITS); p++) {
            if (drive->part[p].nr_sects > 0) {
                kdev_t dev = MKDEV(hwif->major, unsigned(unit << PARTN_BITS | p));
                super_block* sb = get_super(dev);
                if (sb)
                    invalidate_inodes(sb);
                invalidate_buffers(dev);
            }
        }
    }
    __global_cli();
    ide_unregister_group_only(hwif);
    if (hwif->dma_base)
        ide_release_dma(hwif);
    release_region(hwif->io_ports[IDE_DATA_OFFSET], 8);
    release_region(hwif->io_ports[IDE_CONTROL_OFFSET], 1);
    for (int unit = 0; unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->present)
            continue;
        kfree(drive->id);
        drive->id = nullptr;
        drive->present = 0;
        while (drive->settings) {
            ide_setting* s = drive->settings;
            drive->settings = s->next;
            kfree(s->name);
            kfree(s);
        }
    }
    unregister_blkdev(hwif->major, hwif->name);
    kfree(blksize_size[hwif->major]);
    kfree(max_sectors[hwif->major]);
    kfree(max_readahead[hwif->major]);
    blksize_size[hwif->major] = nullptr;
    max_sectors[hwif->major] = nullptr;
    max_readahead[hwif->major] = nullptr;
    blk_size[hwif->major] = nullptr;
    blk_dev[hwif->major].request_fn = nullptr;
    blk_dev[hwif->major].data = nullptr;
    blk_dev[hwif->major].queue = nullptr;
    major_gendisk[hwif->major] = nullptr;
    gendisk* gd = hwif->gd;
    if (gd) {
        gendisk** pp = &gendisk_head;
        while (*pp && *pp != gd)
            pp = &(*pp)->next;
        if (*pp) {
            *pp = gd->next;
            kfree(gd->sizes);
            kfree(gd->part);
            kfree(gd);
        } else {
            printk("gd not in disk chain!\n");
        }
    }
    init_hwif_data(index);
    __global_restore_flags(flags);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_fixstring);
EXPORT_SYMBOL(ide_register);
EXPORT_SYMBOL(ide_unregister);
}  // namespace
