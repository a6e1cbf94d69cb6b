// Recording dates of directory records, and copying one record out of the
// buffer cache whatever block boundary it crosses.
#include "isofs.h"
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/time.h>
#include <uapi/errno.h>

extern "C" int iso_date(const char* p, int flag)
{
    // Years since 1900 fill an unsigned byte: a signed read would turn
    // every date from 2028 on into 1970.
    int year = isonum_711(p) - 70;
    int month = isonum_711(p + 1);
    int day = isonum_711(p + 2);
    int hour = isonum_711(p + 3);
    int minute = isonum_711(p + 4);
    int second = isonum_711(p + 5);
    int tz = flag == 0 ? isonum_712(p + 6) : 0;  // High Sierra has no offset
    if (year < 0)
        return 0;
    static constexpr int monlen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days = year * 365;
    if (year > 2)
        days += (year + 1) / 4;
    for (int i = 1; i < month && i <= 12; i++)
        days += monlen[i - 1];
    if (((year + 2) % 4) == 0 && month > 2)
        days++;
    days += day - 1;
    int crtime = (((days * 24) + hour) * 60 + minute) * 60 + second;
    if (sys_tz.tz_dsttime)
        crtime -= 3600;
    if (-52 <= tz && tz <= 52)
        crtime -= tz * 15 * 60;
    return crtime;
}

int isofs_copy_record(super_block* sb, u64 pos, unsigned char* rec)
{
    if (pos >= ISOFS_MAX_ADDRESS) {
        printk(KERN_WARNING "ISOFS: directory record beyond 4 GB refused\n");
        return -EFBIG;
    }
    unsigned long bs = sb->s_blocksize;
    unsigned long block = unsigned(pos >> sb->s_blocksize_bits);
    unsigned long off = unsigned(pos) & (bs - 1);
    buffer_head* bh = bread(sb->s_dev, int(block), int(bs));
    if (!bh)
        return -EIO;
    unsigned len = static_cast<unsigned char>(bh->b_data[off]);
    if (!len) {
        brelse(bh);
        return 0;
    }
    unsigned first = len < bs - off ? len : unsigned(bs - off);
    memcpy(rec, bh->b_data + off, first);
    brelse(bh);
    if (first < len) {
        bh = bread(sb->s_dev, int(block + 1), int(bs));
        if (!bh)
            return -EIO;
        memcpy(rec + first, bh->b_data, len - first);
        brelse(bh);
    }
    if (len < ISO_RECORD_HEAD || rec[32] > len - ISO_RECORD_HEAD)
        return -EINVAL;
    return int(len);
}

int isofs_next_record(inode* dir, u64* fpos, unsigned char* rec, unsigned long* ino)
{
    super_block* sb = dir->i_sb;
    unsigned long bs = sb->s_blocksize;
    u64 size = u32(dir->i_size);
    while (*fpos < size) {
        int dblock = isofs_bmap(dir, int(*fpos >> sb->s_blocksize_bits));
        if (!dblock)
            return -EIO;
        u64 pos = (u64(unsigned(dblock)) << sb->s_blocksize_bits) + (*fpos & (bs - 1));
        int len = isofs_copy_record(sb, pos, rec);
        if (len == 0) {
            // The rest of this 2048-byte sector holds no records.
            *fpos = (*fpos | (ISOFS_BLOCK_SIZE - 1)) + 1;
            continue;
        }
        if (len == -EINVAL) {
            // A damaged record is skipped by its own length.
            *fpos += rec[0];
            continue;
        }
        if (len < 0)
            return len;
        *fpos += unsigned(len);
        *ino = unsigned(pos);
        return len;
    }
    return 0;
}
