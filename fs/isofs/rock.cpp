// Rock Ridge: POSIX names, attributes, device numbers, times and symbolic
// links from the system-use areas of directory records.
//
// Every length on the disc is checked against the bytes really read:
// entries must lie inside their area, continuation areas inside the block
// they name, chains of continuations are bounded, and a relocated
// directory is followed one level only.
#include "isofs.h"
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

inode_operations isofs_symlink_inode_operations = {
    nullptr,             // default_file_ops
    nullptr,             // create
    nullptr,             // lookup
    nullptr,             // link
    nullptr,             // unlink
    nullptr,             // symlink
    nullptr,             // mkdir
    nullptr,             // rmdir
    nullptr,             // mknod
    nullptr,             // rename
    isofs_readlink,      // readlink
    isofs_follow_link,   // follow_link
    nullptr,             // readpage
    nullptr,             // writepage
    nullptr,             // bmap
    nullptr,             // truncate
    nullptr,             // permission
    nullptr,             // smap
    nullptr,             // updatepage
    nullptr,             // revalidate
};

namespace {

constexpr unsigned sig(char a, char b) { return (unsigned(u8(a)) << 8) | u8(b); }

// RR flags: which entries the record carries.
constexpr int RR_PX = 0x01, RR_PN = 0x02, RR_SL = 0x04, RR_NM = 0x08, RR_CL = 0x10, RR_PL = 0x20, RR_RE = 0x40,
              RR_TF = 0x80;
// TF flags, one date each in this order.
constexpr int TF_CREATE = 0x01, TF_MODIFY = 0x02, TF_ACCESS = 0x04, TF_ATTRIBUTES = 0x08;
// SL component flags.
constexpr int SL_CONTINUE = 0x01, SL_CURRENT = 0x02, SL_PARENT = 0x04, SL_ROOT = 0x08;

// Continuations followed for one record; a chain longer than this (a
// self-pointing one loops) ends the walk.
constexpr int ROCK_MAX_CONTINUATIONS = 32;

// Relocated directories being followed: a relocation found while reading
// the target of another is not followed (a loop would never end).
int relocation_depth;

// A walk over a record's system-use area and its continuations.
struct rock_walk {
    super_block* sb;
    const unsigned char* area;
    int len;
    unsigned char* buffer;  // the continuation area being walked
    u32 cont_extent, cont_offset, cont_size;
    int conts;
    bool bad_sp;  // the walk ended at an SP entry without its check bytes
};

void walk_start(rock_walk* w, inode* i, iso_directory_record* de)
{
    w->sb = i->i_sb;
    int off = iso_susp_offset(de);
    w->area = reinterpret_cast<const unsigned char*>(de) + off;
    w->len = isonum_711(de->length) - off;
    if (w->len < 0)
        w->len = 0;
    w->buffer = nullptr;
    w->cont_extent = w->cont_offset = w->cont_size = 0;
    w->conts = 0;
    w->bad_sp = false;
}

void walk_end(rock_walk* w)
{
    kfree(w->buffer);
    w->buffer = nullptr;
}

// Reads the continuation named by the last CE into a buffer of its own.
bool walk_continue(rock_walk* w)
{
    if (!w->cont_extent)
        return false;
    u32 extent = w->cont_extent;
    w->cont_extent = 0;
    if (++w->conts > ROCK_MAX_CONTINUATIONS)
        return false;
    unsigned long bs = w->sb->s_blocksize;
    if (!w->cont_size || w->cont_offset >= bs || w->cont_size > bs - w->cont_offset)
        return false;  // not inside the block it names: ignored
    buffer_head* bh = bread(w->sb->s_dev, int(extent), int(bs));
    if (!bh) {
        printk("Unable to read rock-ridge attributes\n");
        return false;
    }
    kfree(w->buffer);
    w->buffer = static_cast<unsigned char*>(kmalloc(w->cont_size, GFP_KERNEL));
    if (!w->buffer) {
        brelse(bh);
        return false;
    }
    memcpy(w->buffer, bh->b_data + w->cont_offset, w->cont_size);
    brelse(bh);
    w->area = w->buffer;
    w->len = int(w->cont_size);
    return true;
}

bool sp_ok(const unsigned char* e, int elen) { return elen >= 7 && e[4] == 0xbe && e[5] == 0xef; }

// The next entry, with its signature and length; null at the end of the
// walk. CE entries are taken here and never handed out; an SP entry
// without its check bytes ends the walk.
const unsigned char* walk_next(rock_walk* w, unsigned* signature, int* elen)
{
    for (;;) {
        if (w->len >= 4) {
            const unsigned char* e = w->area;
            int n = e[2];
            if (n < 4 || n > w->len) {
                // Zero ends the area; a length that does not fit it is a
                // damaged entry, and nothing after it can be trusted.
                w->len = 0;
                continue;
            }
            w->area += n;
            w->len -= n;
            unsigned s = sig(char(e[0]), char(e[1]));
            if (s == sig('C', 'E')) {
                if (n >= 28) {
                    const char* c = reinterpret_cast<const char*>(e);
                    w->cont_extent = isonum_733(c + 4);
                    w->cont_offset = isonum_733(c + 12);
                    w->cont_size = isonum_733(c + 20);
                }
                continue;
            }
            if (s == sig('S', 'P') && !sp_ok(e, n)) {
                w->bad_sp = true;
                return nullptr;
            }
            *signature = s;
            *elen = n;
            return e;
        }
        if (!walk_continue(w))
            return nullptr;
    }
}

// Appends text to a bounded output, counting every byte the text would
// take whether it fits or not.
struct text_out {
    char* buf;
    int room;  // bytes that may still be stored, the final zero excluded
    int len;   // bytes of text, stored or not
};

void put(text_out* t, const char* s, int n)
{
    for (int k = 0; k < n; k++, t->len++)
        if (t->buf && t->len < t->room)
            t->buf[t->len] = s[k];
}

// The components of one SL entry: their text (into t) by the separator
// rule. Components are taken only while they lie inside the entry. An
// unknown component flag is reported, with its value when name_flag is set
// (the link's text) and without it when the link is only measured.
void sl_components(const unsigned char* e, int elen, text_out* t, bool name_flag)
{
    int slen = elen - 5;
    const unsigned char* slp = e + 5;
    int entry_flags = e[4];
    while (slen > 1) {
        int cflags = slp[0], clen = slp[1];
        if (clen + 2 > slen)
            break;  // a component running out of its entry
        bool rootflag = false;
        switch (cflags & ~SL_CONTINUE) {
        case 0:
            put(t, reinterpret_cast<const char*>(slp + 2), clen);
            break;
        case SL_CURRENT:
            put(t, ".", 1);
            break;
        case SL_PARENT:
            put(t, "..", 2);
            break;
        case SL_ROOT:
            rootflag = true;
            put(t, "/", 1);
            break;
        default:
            if (name_flag)
                printk("Symlink component flag not implemented (%d)\n", cflags);
            else
                printk("Symlink component flag not implemented\n");
        }
        slen -= clen + 2;
        slp += clen + 2;
        if (slen < 2) {
            if ((entry_flags & SL_CONTINUE) && !(cflags & SL_CONTINUE))
                put(t, "/", 1);
            break;
        }
        if (!rootflag && !(cflags & SL_CONTINUE))
            put(t, "/", 1);
    }
}

void copy_relocated(inode* i, inode* reloc)
{
    i->i_mode = reloc->i_mode;
    i->i_nlink = reloc->i_nlink;
    i->i_uid = reloc->i_uid;
    i->i_gid = reloc->i_gid;
    i->i_rdev = reloc->i_rdev;
    i->i_size = reloc->i_size;
    i->i_atime = reloc->i_atime;
    i->i_mtime = reloc->i_mtime;
    i->i_ctime = reloc->i_ctime;
}

}  // namespace

