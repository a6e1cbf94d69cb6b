// The ioctls the layer serves itself with MMC packet commands for drives
// that take them: raw sector and audio-frame reads, play and volume
// commands, DVD structures, raw packets from user space, and the
// last-written and next-writable addresses of recorders.
#include <vemox/capability.h>
#include <vemox/cdrom.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/export.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

template <typename T>
int copy_in(T* k, unsigned long arg)
{
    return copy_from_user(k, reinterpret_cast<const void*>(arg), sizeof(T)) ? -EFAULT : 0;
}

void put_be16(u8* p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

void put_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }
unsigned be16(const u8* p) { return unsigned(p[0]) << 8 | p[1]; }

// LBA of an MSF address whose bytes are taken as signed values.
int msf_to_lba(s8 minute, s8 second, s8 frame)
{
    return (int(minute) * CD_SECS + int(second)) * CD_FRAMES + int(frame) - CD_MSF_OFFSET;
}

int send(cdrom_device* cdi, cdrom_command* cgc) { return cdi->ops->generic_packet(cdi, cgc); }

// Commands a user without the administration capability may send: they
// only read from the drive and change nothing on it or its medium.
bool read_only_packet(u8 opcode)
{
    static const u8 allowed[] = {
        0x00,  // TEST UNIT READY
        0x03,  // REQUEST SENSE
        0x12,  // INQUIRY
        0x23,  // READ FORMAT CAPACITIES
        0x25,  // READ CAPACITY
        0x28,  // READ(10)
        0x42,  // READ SUB-CHANNEL
        0x43,  // READ TOC
        0x44,  // READ HEADER
        0x46,  // GET CONFIGURATION
        0x4a,  // GET EVENT STATUS NOTIFICATION
        0x51,  // READ DISC INFORMATION
        0x52,  // READ TRACK INFORMATION
        0x5a,  // MODE SENSE(10)
        0xa8,  // READ(12)
        0xac,  // GET PERFORMANCE
        0xad,  // READ DVD STRUCTURE
        0xb9,  // READ CD MSF
        0xbd,  // MECHANISM STATUS
        0xbe,  // READ CD
    };
    for (u8 a : allowed)
        if (a == opcode)
            return true;
    return false;
}

int read_sector(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    int blocksize, format;
    if (cmd == CDROMREADMODE1) {
        blocksize = CD_FRAMESIZE;
        format = 2;
    } else if (cmd == CDROMREADMODE2) {
        blocksize = 2336;
        format = 0;
    } else {
        blocksize = CD_FRAMESIZE_RAW;
        format = 0;
    }
    cdrom_msf msf;
    if (copy_in(&msf, arg))
        return -EFAULT;
    int lba = msf_to_lba(s8(msf.cdmsf_min0), s8(msf.cdmsf_sec0), s8(msf.cdmsf_frame0));
    if (lba < 0)
        return -EINVAL;
    auto* area = static_cast<u8*>(kmalloc(size_t(blocksize), GFP_KERNEL));
    if (!area)
        return -ENOMEM;
    cdrom_command cgc;
    init_cdrom_command(&cgc, area, blocksize);
    int ret = cdrom_read_block(cdi, &cgc, lba, 1, format, blocksize);
    if (ret) {
        // Drives without READ CD read raw sectors after a block-length switch.
        ret = cdrom_switch_blocksize(cdi, blocksize);
        if (!ret) {
            init_cdrom_command(&cgc, area, blocksize);
            ret = cdrom_read_cd(cdi, &cgc, lba, blocksize, 1);
            ret |= cdrom_switch_blocksize(cdi, CD_FRAMESIZE);
        }
    }
    if (!ret && copy_to_user(reinterpret_cast<void*>(arg), area, size_t(blocksize)))
        ret = -EFAULT;
    kfree(area);
    return ret;
}

constexpr int AUDIO_FRAMES_PER_ROUND = 8;

