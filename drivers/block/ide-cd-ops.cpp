// The ATAPI CD-ROM drives: finding and setting them up, their abilities
// from the capabilities page, the cached table of contents, and the
// operations the uniform CD-ROM layer calls.
#include "ide-cd.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

u8 bcd2bin(u8 x) { return u8((x >> 4) * 10 + (x & 0x0f)); }

void msf_from_bcd(u8* msf)
{
    msf[0] = bcd2bin(msf[0]);
    msf[1] = bcd2bin(msf[1]);
    msf[2] = bcd2bin(msf[2]);
}

int msf_to_lba(u8 m, u8 s, u8 f) { return (int(m) * CD_SECS + int(s)) * CD_FRAMES + int(f) - CD_MSF_OFFSET; }

ide_drive* drive_of(cdrom_device* cdi) { return static_cast<ide_drive*>(cdi->handle); }

void init_packet(idecd_packet* pc, void* buf, int len, void* sense)
{
    memset(pc, 0, sizeof(*pc));
    pc->buffer = static_cast<u8*>(buf);
    pc->buflen = len;
    pc->sense = sense;
}

// The sense key, code and qualifier of the last failure (zero on success).
struct sense_triple {
    int key, asc, ascq;
};
sense_triple sense_of(const u8* sense) { return {sense[2] & 0x0f, sense[12], sense[13]}; }

int cdrom_check_status(ide_drive* drive, u8* sense)
{
    idecd_drive_info* info = cd_info(drive);
    idecd_packet pc;
    init_packet(&pc, nullptr, 0, sense);
    pc.c[0] = 0x00;  // TEST UNIT READY
    pc.c[7] = u8(info->devinfo.sanyo_slot % 3);
    return cdrom_queue_packet_command(drive, &pc);
}

int cdrom_lockdoor(ide_drive* drive, int lock, u8* sense)
{
    idecd_drive_info* info = cd_info(drive);
    u8 my_sense[20] = {};
    if (!sense)
        sense = my_sense;
    int stat = 0;
    if (!info->no_doorlock) {
        idecd_packet pc;
        init_packet(&pc, nullptr, 0, sense);
        pc.c[0] = 0x1e;  // PREVENT/ALLOW MEDIUM REMOVAL
        pc.c[4] = lock ? 1 : 0;
        stat = cdrom_queue_packet_command(drive, &pc);
    }
    sense_triple st = sense_of(sense);
    if (stat && st.key == ILLEGAL_REQUEST && (st.asc == 0x24 || st.asc == 0x20)) {
        printk("%s: door locking not supported\n", drive->name);
        info->no_doorlock = 1;
        stat = 0;
    }
    if (stat && st.key == NOT_READY && st.asc == 0x3a)
        stat = 0;
    if (stat == 0)
        info->door_locked = lock ? 1 : 0;
    return stat;
}

int cdrom_eject(ide_drive* drive, int close_tray, u8* sense)
{
    idecd_drive_info* info = cd_info(drive);
    if (info->no_eject && !close_tray)
        return -EOPNOTSUPP;
    if (info->door_locked && close_tray)
        return 0;
    idecd_packet pc;
    init_packet(&pc, nullptr, 0, sense);
    pc.c[0] = 0x1b;  // START/STOP UNIT
    pc.c[4] = u8(0x02 + (close_tray != 0));
    return cdrom_queue_packet_command(drive, &pc);
}

int cdrom_read_capacity(ide_drive* drive, unsigned long* capacity, u8* sense)
{
    u8 buf[8];
    idecd_packet pc;
    init_packet(&pc, buf, sizeof(buf), sense);
    pc.c[0] = 0x25;  // READ CAPACITY
    int stat = cdrom_queue_packet_command(drive, &pc);
    if (stat == 0)
        *capacity = (u32(buf[0]) << 24 | u32(buf[1]) << 16 | u32(buf[2]) << 8 | buf[3]) + 1;
    return stat;
}

