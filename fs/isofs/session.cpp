// Where the descriptors of a multisession disc start: asked of the CD-ROM
// driver (a disk answers neither question, and the start is then 0).
#include "isofs.h"
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/cdrom.h>

extern "C" int isofs_get_last_session(kdev_t dev)
{
    file_operations* fops = get_blkfops(MAJOR(dev));
    if (!fops || !fops->ioctl)
        return 0;
    int vol_desc_start = 0;
    inode inode_fake;
    memset(&inode_fake, 0, sizeof(inode_fake));
    inode_fake.i_rdev = dev;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    if ((MINOR(dev) & 0x3F) && MAJOR(dev) != 11) {
        // A partition minor of a CD drive names a track.
        cdrom_tocentry te;
        memset(&te, 0, sizeof(te));
        te.cdte_track = static_cast<uint8_t>(MINOR(dev) & 0x3F);
        te.cdte_format = CDROM_LBA;
        int i = fops->ioctl(&inode_fake, nullptr, CDROMREADTOCENTRY, (unsigned long)(&te));
        int ctrl = te.cdte_adr_ctrl >> 4;
        if (!i) {
            printk(KERN_ERR "Session %d start %d type %d\n", te.cdte_track, te.cdte_addr.lba, ctrl & CDROM_DATA_TRACK);
            if (ctrl & CDROM_DATA_TRACK) {
                set_fs(old_fs);
                return te.cdte_addr.lba;
            }
        }
        printk(KERN_ERR "Invalid session number or type of track\n");
    }
    cdrom_multisession ms_info;
    memset(&ms_info, 0, sizeof(ms_info));
    ms_info.addr_format = CDROM_LBA;
    int i = fops->ioctl(&inode_fake, nullptr, CDROMMULTISESSION, (unsigned long)(&ms_info));
    set_fs(old_fs);
    if (i == 0 && ms_info.xa_flag)
        vol_desc_start = ms_info.addr.lba;
    return vol_desc_start;
}
