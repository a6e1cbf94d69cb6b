// Directory listing, and the names records are known by.
#include "isofs.h"
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <uapi/errno.h>

file_operations isofs_dir_operations = {
    nullptr,        // llseek
    nullptr,        // read
    nullptr,        // write
    isofs_readdir,  // readdir
    nullptr,        // poll
    nullptr,        // ioctl
    nullptr,        // mmap
    nullptr,        // open
    nullptr,        // close
    nullptr,        // release
    nullptr,        // fsync
    nullptr,        // fasync
    nullptr,        // check_media_change
    nullptr,        // revalidate
    nullptr,        // lock
};

inode_operations isofs_dir_inode_operations = {
    &isofs_dir_operations,  // default_file_ops
    nullptr,                // create
    isofs_lookup,           // lookup
    nullptr,                // link
    nullptr,                // unlink
    nullptr,                // symlink
    nullptr,                // mkdir
    nullptr,                // rmdir
    nullptr,                // mknod
    nullptr,                // rename
    nullptr,                // readlink
    nullptr,                // follow_link
    nullptr,                // readpage
    nullptr,                // writepage
    isofs_bmap,             // bmap
    nullptr,                // truncate
    nullptr,                // permission
    nullptr,                // smap
    nullptr,                // updatepage
    nullptr,                // revalidate
};

extern "C" int isofs_name_translate(const char* old, int len, char* out)
{
    int i;
    for (i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(old[i]);
        if (!c)
            break;
        if (c >= 'A' && c <= 'Z')
            c |= 0x20;
        // A final ".;1" or ";1" is the version of a plain name.
        if (c == '.' && i == len - 3 && old[i + 1] == ';' && old[i + 2] == '1')
            break;
        if (c == ';' && i == len - 2 && old[i + 1] == '1')
            break;
        if (c == ';')
            c = '.';
        out[i] = static_cast<char>(c);
    }
    return i;
}

extern "C" int get_acorn_filename(iso_directory_record* de, char* retname)
{
    int retnamlen = isofs_name_translate(de->name, de->name_len[0], retname);
    if (retnamlen == 0)
        return 0;
    int std = iso_susp_offset(de);
    if (isonum_711(de->length) - std != 32)
        return retnamlen;
    const unsigned char* chr = reinterpret_cast<const unsigned char*>(de) + std;
    if (strncmp(reinterpret_cast<const char*>(chr), "ARCHIMEDES", 10))
        return retnamlen;
    if (*retname == '_' && (chr[19] & 1))
        *retname = '!';
    if (!(isonum_711(de->flags) & ISO_FLAG_DIRECTORY) && chr[13] == 0xff && (chr[12] & 0xf0) == 0xf0) {
        retname[retnamlen] = ',';
        sprintf(retname + retnamlen + 1, "%3.3x", ((chr[12] & 0xf) << 8) | chr[11]);
        retnamlen += 4;
    }
    return retnamlen;
}

int isofs_record_name(inode* dir, iso_directory_record* de, char* page, const char** out, int wanted)
{
    isofs_sb_part* sbi = ISOFS_SB(dir->i_sb);
    *out = page;
    if (sbi->s_rock) {
        int len = get_rock_ridge_filename(de, page, dir);
        if (len)
            return len;  // -1: a relocated directory, shown where it belongs
    }
    if (sbi->s_joliet_level)
        return get_joliet_filename(de, dir, reinterpret_cast<unsigned char*>(page));
    int dlen = de->name_len[0];
    switch (sbi->s_mapping) {
    case 'a':
        return get_acorn_filename(de, page);
    case 'n':
        if (wanted < 0)
            return isofs_name_translate(de->name, dlen, page);
        for (int k = 0; k < dlen; k++) {
            char c = de->name[k];
            if (c >= 'A' && c <= 'Z')
                c |= 0x20;
            if (c == ';' && k == dlen - 2 && de->name[k + 1] == '1') {
                dlen -= 2;
                break;
            }
            if (c == ';')
                c = '.';
            page[k] = c;
        }
        // Matches with and without a final dot.
        if (dlen && page[dlen - 1] == '.' && wanted == dlen - 1)
            dlen--;
        return dlen;
    default:
        *out = de->name;
        return dlen;
    }
}

extern "C" int isofs_readdir(file* f, void* dirent, filldir_t filldir)
{
    inode* dir = f->f_dentry->d_inode;
    isofs_sb_part* sbi = ISOFS_SB(dir->i_sb);
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    unsigned char rec[ISOFS_RECORD_MAX];
    u64 pos = u64(f->f_pos);
    bool first_de = true;
    unsigned long inode_number = 0;
    u64 chain_start = pos;
    for (;;) {
        u64 here = pos;
        unsigned long ino;
        int len = isofs_next_record(dir, &pos, rec, &ino);
        if (len <= 0)
            break;
        iso_directory_record* de = as_record(rec);
        int flags = iso_record_flags(de, sbi->s_high_sierra);
        // The pieces of a file of several extents are one entry, known by
        // its first record.
        if (first_de) {
            inode_number = ino;
            chain_start = here;
        }
        if (flags & ISO_FLAG_MULTI_EXTENT) {
            first_de = false;
            continue;
        }
        first_de = true;
        int r = 0;
        if (de->name_len[0] == 1 && de->name[0] == 0) {
            r = filldir(dirent, ".", 1, off_t(here), dir->i_ino);
        } else if (de->name_len[0] == 1 && de->name[0] == 1) {
            r = filldir(dirent, "..", 2, off_t(here), f->f_dentry->d_parent->d_inode->i_ino);
        } else if (sbi->s_unhide == 'n' && (flags & (ISO_FLAG_HIDDEN | ISO_FLAG_ASSOCIATED))) {
            continue;
        } else {
            const char* name;
            int n = isofs_record_name(dir, de, page, &name, -1);
            if (n > 0)
                r = filldir(dirent, name, n, off_t(here), inode_number);
        }
        if (r < 0) {
            pos = chain_start;
            break;
        }
    }
    f->f_pos = s64(pos);
    free_page(reinterpret_cast<unsigned long>(page));
    return 0;
}