int cdrom_read_tocentry(ide_drive* drive, int trackno, int msf_flag, int format, void* buf, int buflen, u8* sense)
{
    idecd_packet pc;
    init_packet(&pc, buf, buflen, sense);
    pc.c[0] = 0x43;  // READ TOC
    if (msf_flag)
        pc.c[1] = 2;
    pc.c[6] = u8(trackno);
    pc.c[7] = u8(buflen >> 8);
    pc.c[8] = u8(buflen);
    pc.c[9] = u8(format << 6);
    return cdrom_queue_packet_command(drive, &pc);
}

int cdrom_read_subchannel(ide_drive* drive, int format, u8* buf, int buflen, u8* sense)
{
    idecd_packet pc;
    init_packet(&pc, buf, buflen, sense);
    pc.c[0] = 0x42;  // READ SUB-CHANNEL
    pc.c[1] = 2;
    pc.c[2] = 0x40;
    pc.c[3] = u8(format);
    pc.c[7] = u8(buflen >> 8);
    pc.c[8] = u8(buflen);
    return cdrom_queue_packet_command(drive, &pc);
}

int cdrom_select_speed(ide_drive* drive, int speed, u8* sense)
{
    idecd_drive_info* info = cd_info(drive);
    speed = speed == 0 ? 0xffff : speed * 177;  // multiples of single speed, in kB/s
    idecd_packet pc;
    init_packet(&pc, nullptr, 0, sense);
    pc.c[0] = 0xbb;  // SET SPEED
    pc.c[2] = u8(speed >> 8);
    pc.c[3] = u8(speed);
    if (info->cd_r || info->cd_rw) {
        pc.c[4] = u8(speed >> 8);
        pc.c[5] = u8(speed);
    }
    return cdrom_queue_packet_command(drive, &pc);
}

// ---- Uniform-layer operations ----

int ide_cdrom_open_real(cdrom_device*, int) { return 0; }
void ide_cdrom_release_real(cdrom_device*) {}

int ide_cdrom_drive_status(cdrom_device* cdi, int slot)
{
    if (slot != CDSL_CURRENT)
        return -EINVAL;
    u8 sense[20] = {};
    if (cdrom_check_status(drive_of(cdi), sense) == 0)
        return CDS_DISC_OK;
    sense_triple st = sense_of(sense);
    if (st.key == UNIT_ATTENTION)
        return CDS_DISC_OK;
    if (st.key == NOT_READY && st.asc == 4 && st.ascq == 4)
        return CDS_DISC_OK;
    if (st.key == NOT_READY)
        return CDS_TRAY_OPEN;
    return CDS_DRIVE_NOT_READY;
}

int ide_cdrom_check_media_change_real(cdrom_device* cdi, int slot)
{
    if (slot != CDSL_CURRENT)
        return -EINVAL;
    ide_drive* drive = drive_of(cdi);
    u8 sense[20];
    cdrom_check_status(drive, sense);
    idecd_drive_info* info = cd_info(drive);
    int changed = info->media_changed;
    info->media_changed = 0;
    return changed;
}

int ide_cdrom_tray_move(cdrom_device* cdi, int position)
{
    ide_drive* drive = drive_of(cdi);
    u8 sense[20];
    if (position) {
        if (int stat = cdrom_lockdoor(drive, 0, sense))
            return stat;
    }
    return cdrom_eject(drive, !position, sense);
}

int ide_cdrom_lock_door(cdrom_device* cdi, int lock) { return cdrom_lockdoor(drive_of(cdi), lock, nullptr); }

int ide_cdrom_select_speed(cdrom_device* cdi, int speed)
{
    ide_drive* drive = drive_of(cdi);
    u8 sense[20];
    int stat = cdrom_select_speed(drive, speed, sense);
    if (stat < 0)
        return stat;
    cdi->speed = cd_info(drive)->current_speed;
    return 0;
}

