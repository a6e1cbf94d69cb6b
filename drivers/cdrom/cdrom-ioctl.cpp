// The CD-ROM ioctls of the uniform layer: the layer's own commands, the
// audio commands that go to the driver with kernel copies of their records,
// and the driver-specific rest.
#include <vemox/capability.h>
#include <vemox/cdrom.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

template <typename T>
int copy_in(T* k, unsigned long arg)
{
    return copy_from_user(k, reinterpret_cast<const void*>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
int copy_out(unsigned long arg, const T* k)
{
    return copy_to_user(reinterpret_cast<void*>(arg), k, sizeof(T)) ? -EFAULT : 0;
}

bool valid_format(u8 f) { return f == CDROM_LBA || f == CDROM_MSF; }

int eject(cdrom_device* cdi)
{
    cdinfo("cdrom: entering CDROMEJECT\n");
    if (!cdrom_can(cdi, CDC_OPEN_TRAY))
        return -ENOSYS;
    if (cdi->use_count != 1 || cdrom_keeplocked)
        return -EBUSY;
    if (cdrom_can(cdi, CDC_LOCK))
        if (int ret = cdi->ops->lock_door(cdi, 0))
            return ret;
    return cdi->ops->tray_move(cdi, 1);
}

int multisession(cdrom_device* cdi, unsigned long arg)
{
    cdinfo("cdrom: entering CDROMMULTISESSION\n");
    if (!(cdi->ops->capability & CDC_MULTI_SESSION))
        return -ENOSYS;
    cdrom_multisession ms;
    if (copy_in(&ms, arg))
        return -EFAULT;
    u8 requested = ms.addr_format;
    if (!valid_format(requested))
        return -EINVAL;
    ms.addr_format = CDROM_LBA;
    if (int ret = cdi->ops->get_last_session(cdi, &ms))
        return ret;
    sanitize_format(&ms.addr, &ms.addr_format, requested);
    if (copy_out(arg, &ms))
        return -EFAULT;
    cdinfo("cdrom: CDROMMULTISESSION successful\n");
    return 0;
}

int set_options(cdrom_device* cdi, int arg)
{
    cdinfo("cdrom: entering CDROM_SET_OPTIONS\n");
    switch (arg) {
    case 0:
        return cdi->options;
    case CDO_USE_FFLAGS:
    case CDO_CHECK_TYPE:
        break;
    case CDO_LOCK:
        if (!cdrom_can(cdi, CDC_LOCK))
            return -ENOSYS;
        break;
    default:
        // Auto-close and auto-eject follow the close-tray and open-tray bits.
        if (!cdrom_can(cdi, arg))
            return -ENOSYS;
    }
    cdi->options |= unsigned(arg) & 0x3fffffff;
    return cdi->options;
}

int media_changed_ioctl(cdrom_device* cdi, unsigned long arg)
{
    cdinfo("cdrom: entering CDROM_MEDIA_CHANGED\n");
    if (!cdrom_can(cdi, CDC_MEDIA_CHANGED))
        return -ENOSYS;
    if (!cdrom_can(cdi, CDC_SELECT_DISC) || arg == unsigned(CDSL_CURRENT))
        return media_changed(cdi, MEDIA_CHANGED_IOCTL);
    if (arg >= unsigned(cdi->capacity))
        return -EINVAL;
    int err;
    auto* area = static_cast<u8*>(kmalloc(CDROM_MECH_STATUS_AREA, GFP_KERNEL));
    if (!area)
        return -ENOMEM;
    err = cdrom_read_mech_status(cdi, area);
    int ret = err ? err : (area[8 + arg * 4] & 1);
    kfree(area);
    return ret;
}

int drive_status_ioctl(cdrom_device* cdi, int slot)
{
    cdinfo("cdrom: entering CDROM_DRIVE_STATUS\n");
    if (!(cdi->ops->capability & CDC_DRIVE_STATUS))
        return -ENOSYS;
    if (!cdrom_can(cdi, CDC_SELECT_DISC) || slot == CDSL_NONE || slot == CDSL_CURRENT)
        return cdi->ops->drive_status(cdi, CDSL_CURRENT);
    if (slot >= cdi->capacity)
        return -EINVAL;
    return cdrom_slot_status(cdi, slot);
}

int disc_status(cdrom_device* cdi)
{
    cdinfo("cdrom: entering CDROM_DISC_STATUS\n");
    tracktype tracks;
    cdrom_count_tracks(cdi, &tracks);
    if (tracks.error)
        return tracks.error;
    if (tracks.audio > 0)
        return (tracks.data == 0 && tracks.cdi == 0 && tracks.xa == 0) ? CDS_AUDIO : CDS_MIXED;
    if (tracks.cdi > 0)
        return CDS_XA_2_2;
    if (tracks.xa > 0)
        return CDS_XA_2_1;
    if (tracks.data > 0)
        return CDS_DATA_1;
    printk(KERN_INFO "cdrom: This disc doesn't have any tracks I recognize!\n");
    return CDS_NO_INFO;
}

int lock_door_ioctl(cdrom_device* cdi, int arg)
{
    cdinfo("cdrom: %socking door.\n", arg ? "L" : "Unl");
    if (!cdrom_can(cdi, CDC_LOCK))
        return -EOPNOTSUPP;
    cdrom_keeplocked = arg ? 1 : 0;
    // Unlocking a door that another opener relies on is refused.
    if (cdi->use_count != 1 && !arg)
        return -EBUSY;
    return cdi->ops->lock_door(cdi, arg);
}

// The audio group: a kernel copy of the record goes to the driver.
int audio_group(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    cdrom_ops* cdo = cdi->ops;
    switch (cmd) {
    case CDROMPAUSE:
    case CDROMRESUME:
    case CDROMSTOP:
    case CDROMSTART: {
        cdinfo("cdrom: doing audio ioctl (start/stop/pause/resume)\n");
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        if (int ret = check_for_audio_disc(cdi, cdo))
            return ret;
        return cdo->audio_ioctl(cdi, cmd, nullptr);
    }
    case CDROMPLAYMSF: {
        cdinfo("cdrom: entering CDROMPLAYMSF\n");
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_msf msf;
        if (copy_in(&msf, arg))
            return -EFAULT;
        return cdo->audio_ioctl(cdi, cmd, &msf);
    }
    case CDROMPLAYTRKIND: {
        cdinfo("cdrom: entering CDROMPLAYTRKIND\n");
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_ti ti;
        if (copy_in(&ti, arg))
            return -EFAULT;
        if (int ret = check_for_audio_disc(cdi, cdo))
            return ret;
        return cdo->audio_ioctl(cdi, cmd, &ti);
    }
    case CDROMREADTOCHDR: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_tochdr header;
        if (copy_in(&header, arg))
            return -EFAULT;
        if (int ret = cdo->audio_ioctl(cdi, cmd, &header))
            return ret;
        return copy_out(arg, &header);
    }
    case CDROMREADTOCENTRY: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_tocentry entry;
        if (copy_in(&entry, arg))
            return -EFAULT;
        u8 requested = entry.cdte_format;
        if (!valid_format(requested))
            return -EINVAL;
        entry.cdte_format = CDROM_MSF;
        if (int ret = cdo->audio_ioctl(cdi, cmd, &entry))
            return ret;
        sanitize_format(&entry.cdte_addr, &entry.cdte_format, requested);
        return copy_out(arg, &entry);
    }
    case CDROMVOLCTRL: {
        cdinfo("cdrom: entering CDROMVOLCTRL\n");
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_volctrl volume;
        if (copy_in(&volume, arg))
            return -EFAULT;
        return cdo->audio_ioctl(cdi, cmd, &volume);
    }
    case CDROMSUBCHNL: {
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_subchnl q;
        if (copy_in(&q, arg))
            return -EFAULT;
        u8 requested = q.cdsc_format;
        if (!valid_format(requested))
            return -EINVAL;
        q.cdsc_format = CDROM_MSF;
        if (int ret = cdo->audio_ioctl(cdi, cmd, &q))
            return ret;
        u8 back = q.cdsc_format;
        sanitize_format(&q.cdsc_absaddr, &back, requested);
        sanitize_format(&q.cdsc_reladdr, &q.cdsc_format, requested);
        return copy_out(arg, &q);
    }
    case CDROMVOLREAD: {
        cdinfo("cdrom: entering CDROMVOLREAD\n");
        if (!cdrom_can(cdi, CDC_PLAY_AUDIO))
            return -ENOSYS;
        cdrom_volctrl volume;
        if (int ret = cdo->audio_ioctl(cdi, cmd, &volume))
            return ret;
        return copy_out(arg, &volume);
    }
    }
    if (cdrom_can(cdi, CDC_IOCTLS))
        return cdo->dev_ioctl(cdi, cmd, arg);
    return -ENOSYS;
}

}  // namespace

