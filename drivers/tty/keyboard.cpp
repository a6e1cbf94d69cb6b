// Keyboard handling: scan codes from the controller become key codes, key
// symbols by the maps and the shift state, and finally bytes for the
// foreground console's terminal (or raw scan codes and key codes).
#include <vemox/keyboard.h>
#include <vemox/kbd_kern.h>
#include <vemox/console_struct.h>
#include <vemox/console.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/random.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/sysrq.h>
#include <vemox/tqueue.h>
#include <vemox/tty.h>
#include <vemox/mm.h>
#include <vemox/wait.h>
#include <uapi/termios.h>
#include <vemox/export.h>

kbd_state kbd_table[MAX_NR_CONSOLES];
int shift_state;
register_frame* kbd_pt_regs;
void (*kbd_ledfunc)(unsigned int led);
int spawnpid, spawnsig;
int sysrq_pressed;
void (*sysrq_power_off)();

namespace {

tty_struct** ttytab;
tty_struct* tty;  // the foreground console's terminal during one key event
kbd_state* kbd;

unsigned char k_down[NR_SHIFT];
u32 key_down[256 / 32];
int rep;
u32 diacr;
bool dead_key_next;
int npadch = -1;
unsigned char ledstate = 0xff;
unsigned char ledioctl;
waitqueue* keypress_wait;

struct ledptr {
    unsigned int* addr;
    unsigned int mask;
    bool valid;
} ledptrs[3];

bool test_key(int k) { return key_down[k / 32] & (1u << (k % 32)); }
// Sets the key's bit, returning whether it was set.
bool set_key(int k)
{
    bool was = test_key(k);
    key_down[k / 32] |= 1u << (k % 32);
    return was;
}
bool clear_key(int k)
{
    bool was = test_key(k);
    key_down[k / 32] &= ~(1u << (k % 32));
    return was;
}

bool ledflag(u8 bit) { return kbd->ledflagstate & (1 << bit); }
void chg_ledflag(u8 bit) { kbd->ledflagstate = u8(kbd->ledflagstate ^ (1 << bit)); }
void set_ledflag(u8 bit) { kbd->ledflagstate = u8(kbd->ledflagstate | (1 << bit)); }
void clr_ledflag(u8 bit) { kbd->ledflagstate = u8(kbd->ledflagstate & ~(1 << bit)); }

// Into the flip buffer of the console's terminal (dropped when 512 bytes
// wait), to be passed on by the console bottom half.
void flip_char(int ch, char flag)
{
    if (tty->flip_count < TTY_FLIPBUF_SIZE) {
        tty->flip_count++;
        *tty->flag_buf_ptr++ = flag;
        *tty->char_buf_ptr++ = u8(ch);
    }
}
void schedule_flip()
{
    queue_task(&tty->flip_task, &con_task_queue);
    mark_bh(CONSOLE_BH);
}

void put_queue(int ch)
{
    wake_up(&keypress_wait);
    if (!tty)
        return;
    flip_char(ch, TTY_NORMAL);
    schedule_flip();
}

void puts_queue(const char* cp)
{
    wake_up(&keypress_wait);
    if (!tty)
        return;
    while (*cp)
        flip_char(*cp++, TTY_NORMAL);
    schedule_flip();
}

void applkey(int key, bool mode)
{
    char buf[4] = {0x1b, mode ? 'O' : '[', char(key), 0};
    puts_queue(buf);
}

void to_utf8(u16 c)
{
    if (c < 0x80) {
        put_queue(c);
    } else if (c < 0x800) {
        put_queue(0xc0 | (c >> 6));
        put_queue(0x80 | (c & 0x3f));
    } else {
        put_queue(0xe0 | (c >> 12));
        put_queue(0x80 | ((c >> 6) & 0x3f));
        put_queue(0x80 | (c & 0x3f));
    }
}

// ---- Symbol handlers.

using k_hand = void (*)(unsigned char value, bool up);
using void_fn = void (*)();

unsigned char handle_diacr(unsigned char ch)
{
    unsigned char d = u8(diacr);
    diacr = 0;
    for (unsigned i = 0; i < accent_table_size; i++)
        if (accent_table[i].diacr == d && accent_table[i].base == ch)
            return accent_table[i].result;
    if (ch == ' ' || ch == d)
        return d;
    put_queue(d);
    return ch;
}

void do_self(unsigned char value, bool up)
{
    if (up)
        return;
    if (diacr)
        value = handle_diacr(value);
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    put_queue(value);
}

void do_dead2(unsigned char value, bool up)
{
    if (up)
        return;
    diacr = diacr ? handle_diacr(value) : value;
}

void do_dead(unsigned char value, bool up)
{
    static const unsigned char ret_diacr[6] = {'`', '\'', '^', '~', '"', ','};
    if (value < 6)
        do_dead2(ret_diacr[value], up);
}

void do_fn(unsigned char value, bool up)
{
    if (up)
        return;
    if (func_table[value])
        puts_queue(func_table[value]);
}

void do_cons(unsigned char value, bool up)
{
    if (up)
        return;
    want_console = value;
    mark_bh(CONSOLE_BH);
}

void do_cur(unsigned char value, bool up)
{
    static const char cur_chars[] = "BDCA";
    if (up || value > 3)
        return;
    applkey(cur_chars[value], kbd->modeflags & VC_CKMODE);
}

void do_meta(unsigned char value, bool up)
{
    if (up)
        return;
    if (kbd->modeflags & VC_META) {
        put_queue(0x1b);
        put_queue(value);
    } else {
        put_queue(value | 0x80);
    }
}

void do_lock(unsigned char value, bool up)
{
    if (up || rep)
        return;
    kbd->lockstate = u8(kbd->lockstate ^ (1 << value));
}

void do_slock(unsigned char value, bool up)
{
    if (up || rep)
        return;
    kbd->slockstate = u8(kbd->slockstate ^ (1 << value));
}

void do_ascii(unsigned char value, bool up)
{
    if (up)
        return;
    int base = 10;
    if (value >= 10) {
        value = u8(value - 10);
        base = 16;
    }
    npadch = npadch == -1 ? value : npadch * base + value;
}

void do_lowercase(unsigned char, bool)
{
    printk("<3>keyboard.c: do_lowercase was called - impossible\n");
}

void do_ignore(unsigned char, bool) {}

void do_shift(unsigned char value, bool up)
{
    int old_state = shift_state;
    if (rep || value >= NR_SHIFT)
        return;
    // Caps-shift acts as shift, and a press of it ends caps lock.
    if (value == KG_CAPSSHIFT) {
        value = KG_SHIFT;
        if (!up)
            clr_ledflag(VC_CAPSLOCK);
    }
    if (up) {
        if (k_down[value])
            k_down[value]--;
    } else {
        k_down[value]++;
    }
    if (k_down[value])
        shift_state |= 1 << value;
    else
        shift_state &= ~(1 << value);
    // An entered character code goes out when its modifier is let go.
    if (up && shift_state != old_state && npadch != -1) {
        if (kbd->kbdmode == VC_UNICODE)
            to_utf8(u16(npadch & 0xffff));
        else
            put_queue(npadch & 0xff);
        npadch = -1;
    }
}

// ---- Special functions.

void enter()
{
    if (diacr) {
        put_queue(int(diacr));
        diacr = 0;
    }
    put_queue(13);
    if (kbd->modeflags & VC_CRLF)
        put_queue(10);
}

void do_null() { compute_shiftstate(); }

void show_ptregs()
{
    if (kbd_pt_regs)
        show_regs(kbd_pt_regs);
}

void send_intr()
{
    if (!tty)
        return;
    flip_char(0, TTY_BREAK);
    schedule_flip();
}

void lastcons()
{
    want_console = last_console;
    mark_bh(CONSOLE_BH);
}

void caps_toggle()
{
    if (!rep)
        chg_ledflag(VC_CAPSLOCK);
}

void caps_on()
{
    if (!rep)
        set_ledflag(VC_CAPSLOCK);
}

void bare_num()
{
    if (!rep)
        chg_ledflag(VC_NUMLOCK);
}

void num()
{
    if (kbd->modeflags & VC_APPLIC)
        applkey('P', true);
    else
        bare_num();
}

void hold()
{
    if (rep || !tty)
        return;
    if (tty_state(tty, TTY_STATE_STOPPED))
        start_tty(tty);
    else
        stop_tty(tty);
}

void scroll_forw() { scrollfront(0); }
void scroll_back() { scrollback(0); }
void boot_it() { ctrl_alt_del(); }
void compose() { dead_key_next = true; }

void SAK()
{
    if (tty)
        do_SAK(tty);
    reset_vc(unsigned(fg_console));
}

// Steps through the consoles from the foreground one; ends on it when no
// other is allocated.
void step_console(int dir)
{
    int i = fg_console;
    do {
        i = (i + dir + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
    } while (i != fg_console && !vc_cons_allocated(unsigned(i)));
    want_console = i;
    mark_bh(CONSOLE_BH);
}
void decr_console() { step_console(-1); }
void incr_console() { step_console(1); }

void spawn_console()
{
    if (spawnpid && kill_proc(spawnpid, spawnsig, 1))
        spawnpid = 0;
}

const void_fn spec_fn_table[] = {
    do_null,     enter,       show_ptregs, show_mem,      show_state,   send_intr, lastcons,
    caps_toggle, num,         hold,        scroll_forw,   scroll_back,  boot_it,   caps_on,
    compose,     SAK,         decr_console, incr_console, spawn_console, bare_num,
};
constexpr unsigned SIZE_SPEC_FN = sizeof(spec_fn_table) / sizeof(spec_fn_table[0]);
static_assert(SIZE_SPEC_FN == 20);

void do_spec(unsigned char value, bool up)
{
    if (up || value >= SIZE_SPEC_FN)
        return;
    // In the raw modes only the secure attention key acts.
    if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW) && value != 15)
        return;
    spec_fn_table[value]();
}