int ide_cdrom_get_last_session(cdrom_device* cdi, cdrom_multisession* ms)
{
    ide_drive* drive = drive_of(cdi);
    idecd_drive_info* info = cd_info(drive);
    if (!info->toc_valid || !info->toc) {
        u8 sense[20];
        if (int stat = cdrom_read_toc(drive, sense))
            return stat;
    }
    ms->addr.lba = info->toc->last_session_lba;
    ms->xa_flag = u8(info->toc->xa_flag);
    return 0;
}

int ide_cdrom_get_mcn(cdrom_device* cdi, cdrom_mcn* mcn)
{
    u8 buf[24];
    if (int stat = cdrom_read_subchannel(drive_of(cdi), 2, buf, sizeof(buf), nullptr))
        return stat;
    memcpy(mcn->medium_catalog_number, buf + 9, 13);
    mcn->medium_catalog_number[13] = 0;
    return 0;
}

int ide_cdrom_reset(cdrom_device* cdi)
{
    ide_drive* drive = drive_of(cdi);
    request req;
    ide_init_drive_cmd(&req);
    req.cmd = RESET_DRIVE_COMMAND;
    int ret = ide_do_drive_cmd(drive, &req, IDE_ACTION_WAIT);
    // A reset unlocks the door: lock it again if it was locked.
    if (cd_info(drive)->door_locked)
        cdrom_lockdoor(drive, 1, nullptr);
    return ret;
}

int ide_cdrom_audio_ioctl(cdrom_device* cdi, unsigned int cmd, void* arg)
{
    ide_drive* drive = drive_of(cdi);
    idecd_drive_info* info = cd_info(drive);
    u8 sense[20];
    switch (cmd) {
    case CDROMREADTOCHDR: {
        if (int stat = cdrom_read_toc(drive, sense))
            return stat;
        auto* h = static_cast<cdrom_tochdr*>(arg);
        h->cdth_trk0 = info->toc->hdr.first_track;
        h->cdth_trk1 = info->toc->hdr.last_track;
        return 0;
    }
    case CDROMREADTOCENTRY: {
        auto* e = static_cast<cdrom_tocentry*>(arg);
        if (!info->toc_valid || !info->toc) {
            if (int stat = cdrom_read_toc(drive, sense))
                return stat;
        }
        atapi_toc_entry* toce;
        if (int stat = cdrom_get_toc_entry(drive, e->cdte_track, &toce))
            return stat;
        // The drive sends control low, address type high; callers want the reverse.
        e->cdte_adr_ctrl = u8((toce->adr_ctrl >> 4) | (toce->adr_ctrl << 4));
        int lba = int(toce->addr.lba);
        if (e->cdte_format == CDROM_MSF) {
            lba += CD_MSF_OFFSET;
            e->cdte_addr.msf.minute = u8(lba / (CD_SECS * CD_FRAMES));
            lba %= CD_SECS * CD_FRAMES;
            e->cdte_addr.msf.second = u8(lba / CD_FRAMES);
            e->cdte_addr.msf.frame = u8(lba % CD_FRAMES);
        } else {
            e->cdte_addr.lba = lba;
        }
        return 0;
    }
    }
    return -EINVAL;
}

int ide_cdrom_dev_ioctl(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    if (cmd != CDROMGETSPINDOWN && cmd != CDROMSETSPINDOWN)
        return -EINVAL;
    u8 buffer[16];
    cdrom_command cgc;
    init_cdrom_command(&cgc, buffer, sizeof(buffer));
    u8 spindown = 0;
    if (cmd == CDROMSETSPINDOWN && copy_from_user(&spindown, reinterpret_cast<void*>(arg), 1))
        return -EFAULT;
    if (int stat = cdrom_mode_sense(cdi, &cgc, 0x0d, 0))
        return stat;
    if (cmd == CDROMGETSPINDOWN) {
        spindown = buffer[11] & 0x0f;  // page byte 3
        return copy_to_user(reinterpret_cast<void*>(arg), &spindown, 1) ? -EFAULT : 0;
    }
    buffer[11] = u8((buffer[11] & 0xf0) | (spindown & 0x0f));
    return cdrom_mode_select(cdi, &cgc);
}