int read_audio(cdrom_device* cdi, unsigned long arg)
{
    cdrom_read_audio ra;
    if (copy_in(&ra, arg))
        return -EFAULT;
    int lba;
    if (ra.addr_format == CDROM_MSF)
        lba = msf_to_lba(s8(ra.addr.msf.minute), s8(ra.addr.msf.second), s8(ra.addr.msf.frame));
    else if (ra.addr_format == CDROM_LBA)
        lba = ra.addr.lba;
    else
        return -EINVAL;
    if (lba < 0)
        return -EINVAL;
    // A count of 0 or less, or one whose byte size does not fit the address
    // space, is refused before the size is computed or checked.
    if (ra.nframes <= 0 || unsigned(ra.nframes) > 0xffffffffu / CD_FRAMESIZE_RAW)
        return -EINVAL;
    unsigned long total = static_cast<unsigned long>(ra.nframes) * CD_FRAMESIZE_RAW;
    if (!access_ok_write(ra.buf, total))
        return -EFAULT;
    int nr = ra.nframes < AUDIO_FRAMES_PER_ROUND ? ra.nframes : AUDIO_FRAMES_PER_ROUND;
    auto* area = static_cast<u8*>(kmalloc(size_t(nr) * CD_FRAMESIZE_RAW, GFP_KERNEL));
    if (!area)
        return -ENOMEM;
    int ret = 0;
    int left = ra.nframes;
    u8* user = ra.buf;
    while (left > 0) {
        int n = left < nr ? left : nr;
        cdrom_command cgc;
        init_cdrom_command(&cgc, area, n * CD_FRAMESIZE_RAW);
        ret = cdrom_read_block(cdi, &cgc, lba, n, 1, CD_FRAMESIZE_RAW);
        if (ret)
            break;
        if (copy_to_user(user, area, size_t(n) * CD_FRAMESIZE_RAW)) {
            ret = -EFAULT;
            break;
        }
        user += n * CD_FRAMESIZE_RAW;
        lba += n;
        left -= n;
    }
    kfree(area);
    return ret;
}

void msf_to_format(cdrom_addr* addr, u8 requested)
{
    u8 current = CDROM_MSF;
    sanitize_format(addr, &current, requested);
}

int read_subchannel_ioctl(cdrom_device* cdi, unsigned long arg)
{
    cdrom_subchnl q;
    if (copy_in(&q, arg))
        return -EFAULT;
    u8 requested = q.cdsc_format;
    if (requested != CDROM_LBA && requested != CDROM_MSF)
        return -EINVAL;
    if (int ret = cdrom_read_subchannel(cdi, &q, 0))
        return ret;
    msf_to_format(&q.cdsc_absaddr, requested);
    msf_to_format(&q.cdsc_reladdr, requested);
    q.cdsc_format = requested;
    return copy_to_user(reinterpret_cast<void*>(arg), &q, sizeof(q)) ? -EFAULT : 0;
}

int play_track_range(cdrom_device* cdi, unsigned long arg)
{
    cdinfo("cdrom: entering CDROMPLAYTRKIND\n");
    cdrom_ti ti;
    if (copy_in(&ti, arg))
        return -EFAULT;
    cdrom_tochdr header;
    if (cdi->ops->audio_ioctl(cdi, CDROMREADTOCHDR, &header))
        return -EINVAL;
    cdrom_tocentry entry;
    memset(&entry, 0, sizeof(entry));
    entry.cdte_format = CDROM_MSF;
    entry.cdte_track = ti.cdti_trk0;
    if (ti.cdti_trk0 > header.cdth_trk1 || cdi->ops->audio_ioctl(cdi, CDROMREADTOCENTRY, &entry))
        return -EINVAL;
    cdrom_command cgc;
    init_cdrom_command(&cgc, nullptr, 0);
    cgc.cmd[0] = 0x47;  // PLAY AUDIO MSF
    cgc.cmd[3] = entry.cdte_addr.msf.minute;
    cgc.cmd[4] = entry.cdte_addr.msf.second;
    cgc.cmd[5] = entry.cdte_addr.msf.frame;
    entry.cdte_track = u8(ti.cdti_trk1 + 1);
    if (entry.cdte_track > header.cdth_trk1)
        entry.cdte_track = CDROM_LEADOUT;
    entry.cdte_format = CDROM_MSF;
    if (cdi->ops->audio_ioctl(cdi, CDROMREADTOCENTRY, &entry))
        return -EINVAL;
    cgc.cmd[6] = entry.cdte_addr.msf.minute;
    cgc.cmd[7] = entry.cdte_addr.msf.second;
    cgc.cmd[8] = entry.cdte_addr.msf.frame;
    return send(cdi, &cgc);
}

constexpr int AUDIO_PAGE_AREA = 32;

