// Key symbols, the key maps and the tables the keyboard layer reads, and
// the services of the keyboard controller driver.
#pragma once
#include <vemox/types.h>
#include <vemox/kd.h>

struct tty_struct;
struct register_frame;

// A key symbol: below 0xF000 a Unicode character, else 0xF000 | type << 8
// | value. The user interface names symbols without the 0xF000.
constexpr u16 K(u8 type, u8 value) { return u16((type << 8) | value); }
constexpr u8 KTYP(u16 sym) { return u8(sym >> 8); }
constexpr u8 KVAL(u16 sym) { return u8(sym); }

enum : u8 {
    KT_LATIN = 0, KT_FN = 1, KT_SPEC = 2, KT_PAD = 3, KT_DEAD = 4, KT_CONS = 5, KT_CUR = 6,
    KT_SHIFT = 7, KT_META = 8, KT_ASCII = 9, KT_LOCK = 10, KT_LETTER = 11, KT_SLOCK = 12,
    KT_DEAD2 = 13,
};
constexpr u16 K_HOLE = K(KT_SPEC, 0);         // 0x0200
constexpr u16 K_ALLOCATED = K(KT_SPEC, 126);  // 0x027E: first entry of a map made by ioctl
constexpr u16 K_NOSUCHMAP = K(KT_SPEC, 127);  // 0x027F
constexpr u16 K_SAK = K(KT_SPEC, 15);
// Modifier bits (map index bits).
enum : u8 {
    KG_SHIFT = 0, KG_ALTGR = 1, KG_CTRL = 2, KG_ALT = 3, KG_SHIFTL = 4, KG_SHIFTR = 5,
    KG_CTRLL = 6, KG_CTRLR = 7, KG_CAPSSHIFT = 8,
};
constexpr int NR_SHIFT = 9;
constexpr int NR_KEYS = 128;
constexpr int MAX_NR_KEYMAPS = 256;
constexpr int MAX_NR_FUNC = 256;
constexpr int MAX_DIACR = 256;
constexpr int NR_LOCK = 8;

// Keyboard modes (kbd_state::kbdmode).
constexpr u8 VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3;

// Lock flags of kbd_state::ledflagstate.
constexpr u8 VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2;

struct kbdiacr {
    u8 diacr, base, result;
};
static_assert(sizeof(kbdiacr) == 3);

// The tables (defkeymap.cpp): maps indexed by the modifier bits, the
// function-key strings in their buffer, the accent table.
extern u16* key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char* func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char* funcbufptr;
extern int funcbufsize, funcbufleft;
extern kbdiacr accent_table[MAX_DIACR];
extern unsigned int accent_table_size;
extern const char pckbd_sysrq_xlate[128];

// Keyboard layer (keyboard.cpp).
extern int shift_state;
extern register_frame* kbd_pt_regs;
extern void (*kbd_ledfunc)(unsigned int led);
extern int spawnpid, spawnsig;
extern int sysrq_pressed;
extern void (*sysrq_power_off)();
extern int last_console;
void handle_scancode(unsigned char scancode, int down);
int getledstate();
int getkeycode(unsigned int scancode);
int setkeycode(unsigned int scancode, unsigned int keycode);
void register_leds(int console, unsigned int led, unsigned int* addr, unsigned int mask);
int kbd_init();
void handle_sysrq(int key, register_frame* regs, struct kbd_state* kbd, tty_struct* tty);

// Keyboard controller (pc_keyb.cpp).
int pckbd_translate(unsigned char scancode, unsigned char* keycode, char raw_mode);
char pckbd_unexpected_up(unsigned char keycode);
int pckbd_setkeycode(unsigned int scancode, unsigned int keycode);
int pckbd_getkeycode(unsigned int scancode);
void pckbd_leds(unsigned char leds);
void pckbd_init_hw();