int ide_cdrom_packet(cdrom_device* cdi, cdrom_command* cgc)
{
    ide_drive* drive = drive_of(cdi);
    idecd_packet pc;
    // The sense data are kept with the caller's command when it has an
    // area for them, else in the drive's own area.
    u8* sense = cgc->sense ? cgc->sense : cd_info(drive)->sense_data;
    init_packet(&pc, cgc->data, int(cgc->data_len), sense);
    memcpy(pc.c, cgc->cmd, sizeof(pc.c));
    cgc->status = cdrom_queue_packet_command(drive, &pc);
    cgc->sense = sense;
    return cgc->status;
}

cdrom_ops ide_cdrom_dops = {
    ide_cdrom_open_real,
    ide_cdrom_release_real,
    ide_cdrom_drive_status,
    ide_cdrom_check_media_change_real,
    ide_cdrom_tray_move,
    ide_cdrom_lock_door,
    ide_cdrom_select_speed,
    nullptr,  // select_disc
    ide_cdrom_get_last_session,
    ide_cdrom_get_mcn,
    ide_cdrom_reset,
    ide_cdrom_audio_ioctl,
    ide_cdrom_dev_ioctl,
    0x3ffff,
    0,
    ide_cdrom_packet,
};

// ---- Set-up ----

bool model_is(ide_drive* drive, const char* model) { return !strcmp(reinterpret_cast<char*>(drive->id->model), model); }

int ide_cdrom_get_capabilities(ide_drive* drive, u8* buf)
{
    idecd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->devinfo;
    cdi->handle = drive;
    cdi->ops = &ide_cdrom_dops;
    int size = 28;
    if (model_is(drive, "ATAPI CD ROM DRIVE 50X MAX") || model_is(drive, "WPI CDS-32X"))
        size = 24;
    int stat = 0;
    for (int attempts = 3; attempts > 0; attempts--) {
        cdrom_command cgc;
        init_cdrom_command(&cgc, buf, size);
        stat = cdrom_mode_sense(cdi, &cgc, 0x2a, 0);
        if (!stat)
            break;
    }
    return stat;
}

int ide_cdrom_probe_capabilities(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->devinfo;
    if (info->nec260) {
        info->no_eject = 0;
        info->audio_play = 1;
        return 1;
    }
    // An 8-byte mode header, then the page from its code on. A failed
    // sense leaves the area zeroed: no abilities are read from it.
    u8 buf[32] = {};
    if (ide_cdrom_get_capabilities(drive, buf))
        return 0;
    const u8* page = buf + 8;
    if (!(page[6] & 0x01))
        info->no_doorlock = 1;
    if (page[6] & 0x08)
        info->no_eject = 0;
    if (page[3] & 0x01)
        info->cd_r = 1;
    if (page[3] & 0x02)
        info->cd_rw = 1;
    if (page[3] & 0x10)
        info->dvd_r = 1;
    if (page[3] & 0x20)
        info->dvd_ram = 1;
    if (page[2] & 0x38)
        info->dvd = 1;
    if (page[4] & 0x01)
        info->audio_play = 1;
    int mechtype = page[6] >> 5;
    if (mechtype == 0)
        info->close_tray = 0;  // caddy
    int nslots = 1;
    if (cdi->sanyo_slot > 0) {
        info->is_changer = 1;
        nslots = 3;
    } else if (mechtype == 4 || mechtype == 5) {
        nslots = cdrom_number_of_slots(cdi);
        if (nslots > 1)
            info->is_changer = 1;
    }
    unsigned maxspeed, curspeed;
    if (drive->id->model[0] == 0 && !strncmp(reinterpret_cast<char*>(drive->id->fw_rev), "241N", 4)) {
        maxspeed = unsigned(page[8]) | unsigned(page[9]) << 8;
        curspeed = unsigned(page[14]) | unsigned(page[15]) << 8;
    } else {
        maxspeed = unsigned(page[8]) << 8 | page[9];
        curspeed = unsigned(page[14]) << 8 | page[15];
    }
    info->max_speed = u8((maxspeed + 88) / 176);
    info->current_speed = u8((curspeed + 88) / 176);

    printk("%s: ATAPI", drive->name);
    if (info->max_speed)
        printk(" %dX", info->max_speed);
    printk(" %s", info->dvd ? "DVD-ROM" : "CD-ROM");
    if (info->dvd_r || info->dvd_ram)
        printk(" DVD%s%s", info->dvd_r ? "-R" : "", info->dvd_ram ? "AM" : "");
    if (info->cd_r || info->cd_rw)
        printk(" CD%s%s", info->cd_r ? "-R" : "", info->cd_rw ? "/RW" : "");
    if (info->is_changer)
        printk(" changer w/%d slots", nslots);
    else
        printk(" drive");
    printk(", %dkB Cache\n", unsigned(page[12]) << 8 | page[13]);
    return nslots;
}

