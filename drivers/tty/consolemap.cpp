// Character-set translation and the Unicode screen maps of the consoles:
// a three-level table from Unicode to glyph, shared between consoles with
// the same contents, and the inverse tables that read glyphs back as bytes.
#include <vemox/consolemap.h>
#include <vemox/console_struct.h>
#include <uapi/errno.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <asm/uaccess.h>

int inv_translate[MAX_NR_CONSOLES];
uni_pagedir* dflt;
unsigned long console_map_generation;

namespace {
// Marks a change of the translations or maps before and after it, so that
// nothing worked out while it was under way is kept.
struct map_change {
    map_change() { console_map_generation++; }
    ~map_change() { console_map_generation++; }
};
}  // namespace

namespace {

uni_pagedir* map_of(vc_state* vc) { return reinterpret_cast<uni_pagedir*>(*vc->vc_uni_pagedir_loc); }
void set_map(vc_state* vc, uni_pagedir* p) { *vc->vc_uni_pagedir_loc = reinterpret_cast<unsigned long>(p); }

// The inverse table of map m: the first byte reaching a glyph wins, but a
// byte of the control range gives way to a later one.
void set_inverse_transl(vc_state* vc, uni_pagedir* p, int m)
{
    if (!p)
        return;
    u8* q = p->inverse_translations[m];
    if (!q) {
        q = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
        p->inverse_translations[m] = q;
        if (!q)
            return;
    }
    memset(q, 0, 512);
    for (int j = 0; j < 256; j++) {
        int glyph = conv_uni_to_pc(vc, translations[m][j]);
        if (glyph >= 0 && glyph < 512 && q[glyph] < 32)
            q[glyph] = u8(j);
    }
}

void set_all_inverse(vc_state* vc, uni_pagedir* p)
{
    for (int m = 0; m < 4; m++)
        set_inverse_transl(vc, p, m);
}

// Every distinct map of the allocated consoles gets its user-map inverse
// rebuilt.
void update_user_maps()
{
    uni_pagedir* seen = nullptr;
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        uni_pagedir* p = map_of(vc_cons[i]);
        if (p && p != seen) {
            seen = p;
            set_inverse_transl(vc_cons[i], p, USER_MAP);
        }
    }
}

void con_release_unimap(uni_pagedir* p)
{
    map_change changing;
    if (p == dflt)
        dflt = nullptr;
    for (int i = 0; i < 32; i++) {
        u16** p1 = p->uni_pgdir[i];
        if (!p1)
            continue;
        for (int j = 0; j < 32; j++)
            if (p1[j])
                kfree(p1[j]);
        kfree(p1);
        p->uni_pgdir[i] = nullptr;
    }
    for (int i = 0; i < 4; i++) {
        if (p->inverse_translations[i]) {
            kfree(p->inverse_translations[i]);
            p->inverse_translations[i] = nullptr;
        }
    }
}

int con_insert_unipair(uni_pagedir* p, u16 unicode, u16 fontpos)
{
    map_change changing;
    u16**& p1 = p->uni_pgdir[unicode >> 11];
    if (!p1) {
        p1 = static_cast<u16**>(kmalloc(32 * sizeof(u16*), GFP_KERNEL));
        if (!p1)
            return -ENOMEM;
        memset(p1, 0, 32 * sizeof(u16*));
    }
    u16*& p2 = p1[(unicode >> 6) & 0x1f];
    if (!p2) {
        p2 = static_cast<u16*>(kmalloc(64 * sizeof(u16), GFP_KERNEL));
        if (!p2)
            return -ENOMEM;
        memset(p2, 0xff, 64 * sizeof(u16));
    }
    p2[unicode & 0x3f] = fontpos;
    p->sum += (u32(fontpos) << 20) + unicode;
    return 0;
}

uni_pagedir* new_map()
{
    auto* q = static_cast<uni_pagedir*>(kmalloc(sizeof(uni_pagedir), GFP_KERNEL));
    if (q) {
        memset(q, 0, sizeof(*q));
        q->refcount = 1;
    }
    return q;
}

// Drops the console's reference to its map.
void drop_map(vc_state* vc)
{
    map_change changing;
    uni_pagedir* p = map_of(vc);
    if (!p)
        return;
    set_map(vc, nullptr);
    if (--p->refcount)
        return;
    con_release_unimap(p);
    kfree(p);
}

