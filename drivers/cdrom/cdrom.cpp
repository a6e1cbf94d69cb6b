// The uniform CD-ROM layer: registration, the open and release policy
// (tray, disc, door), medium-change latches, track counting, address
// formats, changers and the packet-command helpers.
#include <vemox/cdrom.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/errno.h>

int cdrom_autoclose = 1;
int cdrom_autoeject = 0;
int cdrom_lockdoor = 1;
int cdrom_check_media_type = 0;
int cdrom_debug = 0;
int cdrom_keeplocked = 0;

cdrom_device* topCdromPtr = nullptr;

file_operations cdrom_fops = {
    nullptr,              // llseek
    block_read,           // read
    block_write,          // write
    nullptr,              // readdir
    nullptr,              // poll
    cdrom_ioctl,          // ioctl
    nullptr,              // mmap
    cdrom_open,           // open
    nullptr,              // close
    cdrom_release,        // release
    nullptr,              // fsync
    nullptr,              // fasync
    cdrom_media_changed,  // check_media_change
    nullptr,              // revalidate
    nullptr,              // lock
};

namespace {
bool initialized = false;

// An empty operation slot takes these capabilities away.
void clear_caps_of_empty_slots(cdrom_ops* cdo)
{
    struct {
        bool empty;
        int caps;
    } const slots[] = {
        {!cdo->drive_status, CDC_DRIVE_STATUS},
        {!cdo->media_changed, CDC_MEDIA_CHANGED},
        {!cdo->tray_move, CDC_CLOSE_TRAY | CDC_OPEN_TRAY},
        {!cdo->lock_door, CDC_LOCK},
        {!cdo->select_speed, CDC_SELECT_SPEED},
        {!cdo->get_last_session, CDC_MULTI_SESSION},
        {!cdo->get_mcn, CDC_MCN},
        {!cdo->reset, CDC_RESET},
        {!cdo->audio_ioctl, CDC_PLAY_AUDIO},
        {!cdo->dev_ioctl, CDC_IOCTLS},
        {!cdo->generic_packet, CDC_GENERIC_PACKET},
    };
    for (auto& s : slots)
        if (s.empty)
            cdo->capability &= ~s.caps;
}

bool lock_on_open(const cdrom_device* cdi)
{
    return cdrom_can(cdi, CDC_LOCK) && (cdi->options & CDO_LOCK);
}

int open_for_data(cdrom_device* cdi)
{
    cdrom_ops* cdo = cdi->ops;
    int ret;
    cdinfo("cdrom: entering open_for_data\n");
    if (cdo->drive_status) {
        ret = cdo->drive_status(cdi, CDSL_CURRENT);
        cdinfo("cdrom: drive_status=%d\n", ret);
        if (ret == CDS_TRAY_OPEN) {
            cdinfo("cdrom: the tray is open...\n");
            if (cdrom_can(cdi, CDC_CLOSE_TRAY) && (cdi->options & CDO_AUTO_CLOSE)) {
                cdinfo("cdrom: trying to close the tray.\n");
                if (cdo->tray_move(cdi, 0)) {
                    cdinfo("cdrom: bummer. tried to close the tray but failed.\n");
                    ret = -ENOMEDIUM;
                    goto clean_up_and_return;
                }
                ret = cdo->drive_status(cdi, CDSL_CURRENT);
                if (ret == CDS_NO_DISC || ret == CDS_TRAY_OPEN) {
                    cdinfo("cdrom: bummer. the tray is still not closed.\n");
                    cdinfo("cdrom: tray might not contain a medium.\n");
                    ret = -ENOMEDIUM;
                    goto clean_up_and_return;
                }
                cdinfo("cdrom: the tray is now closed.\n");
            } else {
                cdinfo("cdrom: bummer. this drive can't close the tray.\n");
                ret = -ENOMEDIUM;
                goto clean_up_and_return;
            }
        }
        if (ret != CDS_DISC_OK) {
            ret = -ENOMEDIUM;
            goto clean_up_and_return;
        }
    }
    {
        tracktype tracks;
        cdrom_count_tracks(cdi, &tracks);
        if (tracks.error == CDS_NO_DISC) {
            cdinfo("cdrom: bummer. no disc.\n");
            ret = -ENOMEDIUM;
            goto clean_up_and_return;
        }
        if (tracks.data == 0) {
            if (cdi->options & CDO_CHECK_TYPE) {
                cdinfo("cdrom: bummer. wrong media type.\n");
                cdinfo("cdrom: pid %d must open device O_NONBLOCK!\n", (int)current->pid);
                ret = -EMEDIUMTYPE;
                goto clean_up_and_return;
            }
            cdinfo("cdrom: wrong media type, but CDO_CHECK_TYPE not set.\n");
        }
    }
    cdinfo("cdrom: all seems well, opening the device.\n");
    ret = cdo->open(cdi, 0);
    cdinfo("cdrom: opening the device gave me %d.\n", ret);
    if (ret) {
        cdinfo("cdrom: open device failed.\n");
        goto clean_up_and_return;
    }
    if (lock_on_open(cdi)) {
        cdo->lock_door(cdi, 1);
        cdinfo("cdrom: door locked.\n");
    }
    cdinfo("cdrom: device opened successfully.\n");
    return 0;

clean_up_and_return:
    printk(KERN_INFO "cdrom: open failed.\n");
    if (lock_on_open(cdi)) {
        cdo->lock_door(cdi, 0);
        cdinfo("cdrom: door unlocked.\n");
    }
    return ret;
}

// Closes an open tray for the audio gate; 0 when the disc is then ready.
int close_tray_for_audio(cdrom_device* cdi, cdrom_ops* cdo)
{
    if (!cdrom_can(cdi, CDC_CLOSE_TRAY) || !(cdi->options & CDO_AUTO_CLOSE)) {
        cdinfo("cdrom: bummer. this driver can't close the tray.\n");
        return -ENOMEDIUM;
    }
    if (cdo->tray_move(cdi, 0)) {
        cdinfo("cdrom: bummer. tried to close tray but failed.\n");
        return -ENOMEDIUM;
    }
    int ret = cdo->drive_status(cdi, CDSL_CURRENT);
    if (ret == CDS_NO_DISC || ret == CDS_TRAY_OPEN) {
        cdinfo("cdrom: bummer. the tray is still not closed.\n");
        return -ENOMEDIUM;
    }
    if (ret != CDS_DISC_OK) {
        cdinfo("cdrom: bummer. disc isn't ready.\n");
        return -EIO;
    }
    cdinfo("cdrom: the tray is now closed.\n");
    return 0;
}

int cdrom_load_unload(cdrom_device* cdi, int slot)
{
    cdinfo("cdrom: entering cdrom_load_unload()\n");
    if (cdi->sanyo_slot && slot < 0)
        return 0;
    cdrom_command cgc;
    init_cdrom_command(&cgc, nullptr, 0);
    cgc.cmd[0] = 0xa6;  // LOAD/UNLOAD MEDIUM
    cgc.cmd[4] = u8(2 + (slot >= 0));
    cgc.cmd[8] = u8(slot);
    // These changers pick a slot through TEST UNIT READY instead.
    if (cdi->sanyo_slot && slot) {
        cgc.cmd[0] = 0;  // TEST UNIT READY
        cgc.cmd[7] = u8(slot);
        cgc.cmd[4] = cgc.cmd[8] = 0;
        cdi->sanyo_slot = u8(slot & 3);
    }
    return cdi->ops->generic_packet(cdi, &cgc);
}
}  // namespace