int ide_cdrom_register(ide_drive* drive, int nslots)
{
    idecd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->devinfo;
    unsigned unit = unsigned(drive - drive->hwif->drives);
    cdi->dev = MKDEV(drive->hwif->major, unit << PARTN_BITS);
    cdi->ops = &ide_cdrom_dops;
    cdi->mask = cdi->mask & CDC_SELECT_SPEED;  // set-up may have hidden speed selection
    cdi->speed = info->current_speed;
    cdi->capacity = nslots;
    cdi->handle = drive;
    memcpy(cdi->name, drive->name, sizeof(drive->name));
    cdi->name[sizeof(drive->name)] = 0;
    if (!info->cd_r)
        cdi->mask |= CDC_CD_R;
    if (!info->cd_rw)
        cdi->mask |= CDC_CD_RW;
    if (!info->dvd)
        cdi->mask |= CDC_DVD;
    if (!info->dvd_r)
        cdi->mask |= CDC_DVD_R;
    if (!info->dvd_ram)
        cdi->mask |= CDC_DVD_RAM;
    if (!info->is_changer)
        cdi->mask |= CDC_SELECT_DISC;
    if (!info->audio_play)
        cdi->mask |= CDC_PLAY_AUDIO;
    if (!info->close_tray)
        cdi->mask |= CDC_CLOSE_TRAY;
    return register_cdrom(cdi);
}

int ide_cdrom_cleanup(ide_drive* drive);
int ide_cdrom_ioctl(ide_drive* drive, inode* i, file* f, unsigned cmd, unsigned long arg);
int ide_cdrom_open(inode* i, file* f, ide_drive* drive);
void ide_cdrom_release(inode* i, file* f, ide_drive* drive);
int ide_cdrom_check_media_change(ide_drive* drive);
unsigned long ide_cdrom_capacity(ide_drive* drive);

ide_driver ide_cdrom_driver = {
    "ide-cdrom",
    "4.58",
    ide_cdrom,
    0,  // busy
    1,  // supports_dma
    1,  // supports_dsc_overlap
    ide_cdrom_cleanup,
    ide_do_rw_cdrom,
    nullptr,  // end_request
    ide_cdrom_ioctl,
    ide_cdrom_open,
    ide_cdrom_release,
    ide_cdrom_check_media_change,
    nullptr,  // pre_reset
    ide_cdrom_capacity,
    nullptr,  // special
    nullptr,  // proc
};

ide_module ide_cdrom_module = {IDE_DRIVER_MODULE, ide_cdrom_init, &ide_cdrom_driver, nullptr};

bool firmware_old(ide_drive* drive)
{
    const u8* fw = drive->id->fw_rev;
    return fw[4] == '1' && fw[6] <= '2';
}

