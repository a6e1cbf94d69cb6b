// The SCSI disk's arithmetic: names, the scaling between 512-byte units and
// the disk's sectors, READ/WRITE command bytes and the sectors a medium
// error leaves good.
#include "sd.h"

char* sd_devname(unsigned int disk, char* buffer)
{
    char* p = buffer;
    *p++ = 's';
    *p++ = 'd';
    if (disk >= 26)
        *p++ = char(disk / 26 + 0x60);
    *p++ = char('a' + disk % 26);
    *p = 0;
    return buffer;
}

bool sd_scale(unsigned int sector_size, unsigned long& block, unsigned int& count)
{
    switch (sector_size) {
    case 256:
        block <<= 1;
        count <<= 1;
        return true;
    case 1024:
    case 2048:
    case 4096: {
        unsigned per = sector_size / 512;
        if ((block % per) || (count % per))
            return false;
        block /= per;
        count /= per;
        return true;
    }
    default:
        return true;
    }
}

int sd_build_rw(u8* cmd, bool write, int lun, unsigned long block, unsigned int& count, bool use_10)
{
    for (int i = 0; i < 10; i++)
        cmd[i] = 0;
    cmd[0] = write ? 0x0a : 0x08;
    cmd[1] = u8(lun << 5);
    if (count > 0xff || block > 0x1fffff || use_10) {
        if (count > 0xffff)
            count = 0xffff;
        cmd[0] += 0x20;
        cmd[2] = u8(block >> 24);
        cmd[3] = u8(block >> 16);
        cmd[4] = u8(block >> 8);
        cmd[5] = u8(block);
        cmd[7] = u8(count >> 8);
        cmd[8] = u8(count);
        return 10;
    }
    if (count > 0xff)
        count = 0xff;
    cmd[1] |= u8((block >> 16) & 0x1f);
    cmd[2] = u8(block >> 8);
    cmd[3] = u8(block);
    cmd[4] = u8(count);
    return 6;
}

unsigned int sd_good_sectors(unsigned int sector_size, unsigned long failing, long start_sect,
                             unsigned long req_sector, unsigned int n, unsigned int first_buffer,
                             unsigned int* run)
{
    unsigned b = first_buffer ? first_buffer : 1;
    // A disk sector of k × 512 bytes fails k 512-byte sectors at least.
    switch (sector_size) {
    case 256:
        failing >>= 1;
        break;
    case 1024:
    case 2048:
    case 4096: {
        unsigned k = sector_size / 512;
        failing *= k;
        if (b < k)
            b = k;
        break;
    }
    default:
        break;
    }
    *run = b;
    long s = long(failing) - start_sect;
    s -= s % long(b);
    long good = s - long(req_sector);
    if (good < 0 || good >= long(n))
        return 0;
    return unsigned(good);
}