bool cdrom_can(const cdrom_device* cdi, int capability)
{
    return (cdi->ops->capability & ~cdi->mask & capability) != 0;
}

int register_cdrom(cdrom_device* cdi)
{
    cdrom_ops* cdo = cdi->ops;
    cdinfo("cdrom: entering register_cdrom\n");
    if (MAJOR(cdi->dev) == 255)
        return -1;
    if (!cdo->open || !cdo->release)
        return -2;
    if (!initialized) {
        printk(KERN_INFO "Uniform CD-ROM driver Revision: 3.10\n");
        initialized = true;
        cdrom_sysctl_register();
    }
    clear_caps_of_empty_slots(cdo);
    cdi->mc_flags = 0;
    cdo->n_minors = 0;
    cdi->options = CDO_USE_FFLAGS;
    if (cdrom_autoclose == 1 && cdrom_can(cdi, CDC_CLOSE_TRAY))
        cdi->options |= CDO_AUTO_CLOSE;
    if (cdrom_autoeject == 1 && cdrom_can(cdi, CDC_OPEN_TRAY))
        cdi->options |= CDO_AUTO_EJECT;
    if (cdrom_lockdoor == 1)
        cdi->options |= CDO_LOCK;
    if (cdrom_check_media_type == 1)
        cdi->options |= CDO_CHECK_TYPE;
    cdinfo("cdrom: drive \"/dev/%s\" registered\n", cdi->name);
    cdi->next = topCdromPtr;
    topCdromPtr = cdi;
    return 0;
}