// Calls fn(unicode, glyph) for every mapped entry, in Unicode order; stops
// at the first nonzero result and returns it.
template <typename F>
int for_each_pair(const uni_pagedir* p, F fn)
{
    for (int d = 0; d < 32; d++) {
        u16** p1 = p->uni_pgdir[d];
        if (!p1)
            continue;
        for (int b = 0; b < 32; b++) {
            u16* p2 = p1[b];
            if (!p2)
                continue;
            for (int i = 0; i < 64; i++) {
                if (p2[i] >= 0x200)
                    continue;
                if (int rc = fn(u16(d * 2048 + b * 64 + i), p2[i]))
                    return rc;
            }
        }
    }
    return 0;
}

bool same_map(const uni_pagedir* a, const uni_pagedir* b)
{
    for (int j = 0; j < 32; j++) {
        u16** p1 = a->uni_pgdir[j];
        u16** q1 = b->uni_pgdir[j];
        if (!p1 && !q1)
            continue;
        if (!p1 || !q1)
            return false;
        for (int k = 0; k < 32; k++) {
            if (!p1[k] && !q1[k])
                continue;
            if (!p1[k] || !q1[k] || memcmp(p1[k], q1[k], 64 * sizeof(u16)))
                return false;
        }
    }
    return true;
}

// Another console with a map of identical contents takes this one's place.
int con_unify_unimap(vc_state* vc, uni_pagedir* p)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        uni_pagedir* q = map_of(vc_cons[i]);
        if (!q || q == p || q->sum != p->sum)
            continue;
        if (!same_map(p, q))
            continue;
        q->refcount++;
        set_map(vc, q);
        con_release_unimap(p);
        kfree(p);
        return 1;
    }
    return 0;
}

}  // namespace

u16* set_translate(int m, int currcons)
{
    inv_translate[currcons] = m;
    return translations[m];
}

int conv_uni_to_pc(vc_state* vc, long ucs)
{
    if (ucs > 0xffff)
        ucs = 0xfffd;
    else if (ucs < 0x20 || ucs >= 0xfffe)
        return -1;
    else if (ucs == 0xfeff || (ucs >= 0x200a && ucs <= 0x200f))
        return -2;
    if ((ucs & ~0x1ff) == 0xf000)
        return int(ucs & 0x1ff);
    uni_pagedir* p = vc->vc_uni_pagedir_loc ? map_of(vc) : nullptr;
    if (!p)
        return -3;
    u16** p1 = p->uni_pgdir[ucs >> 11];
    if (p1) {
        u16* p2 = p1[(ucs >> 6) & 0x1f];
        if (p2 && p2[ucs & 0x3f] < 0x200)
            return p2[ucs & 0x3f];
    }
    return -4;
}

unsigned char inverse_translate(vc_state* vc, int glyph)
{
    if (glyph < 0 || glyph >= 512)
        return 0;
    uni_pagedir* p = map_of(vc);
    int m = inv_translate[vc->vc_num];
    if (!p || !p->inverse_translations[m])
        return u8(glyph);
    return p->inverse_translations[m][glyph];
}

int con_set_trans_old(const unsigned char* arg)
{
    map_change changing;
    u16 map[256];
    for (int i = 0; i < 256; i++) {
        u8 uc;
        if (get_user(uc, arg + i))
            return -EFAULT;
        map[i] = u16(0xf000 + uc);
    }
    memcpy(translations[USER_MAP], map, sizeof(map));
    update_user_maps();
    return 0;
}

int con_get_trans_old(unsigned char* arg)
{
    if (!access_ok_write(arg, 256))
        return -EFAULT;
    for (int i = 0; i < 256; i++) {
        int ch = conv_uni_to_pc(vc_cons[fg_console], translations[USER_MAP][i]);
        if (put_user(u8((ch & ~0xff) ? 0 : ch), arg + i))
            return -EFAULT;
    }
    return 0;
}

int con_set_trans_new(const u16* arg)
{
    map_change changing;
    u16 map[256];
    if (copy_from_user(map, arg, sizeof(map)))
        return -EFAULT;
    memcpy(translations[USER_MAP], map, sizeof(map));
    update_user_maps();
    return 0;
}

int con_get_trans_new(u16* arg)
{
    return copy_to_user(arg, translations[USER_MAP], sizeof(translations[USER_MAP])) ? -EFAULT : 0;
}

