// ISO 9660 and High Sierra volumes: mount options, the descriptor scan,
// status, block mapping (files of several extents included) and inodes made
// from directory records. Nothing is ever written to the volume.
#include "isofs.h"
#include <vemox/config.h>
#include <vemox/kernel.h>
#include <vemox/pipe.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

fs_type iso9660_fs_type = {"iso9660", FS_REQUIRES_DEV, isofs_read_super, nullptr};

namespace {

super_operations isofs_sops = {
    isofs_read_inode,
    nullptr,  // write_inode
    nullptr,  // put_inode
    nullptr,  // delete_inode
    nullptr,  // notify_change
    isofs_put_super,
    nullptr,  // write_super
    isofs_statfs,
    nullptr,  // remount_fs
    nullptr,  // clear_inode
    nullptr,  // umount_begin
};

constexpr int MAX_FILE_SECTIONS = 100;

// One character or a word: 'x' or "word" gives 'x'; anything else 0.
char choice(const char* value, const char* letters, const char* const* words)
{
    if (value[0] && !value[1] && strchr(letters, value[0]))
        return value[0];
    for (int k = 0; words[k]; k++)
        if (!strcmp(value, words[k]))
            return words[k][0];
    return 0;
}

// The address of a record or extent as an inode number; false beyond 4 GB.
bool zone_address(u64 zone, unsigned long log_zone_size, unsigned long* out)
{
    u64 address = zone << log_zone_size;
    if (address >= ISOFS_MAX_ADDRESS) {
        printk(KERN_WARNING "ISOFS: extent %lu lies beyond 4 GB\n", (unsigned long)(zone));
        return false;
    }
    *out = (unsigned long)(address);
    return true;
}

}  // namespace