int ide_cdrom_setup(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    cdrom_device* cdi = &info->devinfo;
    unsigned unit = unsigned(drive - drive->hwif->drives);
    kdev_t dev = MKDEV(drive->hwif->major, unit << PARTN_BITS);
    set_device_ro(dev, 1);
    set_blocksize(dev, CD_FRAMESIZE);
    drive->special = 0;
    drive->ready_stat = 0;

    info->media_changed = 1;
    info->toc_valid = 0;
    info->door_locked = 0;
    info->no_doorlock = 0;
    info->drq_interrupt = (drive->id->config & 0x0060) == 0x20;
    info->is_changer = 0;
    info->cd_r = info->cd_rw = info->dvd = info->dvd_r = info->dvd_ram = 0;
    info->no_eject = 1;
    info->audio_play = 0;
    info->close_tray = 1;
    info->limit_nframes = 0;

    if (model_is(drive, "SAMSUNG CD-ROM SCR-2430") || model_is(drive, "SAMSUNG CD-ROM SCR-2432"))
        info->limit_nframes = 1;
    if (model_is(drive, "SAMSUNG CD-ROM SCR-3231"))
        cdi->mask |= CDC_SELECT_SPEED;
    cdi->sanyo_slot = 0;
    info->toctracks_as_bcd = info->tocaddr_as_bcd = info->nec260 = 0;
    if (model_is(drive, "V003S0DS") && firmware_old(drive)) {
        info->toctracks_as_bcd = 1;
        info->tocaddr_as_bcd = 1;
    } else if (model_is(drive, "V006E0DS") && firmware_old(drive)) {
        info->toctracks_as_bcd = 1;
    } else if (model_is(drive, "NEC CD-ROM DRIVE:260") &&
               !strncmp(reinterpret_cast<char*>(drive->id->fw_rev), "1.01", 4)) {
        info->tocaddr_as_bcd = 1;
        info->nec260 = 1;
    } else if (model_is(drive, "CD-ROM CDR-C3 G") || model_is(drive, "CD-ROM CDR-C3G") ||
               model_is(drive, "CD-ROM CDR_C36")) {
        cdi->sanyo_slot = 3;
    }

    info->toc = nullptr;
    info->buffer = nullptr;
    info->sector_buffered = info->nsectors_buffered = 0;
    info->changer_info = nullptr;
    info->last_block = 0;
    info->start_seek = 0;

    int nslots = ide_cdrom_probe_capabilities(drive);
    if (ide_cdrom_register(drive, nslots)) {
        printk("%s: ide_cdrom_setup failed to register device with the cdrom driver.\n", drive->name);
        info->devinfo.handle = nullptr;
        return 1;
    }
    ide_add_setting(drive, "breada_readahead", SETTING_RW, 0x1263, 0x1262, TYPE_INT, 0, 255, 1, 2,
                    &read_ahead[drive->hwif->major], nullptr);
    if (max_readahead[drive->hwif->major])
        ide_add_setting(drive, "file_readahead", SETTING_RW, 0x1265, 0x1264, TYPE_INTA, 0, 0x7fffffff, 1, 1024,
                        &max_readahead[drive->hwif->major][unit << PARTN_BITS], nullptr);
    if (max_sectors[drive->hwif->major])
        ide_add_setting(drive, "max_kb_per_request", SETTING_RW, 0x1267, 0x1266, TYPE_INTA, 1, 255, 1, 2,
                        &max_sectors[drive->hwif->major][unit << PARTN_BITS], nullptr);
    ide_add_setting(drive, "dsc_overlap", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->dsc_overlap, nullptr);
    return 0;
}

int ide_cdrom_cleanup(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    if (ide_unregister_subdriver(drive))
        return 1;
    vfree(info->buffer);
    kfree(info->toc);
    kfree(info->changer_info);
    if (info->devinfo.handle == drive && unregister_cdrom(&info->devinfo))
        printk("%s: ide_cdrom_cleanup failed to unregister device from the cdrom driver.\n", drive->name);
    kfree(info);
    drive->driver_data = nullptr;
    return 0;
}