int con_clear_unimap(int con, void*)
{
    map_change changing;
    vc_state* vc = vc_cons[con];
    uni_pagedir* p = map_of(vc);
    if (p && p->readonly)
        return -EIO;
    if (!p || --p->refcount) {
        uni_pagedir* q = new_map();
        if (!q) {
            if (p)
                p->refcount++;
            return -ENOMEM;
        }
        set_map(vc, q);
        return 0;
    }
    if (p == dflt)
        dflt = nullptr;
    p->refcount++;
    p->sum = 0;
    con_release_unimap(p);
    return 0;
}

int con_set_unimap(int con, u16 ct, const unipair* list)
{
    map_change changing;
    vc_state* vc = vc_cons[con];
    uni_pagedir* p = map_of(vc);
    if (!p)
        return -EINVAL;
    if (p->readonly)
        return -EIO;
    if (!ct)
        return 0;
    if (p->refcount > 1) {
        // Copy on load: a private map holding every pair of the shared one.
        int err = con_clear_unimap(con, nullptr);
        if (err)
            return err;
        uni_pagedir* q = map_of(vc);
        err = for_each_pair(p, [q](u16 unicode, u16 glyph) { return con_insert_unipair(q, unicode, glyph); });
        if (err) {
            p->refcount++;
            set_map(vc, p);
            con_release_unimap(q);
            kfree(q);
            return err;
        }
        p = q;
    } else if (p == dflt) {
        dflt = nullptr;
    }
    int err = 0;
    for (unsigned i = 0; i < ct; i++) {
        unipair pair;
        if (copy_from_user(&pair, list + i, sizeof(pair))) {
            err = -EFAULT;
            continue;
        }
        int err1 = con_insert_unipair(p, pair.unicode, pair.fontpos);
        if (err1)
            err = err1;
    }
    if (con_unify_unimap(vc, p))
        return err;
    set_all_inverse(vc, p);
    return err;
}

int con_set_default_unimap(int con)
{
    map_change changing;
    vc_state* vc = vc_cons[con];
    if (dflt) {
        uni_pagedir* p = map_of(vc);
        if (p == dflt)
            return 0;
        dflt->refcount++;
        uni_pagedir* d = dflt;
        drop_map(vc);
        set_map(vc, d);
        return 0;
    }
    int err = con_clear_unimap(con, nullptr);
    if (err)
        return err;
    uni_pagedir* p = map_of(vc);
    const u16* q = dfont_unitable;
    err = 0;
    for (int i = 0; i < 256; i++)
        for (int j = dfont_unicount[i]; j; j--) {
            int err1 = con_insert_unipair(p, *q++, u16(i));
            if (err1)
                err = err1;
        }
    if (con_unify_unimap(vc, p))
        p = map_of(vc);
    else
        set_all_inverse(vc, p);
    dflt = p;
    return err;
}

int con_copy_unimap(int dstcon, int srccon)
{
    map_change changing;
    if (!vc_cons_allocated(srccon) || !map_of(vc_cons[srccon]))
        return -EINVAL;
    uni_pagedir* q = map_of(vc_cons[srccon]);
    vc_state* dst = vc_cons[dstcon];
    if (map_of(dst) == q)
        return 0;
    con_free_unimap(dstcon);
    q->refcount++;
    set_map(dst, q);
    return 0;
}

int con_get_unimap(int con, u16 ct, u16* uct, unipair* list)
{
    uni_pagedir* p = map_of(vc_cons[con]);
    unsigned ect = 0;
    if (p) {
        int err = for_each_pair(p, [&](u16 unicode, u16 glyph) {
            if (ect < ct) {
                unipair pair{unicode, glyph};
                if (copy_to_user(list + ect, &pair, sizeof(pair)))
                    return -EFAULT;
            }
            ect++;
            return 0;
        });
        if (err)
            return err;
    }
    if (put_user(u16(ect), uct))
        return -EFAULT;
    return ect <= ct ? 0 : -ENOMEM;
}

void con_free_unimap(int con)
{
    map_change changing;
    drop_map(vc_cons[con]);
}

void con_protect_unimap(int con, int rdonly)
{
    uni_pagedir* p = map_of(vc_cons[con]);
    if (p)
        p->readonly = rdonly;
}

void console_map_init()
{
    map_change changing;
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(i) && !*vc_cons[i]->vc_uni_pagedir_loc)
            con_set_default_unimap(i);
}