extern "C" {

int parse_isofs_options(char* options, isofs_mount_options* popt)
{
    popt->map = 'n';
    popt->rock = 'y';
    popt->joliet = 'y';
    popt->cruft = 'n';
    popt->unhide = 'n';
    popt->check = 'u';  // unset: relaxed for Joliet, strict otherwise
    popt->blocksize = 1024;
    popt->mode = 0555;
    popt->gid = 0;
    popt->uid = 0;
    popt->iocharset = nullptr;
    popt->utf8 = 0;
    if (!options)
        return 1;
    for (char* this_char = strtok(options, ","); this_char; this_char = strtok(nullptr, ",")) {
        if (!strncmp(this_char, "norock", 6)) {
            popt->rock = 'n';
            continue;
        }
        if (!strncmp(this_char, "nojoliet", 8)) {
            popt->joliet = 'n';
            continue;
        }
        if (!strncmp(this_char, "unhide", 6)) {
            popt->unhide = 'y';
            continue;
        }
        if (!strncmp(this_char, "cruft", 5)) {
            popt->cruft = 'y';
            continue;
        }
        if (!strncmp(this_char, "utf8", 4)) {
            popt->utf8 = 1;
            continue;
        }
        char* value = strchr(this_char, '=');
        if (value)
            *value++ = 0;
        if (!strcmp(this_char, "iocharset")) {
            // strtok already ended the value at the next ",".
            if (!value || !*value)
                return 0;
            popt->iocharset = value;
        } else if (!strcmp(this_char, "map") && value) {
            static const char* const words[] = {"acorn", "normal", "off", nullptr};
            char c = choice(value, "ano", words);
            if (!c)
                return 0;
            popt->map = c;
        } else if (!strcmp(this_char, "check") && value) {
            static const char* const words[] = {"relaxed", "strict", nullptr};
            char c = choice(value, "rs", words);
            if (!c)
                return 0;
            popt->check = static_cast<unsigned char>(c);
        } else if (!strcmp(this_char, "conv") && value) {
            // Accepted and ignored: data is never converted.
            static const char* const words[] = {"binary", "text", "mtext", "auto", nullptr};
            if (!choice(value, "btma", words))
                return 0;
        } else if (value && (!strcmp(this_char, "block") || !strcmp(this_char, "mode") ||
                             !strcmp(this_char, "uid") || !strcmp(this_char, "gid"))) {
            char* vpnt = value;
            unsigned long ivalue = simple_strtoul(vpnt, &vpnt, 0);
            if (*vpnt)
                return 0;
            switch (*this_char) {
            case 'b':
                if (ivalue != 512 && ivalue != 1024 && ivalue != 2048)
                    return 0;
                popt->blocksize = unsigned(ivalue);
                break;
            case 'u':
                popt->uid = uid_t(ivalue);
                break;
            case 'g':
                popt->gid = gid_t(ivalue);
                break;
            case 'm':
                popt->mode = mode_t(ivalue);
                break;
            }
        } else {
            return 1;
        }
    }
    return 1;
}

super_block* isofs_read_super(super_block* s, void* data, int silent)
{
    kdev_t dev = s->s_dev;
    isofs_sb_part* sbi = ISOFS_SB(s);
    isofs_mount_options opt;
    buffer_head *bh = nullptr, *pri_bh = nullptr;
    iso_primary_descriptor* pri = nullptr;
    iso_supplementary_descriptor* sec = nullptr;
    hs_primary_descriptor* h_pri = nullptr;
    int joliet_level = 0;
    int high_sierra = 0;
    unsigned long joliet_zone = 0;
    const char* rootp;
    unsigned long blocksize, log_zone;
    unsigned long zone_size;
    inode* root;

    lock_super(s);
    if (!parse_isofs_options(static_cast<char*>(data), &opt))
        goto out_unlock;
    blocksize = opt.blocksize;
    {
        int hard = get_hardblocksize(dev);
        if (hard > int(blocksize))
            blocksize = unsigned(hard);
    }
    set_blocksize(dev, int(blocksize));
    {
        int bits = blocksize == 512 ? 9 : blocksize == 1024 ? 10 : 11;
        int vol_desc_start = isofs_get_last_session(dev);
        for (int iso_blknum = vol_desc_start + 16; iso_blknum < vol_desc_start + 100; iso_blknum++) {
            int block = iso_blknum << (ISOFS_BLOCK_BITS - bits);
            bh = bread(dev, block, int(blocksize));
            if (!bh) {
                printk(KERN_WARNING "isofs_read_super: bread failed, dev=%s, iso_blknum=%d, block=%d\n",
                       kdevname(dev), iso_blknum, block);
                goto out_unlock;
            }
            auto* vdp = reinterpret_cast<iso_volume_descriptor*>(bh->b_data);
            auto* hdp = reinterpret_cast<hs_volume_descriptor*>(bh->b_data);
            if (!strncmp(vdp->id, ISO_STANDARD_ID, 5)) {
                int type = isonum_711(vdp->type);
                if (type == ISO_VD_END)
                    break;
                if (type == ISO_VD_PRIMARY && !pri) {
                    pri = reinterpret_cast<iso_primary_descriptor*>(vdp);
                    pri_bh = bh;
                    bh = nullptr;
                    continue;
                }
                if (type == ISO_VD_SUPPLEMENTARY) {
                    auto* s2 = reinterpret_cast<iso_supplementary_descriptor*>(vdp);
                    if (s2->escape[0] == 0x25 && s2->escape[1] == 0x2f) {
                        if (opt.joliet == 'y') {
                            if (s2->escape[2] == 0x40)
                                joliet_level = 1;
                            else if (s2->escape[2] == 0x43)
                                joliet_level = 2;
                            else if (s2->escape[2] == 0x45)
                                joliet_level = 3;
                            printk(KERN_DEBUG "ISO 9660 Extensions: Microsoft Joliet Level %d\n", joliet_level);
                        }
                        sec = s2;
                        break;  // bh is kept for sec
                    }
                }
            } else if (!strncmp(hdp->id, HS_STANDARD_ID, 5)) {
                if (isonum_711(hdp->type) != ISO_VD_PRIMARY)
                    goto out_freebh;
                high_sierra = 1;
                opt.rock = 'n';
                h_pri = reinterpret_cast<hs_primary_descriptor*>(hdp);
                break;  // bh is kept for h_pri
            }
            brelse(bh);
            bh = nullptr;
        }
    }
    if (!sec && !h_pri) {
        brelse(bh);
        bh = nullptr;
    }
    // Joliet without Rock Ridge: the supplementary tree serves alone.
    if (joliet_level && opt.rock == 'n')
        pri = reinterpret_cast<iso_primary_descriptor*>(sec);
    if (!pri && !h_pri) {
        if (!silent)
            printk(KERN_WARNING "Unable to identify CD-ROM format.\n");
        goto out_freebh;
    }
    if (high_sierra) {
        rootp = h_pri->root_directory_record;
        sbi->s_nzones = isonum_733(h_pri->volume_space_size);
        zone_size = isonum_723(h_pri->logical_block_size);
        sbi->s_max_size = isonum_733(h_pri->volume_space_size);
    } else {
        rootp = pri->root_directory_record;
        sbi->s_nzones = isonum_733(pri->volume_space_size);
        zone_size = isonum_723(pri->logical_block_size);
        sbi->s_max_size = isonum_733(pri->volume_space_size);
    }
    sbi->s_ninodes = 0;
    {
        int hard = get_hardblocksize(dev);
        if (hard > 0 && zone_size < unsigned(hard)) {
            printk(KERN_WARNING "Logical zone size(%d) < hardware blocksize(%u)\n", int(zone_size), unsigned(hard));
            goto out_freebh;
        }
    }
    switch (zone_size) {
    case 512:
        log_zone = 9;
        break;
    case 1024:
        log_zone = 10;
        break;
    case 2048:
        log_zone = 11;
        break;
    default:
        printk(KERN_WARNING "Bad logical zone size %ld\n", long(zone_size));
        goto out_freebh;
    }
    sbi->s_log_zone_size = log_zone;
    s->s_magic = ISOFS_SUPER_MAGIC;
    s->s_flags |= MS_RDONLY;
    {
        auto* rd = reinterpret_cast<const iso_directory_record*>(rootp);
        u64 zone = u64(isonum_733(rd->extent)) + isonum_711(rd->ext_attr_length);
        if (!zone_address(zone, log_zone, &sbi->s_firstdatazone))
            goto out_freebh;
        if (joliet_level) {
            auto* jd = reinterpret_cast<const iso_directory_record*>(sec->root_directory_record);
            zone = u64(isonum_733(jd->extent)) + isonum_711(jd->ext_attr_length);
            if (!zone_address(zone, log_zone, &joliet_zone))
                goto out_freebh;
        }
    }
    brelse(pri_bh);
    pri_bh = nullptr;
    brelse(bh);
    bh = nullptr;
    if (zone_size != blocksize)
        set_blocksize(dev, int(zone_size));
    s->s_blocksize = zone_size;
    s->s_blocksize_bits = static_cast<unsigned char>(log_zone);
    s->s_dev = dev;

    sbi->s_nls_iocharset = nullptr;
    if (joliet_level && !opt.utf8) {
        const char* p = opt.iocharset ? opt.iocharset : "cp437";
        sbi->s_nls_iocharset = load_nls(p);
        if (!sbi->s_nls_iocharset) {
            if (opt.iocharset)
                goto out_unlock;
            sbi->s_nls_iocharset = load_nls_default();
        }
    }
    s->s_op = &isofs_sops;
    sbi->s_high_sierra = static_cast<unsigned char>(high_sierra);
    sbi->s_mapping = static_cast<unsigned char>(opt.map);
    sbi->s_rock = opt.rock == 'y' ? 2 : 0;
    sbi->s_joliet_level = 0;
    sbi->s_utf8 = opt.utf8;
    sbi->s_cruft = static_cast<unsigned char>(opt.cruft);
    sbi->s_unhide = static_cast<unsigned char>(opt.unhide);
    sbi->s_uid = opt.uid;
    sbi->s_gid = opt.gid;
    sbi->s_mode = opt.mode & 0777;

    root = iget(s, sbi->s_firstdatazone);
    if (sbi->s_rock == 1) {
        joliet_level = 0;
    } else if (joliet_level) {
        sbi->s_rock = 0;
        if (sbi->s_firstdatazone != joliet_zone) {
            printk(KERN_DEBUG "ISOFS: changing to secondary root\n");
            iput(root);
            sbi->s_firstdatazone = joliet_zone;
            root = iget(s, sbi->s_firstdatazone);
        }
    }
    if (opt.check == 'u')
        opt.check = joliet_level ? 'r' : 's';
    sbi->s_joliet_level = static_cast<unsigned char>(joliet_level);
    if (!root)
        goto out_no_root;
    if (!root->i_op || !S_ISDIR(root->i_mode)) {
        printk(KERN_WARNING "isofs_read_super: root inode not initialized\n");
        goto out_iput;
    }
    s->s_root = d_alloc_root(root, nullptr);
    if (!s->s_root) {
        printk(KERN_WARNING "isofs_read_super: get root inode failed\n");
        goto out_iput;
    }
    s->s_root->d_op = &isofs_dentry_ops[(joliet_level ? 2 : 0) + (opt.check == 'r' ? 1 : 0)];
    unlock_super(s);
    return s;

out_iput:
    iput(root);
out_no_root:
    unload_nls(sbi->s_nls_iocharset);
    sbi->s_nls_iocharset = nullptr;
    goto out_unlock;
out_freebh:
    brelse(bh);
    brelse(pri_bh);
out_unlock:
    s->s_dev = 0;
    unlock_super(s);
    return nullptr;
}

void isofs_put_super(super_block* sb)
{
    unload_nls(ISOFS_SB(sb)->s_nls_iocharset);
    ISOFS_SB(sb)->s_nls_iocharset = nullptr;
}

int isofs_statfs(super_block* sb, void* buf, int bufsiz)
{
    isofs_sb_part* sbi = ISOFS_SB(sb);
    kstatfs tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_type = long(ISOFS_SUPER_MAGIC);
    tmp.f_bsize = long(sb->s_blocksize);
    tmp.f_blocks = long(sbi->s_nzones << (sbi->s_log_zone_size - sb->s_blocksize_bits));
    tmp.f_bfree = 0;
    tmp.f_bavail = 0;
    tmp.f_files = long(sbi->s_ninodes);
    tmp.f_ffree = 0;
    tmp.f_namelen = 255;
    if (bufsiz < 0)
        return -EINVAL;
    if (copy_to_user(buf, &tmp, min<unsigned long>(unsigned(bufsiz), sizeof(tmp))))
        return -EFAULT;
    return 0;
}

int isofs_bmap(inode* i, int block)
{
    if (block < 0) {
        printk("_isofs_bmap: block<0");
        return 0;
    }
    unsigned bits = i->i_sb->s_blocksize_bits;
    u64 b_off = u64(unsigned(block)) << bits;
    u64 size = config::bigmem ? u64(i->i_size) : u32(i->i_size);
    if (b_off >= size) {
        if (b_off >= ((size + 4095) & ~u64(4095)))
            printk("_isofs_bmap: block>= EOF(%d, %ld)\n", block, long((size + (1u << bits) - 1) >> bits));
        return 0;
    }
    isofs_inode_part* ip = ISOFS_I(i);
    if (!ip->i_next_section_ino)
        return int(ip->i_first_extent + unsigned(b_off >> bits));
    u32 firstext = ip->i_first_extent;
    u64 offset = 0;
    u64 sect_size = ip->i_section_size;
    unsigned long nextino = ip->i_next_section_ino;
    int section = 0;
    while (b_off >= offset + sect_size) {
        if (!nextino)
            return 0;
        if (++section > MAX_FILE_SECTIONS) {
            printk("isofs_bmap: More than 100 file sections ?!?, aborting...\n");
            printk("isofs_bmap: ino=%lu block=%d firstext=%u size=%u nextino=%lu\n", i->i_ino, block,
                   unsigned(firstext), unsigned(sect_size), nextino);
            return 0;
        }
        offset += sect_size;
        inode* n = iget(i->i_sb, nextino);
        if (!n)
            return 0;
        firstext = ISOFS_I(n)->i_first_extent;
        sect_size = ISOFS_I(n)->i_section_size;
        nextino = ISOFS_I(n)->i_next_section_ino;
        iput(n);
    }
    return int(firstext + unsigned((b_off - offset) >> bits));
}

int isofs_read_level3_size(inode* i)
{
    unsigned char rec[ISOFS_RECORD_MAX];
    u64 pos = i->i_ino;
    u64 size = 0;
    int high_sierra = ISOFS_SB(i->i_sb)->s_high_sierra;
    ISOFS_I(i)->i_next_section_ino = 0;
    for (int count = 0;; count++) {
        int len = isofs_copy_record(i->i_sb, pos, rec);
        if (len == 0 && count) {
            // The file goes on in the next sector.
            pos = (pos | (ISOFS_BLOCK_SIZE - 1)) + 1;
            count--;
            continue;
        }
        if (len <= 0) {
            printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", (unsigned long)(pos >> i->i_sb->s_blocksize_bits));
            return 1;
        }
        if (count == 1)
            ISOFS_I(i)->i_next_section_ino = unsigned(pos);
        iso_directory_record* de = as_record(rec);
        size += isonum_733(de->size);
        pos += unsigned(len);
        if (!(iso_record_flags(de, high_sierra) & ISO_FLAG_MULTI_EXTENT))
            break;
        if (count + 1 >= MAX_FILE_SECTIONS) {
            printk(KERN_INFO "isofs_read_level3_size: More than 100 file sections ?!?, aborting...\n"
                   "isofs_read_level3_size: inode=%lu ino=%lu\n", i->i_ino, (unsigned long)(pos));
            break;
        }
    }
    // The sections' sum is the size where sizes are 64-bit; elsewhere only
    // its low word can be kept.
    i->i_size = config::bigmem ? fsize_t(size) : fsize_t(u32(size));
    return 0;
}

void isofs_read_inode(inode* i)
{
    super_block* sb = i->i_sb;
    isofs_sb_part* sbi = ISOFS_SB(sb);
    unsigned char rec[ISOFS_RECORD_MAX];
    int len = isofs_copy_record(sb, i->i_ino, rec);
    if (len <= 0) {
        printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
        goto fail;
    }
    {
        iso_directory_record* de = as_record(rec);
        int high_sierra = sbi->s_high_sierra;
        int flags = iso_record_flags(de, high_sierra);
        if (flags & ISO_FLAG_DIRECTORY) {
            i->i_mode = 0555 | S_IFDIR;
            i->i_nlink = 1;  // tree walkers must not count on link counts
        } else {
            i->i_mode = sbi->s_mode | S_IFREG;
            i->i_nlink = 1;
            int n = de->name_len[0], k;
            for (k = 0; k < n; k++)
                if (de->name[k] == '.' || de->name[k] == ';')
                    break;
            if (k == n || de->name[k] == ';')
                i->i_mode |= 0111;
        }
        i->i_uid = sbi->s_uid;
        i->i_gid = sbi->s_gid;
        i->i_rdev = 0;
        i->i_blocks = i->i_blksize = 0;
        ISOFS_I(i)->i_section_size = isonum_733(de->size);
        ISOFS_I(i)->i_next_section_ino = 0;
        if (flags & ISO_FLAG_MULTI_EXTENT) {
            if (isofs_read_level3_size(i))
                goto fail;
        } else {
            i->i_size = long(isonum_733(de->size));
        }
        // A single section's size beyond 1 GB is taken for a mastering
        // fault; a sum of sections of a multi-extent file is not.
        bool summed = config::bigmem && (flags & ISO_FLAG_MULTI_EXTENT);
        if (!summed && (unsigned long)(i->i_size) > 0x40000000ul && sbi->s_cruft == 'n') {
            printk("Warning: defective cdrom.  Enabling \"cruft\" mount option.\n");
            sbi->s_cruft = 'y';
        }
        if (!summed && sbi->s_cruft == 'y' && (i->i_size & 0xff000000))
            i->i_size &= 0x00ffffff;
        if (isonum_711(de->interleave)) {
            printk("Interleaved files not (yet) supported.\n");
            i->i_size = 0;
        }
        if (isonum_711(de->file_unit_size))
            printk("File unit size != 0 for ISO file (%ld).\n", long(i->i_ino));
        i->i_mtime = i->i_atime = i->i_ctime = iso_date(de->date, high_sierra);
        ISOFS_I(i)->i_first_extent = isonum_733(de->extent) + isonum_711(de->ext_attr_length);
        if (!high_sierra) {
            parse_rock_ridge_inode(de, i);
            if (sbi->s_uid)
                i->i_uid = sbi->s_uid;
            if (sbi->s_gid)
                i->i_gid = sbi->s_gid;
        }
        unsigned volseq = isonum_723(de->volume_sequence_number);
        if (volseq != 0 && volseq != 1 && sbi->s_cruft == 'n') {
            printk("Warning: defective cdrom (volume sequence number). Enabling \"cruft\" mount option.\n");
            sbi->s_cruft = 'y';
        }
        set_inode_ops(i, &isofs_file_inode_operations, &isofs_dir_inode_operations,
                      &isofs_symlink_inode_operations);
        return;
    }
fail:
    // An empty file that nothing can open for data.
    i->i_mtime = i->i_atime = i->i_ctime = 0;
    ISOFS_I(i)->i_first_extent = 0;
    ISOFS_I(i)->i_section_size = 0;
    ISOFS_I(i)->i_next_section_ino = 0;
    i->i_size = 0;
    i->i_blocks = i->i_blksize = 0;
    i->i_nlink = 1;
    i->i_uid = i->i_gid = 0;
    i->i_rdev = 0;
    i->i_mode = S_IFREG;
    i->i_op = nullptr;
}

int init_iso9660_fs() { return register_filesystem(&iso9660_fs_type); }

}  // extern "C"