void do_pad(unsigned char value, bool up)
{
    static const char pad_chars[] = "0123456789+-*/\015,.?()";
    static const char app_map[] = "pqrstuvwxylSRQMnnmPQ";
    if (up || value >= 20)
        return;
    if ((kbd->modeflags & VC_APPLIC) && !k_down[KG_SHIFT]) {
        applkey(app_map[value], true);
        return;
    }
    if (!ledflag(VC_NUMLOCK)) {
        switch (value) {
        case 0: do_fn(21, false); return;   // insert
        case 1: do_fn(23, false); return;   // select
        case 2: do_cur(0, false); return;
        case 3: do_fn(25, false); return;   // next
        case 4: do_cur(1, false); return;
        case 5: applkey('G', kbd->modeflags & VC_APPLIC); return;
        case 6: do_cur(2, false); return;
        case 7: do_fn(20, false); return;   // find
        case 8: do_cur(3, false); return;
        case 9: do_fn(24, false); return;   // prior
        case 15:
        case 16: do_fn(22, false); return;  // remove
        }
    }
    put_queue(pad_chars[value]);
    if (value == 14 && (kbd->modeflags & VC_CRLF))
        put_queue(10);
}

const k_hand key_handler[16] = {
    do_self, do_fn,        do_spec,       do_pad,  do_dead,      do_cons,   do_cur,    do_shift,
    do_meta, do_ascii,     do_lock,       do_lowercase, do_slock, do_dead2,  do_ignore, do_ignore,
};