int unregister_cdrom(cdrom_device* unreg)
{
    cdinfo("cdrom: entering unregister_cdrom\n");
    if (MAJOR(unreg->dev) == 255)
        return -1;
    cdrom_device** link = &topCdromPtr;
    while (*link && (*link)->dev != unreg->dev)
        link = &(*link)->next;
    if (!*link)
        return -2;
    cdrom_device* cdi = *link;
    *link = cdi->next;
    cdi->ops->n_minors--;
    cdinfo("cdrom: drive \"/dev/%s\" unregistered\n", cdi->name);
    return 0;
}

cdrom_device* cdrom_find_device(kdev_t dev)
{
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
        if (cdi->dev == dev)
            return cdi;
    // A partition minor of a drive registered at its whole-disc minor.
    kdev_t whole = kdev_t(dev | 0x3f);
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
        if (cdi->dev == whole)
            return cdi;
    return nullptr;
}

int cdrom_open(inode* ip, file* fp)
{
    kdev_t dev = ip->i_rdev;
    int ret;
    cdinfo("cdrom: entering cdrom_open\n");
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return -ENODEV;
    if (fp && (fp->f_mode & FMODE_WRITE) && !cdrom_can(cdi, CDC_DVD_RAM))
        return -EROFS;
    if (fp && (fp->f_flags & O_NONBLOCK) && (cdi->options & CDO_USE_FFLAGS))
        ret = cdi->ops->open(cdi, 1);
    else
        ret = open_for_data(cdi);
    if (!ret)
        cdi->use_count++;
    cdinfo("cdrom: Use count for \"/dev/%s\" now %d\n", cdi->name, cdi->use_count);
    // A new disc must be seen by the file system even when the open failed.
    check_disk_change(dev);
    return ret;
}

int cdrom_release(inode* ip, file* fp)
{
    kdev_t dev = ip->i_rdev;
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return 0;
    cdrom_ops* cdo = cdi->ops;
    cdinfo("cdrom: entering cdrom_release\n");
    if (cdi->use_count > 0)
        cdi->use_count--;
    if (cdi->use_count == 0) {
        cdinfo("cdrom: Use count for \"/dev/%s\" now zero\n", cdi->name);
        if ((cdo->capability & CDC_LOCK) && !cdrom_keeplocked) {
            cdinfo("cdrom: Unlocking door!\n");
            cdo->lock_door(cdi, 0);
        }
    }
    bool opened_for_data = !(cdi->options & CDO_USE_FFLAGS) || !fp || !(fp->f_flags & O_NONBLOCK);
    cdo->release(cdi);
    if (cdi->use_count == 0) {
        sync_dev(dev);
        if (super_block* sb = get_super(dev))
            invalidate_inodes(sb);
        invalidate_buffers(dev);
        if (opened_for_data && (cdi->options & CDO_AUTO_EJECT) && cdrom_can(cdi, CDC_OPEN_TRAY))
            cdo->tray_move(cdi, 1);
    }
    return 0;
}

