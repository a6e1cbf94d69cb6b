// The console's terminal emulator: bytes written to a virtual console are
// translated and stored as cells, or interpreted as control characters and
// escape sequences (a VT102 with colour and Unicode extensions).
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/tty.h>
#include <vemox/sched.h>
#include <asm/processor.h>
#include <uapi/errno.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/tqueue.h>
#include <vemox/interrupt.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>

namespace {

// Control characters that act rather than show a glyph, without and with
// the display of control characters.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
constexpr u32 CTRL_ALWAYS = 0x0800f501;

constexpr u32 TAB_COLUMNS = 160;  // the width of the tab-stop bitmap

// The console's keyboard state (its mode flags, LEDs and locks).
kbd_state& kbd_of(const vc_state* vc) { return kbd_table[vc->vc_num]; }

void set_kbd_flag(vc_state* vc, u8 f, bool on)
{
    kbd_state& k = kbd_of(vc);
    k.modeflags = u8(on ? (k.modeflags | f) : (k.modeflags & ~f)) & 0x1f;
}

// Tab stops past the bitmap do not exist: nothing there is set or read.
bool tab_stop(const vc_state* vc, u32 col)
{
    return col < TAB_COLUMNS && (vc->vc_tab_stop[col >> 5] >> (col & 31)) & 1;
}

void set_tab_stop(vc_state* vc, u32 col, bool on)
{
    if (col >= TAB_COLUMNS)
        return;
    if (on)
        vc->vc_tab_stop[col >> 5] |= 1u << (col & 31);
    else
        vc->vc_tab_stop[col >> 5] &= ~(1u << (col & 31));
}

// A parameter as a count for cursor moves: 0 counts as 1, and values past
// any screen size are cut so that signed arithmetic cannot overflow.
int count_par(u32 p)
{
    if (!p)
        return 1;
    return p > 0xffff ? 0xffff : int(p);
}

void default_attr(vc_state* vc)
{
    vc->set_intensity(1);
    vc->set_flag(VCF_UNDERLINE | VCF_REVERSE | VCF_BLINK, false);
    vc->vc_color = vc->vc_def_color;
}

void load_translation(vc_state* vc)
{
    bool g1 = vc->flag(VCF_G1);
    vc->vc_translate = set_translate(g1 ? vc->vc_G1_charset : vc->vc_G0_charset, vc->vc_num);
}

void csi_m(vc_state* vc)
{
    for (u32 i = 0; i <= vc->vc_npar; i++) {
        u32 p = vc->vc_par[i];
        switch (p) {
        case 0:
            default_attr(vc);
            break;
        case 1:
            vc->set_intensity(2);
            break;
        case 2:
            vc->set_intensity(0);
            break;
        case 4:
            vc->set_flag(VCF_UNDERLINE, true);
            break;
        case 5:
            vc->set_flag(VCF_BLINK, true);
            break;
        case 7:
            vc->set_flag(VCF_REVERSE, true);
            break;
        case 10:
            load_translation(vc);
            vc->set_flag(VCF_DISP_CTRL | VCF_TOGGLE_META, false);
            break;
        case 11:
            vc->vc_translate = set_translate(IBMPC_MAP, vc->vc_num);
            vc->set_flag(VCF_DISP_CTRL, true);
            vc->set_flag(VCF_TOGGLE_META, false);
            break;
        case 12:
            vc->vc_translate = set_translate(IBMPC_MAP, vc->vc_num);
            vc->set_flag(VCF_DISP_CTRL | VCF_TOGGLE_META, true);
            break;
        case 21:
        case 22:
            vc->set_intensity(1);
            break;
        case 24:
            vc->set_flag(VCF_UNDERLINE, false);
            break;
        case 25:
            vc->set_flag(VCF_BLINK, false);
            break;
        case 27:
            vc->set_flag(VCF_REVERSE, false);
            break;
        case 38:
            vc->vc_color = u8((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
            vc->set_flag(VCF_UNDERLINE, true);
            break;
        case 39:
            vc->vc_color = u8((vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0));
            vc->set_flag(VCF_UNDERLINE, false);
            break;
        case 49:
            vc->vc_color = u8((vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f));
            break;
        default:
            if (p >= 30 && p <= 37)
                vc->vc_color = u8(color_table[p - 30] | (vc->vc_color & 0xf0));
            else if (p >= 40 && p <= 47)
                vc->vc_color = u8((color_table[p - 40] << 4) | (vc->vc_color & 0x0f));
            break;
        }
    }
    update_attr(vc);
}

void respond_id(tty_struct* tty) { respond_string("\033[?6c", tty); }

void status_report(tty_struct* tty) { respond_string("\033[0n", tty); }

void cursor_report(vc_state* vc, tty_struct* tty)
{
    char buf[40];
    sprintf(buf, "\033[%d;%dR", int(vc->vc_y + (vc->flag(VCF_DECOM) ? vc->vc_top + 1 : 1)),
            int(vc->vc_x + 1));
    respond_string(buf, tty);
}

void set_mode(vc_state* vc, bool on_off)
{
    for (u32 i = 0; i <= vc->vc_npar; i++) {
        u32 p = vc->vc_par[i];
        if (vc->flag(VCF_QUES)) {
            switch (p) {
            case 1:
                set_kbd_flag(vc, VC_CKMODE, on_off);
                break;
            case 3:
                vc->set_flag(VCF_DECCOLM, on_off);
                break;
            case 5:
                if (vc->flag(VCF_DECSCNM) != on_off) {
                    vc->set_flag(VCF_DECSCNM, on_off);
                    invert_screen(vc->vc_num, 0, int(vc->vc_screenbuf_size), 0);
                    update_attr(vc);
                }
                break;
            case 6:
                vc->set_flag(VCF_DECOM, on_off);
                gotoxay(vc, 0, 0);
                break;
            case 7:
                vc->set_flag(VCF_DECAWM, on_off);
                break;
            case 8:
                set_kbd_flag(vc, VC_REPEAT, on_off);
                break;
            case 9:
                vc->set_field(VCF_REPORT_MOUSE_SHIFT, 3, on_off ? 1 : 0);
                break;
            case 25:
                vc->set_flag(VCF_DECTCEM, on_off);
                break;
            case 1000:
                vc->set_field(VCF_REPORT_MOUSE_SHIFT, 3, on_off ? 2 : 0);
                break;
            }
        } else {
            switch (p) {
            case 3:
                vc->set_flag(VCF_DISP_CTRL, on_off);
                break;
            case 4:
                vc->set_flag(VCF_DECIM, on_off);
                break;
            case 20:
                set_kbd_flag(vc, VC_CRLF, on_off);
                break;
            }
        }
    }
}

void setterm_command(vc_state* vc)
{
    u32 p2 = vc->vc_par[1];
    switch (vc->vc_par[0]) {
    case 1:
        if (vc->can_do_color() && p2 < 16) {
            vc->vc_ulcolor = color_table[p2];
            if (vc->flag(VCF_UNDERLINE))
                update_attr(vc);
        }
        break;
    case 2:
        if (vc->can_do_color() && p2 < 16) {
            vc->vc_halfcolor = color_table[p2];
            if (vc->intensity() == 0)
                update_attr(vc);
        }
        break;
    case 8:
        vc->vc_def_color = vc->vc_attr;
        if (vc->vc_hi_font_mask == 0x100)
            vc->vc_def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 9:
        blankinterval = int((p2 < 60 ? p2 : 60) * 60 * HZ);
        poke_blanked_console();
        break;
    case 10:
        vc->vc_bell_pitch = vc->vc_npar >= 1 ? p2 : 750;
        break;
    case 11:
        if (vc->vc_npar >= 1)
            vc->vc_bell_duration = p2 < 2000 ? p2 * HZ / 1000 : 0;
        else
            vc->vc_bell_duration = HZ / 8;
        break;
    case 12:
        if (p2 >= 1 && vc_cons_allocated(p2 - 1)) {
            want_console = int(p2 - 1);
            mark_bh(CONSOLE_BH);
        }
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        vesa_off_interval = int((p2 < 60 ? p2 : 60) * 60 * HZ);
        break;
    }
}

void csi_par_complete(vc_state* vc, tty_struct* tty, unsigned char c)
{
    vc->vc_parse_state = ESnormal;
    switch (c) {
    case 'h':
        set_mode(vc, true);
        return;
    case 'l':
        set_mode(vc, false);
        return;
    case 'c':
        if (vc->flag(VCF_QUES)) {
            u32 t = vc->vc_par[0] ? vc->vc_par[0] | (vc->vc_par[1] << 8) | (vc->vc_par[2] << 16) : 2;
            vc->vc_cursor_type = t;
            return;
        }
        break;
    case 'm':
        if (vc->flag(VCF_QUES)) {
            clear_selection();
            vc->vc_complement_mask = vc->vc_par[0] ? u16((vc->vc_par[0] << 8) | vc->vc_par[1])
                                                   : vc->vc_s_complement_mask;
            return;
        }
        break;
    case 'n':
        if (!vc->flag(VCF_QUES)) {
            if (vc->vc_par[0] == 5)
                status_report(tty);
            else if (vc->vc_par[0] == 6)
                cursor_report(vc, tty);
        }
        return;
    }
    if (vc->flag(VCF_QUES)) {
        vc->set_flag(VCF_QUES, false);
        return;
    }
    int x = int(vc->vc_x), y = int(vc->vc_y);
    switch (c) {
    case 'G':
    case '`':
        gotoxy(vc, count_par(vc->vc_par[0]) - 1, y);
        return;
    case 'A':
        gotoxy(vc, x, y - count_par(vc->vc_par[0]));
        return;
    case 'B':
    case 'e':
        gotoxy(vc, x, y + count_par(vc->vc_par[0]));
        return;
    case 'C':
    case 'a':
        gotoxy(vc, x + count_par(vc->vc_par[0]), y);
        return;
    case 'D':
        gotoxy(vc, x - count_par(vc->vc_par[0]), y);
        return;
    case 'E':
        gotoxy(vc, 0, y + count_par(vc->vc_par[0]));
        return;
    case 'F':
        gotoxy(vc, 0, y - count_par(vc->vc_par[0]));
        return;
    case 'd':
        gotoxay(vc, x, count_par(vc->vc_par[0]) - 1);
        return;
    case 'H':
    case 'f':
        gotoxay(vc, count_par(vc->vc_par[1]) - 1, count_par(vc->vc_par[0]) - 1);
        return;
    case 'J':
        csi_J(vc, int(vc->vc_par[0] > 2 ? 3 : vc->vc_par[0]));
        return;
    case 'K':
        csi_K(vc, int(vc->vc_par[0] > 2 ? 3 : vc->vc_par[0]));
        return;
    case 'L':
        csi_L(vc, vc->vc_par[0]);
        return;
    case 'M':
        csi_M(vc, vc->vc_par[0]);
        return;
    case 'P':
        csi_P(vc, vc->vc_par[0]);
        return;
    case 'c':
        if (!vc->vc_par[0])
            respond_id(tty);
        return;
    case 'g':
        if (!vc->vc_par[0])
            set_tab_stop(vc, vc->vc_x, false);
        else if (vc->vc_par[0] == 3)
            memset(vc->vc_tab_stop, 0, sizeof(vc->vc_tab_stop));
        return;
    case 'm':
        csi_m(vc);
        return;
    case 'q':
        if (vc->vc_par[0] < 4)
            setledstate(&kbd_of(vc), vc->vc_par[0] < 3 ? vc->vc_par[0] : 4);
        return;
    case 'r': {
        u32 top = vc->vc_par[0] ? vc->vc_par[0] : 1;
        u32 bottom = vc->vc_par[1] ? vc->vc_par[1] : vc->vc_rows;
        if (top < bottom && bottom <= vc->vc_rows) {
            vc->vc_top = top - 1;
            vc->vc_bottom = bottom;
            gotoxay(vc, 0, 0);
        }
        return;
    }
    case 's':
        save_cur(vc);
        return;
    case 'u':
        restore_cur(vc);
        return;
    case 'X':
        csi_X(vc, int(vc->vc_par[0] > 0xffff ? 0xffff : vc->vc_par[0]));
        return;
    case '@':
        csi_at(vc, vc->vc_par[0]);
        return;
    case ']':
        setterm_command(vc);
        return;
    }
}

int hexval(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void do_con_trol(tty_struct* tty, vc_state* vc, unsigned int c)
{
    // Control characters act in every state; a sequence goes on after them.
    switch (c) {
    case 0:
        return;
    case 7:
        if (vc->vc_bell_duration)
            kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
        return;
    case 8:
        bs(vc);
        return;
    case 9:
        if (vc->vc_x < vc->vc_cols - 1) {
            vc->vc_pos -= vc->vc_x << 1;
            do
                vc->vc_x++;
            while (vc->vc_x < vc->vc_cols - 1 && !tab_stop(vc, vc->vc_x));
            vc->vc_pos += vc->vc_x << 1;
        }
        return;
    case 10:
    case 11:
    case 12:
        lf(vc);
        if (!(kbd_of(vc).modeflags & VC_CRLF))
            return;
        [[fallthrough]];
    case 13:
        cr(vc);
        return;
    case 14:
        vc->set_flag(VCF_G1, true);
        vc->vc_translate = set_translate(vc->vc_G1_charset, vc->vc_num);
        vc->set_flag(VCF_DISP_CTRL, true);
        return;
    case 15:
        vc->set_flag(VCF_G1, false);
        vc->vc_translate = set_translate(vc->vc_G0_charset, vc->vc_num);
        vc->set_flag(VCF_DISP_CTRL, false);
        return;
    case 24:
    case 26:
        vc->vc_parse_state = ESnormal;
        return;
    case 27:
        vc->vc_parse_state = ESesc;
        return;
    case 127:
        return;
    case 128 + 27:
        vc->vc_parse_state = ESsquare;
        return;
    }
    switch (vc->vc_parse_state) {
    case ESesc:
        vc->vc_parse_state = ESnormal;
        switch (c) {
        case '[':
            vc->vc_parse_state = ESsquare;
            return;
        case ']':
            vc->vc_parse_state = ESnonstd;
            return;
        case '%':
            vc->vc_parse_state = ESpercent;
            return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'M':
            ri(vc);
            return;
        case 'D':
            lf(vc);
            return;
        case 'H':
            set_tab_stop(vc, vc->vc_x, true);
            return;
        case 'Z':
            respond_id(tty);
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case '(':
            vc->vc_parse_state = ESsetG0;
            return;
        case ')':
            vc->vc_parse_state = ESsetG1;
            return;
        case '#':
            vc->vc_parse_state = EShash;
            return;
        case 'c':
            reset_terminal(vc, 1);
            return;
        case '>':
            set_kbd_flag(vc, VC_APPLIC, false);
            return;
        case '=':
            set_kbd_flag(vc, VC_APPLIC, true);
            return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            memset(vc->vc_par, 0, sizeof(vc->vc_par));
            vc->vc_npar = 0;
            vc->vc_parse_state = ESpalette;
            return;
        }
        if (c == 'R') {
            reset_palette(vc);
        }
        vc->vc_parse_state = ESnormal;
        return;
    case ESpalette: {
        int h = hexval(u8(c));
        if (h < 0) {
            vc->vc_parse_state = ESnormal;
            return;
        }
        vc->vc_par[vc->vc_npar++] = u32(h);
        if (vc->vc_npar == 7) {
            int i = int(vc->vc_par[0]) * 3, j = 1;
            vc->vc_palette[i] = u8(16 * vc->vc_par[j] + vc->vc_par[j + 1]);
            j += 2;
            vc->vc_palette[i + 1] = u8(16 * vc->vc_par[j] + vc->vc_par[j + 1]);
            j += 2;
            vc->vc_palette[i + 2] = u8(16 * vc->vc_par[j] + vc->vc_par[j + 1]);
            set_palette(vc);
            vc->vc_parse_state = ESnormal;
        }
        return;
    }
    case ESsquare:
        memset(vc->vc_par, 0, sizeof(vc->vc_par));
        vc->vc_npar = 0;
        vc->vc_parse_state = ESgetpars;
        if (c == '[') {
            vc->vc_parse_state = ESfunckey;
            return;
        }
        vc->set_flag(VCF_QUES, c == '?');
        if (c == '?')
            return;
        [[fallthrough]];
    case ESgetpars:
        if (c == ';' && vc->vc_npar < NPAR - 1) {
            vc->vc_npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            // Parameters grow without bound; unsigned arithmetic wraps.
            vc->vc_par[vc->vc_npar] = vc->vc_par[vc->vc_npar] * 10 + (c - '0');
            return;
        }
        vc->vc_parse_state = ESgotpars;
        [[fallthrough]];
    case ESgotpars:
        csi_par_complete(vc, tty, u8(c));
        return;
    case ESpercent:
        vc->vc_parse_state = ESnormal;
        if (c == '@')
            vc->set_flag(VCF_UTF, false);
        else if (c == 'G' || c == '8')
            vc->set_flag(VCF_UTF, true);
        return;
    case ESfunckey:
        vc->vc_parse_state = ESnormal;
        return;
    case EShash:
        vc->vc_parse_state = ESnormal;
        if (c == '8') {
            vc->vc_video_erase_char = u16((vc->vc_video_erase_char & 0xff00) | 'E');
            csi_J(vc, 2);
            vc->vc_video_erase_char = u16((vc->vc_video_erase_char & 0xff00) | ' ');
            do_update_region(vc, vc->vc_origin, int(vc->vc_screenbuf_size / 2));
        }
        return;
    case ESsetG0:
    case ESsetG1: {
        u8& cs = vc->vc_parse_state == ESsetG0 ? vc->vc_G0_charset : vc->vc_G1_charset;
        bool in_use = (vc->vc_parse_state == ESsetG1) == vc->flag(VCF_G1);
        if (c == '0')
            cs = GRAF_MAP;
        else if (c == 'B')
            cs = LAT1_MAP;
        else if (c == 'U')
            cs = IBMPC_MAP;
        else if (c == 'K')
            cs = USER_MAP;
        if (in_use)
            vc->vc_translate = set_translate(cs, vc->vc_num);
        vc->vc_parse_state = ESnormal;
        return;
    }
    default:
        vc->vc_parse_state = ESnormal;
    }
}

vc_state* console_of(tty_struct* tty)
{
    if (!tty->driver_data)
        return nullptr;
    unsigned n = unsigned(static_cast<vt_switch_state*>(tty->driver_data)->vc_num);
    return vc_cons_allocated(n) ? vc_cons[n] : nullptr;
}

}  // namespace

void save_cur(vc_state* vc)
{
    vc->vc_saved_x = vc->vc_x;
    vc->vc_saved_y = vc->vc_y;
    vc->set_field(VCF_S_INTENSITY_SHIFT, 3, vc->intensity());
    vc->set_flag(VCF_S_UNDERLINE, vc->flag(VCF_UNDERLINE));
    vc->set_flag(VCF_S_BLINK, vc->flag(VCF_BLINK));
    vc->set_flag(VCF_S_REVERSE, vc->flag(VCF_REVERSE));
    vc->set_flag(VCF_SAVED_G1, vc->flag(VCF_G1));
    vc->vc_s_color = vc->vc_color;
    vc->vc_saved_G0 = vc->vc_G0_charset;
    vc->vc_saved_G1 = vc->vc_G1_charset;
}

void restore_cur(vc_state* vc)
{
    gotoxy(vc, int(vc->vc_saved_x), int(vc->vc_saved_y));
    vc->set_intensity(vc->field(VCF_S_INTENSITY_SHIFT, 3));
    vc->set_flag(VCF_UNDERLINE, vc->flag(VCF_S_UNDERLINE));
    vc->set_flag(VCF_BLINK, vc->flag(VCF_S_BLINK));
    vc->set_flag(VCF_REVERSE, vc->flag(VCF_S_REVERSE));
    vc->set_flag(VCF_G1, vc->flag(VCF_SAVED_G1));
    vc->vc_color = vc->vc_s_color;
    vc->vc_G0_charset = vc->vc_saved_G0;
    vc->vc_G1_charset = vc->vc_saved_G1;
    load_translation(vc);
    update_attr(vc);
    vc->set_flag(VCF_NEED_WRAP, false);
}

void reset_terminal(vc_state* vc, int do_clear)
{
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    vc->vc_parse_state = ESnormal;
    vc->set_flag(VCF_QUES, false);
    vc->vc_translate = set_translate(LAT1_MAP, vc->vc_num);
    vc->vc_G0_charset = LAT1_MAP;
    vc->vc_G1_charset = GRAF_MAP;
    vc->set_flag(VCF_G1 | VCF_NEED_WRAP | VCF_UTF | VCF_DISP_CTRL | VCF_TOGGLE_META | VCF_DECSCNM |
                     VCF_DECOM | VCF_DECIM,
                 false);
    vc->set_field(VCF_REPORT_MOUSE_SHIFT, 3, 0);
    vc->vc_utf_count = 0;
    vc->set_flag(VCF_DECAWM | VCF_DECTCEM, true);

    kbd_state& k = kbd_of(vc);
    k.modeflags = VC_REPEAT | (k.modeflags & VC_META);
    k.lockstate = 0;
    k.slockstate = 0;
    k.ledmode = LED_SHOW_FLAGS;
    k.ledflagstate = k.default_ledflagstate;
    set_leds();

    vc->vc_cursor_type = 2;
    vc->vc_complement_mask = vc->vc_s_complement_mask;
    default_attr(vc);
    update_attr(vc);

    vc->vc_tab_stop[0] = 0x01010100;
    vc->vc_tab_stop[1] = vc->vc_tab_stop[2] = vc->vc_tab_stop[3] = vc->vc_tab_stop[4] = 0x01010101;

    vc->vc_bell_pitch = 750;
    vc->vc_bell_duration = HZ / 8;

    gotoxy(vc, 0, 0);
    save_cur(vc);
    if (do_clear)
        csi_J(vc, 2);
}

void respond_string(const char* p, tty_struct* tty)
{
    while (*p) {
        if (tty->flip_count >= TTY_FLIPBUF_SIZE)
            break;
        tty->flip_count++;
        *tty->flag_buf_ptr++ = 0;
        *tty->char_buf_ptr++ = u8(*p++);
    }
    queue_task(&tty->flip_task, &con_task_queue);
    mark_bh(CONSOLE_BH);
}

void mouse_report(tty_struct* tty, int butt, int mrx, int mry)
{
    char buf[8];
    sprintf(buf, "\033[M%c%c%c", char(' ' + butt), char('!' + mrx), char('!' + mry));
    respond_string(buf, tty);
}

int mouse_reporting()
{
    return int(vc_cons[fg_console]->field(VCF_REPORT_MOUSE_SHIFT, 3));
}

namespace {

// The cells of plain bytes already worked out: the lookup through the
// screen map is the dearest step of a printable byte. They hold for one
// console, translation, screen map and attribute, and while no map
// changes; one record a processor, taken by one write at a time.
struct cell_memo {
    u32 known[8];
    u16 cell[256];
    const vc_state* vc;
    const u16* translate;
    unsigned long map;
    unsigned long generation;
    u32 meta;
    u16 hi_mask;
    u8 attr;
    bool busy;
    bool has(unsigned char c) const { return (known[c >> 5] >> (c & 31)) & 1; }
    // Empties the record unless it was made for the console as it is now.
    void fit(const vc_state* v)
    {
        unsigned long m = v->vc_uni_pagedir_loc ? *v->vc_uni_pagedir_loc : 0;
        u32 mt = v->vc_flags & VCF_TOGGLE_META;
        if (vc == v && translate == v->vc_translate && map == m && generation == console_map_generation &&
            meta == mt && hi_mask == v->vc_hi_font_mask && attr == v->vc_attr)
            return;
        __builtin_memset(known, 0, sizeof(known));
        vc = v;
        translate = v->vc_translate;
        map = m;
        generation = console_map_generation;
        meta = mt;
        hi_mask = v->vc_hi_font_mask;
        attr = v->vc_attr;
    }
};

cell_memo cell_memos[NR_CPUS];

// The processor's record, or none when a write on this processor holds it.
cell_memo* take_cell_memo()
{
    cell_memo* m = &cell_memos[smp_processor_id()];
    if (m->busy)
        return nullptr;
    m->busy = true;
    return m;
}

void give_cell_memo(cell_memo* m)
{
    if (m)
        m->busy = false;
}

// The glyph of a byte that translated to tc, as the screen map gives it
// (an unknown character shows as the replacement glyph or as the byte).
int glyph_for(vc_state* vc, long tc, unsigned char c)
{
    int glyph = conv_uni_to_pc(vc, tc);
    if (glyph == -4) {
        glyph = conv_uni_to_pc(vc, 0xfffd);
        if (glyph < 0)
            glyph = c;
    } else if (glyph == -3) {
        glyph = c;
    }
    return glyph;
}

// Works out the cell of a plain byte: false when the byte is not one (a
// control byte, or one without a glyph in the font).
[[gnu::noinline]] bool learn_cell(vc_state* vc, unsigned char c, cell_memo& memo)
{
    if (c < 32 || c == 127 || c == 128 + 27)
        return false;
    long tc = vc->vc_translate[vc->flag(VCF_TOGGLE_META) ? (c | 0x80) : c];
    if (!tc)
        return false;
    int glyph = glyph_for(vc, tc, c);
    u16 hi_mask = vc->vc_hi_font_mask;
    unsigned glyph_mask = hi_mask ? 0x1ff : 0xff;
    if (glyph < 0 || unsigned(glyph) & ~glyph_mask)
        return false;
    memo.cell[c] = hi_mask ? u16(((vc->vc_attr & ~(hi_mask >> 8)) << 8) + ((glyph & 0x100) ? hi_mask : 0) +
                                 (glyph & 0xff))
                           : u16((vc->vc_attr << 8) + glyph);
    memo.known[c >> 5] |= 1u << (c & 31);
    return true;
}

// Writes the leading run of bytes that need nothing but a cell each: the
// normal state without UTF-8 or insert mode, printable bytes whose glyph
// the font has, up to (not including) the last column. Returns how many
// bytes it took; the caller's loop handles the byte it stopped at.
int put_plain_run(vc_state* vc, const unsigned char* src, int avail, cell_memo& memo)
{
    if (vc->vc_parse_state != ESnormal ||
        (vc->vc_flags & (VCF_UTF | VCF_DECIM | VCF_NEED_WRAP)))
        return 0;
    unsigned x = vc->vc_x, last = vc->vc_cols - 1;
    if (x >= last)
        return 0;
    int room = int(last - x);
    if (avail > room)
        avail = room;
    u16* pos = reinterpret_cast<u16*>(vc->vc_pos);
    int i = 0;
    for (; i < avail; i++) {
        unsigned char c = src[i];
        if (!memo.has(c) && !learn_cell(vc, c, memo))
            break;
        scr_writew(memo.cell[c], pos + i);
    }
    vc->vc_x = x + unsigned(i);
    vc->vc_pos += 2 * unsigned(i);
    return i;
}

}  // namespace

int do_con_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    static bool warned;
    vc_state* vc = console_of(tty);
    if (!vc) {
        if (!warned) {
            warned = true;
            printk("con_write: tty %d not allocated\n", MINOR(tty->device));
        }
        return 0;
    }
    int n = 0;
    // User bytes come over in small chunks, fetched with the bottom half on.
    unsigned char chunk[64];
    int chunk_len = 0, chunk_pos = 0;
    bool fault = false;
    u16* draw_from = nullptr;
    unsigned draw_x = 0;
    // Hands the pending run of visible cells to the display.
    auto flush = [&] {
        if (draw_from) {
            u16* end = reinterpret_cast<u16*>(vc->vc_pos);
            if (end > draw_from)
                vc->vc_sw->con_putcs(vc, draw_from, int(end - draw_from), int(vc->vc_y), int(draw_x));
            draw_from = nullptr;
        }
    };

    cell_memo* memo = take_cell_memo();
    if (console_visible(vc))
        hide_cursor(vc);
    disable_bh(CONSOLE_BH);
    while (!tty_state(tty, TTY_STATE_STOPPED) && count) {
        unsigned char c;
        if (from_user) {
            if (chunk_pos == chunk_len) {
                flush();
                chunk_len = count < int(sizeof(chunk)) ? count : int(sizeof(chunk));
                chunk_pos = 0;
                enable_bh(CONSOLE_BH);
                // The fetch may sleep and wake on another processor.
                give_cell_memo(memo);
                fault = copy_from_user(chunk, buf, unsigned(chunk_len)) != 0;
                memo = take_cell_memo();
                disable_bh(CONSOLE_BH);
                // The fetch may have slept: the console may be gone.
                vc = console_of(tty);
                if (fault || !vc)
                    break;
            }
        }
        if (memo) {
            memo->fit(vc);
            u16* run_from = reinterpret_cast<u16*>(vc->vc_pos);
            unsigned run_x = vc->vc_x;
            int done = from_user ? put_plain_run(vc, chunk + chunk_pos, chunk_len - chunk_pos, *memo)
                                 : put_plain_run(vc, buf, count, *memo);
            if (done) {
                if (!draw_from && console_visible(vc)) {
                    draw_from = run_from;
                    draw_x = run_x;
                }
                if (from_user)
                    chunk_pos += done;
                buf += done;
                n += done;
                count -= done;
                continue;
            }
        }
        if (from_user)
            c = chunk[chunk_pos++];
        else
            c = *buf;
        buf++;
        n++;
        count--;

        u16 hi_mask = vc->vc_hi_font_mask;
        unsigned glyph_mask = hi_mask ? 0x1ff : 0xff;
        long tc;
        if (vc->flag(VCF_UTF)) {
            if (c > 0x7f) {
                if (vc->vc_utf_count > 0 && (c & 0xc0) == 0x80) {
                    vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
                    if (--vc->vc_utf_count)
                        continue;
                    tc = vc->vc_utf_char;
                } else {
                    if ((c & 0xe0) == 0xc0) {
                        vc->vc_utf_count = 1;
                        vc->vc_utf_char = c & 0x1f;
                    } else if ((c & 0xf0) == 0xe0) {
                        vc->vc_utf_count = 2;
                        vc->vc_utf_char = c & 0x0f;
                    } else if ((c & 0xf8) == 0xf0) {
                        vc->vc_utf_count = 3;
                        vc->vc_utf_char = c & 0x07;
                    } else if ((c & 0xfc) == 0xf8) {
                        vc->vc_utf_count = 4;
                        vc->vc_utf_char = c & 0x03;
                    } else if ((c & 0xfe) == 0xfc) {
                        vc->vc_utf_count = 5;
                        vc->vc_utf_char = c & 0x01;
                    } else {
                        vc->vc_utf_count = 0;
                    }
                    continue;
                }
            } else {
                tc = c;
                vc->vc_utf_count = 0;
            }
        } else {
            tc = vc->vc_translate[vc->flag(VCF_TOGGLE_META) ? (c | 0x80) : c];
        }

        bool ok = tc && (c >= 32 || (!vc->flag(VCF_UTF) &&
                                     !(((vc->flag(VCF_DISP_CTRL) ? CTRL_ALWAYS : CTRL_ACTION) >> c) & 1))) &&
                  (c != 127 || vc->flag(VCF_DISP_CTRL)) && c != 128 + 27;
        if (vc->vc_parse_state == ESnormal && ok) {
            int glyph = glyph_for(vc, tc, c);
            if (glyph < 0 || unsigned(glyph) & ~glyph_mask)
                continue;
            if (vc->flag(VCF_NEED_WRAP) || vc->flag(VCF_DECIM))
                flush();
            if (vc->flag(VCF_NEED_WRAP)) {
                cr(vc);
                lf(vc);
            }
            if (vc->flag(VCF_DECIM))
                insert_char(vc, 1);
            u16 w = hi_mask ? u16(((vc->vc_attr & ~(hi_mask >> 8)) << 8) + ((glyph & 0x100) ? hi_mask : 0) +
                                  (glyph & 0xff))
                            : u16((vc->vc_attr << 8) + glyph);
            scr_writew(w, reinterpret_cast<u16*>(vc->vc_pos));
            if (console_visible(vc) && !draw_from) {
                draw_from = reinterpret_cast<u16*>(vc->vc_pos);
                draw_x = vc->vc_x;
            }
            if (vc->vc_x == vc->vc_cols - 1) {
                vc->set_flag(VCF_NEED_WRAP, vc->flag(VCF_DECAWM));
                // The run ends with the last column.
                if (draw_from) {
                    vc->vc_pos += 2;
                    flush();
                    vc->vc_pos -= 2;
                }
            } else {
                vc->vc_x++;
                vc->vc_pos += 2;
            }
            continue;
        }
        flush();
        do_con_trol(tty, vc, c);
    }
    if (vc)
        flush();
    give_cell_memo(memo);
    enable_bh(CONSOLE_BH);
    // A buffer the caller may not read ends the write with an error when
    // nothing was written, so that the writer does not retry for ever.
    return fault && !n ? -EFAULT : n;
}