int cdrom_ioctl(inode* ip, file*, unsigned int cmd, unsigned long arg)
{
    cdrom_device* cdi = cdrom_find_device(ip->i_rdev);
    if (!cdi)
        return -ENODEV;
    cdrom_ops* cdo = cdi->ops;
    int iarg = int(arg);

    switch (cmd) {
    case CDROMEJECT:
        return eject(cdi);
    case CDROMEJECT_SW:
        cdinfo("cdrom: entering CDROMEJECT_SW\n");
        if (!cdrom_can(cdi, CDC_OPEN_TRAY))
            return -ENOSYS;
        if (cdrom_keeplocked)
            return -EBUSY;
        cdi->options &= ~(CDO_AUTO_CLOSE | CDO_AUTO_EJECT);
        if (arg)
            cdi->options |= CDO_AUTO_CLOSE | CDO_AUTO_EJECT;
        return 0;
    case CDROMMULTISESSION:
        return multisession(cdi, arg);
    case CDROM_GET_MCN: {
        cdinfo("cdrom: entering CDROM_GET_MCN\n");
        if (!(cdo->capability & CDC_MCN))
            return -ENOSYS;
        cdrom_mcn mcn;
        memset(&mcn, 0, sizeof(mcn));
        if (int ret = cdo->get_mcn(cdi, &mcn))
            return ret;
        if (copy_out(arg, &mcn))
            return -EFAULT;
        cdinfo("cdrom: CDROM_GET_MCN successful\n");
        return 0;
    }
    case CDROMRESET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        cdinfo("cdrom: entering CDROM_RESET\n");
        if (!cdrom_can(cdi, CDC_RESET))
            return -ENOSYS;
        return cdo->reset(cdi);
    case CDROMCLOSETRAY:
        cdinfo("cdrom: entering CDROMCLOSETRAY\n");
        if (!cdrom_can(cdi, CDC_CLOSE_TRAY))
            return -ENOSYS;
        return cdo->tray_move(cdi, 0);
    case CDROM_SET_OPTIONS:
        return set_options(cdi, iarg);
    case CDROM_CLEAR_OPTIONS:
        cdinfo("cdrom: entering CDROM_CLEAR_OPTIONS\n");
        cdi->options &= ~(unsigned(iarg) & 0x3fffffff);
        return cdi->options;
    case CDROM_SELECT_SPEED:
        cdinfo("cdrom: entering CDROM_SELECT_SPEED\n");
        if (!cdrom_can(cdi, CDC_SELECT_SPEED))
            return -ENOSYS;
        return cdo->select_speed(cdi, iarg);
    case CDROM_SELECT_DISC:
        cdinfo("cdrom: entering CDROM_SELECT_DISC\n");
        if (!cdrom_can(cdi, CDC_SELECT_DISC))
            return -ENOSYS;
        if (iarg != CDSL_CURRENT && iarg != CDSL_NONE && iarg >= cdi->capacity)
            return -EINVAL;
        if (cdo->select_disc)
            return cdo->select_disc(cdi, iarg);
        cdinfo("cdrom: Using generic cdrom_select_disc()\n");
        return cdrom_select_disc(cdi, iarg);
    case CDROM_MEDIA_CHANGED:
        return media_changed_ioctl(cdi, arg);
    case CDROM_DRIVE_STATUS:
        return drive_status_ioctl(cdi, iarg);
    case CDROM_DISC_STATUS:
        return disc_status(cdi);
    case CDROM_CHANGER_NSLOTS:
        cdinfo("cdrom: entering CDROM_CHANGER_NSLOTS\n");
        return cdi->capacity;
    case CDROM_LOCKDOOR:
        return lock_door_ioctl(cdi, iarg);
    case CDROM_DEBUG:
        cdinfo("cdrom: %sabling debug.\n", arg ? "En" : "Dis");
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        cdrom_debug = arg ? 1 : 0;
        return cdrom_debug;
    case CDROM_GET_CAPABILITY:
        cdinfo("cdrom: entering CDROM_GET_CAPABILITY\n");
        return cdo->capability & ~cdi->mask;
    }

    if (cdrom_can(cdi, CDC_GENERIC_PACKET)) {
        int ret = mmc_ioctl(cdi, cmd, arg);
        if (ret != -ENOTTY)
            return ret;
    }
    return audio_group(cdi, cmd, arg);
}