int check_for_audio_disc(cdrom_device* cdi, cdrom_ops* cdo)
{
    cdinfo("cdrom: entering check_for_audio_disc\n");
    if (!(cdi->options & CDO_CHECK_TYPE))
        return 0;
    if (cdo->drive_status) {
        int ret = cdo->drive_status(cdi, CDSL_CURRENT);
        cdinfo("cdrom: drive_status=%d\n", ret);
        if (ret == CDS_TRAY_OPEN) {
            cdinfo("cdrom: the tray is open...\n");
            if (int err = close_tray_for_audio(cdi, cdo))
                return err;
        }
    }
    tracktype tracks;
    cdrom_count_tracks(cdi, &tracks);
    if (tracks.error)
        return tracks.error;
    if (tracks.audio == 0)
        return -EMEDIUMTYPE;
    return 0;
}

int media_changed(cdrom_device* cdi, int queue)
{
    unsigned int mask = 1u << (queue & 1);
    int ret = (cdi->mc_flags & mask) ? 1 : 0;
    if (!cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return ret;
    if (cdi->ops->media_changed(cdi, CDSL_CURRENT)) {
        cdi->mc_flags = 0x3;
        ret = 1;
    }
    cdi->mc_flags &= ~mask;
    return ret;
}

int cdrom_media_changed(kdev_t dev)
{
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi || !cdi->ops->media_changed || !cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return 0;
    return media_changed(cdi, MEDIA_CHANGED_FS);
}

void cdrom_count_tracks(cdrom_device* cdi, tracktype* tracks)
{
    memset(tracks, 0, sizeof(*tracks));
    cdinfo("cdrom: entering cdrom_count_tracks\n");
    if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
        return;
    cdrom_tochdr header;
    int ret = cdi->ops->audio_ioctl(cdi, CDROMREADTOCHDR, &header);
    if (ret) {
        tracks->error = ret == -ENOMEDIUM ? CDS_NO_DISC : CDS_NO_INFO;
        return;
    }
    for (int i = header.cdth_trk0; i <= header.cdth_trk1; i++) {
        cdrom_tocentry entry;
        memset(&entry, 0, sizeof(entry));
        entry.cdte_track = u8(i);
        entry.cdte_format = CDROM_MSF;
        if (cdi->ops->audio_ioctl(cdi, CDROMREADTOCENTRY, &entry)) {
            tracks->error = CDS_NO_INFO;
            return;
        }
        int ctrl = entry.cdte_adr_ctrl >> 4;
        if (ctrl & CDROM_DATA_TRACK) {
            if (entry.cdte_format == 0x10)
                tracks->cdi++;
            else if (entry.cdte_format == 0x20)
                tracks->xa++;
            else
                tracks->data++;
        } else {
            tracks->audio++;
        }
        cdinfo("cdrom: track %d: format=%d, ctrl=%d\n", i, entry.cdte_format, ctrl);
    }
    cdinfo("cdrom: disc has %d tracks: %d=audio %d=data %d=Cd-I %d=XA\n", header.cdth_trk1, tracks->audio,
           tracks->data, tracks->cdi, tracks->xa);
}

void sanitize_format(cdrom_addr* addr, u8* curr, u8 requested)
{
    if (*curr == requested)
        return;
    if (requested == CDROM_LBA) {
        addr->lba = int(addr->msf.frame) + CD_FRAMES * (int(addr->msf.second) - 2 + CD_SECS * int(addr->msf.minute));
    } else {
        int lba = addr->lba;
        addr->msf.frame = u8(lba % CD_FRAMES);
        int t = lba / CD_FRAMES + 2;
        addr->msf.second = u8(t % CD_SECS);
        addr->msf.minute = u8(t / CD_SECS);
    }
    *curr = requested;
}

int cdrom_read_mech_status(cdrom_device* cdi, u8* area)
{
    int length = cdi->capacity * 4 + 8;
    cdrom_command cgc;
    init_cdrom_command(&cgc, area, length);
    cgc.cmd[0] = 0xbd;  // MECHANISM STATUS
    cgc.cmd[8] = u8(length >> 8);
    cgc.cmd[9] = u8(length);
    return cdi->ops->generic_packet(cdi, &cgc);
}

int cdrom_number_of_slots(cdrom_device* cdi)
{
    cdinfo("cdrom: entering cdrom_number_of_slots()\n");
    cdi->capacity = 0;  // the header alone tells the count
    u8 header[8];
    if (cdrom_read_mech_status(cdi, header))
        return 1;
    return header[5];
}

namespace {
// The mechanism status of every slot, in an area of its own.
u8* read_mech_status_area(cdrom_device* cdi, int* err)
{
    if (cdi->capacity < 0 || cdi->capacity > 256) {
        *err = -EINVAL;
        return nullptr;
    }
    auto* area = static_cast<u8*>(kmalloc(CDROM_MECH_STATUS_AREA, GFP_KERNEL));
    if (!area) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = cdrom_read_mech_status(cdi, area);
    if (*err) {
        kfree(area);
        return nullptr;
    }
    return area;
}
}  // namespace

int cdrom_slot_status(cdrom_device* cdi, int slot)
{
    cdinfo("cdrom: entering cdrom_slot_status()\n");
    if (cdi->sanyo_slot)
        return CDS_NO_INFO;
    int err;
    u8* area = read_mech_status_area(cdi, &err);
    if (!area)
        return err;
    int ret = (area[8 + slot * 4] & 0x80) ? CDS_DISC_OK : CDS_NO_DISC;
    kfree(area);
    return ret;
}

int cdrom_select_disc(cdrom_device* cdi, int slot)
{
    cdinfo("cdrom: entering cdrom_select_disc()\n");
    if (!cdrom_can(cdi, CDC_SELECT_DISC))
        return -EOPNOTSUPP;
    if (slot == CDSL_NONE) {
        cdi->mc_flags = 0x3;
        return cdrom_load_unload(cdi, -1);
    }
    int err;
    u8* area = read_mech_status_area(cdi, &err);
    if (!area)
        return err;
    int curslot = area[0] & 0x1f;
    kfree(area);
    if (cdi->use_count > 1 || cdrom_keeplocked)
        return slot == CDSL_CURRENT ? curslot : -EBUSY;
    if (slot == CDSL_CURRENT)
        slot = curslot;
    cdi->mc_flags = 0x3;
    int ret = cdrom_load_unload(cdi, slot);
    return ret ? ret : slot;
}

int init_cdrom_command(cdrom_command* cgc, void* buf, int len)
{
    memset(cgc, 0, sizeof(*cgc));
    if (buf)
        memset(buf, 0, size_t(len));
    cgc->data = static_cast<u8*>(buf);
    cgc->data_len = unsigned(len);
    return 0;
}

int cdrom_mode_sense(cdrom_device* cdi, cdrom_command* cgc, int page_code, int page_control)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = 0x5a;  // MODE SENSE(10)
    cgc->cmd[2] = u8(page_code | (page_control << 6));
    cgc->cmd[7] = u8(cgc->data_len >> 8);
    cgc->cmd[8] = u8(cgc->data_len);
    return cdi->ops->generic_packet(cdi, cgc);
}

int cdrom_mode_select(cdrom_device* cdi, cdrom_command* cgc)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    memset(cgc->data, 0, 3);  // mode data length and medium type are reserved here
    cgc->cmd[0] = 0x55;       // MODE SELECT(10)
    cgc->cmd[1] = 0x10;       // page format
    cgc->cmd[7] = u8(cgc->data_len >> 8);
    cgc->cmd[8] = u8(cgc->data_len);
    return cdi->ops->generic_packet(cdi, cgc);
}

EXPORT_SYMBOL(register_cdrom);
EXPORT_SYMBOL(unregister_cdrom);
EXPORT_SYMBOL(cdrom_fops);
EXPORT_SYMBOL(cdrom_count_tracks);
EXPORT_SYMBOL(cdrom_number_of_slots);
EXPORT_SYMBOL(cdrom_select_disc);
EXPORT_SYMBOL(init_cdrom_command);
EXPORT_SYMBOL(cdrom_mode_sense);
EXPORT_SYMBOL(cdrom_mode_select);
