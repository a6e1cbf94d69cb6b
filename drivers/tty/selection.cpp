// The selection: a region of the foreground screen marked by the mouse
// program, highlighted, and kept as text for pasting as if typed.
#include <vemox/selection.h>
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/kernel.h>
#include <vemox/keyboard.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/tty.h>
#include <vemox/wait.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

int sel_cons;

namespace {

int sel_start = -1;
int sel_end;
char* sel_buffer;
int sel_buffer_lth;

// Which character codes belong to words: digits, letters, the underscore
// and the accented Latin-1 letters (not the multiplication and division
// signs).
u32 inwordLut[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
                    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};

bool inword(unsigned char c) { return (inwordLut[c >> 5] >> (c & 0x1f)) & 1; }
bool isspace(unsigned char c) { return c == ' '; }

// The character of the cell at byte offset n of the selection console.
unsigned char sel_pos(int n)
{
    return inverse_translate(vc_cons[sel_cons], screen_glyph(sel_cons, n));
}

bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

void highlight(int s, int e) { invert_screen(sel_cons, s, e - s + 2, 1); }
void highlight_pointer(int where) { complement_pos(sel_cons, where); }

unsigned limit(unsigned v, unsigned u) { return v > u ? u : v; }

}  // namespace

void clear_selection()
{
    highlight_pointer(-1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

int sel_loadlut(unsigned long arg)
{
    return copy_from_user(inwordLut, reinterpret_cast<const u32*>(arg + 4), 32) ? -EFAULT : 0;
}

int set_selection(unsigned long arg, tty_struct* tty, int from_user)
{
    unblank_screen();
    poke_blanked_console();

    // Five 16-bit values after the subcode byte: unaligned.
    u8 raw[10];
    const u8* args = reinterpret_cast<const u8*>(arg + 1);
    if (from_user) {
        if (copy_from_user(raw, args, sizeof(raw)))
            return -EFAULT;
    } else {
        for (unsigned i = 0; i < sizeof(raw); i++)
            raw[i] = args[i];
    }
    auto value = [&](int i) { return unsigned(raw[2 * i] | (raw[2 * i + 1] << 8)); };
    vc_state* vc = vc_cons[fg_console];
    unsigned cols = vc->vc_cols, rows = vc->vc_rows;
    int size_row = int(vc->vc_size_row);
    unsigned xs = limit(u16(value(0) - 1), cols - 1);
    unsigned ys = limit(u16(value(1) - 1), rows - 1);
    unsigned xe = limit(u16(value(2) - 1), cols - 1);
    unsigned ye = limit(u16(value(3) - 1), rows - 1);
    unsigned sel_mode = value(4);
    int ps = int(ys) * size_row + int(xs << 1);
    int pe = int(ye) * size_row + int(xe << 1);

    if (sel_mode == 4) {
        clear_selection();
        return 0;
    }
    if (mouse_reporting() && (sel_mode & 16)) {
        mouse_report(tty, int(sel_mode & 15), int(xs), int(ys));
        return 0;
    }
    if (ps > pe) {
        int tmp = ps;
        ps = pe;
        pe = tmp;
    }
    if (sel_cons != fg_console) {
        clear_selection();
        sel_cons = fg_console;
    }

    int new_sel_start, new_sel_end;
    switch (sel_mode) {
    case 0:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case 1: {
        bool spc = isspace(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            if ((spc && !isspace(sel_pos(ps))) || (!spc && !inword(sel_pos(ps))))
                break;
            new_sel_start = ps;
            if (!(ps % size_row))
                break;
        }
        spc = isspace(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            if ((spc && !isspace(sel_pos(pe))) || (!spc && !inword(sel_pos(pe))))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % size_row))
                break;
        }
        break;
    }
    case 2:
        new_sel_start = ps - ps % size_row;
        new_sel_end = pe + size_row - pe % size_row - 2;
        break;
    case 3:
        highlight_pointer(pe);
        return 0;
    default:
        return -EINVAL;
    }

    highlight_pointer(-1);

    // On trailing spaces the selection reaches the end of the row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) &&
        isspace(sel_pos(new_sel_end))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!isspace(sel_pos(pe)) || atedge(pe, size_row))
                break;
        if (isspace(sel_pos(pe)))
            new_sel_end = pe;
    }
    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end == sel_end)
            return 0;
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    char* bp = static_cast<char*>(kmalloc(unsigned((sel_end - sel_start) / 2 + 1), GFP_KERNEL));
    if (!bp) {
        printk("<4>selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    if (sel_buffer)
        kfree(sel_buffer);
    sel_buffer = bp;

    // Row ends drop their trailing spaces and get a carriage return.
    char* obp = bp;
    for (int i = sel_start; i <= sel_end; i += 2) {
        *bp = char(sel_pos(i));
        if (!isspace(u8(*bp++)))
            obp = bp;
        if (!((i + 2) % size_row)) {
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    sel_buffer_lth = int(bp - sel_buffer);
    return 0;
}

int paste_selection(tty_struct* tty)
{
    vt_switch_state* vt = static_cast<vt_switch_state*>(tty->driver_data);
    poke_blanked_console();
    if (!vt)
        return 0;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&vt->paste_wait, &wait);
    // The text may be replaced while this sleeps: it is looked at afresh
    // every round, and the paste ends when it is gone.
    int done = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!sel_buffer || done >= sel_buffer_lth)
            break;
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            if (signal_pending(current))
                break;
            schedule();
            continue;
        }
        int l = sel_buffer_lth - done;
        int room = tty->ldisc.receive_room ? tty->ldisc.receive_room(tty) : 0;
        if (l > room)
            l = room;
        if (!l) {
            if (signal_pending(current))
                break;
            schedule();
            continue;
        }
        tty->ldisc.receive_buf(tty, reinterpret_cast<unsigned char*>(sel_buffer + done), nullptr, l);
        done += l;
    }
    remove_wait_queue(&vt->paste_wait, &wait);
    current->state = TASK_RUNNING;
    return 0;
}

int tiocvemox(tty_struct* tty, unsigned long arg)
{
    if (tty->driver.type != TTY_DRIVER_TYPE_CONSOLE)
        return -EINVAL;
    if (current->tty != tty && !tty_current_is_superuser())
        return -EPERM;
    u8 type;
    if (get_user(type, reinterpret_cast<const u8*>(arg)))
        return -EFAULT;
    u8* uarg = reinterpret_cast<u8*>(arg);
    switch (type) {
    case 2:
        return set_selection(arg, tty, 1);
    case 3:
        return paste_selection(tty);
    case 4:
        unblank_screen();
        return 0;
    case 5:
        return sel_loadlut(arg);
    case 6:
        return put_user(u8(shift_state), uarg);
    case 7:
        return put_user(u8(mouse_reporting()), uarg);
    case 10:
        set_vesa_blanking(arg);
        return 0;
    case 11: {
        if (!tty_current_is_superuser())
            return -EPERM;
        u8 data;
        if (get_user(data, uarg + 1))
            return -EFAULT;
        kmsg_redirect = data;
        return 0;
    }
    case 12:
        return fg_console;
    }
    return -EINVAL;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(set_selection);
EXPORT_SYMBOL(paste_selection);
}  // namespace