int ide_cdrom_ioctl(ide_drive*, inode* i, file* f, unsigned cmd, unsigned long arg)
{
    return cdrom_fops.ioctl(i, f, cmd, arg);
}

int ide_cdrom_open(inode* i, file* f, ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    if (!info->buffer)
        info->buffer = static_cast<u8*>(vmalloc(SECTOR_BUFFER_SIZE));
    int rc = cdrom_fops.open(i, f);
    if (rc) {
        drive->usage--;
        return rc;
    }
    // The block layer checks reads against the size of the disc in it.
    unsigned long capacity = ide_cdrom_capacity(drive);
    drive->part[0].nr_sects = long(capacity);
    if (drive->hwif->gd && drive->hwif->gd->sizes)
        drive->hwif->gd->sizes[(drive - drive->hwif->drives) << PARTN_BITS] = int(capacity >> 1);
    return 0;
}

void ide_cdrom_release(inode* i, file* f, ide_drive*) { cdrom_fops.release(i, f); }

int ide_cdrom_check_media_change(ide_drive* drive)
{
    return cdrom_fops.check_media_change(cd_info(drive)->devinfo.dev);
}

unsigned long ide_cdrom_capacity(ide_drive* drive)
{
    unsigned long capacity;
    if (cdrom_read_capacity(drive, &capacity, nullptr))
        return 0;
    return capacity * SECTORS_PER_FRAME;
}

}  // namespace

int cdrom_toc_track_count(atapi_toc_header* hdr)
{
    int ntracks = hdr->last_track - hdr->first_track + 1;
    if (ntracks <= 0)
        return ntracks;
    if (ntracks > MAX_TOC_TRACKS) {
        // The entries past the 99th are not read: the header must not name them.
        ntracks = MAX_TOC_TRACKS;
        hdr->last_track = u8(hdr->first_track + MAX_TOC_TRACKS - 1);
    }
    return ntracks;
}

int cdrom_get_toc_entry(ide_drive* drive, int track, atapi_toc_entry** ent)
{
    idecd_toc* toc = cd_info(drive)->toc;
    if (!toc)
        return -EINVAL;
    int ntracks = toc->hdr.last_track - toc->hdr.first_track + 1;
    if (track == CDROM_LEADOUT) {
        *ent = toc->hdr.first_track == CDROM_LEADOUT ? &toc->ent[0] : &toc->ent[ntracks];
        return 0;
    }
    if (track < toc->hdr.first_track || track > toc->hdr.last_track || ntracks > MAX_TOC_TRACKS)
        return -EINVAL;
    *ent = &toc->ent[track - toc->hdr.first_track];
    return 0;
}

