// Joliet names: big-endian 16-bit characters converted to UTF-8 or to the
// mount's character set.
#include "isofs.h"
#include <asm/page.h>

namespace {

// The longest name a directory entry can carry (its length is one byte).
constexpr int JOLIET_NAME_MAX = 255;

}  // namespace

extern "C" {

int uni16_to_x8(unsigned char* ascii, const unsigned char* uni, int len, nls_charset* nls)
{
    unsigned char* op = ascii;
    const unsigned char* ip = uni;
    while ((ip[0] || ip[1]) && len > 0) {
        int llen = 0;
        nls->uni2char(ip[0], ip[1], op, 20, &llen);
        if (llen > 0)
            op += llen;
        ip += 2;
        len--;
    }
    *op = 0;
    return int(op - ascii);
}

int wcsntombs_be(u8* s, const unsigned char* pwcs, int inlen, int maxlen)
{
    const unsigned char* ip = pwcs;
    u8* op = s;
    while ((ip[0] || ip[1]) && maxlen > 0 && inlen > 0) {
        utf8_put(&op, &maxlen, u16((ip[0] << 8) | ip[1]));
        ip += 2;
        inlen--;
    }
    return int(op - s);
}

int get_joliet_filename(iso_directory_record* de, inode* i, unsigned char* outname)
{
    isofs_sb_part* sbi = ISOFS_SB(i->i_sb);
    const unsigned char* name = reinterpret_cast<const unsigned char*>(de->name);
    int chars = de->name_len[0] >> 1;
    int len;
    bool utf8 = sbi->s_utf8 || !sbi->s_nls_iocharset;
    if (utf8)
        len = wcsntombs_be(outname, name, chars, int(PAGE_SIZE));
    else
        len = uni16_to_x8(outname, name, chars, sbi->s_nls_iocharset);
    if (len > 2 && outname[len - 2] == ';' && outname[len - 1] == '1')
        len -= 2;
    while (len >= 2 && outname[len - 1] == '.')
        len--;
    if (len > JOLIET_NAME_MAX) {
        // Cut where a character begins, never inside one.
        len = JOLIET_NAME_MAX;
        if (utf8)
            while (len > 0 && (outname[len] & 0xC0) == 0x80)
                len--;
    }
    return len;
}

}  // extern "C"
