// Colour maps of frame buffers: allocation, the default maps, copies between
// kernel and user memory, and reading or loading a map through a driver's
// colour-register functions.
#include <vemox/export.h>
#include <vemox/fb.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>

namespace {

u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

fb_cmap default_2 = {0, 2, red2, green2, blue2, nullptr};
fb_cmap default_4 = {0, 4, red4, green4, blue4, nullptr};
fb_cmap default_8 = {0, 8, red8, green8, blue8, nullptr};
fb_cmap default_16 = {0, 16, red16, green16, blue16, nullptr};

void free_arrays(fb_cmap* cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->len = 0;
}

// Copy n intensities in the given direction; nonzero on a user-memory fault.
int copy_values(u16* to, const u16* from, unsigned n, int fsfromto)
{
    size_t size = n * sizeof(u16);
    switch (fsfromto) {
    case CMAP_KERNEL_TO_KERNEL:
        memcpy(to, from, size);
        return 0;
    case CMAP_USER_TO_KERNEL:
        return copy_from_user(to, from, size) ? -14 : 0;
    default:
        return copy_to_user(to, from, size) ? -14 : 0;
    }
}

} // namespace

// Size `cmap` for `len` entries (with transparency when asked) and fill it
// from the default map. Returns 0, or -1 when memory runs out (the map is
// then empty). May be called from interrupt context: atomic allocations.
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp)
{
    if (u32(len) != cmap->len) {
        free_arrays(cmap);
        if (len > 0) {
            size_t size = size_t(len) * sizeof(u16);
            cmap->red = static_cast<u16*>(kmalloc(size, GFP_ATOMIC));
            cmap->green = static_cast<u16*>(kmalloc(size, GFP_ATOMIC));
            cmap->blue = static_cast<u16*>(kmalloc(size, GFP_ATOMIC));
            if (transp)
                cmap->transp = static_cast<u16*>(kmalloc(size, GFP_ATOMIC));
            if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
                free_arrays(cmap);
                return -1;
            }
        }
    }
    cmap->start = 0;
    cmap->len = u32(len);
    fb_copy_cmap(fb_default_cmap(len), cmap, CMAP_KERNEL_TO_KERNEL);
    return 0;
}

// Copy the entries both maps hold (from the larger first entry on).
void fb_copy_cmap(const fb_cmap* from, fb_cmap* to, int fsfromto)
{
    u32 fromoff = 0, tooff = 0;
    if (to->start > from->start)
        fromoff = to->start - from->start;
    else
        tooff = from->start - to->start;
    if (fromoff >= from->len || tooff >= to->len)
        return;
    u32 n = from->len - fromoff;
    if (to->len - tooff < n)
        n = to->len - tooff;
    if (n == 0)
        return;
    // A user fault leaves the rest of the copy undone; the callers that pass
    // user maps report through their own copies.
    if (copy_values(to->red + tooff, from->red + fromoff, n, fsfromto) ||
        copy_values(to->green + tooff, from->green + fromoff, n, fsfromto) ||
        copy_values(to->blue + tooff, from->blue + fromoff, n, fsfromto))
        return;
    if (from->transp && to->transp)
        copy_values(to->transp + tooff, from->transp + fromoff, n, fsfromto);
}

// Read the driver's colour registers from cmap->start on into the map
// (kernel arrays when kspc, else user memory). Stops quietly at the first
// register the driver refuses. -22 for a negative first entry, -14 on a fault.
int fb_get_cmap(fb_cmap* cmap, int kspc, fb_getcolreg_t getcolreg, fb_info* info)
{
    if (s32(cmap->start) < 0)
        return -22;
    u16* red = cmap->red;
    u16* green = cmap->green;
    u16* blue = cmap->blue;
    u16* transp = cmap->transp;
    for (u32 i = 0; i < cmap->len; i++) {
        unsigned r, g, b, t = 0;
        if (getcolreg(cmap->start + i, &r, &g, &b, &t, info))
            break;
        if (kspc) {
            red[i] = u16(r);
            green[i] = u16(g);
            blue[i] = u16(b);
            if (transp)
                transp[i] = u16(t);
        } else if (put_user(u16(r), red + i) || put_user(u16(g), green + i) || put_user(u16(b), blue + i) ||
                   (transp && put_user(u16(t), transp + i))) {
            return -14;
        }
    }
    return 0;
}

// Load the map into the driver's colour registers; transparency 0 when the
// map has none. -22 for a negative first entry, -14 on a fault.
int fb_set_cmap(const fb_cmap* cmap, int kspc, fb_setcolreg_t setcolreg, fb_info* info)
{
    if (s32(cmap->start) < 0)
        return -22;
    for (u32 i = 0; i < cmap->len; i++) {
        u16 r, g, b, t = 0;
        if (kspc) {
            r = cmap->red[i];
            g = cmap->green[i];
            b = cmap->blue[i];
            if (cmap->transp)
                t = cmap->transp[i];
        } else if (get_user(r, cmap->red + i) || get_user(g, cmap->green + i) || get_user(b, cmap->blue + i) ||
                   (cmap->transp && get_user(t, cmap->transp + i))) {
            return -14;
        }
        if (setcolreg(cmap->start + i, r, g, b, t, info))
            break;
    }
    return 0;
}

// The default map for a map of `len` entries.
const fb_cmap* fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2;
    if (len <= 4)
        return &default_4;
    if (len <= 8)
        return &default_8;
    return &default_16;
}

// Complement every value of the default maps (for displays whose set bits are black).
void fb_invert_cmaps()
{
    fb_cmap* maps[] = {&default_2, &default_4, &default_8, &default_16};
    for (fb_cmap* m : maps) {
        for (u32 i = 0; i < m->len; i++) {
            m->red[i] = u16(~m->red[i]);
            m->green[i] = u16(~m->green[i]);
            m->blue[i] = u16(~m->blue[i]);
        }
    }
}

EXPORT_SYMBOL(fb_alloc_cmap);
EXPORT_SYMBOL(fb_copy_cmap);
EXPORT_SYMBOL(fb_get_cmap);
EXPORT_SYMBOL(fb_set_cmap);
EXPORT_SYMBOL(fb_default_cmap);
EXPORT_SYMBOL(fb_invert_cmaps);
