// Named, typed, range-checked drive settings (read and written through the
// ioctls and the /proc settings file), the generic settings every drive
// gets, and the ioctl operation of the IDE majors.
#include <vemox/ide.h>
#include <vemox/capability.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/fs.h>
#include <asm/uaccess.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

constexpr unsigned BLKROSET = 0x125d;
constexpr unsigned BLKROGET = 0x125e;
constexpr unsigned BLKRRPART = 0x125f;
constexpr unsigned BLKGETSIZE = 0x1260;
constexpr unsigned BLKFLSBUF = 0x1261;
constexpr unsigned BLKSSZGET = 0x1268;
constexpr unsigned BLKELVGET_CMD = 0x8004126a;
constexpr unsigned BLKELVSET_CMD = 0x4004126b;

int set_io_32bit(ide_drive* drive, int arg)
{
    drive->io_32bit = u8(arg);
    return 0;
}

int set_using_dma(ide_drive* drive, int arg)
{
    if (!drive->driver || !drive->driver->supports_dma || !drive->id ||
        !(drive->id->capability & 1) || !drive->hwif->dmaproc)
        return -EPERM;
    if (drive->hwif->dmaproc(arg ? 5 : 6, drive))
        return -EIO;
    return 0;
}

int set_pio_mode(ide_drive* drive, int arg)
{
    if (!drive->hwif->tuneproc)
        return -ENOSYS;
    if (drive->special & SPECIAL_SET_TUNE)
        return -EBUSY;
    request rq;
    memset(&rq, 0, sizeof(rq));
    ide_init_drive_cmd(&rq);
    drive->tune_req = u8(arg);
    drive->special |= SPECIAL_SET_TUNE;
    ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT);
    return 0;
}

bool admin()
{
    return capable(CAP_SYS_ADMIN);
}

}  // namespace

