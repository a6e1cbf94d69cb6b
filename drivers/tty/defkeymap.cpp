// The default keyboard tables: the US key maps, the function-key strings,
// the accent table and the SysRq characters of the keys.
#include <vemox/keyboard.h>

namespace {

struct keymap {
    u16 k[NR_KEYS];
};

constexpr u16 sym(u8 type, u8 value) { return u16(0xF000 | K(type, value)); }
constexpr u16 latin(char c) { return sym(KT_LATIN, u8(c)); }
constexpr u16 special(u8 v) { return sym(KT_SPEC, v); }
constexpr u16 fn(u8 v) { return sym(KT_FN, v); }
constexpr u16 pad(u8 v) { return sym(KT_PAD, v); }
constexpr u16 cons(u8 v) { return sym(KT_CONS, v); }

// Keys of a row, by key code, that give the characters of a string.
constexpr void row(keymap& m, int first, const char* s)
{
    for (int i = 0; s[i]; i++) {
        char c = s[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        m.k[first + i] = letter ? sym(KT_LETTER, u8(c)) : latin(c);
    }
}
constexpr void set_all(keymap& m, const int* keys, int n, u16 s)
{
    for (int i = 0; i < n; i++)
        m.k[keys[i]] = s;
}
template <int N>
constexpr void set_all(keymap& m, const int (&keys)[N], u16 s)
{
    set_all(m, keys, N, s);
}

constexpr bool is_letter(u16 s) { return KTYP(s) == 0xF0 + KT_LETTER; }
// Keypad keys of the digits 0..9.
constexpr int pad_digit_key[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

constexpr keymap plain_map()
{
    keymap m{};
    for (u16& s : m.k)
        s = special(0);
    m.k[1] = latin(0x1b);
    row(m, 2, "1234567890-=");
    m.k[14] = latin(0x7f);
    m.k[15] = latin('\t');
    row(m, 16, "qwertyuiop[]");
    m.k[28] = special(1);
    m.k[29] = sym(KT_SHIFT, KG_CTRL);
    row(m, 30, "asdfghjkl;'`");
    m.k[42] = sym(KT_SHIFT, KG_SHIFT);
    m.k[43] = latin('\\');
    row(m, 44, "zxcvbnm,./");
    m.k[54] = sym(KT_SHIFT, KG_SHIFT);
    m.k[55] = pad(12);
    m.k[56] = sym(KT_SHIFT, KG_ALT);
    m.k[57] = latin(' ');
    m.k[58] = special(7);
    for (int i = 0; i < 10; i++)
        m.k[59 + i] = fn(u8(i));
    m.k[69] = special(8);
    m.k[70] = special(9);
    const u8 pads[13] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
    for (int i = 0; i < 13; i++)
        m.k[71 + i] = pad(pads[i]);
    m.k[84] = special(6);
    m.k[86] = latin('<');
    m.k[87] = fn(10);
    m.k[88] = fn(11);
    m.k[96] = pad(14);
    m.k[97] = sym(KT_SHIFT, KG_CTRL);
    m.k[98] = pad(13);
    m.k[99] = latin(0x1c);
    m.k[100] = sym(KT_SHIFT, KG_ALTGR);
    m.k[101] = special(5);
    m.k[102] = fn(20);
    m.k[103] = sym(KT_CUR, 3);
    m.k[104] = fn(24);
    m.k[105] = sym(KT_CUR, 1);
    m.k[106] = sym(KT_CUR, 2);
    m.k[107] = fn(23);
    m.k[108] = sym(KT_CUR, 0);
    m.k[109] = fn(25);
    m.k[110] = fn(21);
    m.k[111] = fn(22);
    m.k[112] = fn(26);
    m.k[113] = fn(12);
    m.k[114] = fn(13);
    m.k[115] = fn(27);
    m.k[116] = fn(28);
    m.k[117] = fn(16);
    m.k[118] = pad(17);
    m.k[119] = fn(29);
    return m;
}

constexpr keymap shift_map()
{
    keymap m = plain_map();
    row(m, 2, "!@#$%^&*()_+");
    for (u16& s : m.k)
        if (is_letter(s) && KVAL(s) >= 'a' && KVAL(s) <= 'z')
            s = sym(KT_LETTER, u8(KVAL(s) - 'a' + 'A'));
    m.k[26] = latin('{');
    m.k[27] = latin('}');
    m.k[39] = latin(':');
    m.k[40] = latin('"');
    m.k[41] = latin('~');
    m.k[43] = latin('|');
    m.k[51] = latin('<');
    m.k[52] = latin('>');
    m.k[53] = latin('?');
    m.k[86] = latin('>');
    for (int i = 0; i < 10; i++)
        m.k[59 + i] = fn(u8(10 + i));
    m.k[69] = special(19);
    m.k[70] = special(3);
    m.k[104] = special(11);
    m.k[109] = special(10);
    m.k[99] = special(0);
    return m;
}

constexpr keymap altgr_map()
{
    keymap m = plain_map();
    m.k[3] = latin('@');
    m.k[5] = latin('$');
    m.k[8] = latin('{');
    m.k[9] = latin('[');
    m.k[10] = latin(']');
    m.k[11] = latin('}');
    m.k[12] = latin('\\');
    m.k[27] = latin('~');
    m.k[86] = latin('|');
    const int hex_keys[6] = {30, 48, 46, 32, 18, 33};
    for (int i = 0; i < 6; i++)
        m.k[hex_keys[i]] = sym(KT_ASCII, u8(20 + i));
    for (int d = 0; d < 10; d++)
        m.k[pad_digit_key[d]] = sym(KT_ASCII, u8(10 + d));
    for (int i = 0; i < 10; i++)
        m.k[59 + i] = cons(u8(12 + i));
    m.k[87] = cons(22);
    m.k[88] = cons(23);
    m.k[70] = special(2);
    const int holes[] = {1, 2, 4, 6, 7, 13, 14, 15, 26, 39, 40, 41, 43, 51, 52, 53, 57, 99};
    set_all(m, holes, special(0));
    return m;
}

constexpr keymap ctrl_map()
{
    keymap m = plain_map();
    for (u16& s : m.k)
        if (is_letter(s))
            s = latin(char(KVAL(s) - 'a' + 1));
    m.k[3] = latin(0);
    for (int i = 0; i < 5; i++)
        m.k[4 + i] = latin(char(0x1b + i));
    m.k[9] = latin(0x7f);
    m.k[12] = latin(0x1f);
    m.k[14] = latin(0x08);
    m.k[26] = latin(0x1b);
    m.k[27] = latin(0x1d);
    m.k[40] = latin(0x07);
    m.k[41] = latin(0);
    m.k[43] = latin(0x1c);
    m.k[53] = latin(0x7f);
    m.k[57] = latin(0);
    m.k[52] = special(14);
    m.k[70] = special(4);
    const int holes[] = {1, 2, 10, 11, 13, 15, 39, 51, 86};
    set_all(m, holes, special(0));
    return m;
}

constexpr keymap shift_ctrl_map()
{
    keymap m = ctrl_map();
    const int holes[] = {4,  5,  6,  7,  8,  9,  14, 26, 27, 40, 41, 43, 52, 53, 57, 59,
                         60, 61, 62, 63, 64, 65, 66, 67, 68, 70, 87, 88, 99};
    set_all(m, holes, special(0));
    return m;
}

constexpr keymap alt_map()
{
    const keymap p = plain_map();
    keymap m = p;
    auto meta = [&](int k) {
        u16 s = p.k[k];
        if (k == 28)
            m.k[k] = sym(KT_META, 13);
        else
            m.k[k] = sym(KT_META, KVAL(s));
    };
    for (int k = 1; k <= 28; k++)
        meta(k);
    for (int k = 30; k <= 41; k++)
        meta(k);
    for (int k = 43; k <= 53; k++)
        meta(k);
    meta(57);
    meta(86);
    for (int i = 0; i < 10; i++)
        m.k[59 + i] = cons(u8(i));
    m.k[87] = cons(10);
    m.k[88] = cons(11);
    for (int d = 0; d < 10; d++)
        m.k[pad_digit_key[d]] = sym(KT_ASCII, u8(d));
    m.k[105] = special(16);
    m.k[106] = special(17);
    return m;
}

constexpr keymap ctrl_alt_map()
{
    const keymap p = plain_map();
    keymap m = ctrl_map();
    for (int k = 0; k < NR_KEYS; k++)
        if (is_letter(p.k[k]))
            m.k[k] = sym(KT_META, u8(KVAL(p.k[k]) - 'a' + 1));
    for (int i = 0; i < 10; i++)
        m.k[59 + i] = cons(u8(i));
    m.k[87] = cons(10);
    m.k[88] = cons(11);
    m.k[83] = special(12);
    m.k[111] = special(12);
    const int holes[] = {3, 4, 5, 6, 7, 8, 9, 12, 14, 26, 27, 40, 41, 43, 52, 53, 57, 70, 99};
    set_all(m, holes, special(0));
    return m;
}

constinit keymap plain = plain_map(), shifted = shift_map(), altgr = altgr_map(), ctrl = ctrl_map(),
       shift_ctrl = shift_ctrl_map(), alt = alt_map(), ctrl_alt = ctrl_alt_map();

static_assert(plain_map().k[16] == 0xFB71 && shift_map().k[16] == 0xFB51);
static_assert(ctrl_map().k[30] == 0xF001 && ctrl_alt_map().k[30] == 0xF801);

// The SysRq character of each key: what the key types unshifted on the
// US layout, the keypad characters, CR for both Enter keys, and 0x81-0x8C
// for F1-F12.
constexpr char sysrq_char(int k)
{
    const keymap p = plain_map();
    const char* pad_chars = "0123456789+-*/\r,.?()";
    u16 s = p.k[k];
    if (k >= 59 && k <= 68)
        return char(0x81 + k - 59);
    if (k == 87 || k == 88)
        return char(0x8B + k - 87);
    if (k == 28)
        return '\r';
    if (k == 99)
        return 0;
    switch (KTYP(s) - 0xF0) {
    case KT_LATIN:
    case KT_LETTER:
        return char(KVAL(s));
    case KT_PAD:
        return pad_chars[KVAL(s)];
    }
    return 0;
}
struct sysrq_table {
    char c[128];
};
constexpr sysrq_table make_sysrq()
{
    sysrq_table t{};
    for (int k = 0; k < 128; k++)
        t.c[k] = sysrq_char(k);
    return t;
}
constexpr sysrq_table sysrq_xlate = make_sysrq();
static_assert(sysrq_xlate.c[31] == 's' && sysrq_xlate.c[84] == 0 && sysrq_xlate.c[29] == 0);

}  // namespace

const char pckbd_sysrq_xlate[128] = {
#define R(i) sysrq_xlate.c[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
    R8(0),  R8(8),  R8(16), R8(24), R8(32), R8(40),  R8(48),  R8(56),
    R8(64), R8(72), R8(80), R8(88), R8(96), R8(104), R8(112), R8(120),
#undef R8
#undef R
};

u16* key_maps[MAX_NR_KEYMAPS] = {
    plain.k, shifted.k, altgr.k, nullptr, ctrl.k, shift_ctrl.k, nullptr, nullptr, alt.k,
    nullptr, nullptr, nullptr, ctrl_alt.k,
};
unsigned int keymap_count = 7;

// The strings, each ESC and its text, one after the other.
char func_buf[] = "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
                  "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
                  "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"
                  "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
                  "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
                  "\033[M\0\033[P";
static_assert(sizeof(func_buf) == 153);

char* funcbufptr = func_buf;
int funcbufsize = sizeof(func_buf);
int funcbufleft = 0;

char* func_table[MAX_NR_FUNC] = {
    func_buf + 0,   func_buf + 5,   func_buf + 10,  func_buf + 15,  func_buf + 20,
    func_buf + 25,  func_buf + 31,  func_buf + 37,  func_buf + 43,  func_buf + 49,
    func_buf + 55,  func_buf + 61,  func_buf + 67,  func_buf + 73,  func_buf + 79,
    func_buf + 85,  func_buf + 91,  func_buf + 97,  func_buf + 103, func_buf + 109,
    func_buf + 115, func_buf + 120, func_buf + 125, func_buf + 130, func_buf + 135,
    func_buf + 140, func_buf + 145, nullptr,        nullptr,        func_buf + 149,
};

kbdiacr accent_table[MAX_DIACR] = {
    {'`', 'A', 0xC0}, {'`', 'a', 0xE0}, {'`', 'E', 0xC8}, {'`', 'e', 0xE8}, {'`', 'I', 0xCC},
    {'`', 'i', 0xEC}, {'`', 'O', 0xD2}, {'`', 'o', 0xF2}, {'`', 'U', 0xD9}, {'`', 'u', 0xF9},
    {'\'', 'A', 0xC1}, {'\'', 'a', 0xE1}, {'\'', 'E', 0xC9}, {'\'', 'e', 0xE9},
    {'\'', 'I', 0xCD}, {'\'', 'i', 0xED}, {'\'', 'O', 0xD3}, {'\'', 'o', 0xF3},
    {'\'', 'U', 0xDA}, {'\'', 'u', 0xFA}, {'\'', 'Y', 0xDD}, {'\'', 'y', 0xFD},
    {'^', 'A', 0xC2}, {'^', 'a', 0xE2}, {'^', 'E', 0xCA}, {'^', 'e', 0xEA}, {'^', 'I', 0xCE},
    {'^', 'i', 0xEE}, {'^', 'O', 0xD4}, {'^', 'o', 0xF4}, {'^', 'U', 0xDB}, {'^', 'u', 0xFB},
    {'~', 'A', 0xC3}, {'~', 'a', 0xE3}, {'~', 'N', 0xD1}, {'~', 'n', 0xF1}, {'~', 'O', 0xD5},
    {'~', 'o', 0xF5},
    {'"', 'A', 0xC4}, {'"', 'a', 0xE4}, {'"', 'E', 0xCB}, {'"', 'e', 0xEB}, {'"', 'I', 0xCF},
    {'"', 'i', 0xEF}, {'"', 'O', 0xD6}, {'"', 'o', 0xF6}, {'"', 'U', 0xDC}, {'"', 'u', 0xFC},
    {'"', 'y', 0xFF},
    {'O', 'A', 0xC5}, {'o', 'a', 0xE5}, {'0', 'A', 0xC5}, {'0', 'a', 0xE5},
    {'A', 'A', 0xC5}, {'A', 'E', 0xC6}, {'a', 'a', 0xE5}, {'a', 'e', 0xE6},
    {',', 'C', 0xC7}, {',', 'c', 0xE7}, {'-', 'D', 0xD0}, {'-', 'd', 0xF0},
    {'/', 'O', 0xD8}, {'/', 'o', 0xF8}, {'T', 'H', 0xDE}, {'t', 'h', 0xFE},
    {'s', 's', 0xDF}, {'s', 'z', 0xDF}, {'i', 'j', 0xFF},
};
unsigned int accent_table_size = 68;