extern "C" {

int parse_rock_ridge_inode(iso_directory_record* de, inode* i)
{
    isofs_sb_part* sbi = ISOFS_SB(i->i_sb);
    if (!sbi->s_rock)
        return 0;
    rock_walk w;
    walk_start(&w, i, de);
    long symlink_len = 0;
    unsigned s;
    int n;
    while (const unsigned char* e = walk_next(&w, &s, &n)) {
        const char* c = reinterpret_cast<const char*>(e);
        switch (s) {
        case sig('R', 'R'):
            if (n >= 5 && !(e[4] & (RR_PX | RR_TF | RR_SL | RR_CL)))
                goto out;
            break;
        case sig('E', 'R'): {
            sbi->s_rock = 1;
            printk(KERN_DEBUG "ISO 9660 Extensions: ");
            int idlen = n >= 8 ? e[4] : 0;
            for (int k = 0; k < idlen && 8 + k < n; k++)
                printk("%c", e[8 + k]);
            printk("\n");
            break;
        }
        case sig('P', 'X'):
            if (n < 36)
                break;
            i->i_mode = mode_t(isonum_733(c + 4));
            i->i_nlink = u16(isonum_733(c + 12));
            i->i_uid = uid_t(isonum_733(c + 20));
            i->i_gid = gid_t(isonum_733(c + 28));
            break;
        case sig('P', 'N'): {
            if (n < 20)
                break;
            u32 high = isonum_733(c + 4), low = isonum_733(c + 12);
            if (high == 0 && low >= 256)
                i->i_rdev = kdev_t(low);
            else
                i->i_rdev = kdev_t((high << 8) | low);
            break;
        }
        case sig('T', 'F'): {
            if (n < 5)
                break;
            int flags = e[4], cnt = 0;
            auto next_date = [&](long* field) {
                if (5 + (cnt + 1) * 7 <= n)
                    *field = iso_date(c + 5 + cnt * 7, 0);
                cnt++;
            };
            if (flags & TF_CREATE)
                next_date(&i->i_ctime);
            if (flags & TF_MODIFY)
                next_date(&i->i_mtime);
            if (flags & TF_ACCESS)
                next_date(&i->i_atime);
            if (flags & TF_ATTRIBUTES)
                next_date(&i->i_ctime);
            break;
        }
        case sig('S', 'L'): {
            text_out t = {nullptr, 0, int(symlink_len)};
            sl_components(e, n, &t, false);
            symlink_len = t.len;
            i->i_size = symlink_len;
            break;
        }
        case sig('C', 'L'): {
            if (n < 12)
                break;
            if (relocation_depth) {
                printk(KERN_WARNING "ISOFS: relocated directory inside a relocated one ignored\n");
                goto out;
            }
            u32 location = isonum_733(c + 4);
            u64 address = u64(location) << i->i_sb->s_blocksize_bits;
            if (address >= ISOFS_MAX_ADDRESS)
                goto out;
            ISOFS_I(i)->i_first_extent = location;
            relocation_depth++;
            inode* reloc = iget(i->i_sb, (unsigned long)(address));
            relocation_depth--;
            if (!reloc)
                goto out;
            copy_relocated(i, reloc);
            iput(reloc);
            break;
        }
        case sig('R', 'E'):
            printk("Attempt to read inode for relocated directory\n");
            goto out;
        default:
            break;
        }
    }
out:
    walk_end(&w);
    return 0;
}

int get_rock_ridge_filename(iso_directory_record* de, char* retname, inode* i)
{
    if (!ISOFS_SB(i->i_sb)->s_rock)
        return 0;
    *retname = 0;
    int retnamlen = 0;
    bool truncate = false;
    rock_walk w;
    walk_start(&w, i, de);
    unsigned s;
    int n;
    while (const unsigned char* e = walk_next(&w, &s, &n)) {
        switch (s) {
        case sig('R', 'R'):
            if (n >= 5 && !(e[4] & RR_NM)) {
                retnamlen = 0;
                goto out;
            }
            break;
        case sig('N', 'M'): {
            if (truncate || n < 5)
                break;
            int flags = e[4];
            if (flags & (2 | 4))
                break;  // names of the current and parent directories
            if (flags & ~1) {
                printk("Unsupported NM flag settings (%d)\n", flags);
                break;
            }
            // A zero byte ends a name; names are at most 253 bytes.
            int len = int(strnlen(reinterpret_cast<const char*>(e + 5), size_t(n - 5)));
            if (retnamlen + len >= 254) {
                truncate = true;
                break;
            }
            memcpy(retname + retnamlen, e + 5, size_t(len));
            retnamlen += len;
            retname[retnamlen] = 0;
            break;
        }
        case sig('R', 'E'):
            walk_end(&w);
            return -1;
        default:
            break;
        }
    }
out:
    walk_end(&w);
    return retnamlen;
}

char* get_rock_ridge_symlink(inode* i)
{
    // A link inode exists only where Rock Ridge was read; the state may
    // still have changed since (a Joliet root chosen), and then there is
    // no text to give.
    if (!ISOFS_SB(i->i_sb)->s_rock)
        return nullptr;
    unsigned char rec[ISOFS_RECORD_MAX];
    if (isofs_copy_record(i->i_sb, i->i_ino, rec) <= 0) {
        printk("unable to read i-node block");
        return nullptr;
    }
    // The text is cut at the buffer: its size came from another walk.
    long size = i->i_size;
    if (size < 0 || size > long(PAGE_SIZE) - 1)
        size = long(PAGE_SIZE) - 1;
    text_out t = {nullptr, int(size), 0};
    rock_walk w;
    walk_start(&w, i, as_record(rec));
    unsigned s;
    int n;
    while (const unsigned char* e = walk_next(&w, &s, &n)) {
        switch (s) {
        case sig('R', 'R'):
            if (n >= 5 && !(e[4] & RR_SL))
                goto fail;
            break;
        case sig('S', 'L'):
            if (n <= 6)
                break;
            if (!t.buf) {
                t.buf = static_cast<char*>(kmalloc(size_t(size) + 1, GFP_KERNEL));
                if (!t.buf)
                    goto fail;
            }
            sl_components(e, n, &t, true);
            break;
        default:
            break;
        }
    }
    if (w.bad_sp)
        goto fail;
    walk_end(&w);
    if (t.buf)
        t.buf[t.len < t.room ? t.len : t.room] = 0;
    return t.buf;
fail:
    walk_end(&w);
    kfree(t.buf);
    return nullptr;
}

int isofs_readlink(dentry* d, char* buffer, int buflen)
{
    char* link = get_rock_ridge_symlink(d->d_inode);
    if (!link)
        return 0;
    if (buflen > 1023)
        buflen = 1023;
    if (buflen < 0)
        buflen = 0;
    int n = int(strlen(link));
    if (n > buflen)
        n = buflen;
    if (copy_to_user(buffer, link, unsigned(n)))
        n = -EFAULT;
    kfree(link);
    return n;
}

dentry* isofs_follow_link(dentry* d, dentry* base, unsigned int follow)
{
    char* link = get_rock_ridge_symlink(d->d_inode);
    if (!link) {
        dput(base);
        return ERR_PTR<dentry>(-ELOOP);
    }
    base = lookup_dentry(link, base, follow);
    kfree(link);
    return base;
}

}  // extern "C"