extern "C" {

void ide_add_setting(ide_drive* drive, const char* name, int rw, int read_ioctl, int write_ioctl,
                     int data_type, int min, int max, int mul_factor, int div_factor, void* data,
                     int (*set)(ide_drive*, int))
{
    ide_setting** p = &drive->settings;
    while (*p && strcmp((*p)->name, name) < 0)
        p = &(*p)->next;
    ide_setting* setting = static_cast<ide_setting*>(kmalloc(sizeof(ide_setting), GFP_KERNEL));
    if (!setting)
        return;
    memset(setting, 0, sizeof(*setting));
    setting->name = static_cast<char*>(kmalloc(strlen(name) + 1, GFP_KERNEL));
    if (!setting->name) {
        kfree(setting);
        return;
    }
    strcpy(setting->name, name);
    setting->rw = rw;
    setting->read_ioctl = read_ioctl;
    setting->write_ioctl = write_ioctl;
    setting->data_type = data_type;
    setting->min = min;
    setting->max = max;
    setting->mul_factor = mul_factor;
    setting->div_factor = div_factor;
    setting->data = data;
    setting->set = set;
    setting->next = *p;
    if (drive->driver)
        setting->auto_remove = 1;
    *p = setting;
}

void ide_remove_setting(ide_drive* drive, const char* name)
{
    for (ide_setting** p = &drive->settings; *p; p = &(*p)->next) {
        if (!strcmp((*p)->name, name)) {
            ide_setting* s = *p;
            *p = s->next;
            kfree(s->name);
            kfree(s);
            return;
        }
    }
}

ide_setting* ide_find_setting_by_ioctl(ide_drive* drive, int cmd)
{
    for (ide_setting* s = drive->settings; s; s = s->next) {
        if (s->read_ioctl == cmd || s->write_ioctl == cmd)
            return s;
    }
    return nullptr;
}

ide_setting* ide_find_setting_by_name(ide_drive* drive, const char* name)
{
    for (ide_setting* s = drive->settings; s; s = s->next) {
        if (!strcmp(s->name, name))
            return s;
    }
    return nullptr;
}

void auto_remove_settings(ide_drive* drive)
{
    ide_setting** p = &drive->settings;
    while (*p) {
        ide_setting* s = *p;
        if (s->auto_remove) {
            *p = s->next;
            kfree(s->name);
            kfree(s);
        } else {
            p = &s->next;
        }
    }
}

int ide_read_setting(ide_drive*, ide_setting* setting)
{
    if (!(setting->rw & SETTING_READ) || !setting->data)
        return -EINVAL;
    int val = -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    switch (setting->data_type) {
    case TYPE_INT:
    case TYPE_INTA:
        val = *static_cast<int*>(setting->data);
        break;
    case TYPE_BYTE:
        val = *static_cast<u8*>(setting->data);
        break;
    case TYPE_SHORT:
        val = *static_cast<u16*>(setting->data);
        break;
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
    return val;
}

int ide_spin_wait_hwgroup(ide_drive* drive, unsigned long* flags)
{
    ide_group* group = HWGROUP(drive);
    unsigned long timeout = jiffies + 3 * HZ;
    spin_lock_irqsave(&io_request_lock, *flags);
    while (group->busy) {
        unsigned long lflags;
        spin_unlock_irqrestore(&io_request_lock, *flags);
        __save_flags(lflags);
        __sti();
        if (long(jiffies - timeout) > 0) {
            __restore_flags(lflags);
            printk("%s: channel busy\n", drive->name);
            return -EBUSY;
        }
        __restore_flags(lflags);
        spin_lock_irqsave(&io_request_lock, *flags);
    }
    return 0;
}

int ide_write_setting(ide_drive* drive, ide_setting* setting, int val)
{
    if (!admin())
        return -EACCES;
    if (!(setting->rw & SETTING_WRITE))
        return -EPERM;
    if (val < setting->min || val > setting->max)
        return -EINVAL;
    if (setting->set)
        return setting->set(drive, val);
    if (!setting->data)
        return -EINVAL;
    unsigned long flags;
    if (ide_spin_wait_hwgroup(drive, &flags))
        return -EBUSY;
    switch (setting->data_type) {
    case TYPE_BYTE:
        *static_cast<u8*>(setting->data) = u8(val);
        break;
    case TYPE_SHORT:
        *static_cast<u16*>(setting->data) = u16(val);
        break;
    case TYPE_INT:
        *static_cast<int*>(setting->data) = val;
        break;
    case TYPE_INTA: {
        int* p = static_cast<int*>(setting->data);
        for (int i = 0; i < (1 << PARTN_BITS); i++)
            p[i] = val;
        break;
    }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
    return 0;
}

void ide_add_generic_settings(ide_drive* drive)
{
    ide_add_setting(drive, "io_32bit", drive->no_io_32bit ? SETTING_READ : SETTING_RW,
                    HDIO_GET_32BIT, HDIO_SET_32BIT, TYPE_BYTE, 0, 3, 1, 1, &drive->io_32bit,
                    set_io_32bit);
    ide_add_setting(drive, "keepsettings", SETTING_RW, HDIO_GET_KEEPSETTINGS, HDIO_SET_KEEPSETTINGS,
                    TYPE_BYTE, 0, 1, 1, 1, &drive->keep_settings, nullptr);
    ide_add_setting(drive, "nice1", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->nice1, nullptr);
    ide_add_setting(drive, "pio_mode", SETTING_WRITE, -1, HDIO_SET_PIO_MODE, TYPE_BYTE, 0, 255, 1, 1,
                    nullptr, set_pio_mode);
    ide_add_setting(drive, "slow", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->slow, nullptr);
    ide_add_setting(drive, "unmaskirq", drive->no_unmask ? SETTING_READ : SETTING_RW,
                    HDIO_GET_UNMASKINTR, HDIO_SET_UNMASKINTR, TYPE_BYTE, 0, 1, 1, 1, &drive->unmask,
                    nullptr);
    ide_add_setting(drive, "using_dma", SETTING_RW, HDIO_GET_DMA, HDIO_SET_DMA, TYPE_BYTE, 0, 1, 1, 1,
                    &drive->using_dma, set_using_dma);
}

int ide_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg)
{
    if (!i || !i->i_rdev)
        return -EINVAL;
    kdev_t dev = i->i_rdev;
    unsigned minor = MINOR(dev);
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    unsigned p = minor & PARTN_MASK;

    ide_setting* setting = ide_find_setting_by_ioctl(drive, int(cmd));
    if (setting) {
        if (setting->read_ioctl == int(cmd)) {
            int err = ide_read_setting(drive, setting);
            if (err < 0)
                return err;
            return put_user(long(err), reinterpret_cast<long*>(arg)) ? -EFAULT : 0;
        }
        if (p)
            return -EINVAL;
        return ide_write_setting(drive, setting, int(arg));
    }

    switch (cmd) {
    case HDIO_GETGEO: {
        if (!arg || (drive->media != ide_disk && drive->media != ide_floppy))
            return -EINVAL;
        disk_geometry g;
        g.heads = drive->bios_head;
        g.sectors = drive->bios_sect;
        g.cylinders = drive->bios_cyl;
        g.start = u32(drive->part[p].start_sect);
        return copy_to_user(reinterpret_cast<void*>(arg), &g, sizeof(g)) ? -EFAULT : 0;
    }
    case BLKFLSBUF:
        if (!admin())
            return -EACCES;
        fsync_dev(dev);
        invalidate_buffers(dev);
        return 0;
    case BLKGETSIZE:
        return put_user(long(drive->part[p].nr_sects), reinterpret_cast<long*>(arg)) ? -EFAULT : 0;
    case BLKRRPART:
        if (!admin())
            return -EACCES;
        return ide_revalidate_disk(dev);
    case HDIO_OBSOLETE_IDENTITY:
    case HDIO_GET_IDENTITY:
        if (p)
            return -EINVAL;
        if (!drive->id)
            return -ENOMSG;
        return copy_to_user(reinterpret_cast<void*>(arg), drive->id,
                            cmd == HDIO_GET_IDENTITY ? sizeof(hd_driveid)
                                                     : unsigned(HDIO_OBSOLETE_IDENTITY_BYTES))
                   ? -EFAULT : 0;
    case HDIO_GET_NICE:
        return put_user(long(drive->dsc_overlap | drive->atapi_overlap << 1 | drive->nice0 << 2 |
                             drive->nice1 << 3 | drive->nice2 << 4),
                        reinterpret_cast<long*>(arg)) ? -EFAULT : 0;
    case HDIO_DRIVE_CMD: {
        if (!admin())
            return -EACCES;
        if (!arg) {
            request rq;
            memset(&rq, 0, sizeof(rq));
            ide_init_drive_cmd(&rq);
            return ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT);
        }
        u8 args[4];
        if (copy_from_user(args, reinterpret_cast<void*>(arg), 4))
            return -EFAULT;
        u8* argbuf = args;
        int argsize = 4;
        if (args[3]) {
            argsize = 4 + SECTOR_WORDS * 4 * args[3];
            argbuf = static_cast<u8*>(kmalloc(unsigned(argsize), GFP_KERNEL));
            if (!argbuf)
                return -ENOMEM;
            memcpy(argbuf, args, 4);
        }
        int err = ide_wait_cmd(drive, args[0], args[1], args[2], args[3], argbuf);
        if (copy_to_user(reinterpret_cast<void*>(arg), argbuf, unsigned(argsize)))
            err = -EFAULT;
        if (argbuf != args)
            kfree(argbuf);
        return err;
    }
    case HDIO_SCAN_HWIF: {
        if (!admin())
            return -EACCES;
        int args[3];
        if (copy_from_user(args, reinterpret_cast<void*>(arg), sizeof(args)))
            return -EFAULT;
        if (ide_register(args[0], args[1], args[2]) == -1)
            return -EIO;
        return 0;
    }
    case HDIO_SET_NICE:
        if (!admin())
            return -EACCES;
        if (!drive->driver || (arg & ~(1ul | 8ul)))
            return -EPERM;
        drive->dsc_overlap = arg & 1;
        if (drive->dsc_overlap && !drive->driver->supports_dsc_overlap) {
            drive->dsc_overlap = 0;
            return -EPERM;
        }
        drive->nice1 = (arg >> 3) & 1;
        return 0;
    case HDIO_UNREGISTER_HWIF:
        if (!admin())
            return -EACCES;
        ide_unregister(unsigned(arg));
        return 0;
    case BLKROSET: {
        if (!admin())
            return -EACCES;
        int flag;
        if (get_user(flag, reinterpret_cast<int*>(arg)))
            return -EFAULT;
        set_device_ro(dev, flag);
        return 0;
    }
    case BLKROGET:
        return put_user(long(is_read_only(dev) != 0), reinterpret_cast<long*>(arg)) ? -EFAULT : 0;
    case BLKSSZGET:
        return put_user(int(block_size_of(dev)), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    case BLKELVGET_CMD:
    case BLKELVSET_CMD:
        return blkelv_ioctl(dev, cmd, arg);
    default:
        break;
    }
    if (drive->driver)
        return drive->driver->ioctl(drive, i, f, cmd, arg);
    return -EPERM;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_add_setting);
EXPORT_SYMBOL(ide_remove_setting);
EXPORT_SYMBOL(ide_find_setting_by_ioctl);
EXPORT_SYMBOL(ide_find_setting_by_name);
EXPORT_SYMBOL(auto_remove_settings);
EXPORT_SYMBOL(ide_read_setting);
EXPORT_SYMBOL(ide_write_setting);
EXPORT_SYMBOL(ide_spin_wait_hwgroup);
EXPORT_SYMBOL(ide_add_generic_settings);
}  // namespace