int volume(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    cdinfo("cdrom: entering CDROMVOLUME\n");
    if (cdi->no_audio_page)
        return -ENOTTY;  // the driver's own audio_ioctl takes over
    cdrom_volctrl volctrl;
    if (copy_in(&volctrl, arg))
        return -EFAULT;
    u8 buffer[AUDIO_PAGE_AREA], mask[AUDIO_PAGE_AREA];
    cdrom_command cgc;
    init_cdrom_command(&cgc, buffer, 24);
    int ret = cdrom_mode_sense(cdi, &cgc, 0x0e, 0);
    if (ret) {
        cdi->no_audio_page = 1;
        return ret;
    }
    unsigned length = be16(buffer);
    if (length != 26) {
        length += 2;
        if (length > AUDIO_PAGE_AREA)
            length = AUDIO_PAGE_AREA;
        init_cdrom_command(&cgc, buffer, int(length));
        if ((ret = cdrom_mode_sense(cdi, &cgc, 0x0e, 0)))
            return ret;
    } else {
        length = 24;
    }
    if (cmd == CDROMVOLREAD) {
        volctrl.channel0 = buffer[17];
        volctrl.channel1 = buffer[19];
        volctrl.channel2 = buffer[21];
        volctrl.channel3 = buffer[23];
        return copy_to_user(reinterpret_cast<void*>(arg), &volctrl, sizeof(volctrl)) ? -EFAULT : 0;
    }
    cdrom_command mcgc;
    init_cdrom_command(&mcgc, mask, int(length));
    if ((ret = cdrom_mode_sense(cdi, &mcgc, 0x0e, 1)))
        return ret;
    buffer[17] = volctrl.channel0 & mask[17];
    buffer[19] = volctrl.channel1 & mask[19];
    buffer[21] = volctrl.channel2 & mask[21];
    buffer[23] = volctrl.channel3 & mask[23];
    cgc.data = buffer;
    cgc.data_len = length;
    return cdrom_mode_select(cdi, &cgc);
}

