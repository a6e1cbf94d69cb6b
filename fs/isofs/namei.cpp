// Looking a name up in a directory.
#include "isofs.h"
#include <vemox/mm.h>
#include <uapi/errno.h>

namespace {

// Whether a record's name (as translated) is the name looked up. The
// one-byte names 0 and 1 stand for "." and "..".
bool record_name_matches(dentry* d, const char* compare, int dlen)
{
    if (!compare)
        return false;
    if (dlen == 1) {
        if (compare[0] == 0) {
            if (!d->d_name.len)
                return true;
            compare = ".";
        } else if (compare[0] == 1) {
            compare = "..";
            dlen = 2;
        }
    }
    hashed_name q = {reinterpret_cast<const unsigned char*>(compare), unsigned(dlen), 0};
    return d->d_op->d_compare(d, &d->d_name, &q) == 0;
}

}  // namespace

extern "C" int isofs_find_entry(inode* dir, dentry* d, unsigned long* ino)
{
    *ino = 0;
    isofs_sb_part* sbi = ISOFS_SB(dir->i_sb);
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return 0;
    unsigned char rec[ISOFS_RECORD_MAX];
    u64 pos = 0;
    unsigned long found = 0;
    for (;;) {
        unsigned long rec_ino;
        int len = isofs_next_record(dir, &pos, rec, &rec_ino);
        if (len <= 0)
            break;
        iso_directory_record* de = as_record(rec);
        int flags = iso_record_flags(de, sbi->s_high_sierra);
        const char* name;
        int n;
        if (de->name_len[0] == 1 && (de->name[0] == 0 || de->name[0] == 1)) {
            name = de->name;
            n = 1;
        } else {
            n = isofs_record_name(dir, de, page, &name, int(d->d_name.len));
            if (n <= 0)
                continue;  // no name, or a relocated directory
        }
        if (sbi->s_unhide == 'n' && (flags & (ISO_FLAG_HIDDEN | ISO_FLAG_ASSOCIATED)))
            continue;
        if (record_name_matches(d, name, n)) {
            found = rec_ino;
            break;
        }
    }
    free_page(reinterpret_cast<unsigned long>(page));
    *ino = found;
    return found ? 1 : 0;
}

extern "C" int isofs_lookup(inode* dir, dentry* d)
{
    d->d_op = dir->i_sb->s_root->d_op;
    unsigned long ino;
    inode* i = nullptr;
    if (isofs_find_entry(dir, d, &ino)) {
        i = iget(dir->i_sb, ino);
        if (!i)
            return -EACCES;
    }
    d_add(d, i);
    return 0;
}
