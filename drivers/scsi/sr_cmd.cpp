// The SCSI CD-ROM's arithmetic: block lengths from READ CAPACITY, the
// capabilities page, vendor multisession answers, the padding of reads to
// whole 2048-byte sectors and what a failed read leaves good.
#include "sr.h"
#include <uapi/errno.h>
#include <vemox/string.h>

namespace {

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
unsigned be16(const u8* p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned bcd(u8 v) { return (v >> 4) * 10 + (v & 15); }

}  // namespace

const char* const sr_loadmech[8] = {
    "caddy", "tray", "pop-up", "", "changer", "cartridge changer", "", "",
};

void sr_capacity_from(const u8* answer, unsigned int& capacity, unsigned int& sector_size)
{
    capacity = be32(answer) + 1;
    sector_size = be32(answer + 4);
    // Raw and mode 2 lengths still read cooked 2048-byte data.
    if (sector_size == 0 || sector_size == 2340 || sector_size == 2352)
        sector_size = 2048;
    if (sector_size == 2048)
        capacity *= 4;
    else if (sector_size != 512)
        capacity = 0;
}

sr_caps sr_parse_caps(const u8* page)
{
    sr_caps c{};
    c.speed = int(be16(page + 8) / 176);
    c.max_speed = int(be16(page + 14) / 176);
    c.mechanism = page[6] >> 5;
    if (c.mechanism == 0)
        c.mask |= CDC_CLOSE_TRAY;
    if (!(page[2] & 0x8))
        c.mask |= CDC_DVD;
    if (!(page[3] & 0x20))
        c.mask |= CDC_DVD_RAM;
    else
        c.writeable = true;
    if (!(page[3] & 0x10))
        c.mask |= CDC_DVD_R;
    if (!(page[3] & 0x2))
        c.mask |= CDC_CD_RW;
    if (!(page[3] & 0x1))
        c.mask |= CDC_CD_R;
    if (!(page[6] & 0x8))
        c.mask |= CDC_OPEN_TRAY;
    c.changer = c.mechanism == 4 || c.mechanism == 5;
    return c;
}

unsigned sr_vendor_kind(u8 type, const char* vendor, const char* model, int& mask)
{
    if (type == TYPE_WORM)
        return VENDOR_WRITER;
    if (!strncmp(vendor, "NEC", 3)) {
        if (!strncmp(model, "CD-ROM DRIVE:25", 15) || !strncmp(model, "CD-ROM DRIVE:36", 15) ||
            !strncmp(model, "CD-ROM DRIVE:83", 15) || !strncmp(model, "CD-ROM DRIVE:84 ", 16))
            mask |= CDC_MULTI_SESSION;
        return VENDOR_NEC;
    }
    if (!strncmp(vendor, "TOSHIBA", 7))
        return VENDOR_TOSHIBA;
    return VENDOR_SCSI3;
}

unsigned long sr_bcd_msf(const u8* p)
{
    return (bcd(p[0]) * 60 + bcd(p[1])) * 75 + bcd(p[2]);
}

unsigned long sr_toshiba_session(const u8* answer)
{
    unsigned long s = sr_bcd_msf(answer + 1);
    return s ? s - 150 : 0;
}

unsigned sr_speed_kbs(int speed) { return speed == 0 ? 0xffff : unsigned(speed) * 177; }

void sr_block_count(unsigned sector_size, unsigned long s, unsigned& n, unsigned long& block,
                    unsigned& count)
{
    if (sector_size == 2048) {
        block = s / 4;
        count = (n + 3) / 4;
    } else {
        block = s & ~3ul;
        count = (n + 3) / 4 * 4;
    }
    if (count > 0xffff) {
        count = 0xffff;
        n = 0xffff * sector_size / 512;
    }
}

sr_sg_plan sr_plan_sg(unsigned long s, const unsigned* sizes, int nbuf, int limit, bool use_10,
                      unsigned sector_size)
{
    sr_sg_plan p{};
    unsigned max = use_10 ? 0xffff0 : 0xff0;
    // The command's count is 16 bits of drive sectors.
    unsigned fits = 0xffffu * (sector_size >= 512 ? sector_size / 512 : 1) & ~3u;
    if (fits < max)
        max = fits;
    if (s % 4) {
        p.front = unsigned(s % 4);
        p.elements = 1;
        p.n = p.front;
    }
    while (p.buffers < nbuf && p.elements < limit && p.n + sizes[p.buffers] <= max) {
        p.n += sizes[p.buffers++];
        p.elements++;
    }
    if (p.n % 4) {
        if (p.elements >= limit && p.buffers > 0) {
            // No room for the tail pad: leave the last buffer to the next
            // command instead.
            p.buffers--;
            p.elements--;
            p.n -= sizes[p.buffers];
        }
        if (p.n % 4) {
            p.tail = 4 - p.n % 4;
            p.n += p.tail;
            p.elements++;
        }
    }
    if (p.buffers == 0)
        p = sr_sg_plan{};
    return p;
}

sr_plain_plan sr_plan_plain(unsigned long s, unsigned first)
{
    sr_plain_plan p{first, false};
    if (s % 4) {
        unsigned room = 4 - unsigned(s % 4);
        if (p.n > room)
            p.n = room;
        p.padded = true;
    } else if (p.n < 4) {
        p.padded = true;
    } else {
        p.n &= ~3u;
    }
    return p;
}

unsigned sr_good_sectors(const u8* sense, unsigned sector_size, unsigned long s, unsigned n,
                         unsigned first_buffer, unsigned capacity, int& size, unsigned& b)
{
    unsigned long e = be32(sense + 3);
    if (sector_size == 2048)
        e *= 4;
    b = first_buffer < 4 ? 4 : first_buffer;
    e -= e % b;
    long good = long(e) - long(s);
    if (good < 0 || good >= long(n))
        good = 0;
    // A failure just before the end is the readable end of the disc: later
    // reads past it are refused by the size check instead of failing here.
    if (long(e / 2) < size && long(capacity) - long(e) <= 299)
        size = int(e / 2);
    return unsigned(good);
}

sr_ioctl_action sr_ioctl_error(const u8* sense, int& error)
{
    error = -EIO;
    switch (sense[2] & 0xf) {
    case UNIT_ATTENTION:
        return SR_RETRY_CHANGED;
    case NOT_READY:
        if (sense[12] == 0x04 && sense[13] == 0x01)
            return SR_RETRY_BECOMING_READY;
        error = -ENOMEDIUM;
        return SR_FAIL;
    case ILLEGAL_REQUEST:
        error = sense[12] == 0x20 && sense[13] == 0x00 ? -EOPNOTSUPP : -EINVAL;
        return SR_FAIL;
    default:
        return SR_FAIL;
    }
}
