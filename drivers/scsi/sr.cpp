// The SCSI CD-ROM: the upper driver that turns CD-ROM and write-once units
// into drives of the uniform CD-ROM layer on block major 11. It probes each
// drive's abilities and multisession layout, and reads the disc in whole
// 2048-byte sectors for a buffer cache that asks for 512-byte multiples.
#include "sr.h"
#include "sd.h"
#include <uapi/errno.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

Scsi_CD* scsi_CDs;
int* sr_sizes;
int* sr_blocksizes;

namespace {

constexpr unsigned long ISA_DMA_LIMIT = 0x1000000;
constexpr int SR_TIMEOUT = 3000;
constexpr int MAX_RETRIES = 3;
constexpr int IOCTL_RETRIES = 10;

int sr_detect(Scsi_Device* d);
int sr_init();
void sr_finish();
int sr_attach(Scsi_Device* d);
void sr_detach(Scsi_Device* d);


bool above_isa(Scsi_Host* h, const void* p, unsigned long len)
{
    return h->isa_dma_only &&
           __pa(reinterpret_cast<unsigned long>(p)) + len - 1 >= ISA_DMA_LIMIT;
}

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

int index_of(cdrom_device* cdi) { return int(MINOR(cdi->dev)); }
Scsi_Device* device_of(cdrom_device* cdi) { return scsi_CDs[index_of(cdi)].device; }

// Pool memory under io_request_lock, as every other user takes it.
void* pool_get(unsigned len)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    void* p = scsi_malloc(len);
    spin_unlock_irqrestore(&io_request_lock, flags);
    return p;
}
void pool_put(void* p, unsigned len)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    scsi_free(p, len);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void sr_init_done(Scsi_Cmnd* c)
{
    c->request.rq_status = RQ_SCSI_DONE;
    if (c->request.sem)
        up(c->request.sem);
}

// Sends cmd on block c and sleeps until it completes. Called without
// io_request_lock.
void send_and_wait(Scsi_Cmnd* c, u8* cmd, void* area, unsigned len)
{
    semaphore sem;
    sema_init(&sem, 0);
    cmd[1] = u8((cmd[1] & 0x1f) | (c->device->lun << 5));
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    c->cmd_len = 0;
    c->request.sem = &sem;
    c->request.rq_status = RQ_SCSI_BUSY;
    scsi_do_cmd(c, cmd, area, len, sr_init_done, SR_TIMEOUT, MAX_RETRIES);
    spin_unlock_irqrestore(&io_request_lock, flags);
    down(&sem);
    c->request.sem = nullptr;
}

Scsi_Cmnd* take_block(Scsi_Device* d)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    spin_unlock_irqrestore(&io_request_lock, flags);
    return c;
}

void give_block(Scsi_Cmnd* c)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    wake_up(&c->device->device_wait);
    scsi_release_command(c);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