int send_packet(cdrom_device* cdi, unsigned long arg)
{
    cdinfo("cdrom: entering CDROM_SEND_PACKET\n");
    if (!cdrom_can(cdi, CDC_GENERIC_PACKET))
        return -ENOSYS;
    cdrom_command cgc;
    if (copy_in(&cgc, arg))
        return -EFAULT;
    // Writes, formats, firmware updates and the like change the drive or
    // its medium: they are for the administrator only.
    if (!read_only_packet(cgc.cmd[0]) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u8* ubuf = cgc.data;
    u8* usense = cgc.sense;
    u8 sense[64];
    memset(sense, 0, sizeof(sense));
    cgc.data = nullptr;
    cgc.sense = sense;
    if (ubuf && cgc.data_len) {
        if (!access_ok_write(ubuf, cgc.data_len)) {
            printk("can't get write perms\n");
            return -EFAULT;
        }
        if (!range_ok(reinterpret_cast<unsigned long>(ubuf), cgc.data_len, current_addr_limit())) {
            printk("can't get read perms\n");
            return -EFAULT;
        }
    }
    if (cgc.data_len > CDROM_MAX_PACKET_DATA) {
        printk("invalid size given\n");
        return -EINVAL;
    }
    u8* area = nullptr;
    if (cgc.data_len) {
        if (!ubuf)
            return -EFAULT;
        area = static_cast<u8*>(kmalloc(cgc.data_len, GFP_KERNEL));
        if (!area)
            return -ENOMEM;
        if (copy_from_user(area, ubuf, cgc.data_len)) {
            kfree(area);
            return -EFAULT;
        }
        cgc.data = area;
    }
    int ret = send(cdi, &cgc);
    if (cgc.data_len && !ret && copy_to_user(ubuf, area, cgc.data_len))
        ret = -EFAULT;
    if (usense && copy_to_user(usense, sense, sizeof(sense)))
        ret = -EFAULT;
    kfree(area);
    return ret;
}

int read_dvd_struct_ioctl(cdrom_device* cdi, unsigned long arg)
{
    if (!cdrom_can(cdi, CDC_DVD))
        return -ENOSYS;
    auto* s = static_cast<dvd_struct*>(kmalloc(sizeof(dvd_struct), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    cdinfo("cdrom: entering DVD_READ_STRUCT\n");
    int ret;
    if (copy_from_user(s, reinterpret_cast<const void*>(arg), sizeof(*s)))
        ret = -EFAULT;
    else if (!(ret = dvd_read_struct(cdi, s)) && copy_to_user(reinterpret_cast<void*>(arg), s, sizeof(*s)))
        ret = -EFAULT;
    kfree(s);
    return ret;
}

template <typename F>
int long_result(unsigned long arg, kdev_t dev, F query)
{
    long value = 0;
    if (int ret = query(dev, &value))
        return ret;
    return copy_to_user(reinterpret_cast<void*>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

int dvd_read_physical(cdrom_device* cdi, dvd_struct* s)
{
    u8 buf[4 + 4 * 20];
    cdrom_command cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf));
    cgc.cmd[0] = 0xad;  // READ DVD STRUCTURE
    cgc.cmd[6] = s->physical.layer_num;
    cgc.cmd[7] = s->type;
    cgc.cmd[9] = u8(cgc.data_len);
    if (int ret = send(cdi, &cgc))
        return ret;
    for (int i = 0; i < 4; i++) {
        const u8* b = buf + 4 + i * 20;
        dvd_layer* layer = &s->physical.layer[i];
        memset(layer, 0, sizeof(*layer));
        layer->book = b[0];
        layer->rate_size = b[1];
        layer->layer = b[2] & 0x7f;
        layer->density = b[3];
        layer->bca = b[16] >> 7;
        layer->start_sector = be24(b + 5);
        layer->end_sector = be24(b + 9);
        layer->end_sector_l0 = be24(b + 13);
    }
    return 0;
}

int dvd_read_bca(cdrom_device* cdi, dvd_struct* s)
{
    u8 buf[4 + 188];
    cdrom_command cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf));
    cgc.cmd[0] = 0xad;
    cgc.cmd[7] = s->type;
    cgc.cmd[9] = 0xff;
    if (int ret = send(cdi, &cgc))
        return ret;
    s->bca.len = int(be16(buf));
    if (s->bca.len < 12 || s->bca.len > 188) {
        printk(KERN_INFO "cdrom: Received invalid BCA length (%d)\n", s->bca.len);
        return -EIO;
    }
    memcpy(s->bca.value, buf + 4, size_t(s->bca.len));
    return 0;
}

int dvd_read_manufact(cdrom_device* cdi, dvd_struct* s)
{
    constexpr int size = 4 + 2048;
    auto* buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    cdrom_command cgc;
    init_cdrom_command(&cgc, buf, size);
    cgc.cmd[0] = 0xad;
    cgc.cmd[7] = s->type;
    put_be16(&cgc.cmd[8], size);
    int ret = send(cdi, &cgc);
    if (!ret) {
        s->manufact.len = int(be16(buf));
        if (s->manufact.len > 2048) {
            printk(KERN_INFO "cdrom: Received invalid manufacture info length (%d)\n", s->manufact.len);
            ret = -EIO;
        } else {
            memcpy(s->manufact.value, buf + 4, size_t(s->manufact.len));
        }
    }
    kfree(buf);
    return ret;
}

// The track holding the last recording: the last track of the disc, or the
// one before it when the last is still blank.
int last_track_info(cdrom_device* cdi, u8* ti)
{
    u8 di[36];
    if (int ret = cdrom_get_disc_info(cdi->dev, di))
        return ret;
    int last = di[11] << 8 | di[6];
    if (int ret = cdrom_get_track_info(cdi->dev, u16(last), 1, ti))
        return ret;
    if (ti[6] & 0x40) {
        if (int ret = cdrom_get_track_info(cdi->dev, u16(last - 1), 1, ti))
            return ret;
    }
    return 0;
}

}  // namespace

int cdrom_read_subchannel(cdrom_device* cdi, cdrom_subchnl* q, int mcn)
{
    u8 buf[16];
    cdrom_command cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf));
    cgc.cmd[0] = 0x42;  // READ SUB-CHANNEL
    cgc.cmd[1] = 2;     // MSF addresses
    cgc.cmd[2] = 0x40;  // Q sub-channel
    cgc.cmd[3] = mcn ? 2 : 1;
    cgc.cmd[8] = 16;
    if (int ret = send(cdi, &cgc))
        return ret;
    q->cdsc_audiostatus = buf[1];
    q->cdsc_format = CDROM_MSF;
    q->cdsc_adr_ctrl = u8((q->cdsc_adr_ctrl & 0x0f) | ((buf[5] & 0x0f) << 4));
    q->cdsc_trk = buf[6];
    q->cdsc_ind = buf[7];
    q->cdsc_absaddr.msf.minute = buf[9];
    q->cdsc_absaddr.msf.second = buf[10];
    q->cdsc_absaddr.msf.frame = buf[11];
    q->cdsc_reladdr.msf.minute = buf[13];
    q->cdsc_reladdr.msf.second = buf[14];
    q->cdsc_reladdr.msf.frame = buf[15];
    return 0;
}