int cdrom_read_toc(ide_drive* drive, u8* sense)
{
    idecd_drive_info* info = cd_info(drive);
    if (!info->toc) {
        info->toc = static_cast<idecd_toc*>(kmalloc(sizeof(idecd_toc), GFP_KERNEL));
        if (!info->toc) {
            printk("%s: No cdrom TOC buffer!\n", drive->name);
            return -ENOMEM;
        }
        memset(info->toc, 0, sizeof(idecd_toc));
    }
    idecd_toc* toc = info->toc;
    if (info->toc_valid) {
        cdrom_check_status(drive, sense);  // a media change clears the valid bit
        if (info->toc_valid)
            return 0;
    }
    if (int stat = cdrom_read_tocentry(drive, 0, 1, 0, &toc->hdr, sizeof(toc->hdr), sense))
        return stat;
    if (info->toctracks_as_bcd) {
        toc->hdr.first_track = bcd2bin(toc->hdr.first_track);
        toc->hdr.last_track = bcd2bin(toc->hdr.last_track);
    }
    int ntracks = cdrom_toc_track_count(&toc->hdr);
    if (ntracks <= 0)
        return -EIO;
    u8 first = toc->hdr.first_track, last = toc->hdr.last_track;
    int stat = cdrom_read_tocentry(drive, first, 1, 0, &toc->hdr,
                                   int(sizeof(atapi_toc_header) + (ntracks + 1) * sizeof(atapi_toc_entry)), sense);
    if (stat && first > 1) {
        // A disc of CD-i tracks only: the lead-out alone.
        ntracks = 0;
        stat = cdrom_read_tocentry(drive, CDROM_LEADOUT, 1, 0, &toc->hdr,
                                   int(sizeof(atapi_toc_header) + sizeof(atapi_toc_entry)), sense);
        if (stat)
            return stat;
        first = last = CDROM_LEADOUT;
    } else if (stat) {
        return stat;
    }
    // The drive sent its own header again: keep the one already decoded
    // and cut, so that no track past the buffer can be asked for.
    toc->hdr.first_track = first;
    toc->hdr.last_track = last;
    toc->hdr.toc_length = u16((toc->hdr.toc_length & 0xff) << 8 | toc->hdr.toc_length >> 8);
    for (int i = 0; i <= ntracks; i++) {
        atapi_toc_entry* e = &toc->ent[i];
        if (info->tocaddr_as_bcd) {
            if (info->toctracks_as_bcd)
                e->track = bcd2bin(e->track);
            msf_from_bcd(&e->addr.msf[1]);
        }
        e->addr.lba = u32(msf_to_lba(e->addr.msf[1], e->addr.msf[2], e->addr.msf[3]));
    }
    if (toc->hdr.first_track == CDROM_LEADOUT) {
        toc->last_session_lba = msf_to_lba(0, 2, 0);
        toc->xa_flag = 0;
    } else {
        struct {
            atapi_toc_header hdr;
            atapi_toc_entry ent;
        } ms;
        if (int s = cdrom_read_tocentry(drive, 0, 1, 1, &ms, sizeof(ms), sense))
            return s;
        if (info->tocaddr_as_bcd)
            msf_from_bcd(&ms.ent.addr.msf[1]);
        toc->last_session_lba = msf_to_lba(ms.ent.addr.msf[1], ms.ent.addr.msf[2], ms.ent.addr.msf[3]);
        // No session starts before the disc does; drives that answer
        // zeros here mean the first one.
        if (toc->last_session_lba < 0)
            toc->last_session_lba = 0;
        toc->xa_flag = ms.hdr.first_track != ms.hdr.last_track;
    }
    // The entries are complete: the capacity query below may read the
    // lead-out through the layer, which must find the table valid rather
    // than read it again.
    info->toc_valid = 1;
    long last_written;
    unsigned long capacity;
    if (!cdrom_get_last_written(info->devinfo.dev, &last_written))
        toc->capacity = static_cast<unsigned long>(last_written);
    else if (!cdrom_read_capacity(drive, &capacity, sense))
        toc->capacity = capacity;
    else
        toc->capacity = 0x1fffff;
    return 0;
}

int ide_cdrom_init()
{
    int failed = 0;
    ide_drive* drive;
    while ((drive = ide_scan_devices(ide_cdrom, ide_cdrom_driver.name, nullptr, failed++)) != nullptr) {
        auto* info = static_cast<idecd_drive_info*>(kmalloc(256, GFP_KERNEL));
        if (!info) {
            printk("%s: Can't allocate a cdrom structure\n", drive->name);
            continue;
        }
        if (ide_register_subdriver(drive, &ide_cdrom_driver, 1)) {
            printk("%s: Failed to register the driver with ide\n", drive->name);
            kfree(info);
            continue;
        }
        memset(info, 0, 256);
        drive->driver_data = info;
        ide_cdrom_driver.busy = 1;
        int bad = ide_cdrom_setup(drive);
        ide_cdrom_driver.busy = 0;
        if (bad) {
            if (ide_cdrom_cleanup(drive))
                printk("%s: ide_cdrom_cleanup failed in ide_cdrom_init\n", drive->name);
            continue;
        }
        failed--;
    }
    ide_register_module(&ide_cdrom_module);
    return 0;
}