// One internal command for drive i: 0 or a negative error. Unit attention
// and "becoming ready" are retried; the rest map to an error.
int sr_do_ioctl(int i, u8* cmd, void* area, unsigned len, int quiet)
{
    Scsi_Device* dev = scsi_CDs[i].device;
    Scsi_Cmnd* c = take_block(dev);
    if (!c)
        return -ENODEV;
    c->request.buffer = static_cast<char*>(area);
    void* bounce = nullptr;
    unsigned bounce_len = (len + 511) & ~511u;
    if (area && len && above_isa(dev->host, area, len)) {
        bounce = bounce_len <= PAGE_SIZE ? pool_get(bounce_len) : nullptr;
        if (!bounce) {
            printk("SCSI DMA pool exhausted.");
            give_block(c);
            return -ENOMEM;
        }
        memcpy(bounce, area, len);
    }
    int result = 0;
    int changes = 0, waits = 0;
    for (;;) {
        if (!scsi_block_when_processing_errors(dev)) {
            result = -ENODEV;
            break;
        }
        send_and_wait(c, cmd, bounce ? bounce : area, len);
        if (!driver_byte(c->result)) {
            result = 0;
            break;
        }
        int error;
        sr_ioctl_action act = sr_ioctl_error(c->sense_buffer, error);
        int key = c->sense_buffer[2] & 0xf;
        if (act == SR_RETRY_CHANGED) {
            dev->changed = 1;
            if (!quiet)
                printk(KERN_INFO "sr%d: disc change detected.\n", i);
            if (++changes < IOCTL_RETRIES)
                continue;
            result = -ENOMEDIUM;
            break;
        }
        if (act == SR_RETRY_BECOMING_READY) {
            if (!quiet)
                printk(KERN_INFO "sr%d: CDROM not ready yet.\n", i);
            if (++waits < IOCTL_RETRIES) {
                scsi_sleep(200);
                continue;
            }
            result = -ENOMEDIUM;
            break;
        }
        result = error;
        if (quiet)
            break;
        if (key == NOT_READY) {
            printk(KERN_INFO "sr%d: CDROM not ready.  Make sure there is a disc in the drive.\n", i);
        } else if (key == ILLEGAL_REQUEST) {
            printk(KERN_ERR "sr%d: CDROM (ioctl) reports ILLEGAL REQUEST.\n", i);
        } else {
            printk(KERN_ERR "sr%d: CDROM (ioctl) error, command: ", i);
            print_command(c->cmnd);
            print_sense("sr", c);
        }
        break;
    }
    if (bounce) {
        memcpy(area, bounce, len);
        pool_put(bounce, bounce_len);
    }
    give_block(c);
    return result;
}

// ---------------------------------------------------------------------------
// Probes.

void get_sectorsize(int i)
{
    Scsi_CD* cd = &scsi_CDs[i];
    u8* buffer = static_cast<u8*>(pool_get(512));
    Scsi_Cmnd* c = buffer ? take_block(cd->device) : nullptr;
    int result = 1;
    for (int tries = 0; c && result && tries < 3; tries++) {
        u8 cmd[10] = {0x25};
        memset(buffer, 0, 8);
        send_and_wait(c, cmd, buffer, 8);
        result = c->result;
    }
    if (c)
        give_block(c);
    if (result) {
        cd->capacity = 0x1fffff;
        cd->sector_size = 2048;
        cd->size_unknown = 1;
    } else {
        sr_capacity_from(buffer, cd->capacity, cd->sector_size);
        if (!cd->capacity)
            printk("sr%d: unsupported sector size %d.\n", i, cd->sector_size);
        cd->size_unknown = 0;
        sr_sizes[i] = int(cd->capacity / 2);
    }
    if (buffer)
        pool_put(buffer, 512);
}

void get_capabilities(int i)
{
    Scsi_CD* cd = &scsi_CDs[i];
    cd->device->writeable = 0;
    u8* buffer = static_cast<u8*>(pool_get(512));
    int rc = -ENOMEM;
    if (buffer) {
        // Zeroed, so that a short or failed answer reads as no ability.
        memset(buffer, 0, 512);
        u8 cmd[6] = {MODE_SENSE, 0, 0x2a, 0, 128, 0};
        rc = sr_do_ioctl(i, cmd, buffer, 128, 1);
    }
    if (rc) {
        // Every failure counts as a refusal: nothing of the page is known.
        cd->cdi.speed = 1;
        cd->cdi.mask |= CDC_SELECT_SPEED;
        if (buffer)
            pool_put(buffer, 512);
        return;
    }
    const u8* page = buffer + buffer[3] + 4;
    sr_caps caps = sr_parse_caps(page);
    cd->cdi.speed = caps.speed;
    cd->read_cd_ok = 1;
    printk("sr%i: scsi3-mmc drive: %dx/%dx %s%s%s%s%s%s\n", i, caps.max_speed, caps.speed,
           page[3] & 0x1 ? "writer " : "", page[3] & 0x20 ? "dvd-ram " : "",
           page[2] & 0x2 ? "cd/rw " : "", page[4] & 0x20 ? "xa/form2 " : "",
           page[5] & 0x1 ? "cdda " : "", sr_loadmech[caps.mechanism]);
    cd->cdi.mask |= caps.mask;
    if (caps.writeable)
        cd->device->writeable = 1;
    pool_put(buffer, 512);
    if (caps.changer) {
        cd->cdi.capacity = cdrom_number_of_slots(&cd->cdi);
        if (cd->cdi.capacity <= 1)
            cd->cdi.mask |= CDC_SELECT_DISC;
    }
}