int cdrom_read_cd(cdrom_device* cdi, cdrom_command* cgc, int lba, int blocksize, int nblocks)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = 0x28;  // READ(10)
    put_be32(&cgc->cmd[2], u32(lba));
    cgc->cmd[6] = u8(nblocks >> 16);
    cgc->cmd[7] = u8(nblocks >> 8);
    cgc->cmd[8] = u8(nblocks);
    cgc->data_len = unsigned(blocksize * nblocks);
    return send(cdi, cgc);
}

int cdrom_read_block(cdrom_device* cdi, cdrom_command* cgc, int lba, int nblocks, int format, int blksize)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = 0xbe;  // READ CD
    cgc->cmd[1] = u8(format << 2);
    put_be32(&cgc->cmd[2], u32(lba));
    cgc->cmd[6] = u8(nblocks >> 16);
    cgc->cmd[7] = u8(nblocks >> 8);
    cgc->cmd[8] = u8(nblocks);
    cgc->data_len = unsigned(blksize * nblocks);
    switch (blksize) {
    case 2336: cgc->cmd[9] = 0x58; break;
    case 2340: cgc->cmd[9] = 0x78; break;
    case 2352: cgc->cmd[9] = 0xf8; break;
    default: cgc->cmd[9] = 0x10; break;  // user data only
    }
    return send(cdi, cgc);
}

int cdrom_mode_select_6(cdrom_device* cdi, cdrom_command* cgc)
{
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = 0x15;  // MODE SELECT(6)
    cgc->cmd[1] = 0x10;  // page format
    cgc->cmd[4] = u8(cgc->data_len);
    return send(cdi, cgc);
}

int cdrom_switch_blocksize(cdrom_device* cdi, int size)
{
    u8 list[12];
    cdrom_command cgc;
    init_cdrom_command(&cgc, list, sizeof(list));
    list[3] = 8;  // block descriptor length
    put_be16(&list[10], unsigned(size));
    return cdrom_mode_select_6(cdi, &cgc);
}

namespace {
// Sends a command whose answer says its own length in its first two
// bytes: a short first read learns it, a second reads that much, at most
// the area's size.
int send_self_sized(cdrom_device* cdi, cdrom_command* cgc, u8* area, unsigned first, unsigned size)
{
    memset(area, 0, size);
    cgc->data = area;
    cgc->data_len = first;
    cgc->cmd[8] = u8(first);
    if (int ret = send(cdi, cgc))
        return ret;
    unsigned length = be16(area) + 2;
    if (length > size)
        length = size;
    cgc->data_len = length;
    cgc->cmd[8] = u8(length);
    return send(cdi, cgc);
}
}  // namespace

int cdrom_get_disc_info(kdev_t dev, u8* di)
{
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return -ENODEV;
    cdrom_command cgc;
    init_cdrom_command(&cgc, nullptr, 0);
    cgc.cmd[0] = 0x51;  // READ DISC INFORMATION
    return send_self_sized(cdi, &cgc, di, 2, 36);
}

int cdrom_get_track_info(kdev_t dev, u16 track, u8 type, u8* ti)
{
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return -ENODEV;
    cdrom_command cgc;
    init_cdrom_command(&cgc, nullptr, 0);
    cgc.cmd[0] = 0x52;  // READ TRACK INFORMATION
    cgc.cmd[1] = type & 3;
    put_be16(&cgc.cmd[4], track);
    return send_self_sized(cdi, &cgc, ti, 8, 32);
}

int cdrom_get_last_written(kdev_t dev, long* last_written)
{
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return -ENODEV;
    int ret = -1;
    if (cdrom_can(cdi, CDC_GENERIC_PACKET) && cdrom_can(cdi, CDC_CD_R | CDC_CD_RW)) {
        u8 ti[32];
        ret = last_track_info(cdi, ti);
        if (!ret) {
            if (ti[7] & 0x02) {
                *last_written = long(be32(ti + 28));
            } else {
                *last_written = long(be32(ti + 8) + be32(ti + 24));
                if (u32 free_blocks = be32(ti + 16))
                    *last_written -= long(free_blocks + 7);
            }
            return 0;
        }
    }
    // Otherwise the start of the lead-out.
    if (cdrom_can(cdi, CDC_PLAY_AUDIO)) {
        cdrom_tocentry toc;
        memset(&toc, 0, sizeof(toc));
        toc.cdte_format = CDROM_MSF;
        toc.cdte_track = CDROM_LEADOUT;
        if (!cdi->ops->audio_ioctl(cdi, CDROMREADTOCENTRY, &toc)) {
            sanitize_format(&toc.cdte_addr, &toc.cdte_format, CDROM_LBA);
            *last_written = toc.cdte_addr.lba;
            return 0;
        }
    }
    return ret;
}