// Whether a repeated press of a key goes through.
bool repeat_allowed()
{
    if (!(kbd->modeflags & VC_REPEAT) || !tty)
        return false;
    return L_FLAG(tty, ECHO) || !tty->driver.chars_in_buffer || tty->driver.chars_in_buffer(tty) == 0;
}

// The LED value to show now.
unsigned char getleds()
{
    kbd_state* k = &kbd_table[fg_console];
    if (k->ledmode == LED_SHOW_IOCTL)
        return ledioctl;
    unsigned char leds = k->ledflagstate;
    if (k->ledmode == LED_SHOW_MEM)
        for (int i = 0; i < 3; i++)
            if (ledptrs[i].valid) {
                if (*ledptrs[i].addr & ledptrs[i].mask)
                    leds = u8(leds | (1 << i));
                else
                    leds = u8(leds & ~(1 << i));
            }
    return leds;
}

void kbd_bh()
{
    unsigned char leds = getleds();
    if (leds != ledstate) {
        ledstate = leds;
        pckbd_leds(leds);
        if (kbd_ledfunc)
            kbd_ledfunc(leds);
    }
}

}  // namespace

void handle_scancode(unsigned char scancode, int down)
{
    bool up_flag = !down;
    char raw_mode;

    do_poke_blanked_console = 1;
    mark_bh(CONSOLE_BH);
    add_keyboard_randomness(u8(scancode | (up_flag ? 0x80 : 0)));

    tty = ttytab ? ttytab[fg_console] : nullptr;
    if (tty && !tty->driver_data)
        tty = nullptr;  // not open: the console's table entry is stale
    kbd = &kbd_table[fg_console];
    raw_mode = kbd->kbdmode == VC_RAW;
    if (raw_mode)
        put_queue(scancode | (up_flag ? 0x80 : 0));

    unsigned char keycode;
    if (!pckbd_translate(scancode, &keycode, raw_mode))
        return;

    if (up_flag) {
        rep = 0;
        if (!clear_key(keycode))
            up_flag = pckbd_unexpected_up(keycode) != 0;
    } else {
        rep = set_key(keycode);
    }

    if (keycode == 84) {
        sysrq_pressed = !up_flag;
        return;
    }
    if (sysrq_pressed) {
        if (!up_flag && sysrq_enabled)
            handle_sysrq(pckbd_sysrq_xlate[keycode], kbd_pt_regs, kbd, tty);
        return;
    }

    if (kbd->kbdmode == VC_MEDIUMRAW) {
        put_queue(keycode | (up_flag ? 0x80 : 0));
        raw_mode = 1;
    }

    if (rep && !repeat_allowed())
        return;

    unsigned shift_final = unsigned(shift_state ^ kbd->lockstate ^ kbd->slockstate) & 0xff;
    u16* key_map = key_maps[shift_final];
    if (!key_map) {
        compute_shiftstate();
        kbd->slockstate = 0;
        return;
    }
    u16 keysym = key_map[keycode];
    if (keysym < 0xf000) {
        if (!up_flag && !raw_mode)
            to_utf8(keysym);
        return;
    }
    u8 type = u8(KTYP(keysym) - 0xf0);
    if (raw_mode && type != KT_SPEC && type != KT_SHIFT)
        return;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (ledflag(VC_CAPSLOCK)) {
            u16* caps_map = key_maps[shift_final ^ (1 << KG_SHIFT)];
            if (caps_map)
                keysym = caps_map[keycode];
        }
    }
    key_handler[type & 15](KVAL(keysym), up_flag);
    if (type != KT_SLOCK)
        kbd->slockstate = 0;
}