void sr_vendor_init(int i)
{
    Scsi_CD* cd = &scsi_CDs[i];
    cd->vendor_kind = VENDOR_SCSI3;
    if (cd->read_cd_ok)
        return;
    Scsi_Device* d = cd->device;
    cd->vendor_kind = sr_vendor_kind(d->type, d->vendor, d->model, cd->cdi.mask);
}

}  // namespace

int sr_set_blocklength(int i, unsigned len)
{
    Scsi_CD* cd = &scsi_CDs[i];
    u8 density = 0;
    if (cd->vendor_kind == VENDOR_TOSHIBA)
        density = len > 2048 ? 0x81 : 0x83;
    u8* list = static_cast<u8*>(pool_get(512));
    if (!list)
        return -ENOMEM;
    memset(list, 0, 12);
    list[3] = 8;
    list[4] = density;
    list[10] = u8(len >> 8);
    list[11] = u8(len);
    u8 cmd[6] = {0x15, 0x10, 0, 0, 12, 0};
    int rc = sr_do_ioctl(i, cmd, list, 12, 0);
    if (!rc)
        cd->sector_size = len;
    pool_put(list, 512);
    return rc;
}

namespace {

// The start of the last session, asked the way the drive understands.
int sr_cd_check(cdrom_device* cdi)
{
    int i = index_of(cdi);
    Scsi_CD* cd = &scsi_CDs[i];
    if (cdi->mask & CDC_MULTI_SESSION)
        return 0;
    u8* buffer = static_cast<u8*>(pool_get(512));
    if (!buffer)
        return -ENOMEM;
    memset(buffer, 0, 512);
    unsigned long s = 0;
    bool no_multi = false;
    int rc = 0;
    u8 cmd[12] = {};
    switch (cd->vendor_kind) {
    case VENDOR_SCSI3:
        cmd[0] = 0x43;
        cmd[8] = 12;
        cmd[9] = 0x40;
        rc = sr_do_ioctl(i, cmd, buffer, 12, 1);
        if (rc)
            break;
        if ((unsigned(buffer[0]) << 8 | buffer[1]) < 10) {
            printk(KERN_INFO "sr%d: Hmm, seems the drive doesn't support multisession CD's\n", i);
            no_multi = true;
        } else if (buffer[6] > 1) {
            s = be32(buffer + 8);
        }
        break;
    case VENDOR_NEC:
        cmd[0] = 0xde;
        cmd[1] = 3;
        cmd[2] = 0xb0;
        rc = sr_do_ioctl(i, cmd, buffer, 22, 1);
        if (rc)
            break;
        if (buffer[14] != 0 && buffer[14] != 0xb0) {
            printk(KERN_INFO "sr%d: Hmm, seems the cdrom doesn't support multisession CD's\n", i);
            no_multi = true;
        } else {
            s = sr_bcd_msf(buffer + 15);
        }
        break;
    case VENDOR_TOSHIBA:
        cmd[0] = 0xc7;
        cmd[1] = 3;
        rc = sr_do_ioctl(i, cmd, buffer, 4, 1);
        if (rc == -EINVAL) {
            printk(KERN_INFO "sr%d: Hmm, seems the drive doesn't support multisession CD's\n", i);
            no_multi = true;
            rc = 0;
            break;
        }
        if (rc)
            break;
        s = sr_toshiba_session(buffer);
        rc = sr_set_blocklength(i, 2048);
        break;
    case VENDOR_WRITER:
        cmd[0] = 0x43;
        cmd[8] = 4;
        cmd[9] = 0x40;
        rc = sr_do_ioctl(i, cmd, buffer, 4, 1);
        if (rc)
            break;
        if (buffer[2] == 0) {
            printk(KERN_WARNING "sr%d: No finished session\n", i);
            break;
        }
        cmd[6] = buffer[2] & 0x7f;
        cmd[8] = 12;
        rc = sr_do_ioctl(i, cmd, buffer, 12, 1);
        if (!rc)
            s = be32(buffer + 8);
        break;
    default:
        printk(KERN_WARNING "sr%d: unknown vendor code (%i), not initialized ?\n", i,
               cd->vendor_kind);
        no_multi = true;
        break;
    }
    cd->last_session = s;
    // The XA probe is switched off: no disc is reported as XA.
    cd->xa_disc = 0;
    if (cd->sector_size != 2048)
        sr_set_blocklength(i, 2048);
    if (no_multi)
        cdi->mask |= CDC_MULTI_SESSION;
    pool_put(buffer, 512);
    return rc;
}

// ---------------------------------------------------------------------------
// Operations for the uniform CD-ROM layer.

int sr_open(cdrom_device* cdi, int)
{
    int i = index_of(cdi);
    check_disk_change(cdi->dev);
    if (i >= sr_template.dev_max || !scsi_CDs[i].device)
        return -ENXIO;
    Scsi_Device* dev = scsi_CDs[i].device;
    if (!scsi_block_when_processing_errors(dev))
        return -ENXIO;
    dev->access_count++;
    if (dev->host->hostt->module)
        module_take_use(dev->host->hostt->module);
    if (sr_template.module)
        module_take_use(sr_template.module);
    if (scsi_CDs[i].size_unknown)
        get_sectorsize(i);
    return 0;
}

void sr_release(cdrom_device* cdi)
{
    int i = index_of(cdi);
    Scsi_Device* dev = scsi_CDs[i].device;
    if (!dev)
        return;  // detached while open
    if (scsi_CDs[i].sector_size > 2048)
        sr_set_blocklength(i, 2048);
    sync_dev(cdi->dev);
    dev->access_count--;
    if (dev->host->hostt->module)
        module_drop_use(dev->host->hostt->module);
    if (sr_template.module)
        module_drop_use(sr_template.module);
}

int sr_drive_status(cdrom_device* cdi, int slot)
{
    if (slot != CDSL_CURRENT)
        return -EINVAL;
    u8 cmd[6] = {TEST_UNIT_READY};
    // A unit that is not ready is reported with its tray open.
    return sr_do_ioctl(index_of(cdi), cmd, nullptr, 0, 1) == 0 ? CDS_DISC_OK : CDS_TRAY_OPEN;
}

int sr_media_change(cdrom_device* cdi, int slot)
{
    if (slot != CDSL_CURRENT)
        return -EINVAL;
    Scsi_CD* cd = &scsi_CDs[index_of(cdi)];
    Scsi_Device* dev = cd->device;
    if (kernel_scsi_ioctl(dev, SCSI_IOCTL_TEST_UNIT_READY, nullptr)) {
        dev->changed = 1;
        return 1;
    }
    int changed = dev->changed;
    dev->changed = 0;
    if (changed) {
        sr_cd_check(cdi);
        cd->size_unknown = 1;
        cd->sector_size = 2048;
    }
    return changed;
}

int sr_tray_move(cdrom_device* cdi, int position)
{
    u8 cmd[6] = {0x1b, 0, 0, 0, u8(position ? 2 : 3), 0};
    return sr_do_ioctl(index_of(cdi), cmd, nullptr, 0, 0);
}

int sr_lock_door(cdrom_device* cdi, int lock)
{
    return kernel_scsi_ioctl(device_of(cdi), lock ? SCSI_IOCTL_DOORLOCK : SCSI_IOCTL_DOORUNLOCK,
                             nullptr);
}

int sr_select_speed(cdrom_device* cdi, int speed)
{
    unsigned v = sr_speed_kbs(speed);
    u8 cmd[12] = {0xbb, 0, u8(v >> 8), u8(v)};
    return sr_do_ioctl(index_of(cdi), cmd, nullptr, 0, 0) ? -EIO : 0;
}

int sr_get_last_session(cdrom_device* cdi, cdrom_multisession* ms)
{
    Scsi_CD* cd = &scsi_CDs[index_of(cdi)];
    ms->addr.lba = int(cd->last_session);
    ms->xa_flag = cd->xa_disc || cd->last_session;
    return 0;
}

int sr_get_mcn(cdrom_device* cdi, cdrom_mcn* mcn)
{
    u8 buffer[24] = {};
    u8 cmd[10] = {0x42, 0, 0x40, 2, 0, 0, 0, 0, 24, 0};
    int rc = sr_do_ioctl(index_of(cdi), cmd, buffer, 24, 0);
    memcpy(mcn->medium_catalog_number, buffer + 9, 13);
    mcn->medium_catalog_number[13] = 0;
    return rc;
}

int sr_reset(cdrom_device* cdi)
{
    invalidate_buffers(cdi->dev);
    return 0;
}

// MODE SENSE(6) of the audio page (or its changeable values) into area.
int audio_page(int i, u8* area, u8 page)
{
    u8 cmd[6] = {MODE_SENSE, 0, page, 0, 28, 0};
    return sr_do_ioctl(i, cmd, area, 28, 0);
}

int sr_audio_ioctl(cdrom_device* cdi, unsigned int cmd, void* arg)
{
    int i = index_of(cdi);
    switch (cmd) {
    case CDROMREADTOCHDR: {
        auto* h = static_cast<cdrom_tochdr*>(arg);
        u8 buffer[12] = {};
        u8 c[10] = {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0};
        int rc = sr_do_ioctl(i, c, buffer, 12, 1);
        h->cdth_trk0 = buffer[2];
        h->cdth_trk1 = buffer[3];
        return rc;
    }
    case CDROMREADTOCENTRY: {
        auto* e = static_cast<cdrom_tocentry*>(arg);
        bool msf = e->cdte_format == CDROM_MSF;
        u8 buffer[12] = {};
        u8 c[10] = {0x43, u8(msf ? 2 : 0), 0, 0, 0, 0, e->cdte_track, 0, 12, 0};
        int rc = sr_do_ioctl(i, c, buffer, 12, 1);
        e->cdte_adr_ctrl = u8(buffer[5] << 4 | buffer[5] >> 4);
        e->cdte_datamode = (buffer[5] & 0x04) ? 1 : 0;
        if (msf) {
            e->cdte_addr.msf.minute = buffer[9];
            e->cdte_addr.msf.second = buffer[10];
            e->cdte_addr.msf.frame = buffer[11];
        } else {
            e->cdte_addr.lba = int(be32(buffer + 8));
        }
        return rc;
    }
    case CDROMVOLCTRL: {
        auto* v = static_cast<cdrom_volctrl*>(arg);
        u8* buffer = static_cast<u8*>(pool_get(512));
        u8* mask = static_cast<u8*>(pool_get(512));
        int rc = -ENOMEM;
        if (buffer && mask) {
            if ((rc = audio_page(i, buffer, 0x0e)) != 0) {
                printk("Hosed while obtaining audio mode page\n");
            } else if ((rc = audio_page(i, mask, 0x4e)) != 0) {
                printk("Hosed obtaining mask for audio mode page\n");
            } else {
                buffer[0] = 0;  // the mode data length is reserved in MODE SELECT
                buffer[21] = v->channel0 & mask[21];
                buffer[23] = v->channel1 & mask[23];
                buffer[25] = v->channel2 & mask[25];
                buffer[27] = v->channel3 & mask[27];
                u8 c[6] = {0x15, 0x10, 0, 0, 28, 0};
                rc = sr_do_ioctl(i, c, buffer, 28, 0);
            }
        }
        if (buffer)
            pool_put(buffer, 512);
        if (mask)
            pool_put(mask, 512);
        return rc;
    }
    case CDROMVOLREAD: {
        auto* v = static_cast<cdrom_volctrl*>(arg);
        u8* buffer = static_cast<u8*>(pool_get(512));
        if (!buffer)
            return -ENOMEM;
        int rc = audio_page(i, buffer, 0x0e);
        if (rc) {
            printk("(CDROMVOLREAD) Hosed while obtaining audio mode page\n");
        } else {
            v->channel0 = buffer[21];
            v->channel1 = buffer[23];
            v->channel2 = buffer[25];
            v->channel3 = buffer[27];
        }
        pool_put(buffer, 512);
        return rc;
    }
    default:
        return -EINVAL;
    }
}

enum : unsigned { BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263, BLKSSZGET = 0x1268 };

int sr_dev_ioctl(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    kdev_t dev = cdi->dev;
    switch (cmd) {
    case BLKFLSBUF:
    case BLKRASET:
    case BLKRAGET:
        return scsi_block_ioctl(dev, cmd, arg);
    case BLKSSZGET:
        return put_user(sr_blocksizes[MINOR(dev)], reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    default:
        return scsi_ioctl(device_of(cdi), int(cmd), reinterpret_cast<void*>(arg));
    }
}

int sr_packet(cdrom_device* cdi, cdrom_command* cgc)
{
    Scsi_Device* dev = device_of(cdi);
    Scsi_Cmnd* c = take_block(dev);
    if (!c)
        return -ENODEV;
    void* area = cgc->data;
    void* bounce = nullptr;
    unsigned bounce_len = (cgc->data_len + 511) & ~511u;
    if (area && cgc->data_len && above_isa(dev->host, area, cgc->data_len)) {
        bounce = bounce_len <= PAGE_SIZE ? pool_get(bounce_len) : nullptr;
        if (!bounce) {
            printk("sr: SCSI DMA pool exhausted.");
            give_block(c);
            return -ENOMEM;
        }
        memcpy(bounce, area, cgc->data_len);
        area = bounce;
    }
    u8 cmd[12];
    memcpy(cmd, cgc->cmd, sizeof(cmd));
    c->request.rq_dev = cdi->dev;
    send_and_wait(c, cmd, area, cgc->data_len);
    int result = c->result;
    give_block(c);
    if (bounce) {
        memcpy(cgc->data, bounce, cgc->data_len);
        pool_put(bounce, bounce_len);
    }
    return result;
}

cdrom_ops sr_dops = {
    .open = sr_open,
    .release = sr_release,
    .drive_status = sr_drive_status,
    .media_changed = sr_media_change,
    .tray_move = sr_tray_move,
    .lock_door = sr_lock_door,
    .select_speed = sr_select_speed,
    .select_disc = nullptr,
    .get_last_session = sr_get_last_session,
    .get_mcn = sr_get_mcn,
    .reset = sr_reset,
    .audio_ioctl = sr_audio_ioctl,
    .dev_ioctl = sr_dev_ioctl,
    .capability = 0x3ffff,
    .n_minors = 0,
    .generic_packet = sr_packet,
};

}  // namespace

Scsi_Upper_Driver sr_template = {
    nullptr, "cdrom", "sr", nullptr, TYPE_ROM, SCSI_CDROM_MAJOR, 0, 0, 0, 1,
    sr_detect, sr_init, sr_finish, sr_attach, sr_detach,
};

// ---------------------------------------------------------------------------
// The upper-driver operations.

namespace {

int sr_detect(Scsi_Device* d)
{
    if (d->type != TYPE_ROM && d->type != TYPE_WORM)
        return 0;
    printk("Detected scsi CD-ROM sr%d at scsi%d, channel %d, id %d, lun %d\n",
           sr_template.dev_noticed++, d->host->host_no, d->channel, d->id, d->lun);
    return 1;
}

int sr_init()
{
    if (sr_template.dev_noticed == 0)
        return 0;
    static bool registered;
    if (!registered) {
        if (register_blkdev(SCSI_CDROM_MAJOR, "sr", &cdrom_fops)) {
            printk("Unable to get major %d for SCSI-CD\n", SCSI_CDROM_MAJOR);
            return 1;
        }
        registered = true;
    }
    if (scsi_CDs)
        return 0;
    int max = sr_template.dev_noticed + 8;
    sr_template.dev_max = u8(max > 255 ? 255 : max);
    max = sr_template.dev_max;
    scsi_CDs = static_cast<Scsi_CD*>(scsi_init_malloc(unsigned(max) * sizeof(Scsi_CD), GFP_ATOMIC));
    memset(scsi_CDs, 0, unsigned(max) * sizeof(Scsi_CD));
    sr_sizes = static_cast<int*>(scsi_init_malloc(unsigned(max) * sizeof(int), GFP_ATOMIC));
    memset(sr_sizes, 0, unsigned(max) * sizeof(int));
    sr_blocksizes = static_cast<int*>(scsi_init_malloc(unsigned(max) * sizeof(int), GFP_ATOMIC));
    for (int i = 0; i < max; i++)
        sr_blocksizes[i] = 2048;
    blksize_size[SCSI_CDROM_MAJOR] = sr_blocksizes;
    return 0;
}

void sr_finish()
{
    blk_dev[SCSI_CDROM_MAJOR].request_fn = do_sr_request;
    blk_size[SCSI_CDROM_MAJOR] = sr_sizes;
    for (int i = 0; i < sr_template.dev_max; i++) {
        Scsi_CD* cd = &scsi_CDs[i];
        // A drive is set up once: its capacity may read 0 later (an
        // unsupported block length), but it stays registered.
        if (!cd->device || cd->capacity || cd->cdi.ops)
            continue;
        cd->capacity = 0x1fffff;
        cd->sector_size = 2048;
        cd->size_unknown = 1;
        cd->device->changed = 1;
        cd->usable = 1;
        cd->use_10_byte = 1;
        cd->read_cd_ok = 0;
        sr_sizes[i] = int(cd->capacity / 2);
        memset(&cd->cdi, 0, sizeof(cd->cdi));
        cd->cdi.ops = &sr_dops;
        cd->cdi.handle = cd;
        cd->cdi.dev = MKDEV(SCSI_CDROM_MAJOR, i);
        cd->cdi.mask = 0;
        cd->cdi.capacity = 1;
        get_capabilities(i);
        sr_vendor_init(i);
        sprintf(cd->cdi.name, "sr%d", i);
        register_cdrom(&cd->cdi);
    }
    Scsi_Device* first = scsi_CDs ? scsi_CDs[0].device : nullptr;
    read_ahead[SCSI_CDROM_MAJOR] = first && first->host->sg_limit ? 32 : 4;
}

int sr_attach(Scsi_Device* d)
{
    if (d->type != TYPE_ROM && d->type != TYPE_WORM)
        return 1;
    if (sr_template.nr_dev >= sr_template.dev_max) {
        d->attached--;
        return 1;
    }
    for (int i = 0; i < sr_template.dev_max; i++) {
        Scsi_CD* cd = &scsi_CDs[i];
        if (cd->device)
            continue;
        cd->device = d;
        d->request_fn = do_sr_request;
        if (++sr_template.nr_dev > sr_template.dev_max)
            break;
        return 0;
    }
    panic("scsi_devices corrupt (sr)");
}

void sr_detach(Scsi_Device* d)
{
    for (int i = 0; i < sr_template.dev_max; i++) {
        Scsi_CD* cd = &scsi_CDs[i];
        if (cd->device != d)
            continue;
        kdev_t dev = MKDEV(SCSI_CDROM_MAJOR, i);
        if (super_block* sb = get_super(dev))
            invalidate_inodes(sb);
        invalidate_buffers(dev);
        if (cd->cdi.ops)
            unregister_cdrom(&cd->cdi);
        memset(cd, 0, sizeof(*cd));
        d->attached--;
        sr_template.nr_dev--;
        sr_template.dev_noticed--;
        sr_sizes[i] = 0;
        return;
    }
}

}  // namespace