int cdrom_get_next_writable(kdev_t dev, long* next_writable)
{
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi)
        return -ENODEV;
    if (cdrom_can(cdi, CDC_GENERIC_PACKET)) {
        u8 ti[32];
        if (!last_track_info(cdi, ti) && (ti[7] & 0x01)) {
            *next_writable = long(be32(ti + 12));
            return 0;
        }
    }
    if (int ret = cdrom_get_last_written(dev, next_writable)) {
        *next_writable = 0;
        return ret;
    }
    *next_writable += 7;
    return 0;
}

int dvd_read_struct(cdrom_device* cdi, dvd_struct* s)
{
    switch (s->type) {
    case DVD_STRUCT_PHYSICAL: return dvd_read_physical(cdi, s);
    case DVD_STRUCT_BCA: return dvd_read_bca(cdi, s);
    case DVD_STRUCT_MANUFACT: return dvd_read_manufact(cdi, s);
    }
    printk(KERN_INFO "cdrom: : Invalid DVD structure read requested (%d)\n", s->type);
    return -EINVAL;
}

int mmc_ioctl(cdrom_device* cdi, unsigned int cmd, unsigned long arg)
{
    cdrom_command cgc;
    init_cdrom_command(&cgc, nullptr, 0);
    switch (cmd) {
    case CDROMREADRAW:
    case CDROMREADMODE1:
    case CDROMREADMODE2:
        return read_sector(cdi, cmd, arg);
    case CDROMREADAUDIO:
        return read_audio(cdi, arg);
    case CDROMSUBCHNL:
        return read_subchannel_ioctl(cdi, arg);
    case CDROMPLAYMSF: {
        cdinfo("cdrom: entering CDROMPLAYMSF\n");
        cdrom_msf msf;
        if (copy_in(&msf, arg))
            return -EFAULT;
        cgc.cmd[0] = 0x47;  // PLAY AUDIO MSF
        memcpy(&cgc.cmd[3], &msf, sizeof(msf));
        return send(cdi, &cgc);
    }
    case CDROMPLAYTRKIND:
        return play_track_range(cdi, arg);
    case CDROMPLAYBLK: {
        cdinfo("cdrom: entering CDROMPLAYBLK\n");
        cdrom_blk blk;
        if (copy_in(&blk, arg))
            return -EFAULT;
        cgc.cmd[0] = 0x45;  // PLAY AUDIO(10)
        put_be32(&cgc.cmd[2], blk.from);
        put_be16(&cgc.cmd[7], blk.len);
        return send(cdi, &cgc);
    }
    case CDROMVOLCTRL:
    case CDROMVOLREAD:
        return volume(cdi, cmd, arg);
    case CDROMSTART:
    case CDROMSTOP:
        cdinfo("cdrom: entering CDROMSTART/CDROMSTOP\n");
        cgc.cmd[0] = 0x1b;  // START STOP UNIT
        cgc.cmd[1] = 1;     // immediate
        cgc.cmd[4] = cmd == CDROMSTART ? 1 : 0;
        return send(cdi, &cgc);
    case CDROMPAUSE:
    case CDROMRESUME:
        cdinfo("cdrom: entering CDROMPAUSE/CDROMRESUME\n");
        cgc.cmd[0] = 0x4b;  // PAUSE/RESUME
        cgc.cmd[8] = cmd == CDROMRESUME ? 1 : 0;
        return send(cdi, &cgc);
    case DVD_READ_STRUCT:
        return read_dvd_struct_ioctl(cdi, arg);
    case CDROM_SEND_PACKET:
        return send_packet(cdi, arg);
    case CDROM_NEXT_WRITABLE:
        cdinfo("cdrom: entering CDROM_NEXT_WRITABLE\n");
        return long_result(arg, cdi->dev, cdrom_get_next_writable);
    case CDROM_LAST_WRITTEN:
        cdinfo("cdrom: entering CDROM_LAST_WRITTEN\n");
        return long_result(arg, cdi->dev, cdrom_get_last_written);
    }
    return -ENOTTY;
}

EXPORT_SYMBOL(cdrom_get_last_written);
EXPORT_SYMBOL(cdrom_get_next_writable);