void compute_shiftstate()
{
    shift_state = 0;
    for (unsigned char& k : k_down)
        k = 0;
    for (int i = 0; i < 256 / 32; i++) {
        if (!key_down[i])
            continue;
        for (int j = 0; j < 32; j++) {
            if (!(key_down[i] & (1u << j)))
                continue;
            int k = i * 32 + j;
            if (k >= NR_KEYS)
                continue;
            u16 sym = key_maps[0][k];
            if (KTYP(sym) != 0xf0 + KT_SHIFT)
                continue;
            unsigned v = KVAL(sym);
            if (v == KG_CAPSSHIFT)
                v = KG_SHIFT;
            if (v >= NR_SHIFT)
                continue;
            k_down[v]++;
            shift_state |= 1 << v;
        }
    }
}

void setledstate(kbd_state* k, unsigned int led)
{
    if (!(led & ~7)) {
        ledioctl = u8(led);
        k->ledmode = LED_SHOW_IOCTL;
    } else {
        k->ledmode = LED_SHOW_FLAGS;
    }
    set_leds();
}

int getledstate() { return ledstate; }

void set_leds() { mark_bh(KEYBOARD_BH); }

void register_leds(int console, unsigned int led, unsigned int* addr, unsigned int mask)
{
    kbd_state* k = &kbd_table[console];
    if (led < 3) {
        ledptrs[led] = {addr, mask, true};
        k->ledmode = LED_SHOW_MEM;
    } else {
        k->ledmode = LED_SHOW_FLAGS;
    }
}

int keyboard_wait_for_keypress(console*)
{
    sleep_on(&keypress_wait);
    return 0;
}

int getkeycode(unsigned int scancode) { return pckbd_getkeycode(scancode); }
int setkeycode(unsigned int scancode, unsigned int keycode)
{
    return pckbd_setkeycode(scancode, keycode);
}

int kbd_init()
{
    kbd_state def{};
    def.kbdmode = VC_XLATE;
    def.modeflags = VC_REPEAT | VC_META;
    for (kbd_state& k : kbd_table)
        k = def;
    init_waitqueue(&keypress_wait);
    ttytab = console_table;
    pckbd_init_hw();
    init_bh(KEYBOARD_BH, kbd_bh);
    mark_bh(KEYBOARD_BH);
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(kbd_ledfunc);
EXPORT_SYMBOL(handle_scancode);
}  // namespace
