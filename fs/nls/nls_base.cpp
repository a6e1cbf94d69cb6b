// The registry of character-set tables, the built-in identity table and the
// UTF-8 conversion routines. Tables other than the built-in one come from
// modules named "nls_" and the set's name.
#include <vemox/kernel.h>
#include <vemox/nls.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" __attribute__((weak)) int request_module(const char*);

namespace {

nls_charset* tables;

struct utf8_row {
    int cmask;
    int cval;
    int shift;
    long lmask;
    long lval;
};

constexpr utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

// The built-in table: bytes 0-255 are characters U+0000-U+00FF.
struct identity_pages {
    nls_unicode charset2uni[256];
    unsigned char page00[256];
    const unsigned char* page_uni2charset[256];
    constexpr identity_pages() : charset2uni(), page00(), page_uni2charset()
    {
        for (int i = 0; i < 256; i++) {
            charset2uni[i] = {static_cast<unsigned char>(i), 0};
            page00[i] = static_cast<unsigned char>(i);
        }
        page_uni2charset[0] = page00;
    }
};
constinit const identity_pages identity;

int default_uni2char(unsigned char hi, unsigned char lo, unsigned char* out, int boundlen, int* outlen)
{
    *outlen = 0;
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    const unsigned char* page = identity.page_uni2charset[hi];
    out[0] = page && page[lo] ? page[lo] : '?';
    *outlen = 1;
    return 0;
}

int default_char2uni(unsigned char* rawstring, int* offset, unsigned char* uni1, unsigned char* uni2)
{
    const nls_unicode& u = identity.charset2uni[*rawstring];
    *uni1 = u.uni1;
    *uni2 = u.uni2;
    *offset = 1;
    return 0;
}

void no_use_count() {}

nls_charset default_table = {
    "default", default_uni2char, default_char2uni, no_use_count, no_use_count, nullptr,
};

}  // namespace

extern "C" {

int utf8_mbtowc(u16* p, const u8* s, int n)
{
    long l = *s;
    int c0 = *s;
    int nc = 0;
    for (const utf8_row* t = utf8_table; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= t->lmask;
            if (l < t->lval)
                return -1;  // an overlong form
            *p = u16(l);
            return nc;
        }
        if (n <= nc)
            return -1;
        s++;
        int c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | c;
    }
    return -1;
}

int utf8_mbstowcs(u16* pwcs, const u8* s, int n)
{
    u16* op = pwcs;
    const u8* ip = s;
    while (*ip && n > 0) {
        if (*ip & 0x80) {
            int size = utf8_mbtowc(op, ip, n);
            if (size == -1) {
                ip++;
                n--;
            } else {
                op++;
                ip += size;
                n -= size;
            }
        } else {
            *op++ = *ip++;
        }
    }
    return int(op - pwcs);
}

int utf8_wctomb(u8* s, u16 wc, int maxlen)
{
    if (!s)
        return 0;
    long l = wc;
    int nc = 0;
    for (const utf8_row* t = utf8_table; t->cmask && maxlen; t++, maxlen--) {
        nc++;
        if (l <= t->lmask) {
            int c = t->shift;
            *s = u8(t->cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = u8(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}

int utf8_wcstombs(u8* s, const u16* pwcs, int maxlen)
{
    const u16* ip = pwcs;
    u8* op = s;
    while (*ip && maxlen > 0)
        utf8_put(&op, &maxlen, *ip++);
    return int(op - s);
}

int register_nls(nls_charset* nls)
{
    if (!nls)
        return -EINVAL;
    if (nls->next)
        return -EBUSY;
    for (nls_charset* t = tables; t; t = t->next)
        if (t == nls)
            return -EBUSY;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_charset* nls)
{
    for (nls_charset** tmp = &tables; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == nls) {
            *tmp = nls->next;
            nls->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

nls_charset* find_nls(const char* charset)
{
    for (nls_charset* t = tables; t; t = t->next)
        if (!strcmp(t->charset, charset))
            return t;
    return nullptr;
}

nls_charset* load_nls(const char* charset)
{
    nls_charset* nls = find_nls(charset);
    if (nls) {
        nls->inc_use_count();
        return nls;
    }
    if (strlen(charset) > 35) {
        printk("Unable to load NLS charset %s: name too long\n", charset);
        return nullptr;
    }
    char buf[40];
    sprintf(buf, "nls_%s", charset);
    if (!request_module || request_module(buf) != 0) {
        printk("Unable to load NLS charset %s\n", charset);
        return nullptr;
    }
    nls = find_nls(charset);
    if (nls)
        nls->inc_use_count();
    return nls;
}

void unload_nls(nls_charset* nls)
{
    if (nls && nls->dec_use_count)
        nls->dec_use_count();
}

nls_charset* load_nls_default()
{
    nls_charset* nls = load_nls("cp437");
    return nls ? nls : &default_table;
}

int init_nls() { return 0; }

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(register_nls);
EXPORT_SYMBOL(unregister_nls);
EXPORT_SYMBOL(find_nls);
EXPORT_SYMBOL(load_nls);
EXPORT_SYMBOL(unload_nls);
EXPORT_SYMBOL(load_nls_default);
EXPORT_SYMBOL(utf8_mbtowc);
EXPORT_SYMBOL(utf8_mbstowcs);
EXPORT_SYMBOL(utf8_wctomb);
EXPORT_SYMBOL(utf8_wcstombs);
EXPORT_SYMBOL(init_nls);
}  // namespace
