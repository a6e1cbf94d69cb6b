// Virtual-terminal control: the console ioctls, console switching (also
// under the control of a process that must agree to each switch) and the
// speaker.
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/capability.h>
#include <vemox/interrupt.h>
#include <vemox/kbd_kern.h>
#include <vemox/kd.h>
#include <vemox/keyboard.h>
#include <vemox/sched.h>
#include <vemox/selection.h>
#include <vemox/signal.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <vemox/wait.h>
#include <asm/io.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include "vt_keytab.h"

extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on);

int last_console;
unsigned char keyboard_type = 2;  // 101-key PC keyboard

namespace {

unsigned char vt_dont_switch;
waitqueue* vt_activate_queue;

// Waiters for a console to become the foreground one; the head is made on
// first use (a static initialiser would need start-up code).
waitqueue** activate_queue()
{
    if (!vt_activate_queue)
        init_waitqueue(&vt_activate_queue);
    return &vt_activate_queue;
}

// The ports of the display adapter a program may be given.
constexpr unsigned long GPFIRST = 0x3b4, GPLAST = 0x3df, GPNUM = GPLAST - GPFIRST + 1;

timer_list sound_timer;

void kd_nosound(unsigned long)
{
    outb(inb_p(0x61) & 0xFC, 0x61);
}

void _kd_mksound(unsigned int hz, unsigned int ticks)
{
    unsigned int count = 0;
    if (hz > 20 && hz < 32767)
        count = 1193180 / hz;
    global_irq_guard g;
    del_timer(&sound_timer);
    if (count) {
        // Speaker gate on, then timer channel 2 at the pitch.
        outb_p(inb_p(0x61) | 3, 0x61);
        outb_p(0xB6, 0x43);
        outb_p(u8(count & 0xff), 0x42);
        outb(u8((count >> 8) & 0xff), 0x42);
        if (ticks) {
            sound_timer.expires = jiffies + ticks;
            sound_timer.function = kd_nosound;
            add_timer(&sound_timer);
        }
    } else {
        kd_nosound(0);
    }
}

// The superuser, while the secure bits allow root; the use is recorded.
bool vt_superuser()
{
    if (current->euid == 0 && !(securebits & 1)) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool vt_in_use(int i)
{
    return console_table[i] && console_table[i]->count;
}
bool vt_busy(int i) { return vt_in_use(i) || i == fg_console || i == sel_cons; }

template <typename T>
int put_int(T v, unsigned long arg)
{
    return put_user(v, reinterpret_cast<T*>(arg));
}

void set_console(int nr)
{
    if (nr == fg_console || vt_dont_switch || !vc_cons_allocated(unsigned(nr)))
        return;
    want_console = nr;
    mark_bh(CONSOLE_BH);
}

int vt_waitactive(int vt)
{
    waitqueue wait = {current, nullptr};
    int retval;
    add_wait_queue(activate_queue(), &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        retval = 0;
        if (vt == fg_console)
            break;
        retval = -EINTR;
        if (signal_pending(current))
            break;
        schedule();
    }
    remove_wait_queue(activate_queue(), &wait);
    current->state = TASK_RUNNING;
    return retval;
}

void complete_change_console(unsigned int new_console)
{
    if (int(new_console) == fg_console || !vc_cons_allocated(new_console))
        return;
    last_console = fg_console;
    u8 old_vc_mode = vt_cons[fg_console]->vc_mode;
    redraw_screen(int(new_console), 1);
    vt_switch_state* vt = vt_cons[new_console];
    if (vt->mode == VT_PROCESS && kill_proc(vt->vt_pid, vt->acqsig, 1) != 0)
        reset_vc(new_console);
    if (old_vc_mode != vt->vc_mode) {
        if (vt->vc_mode == KD_TEXT)
            unblank_screen();
        else
            do_blank_screen(1);
    }
    wake_up_interruptible(activate_queue());
}

int font_op(int console, console_font_op* op) { return con_font_op(vc_cons[console], op); }

int do_fontx_ioctl(unsigned int cmd, consolefontdesc* user, bool perm)
{
    consolefontdesc cfd;
    if (copy_from_user(&cfd, user, sizeof(cfd)))
        return -EFAULT;
    console_font_op op;
    op.flags = KD_FONT_FLAG_OLD;
    op.width = 8;
    op.height = cfd.charheight;
    op.charcount = cfd.charcount;
    op.data = cfd.chardata;
    if (cmd == PIO_FONTX) {
        if (!perm)
            return -EPERM;
        op.op = KD_FONT_OP_SET;
        return font_op(fg_console, &op);
    }
    op.op = KD_FONT_OP_GET;
    int i = font_op(fg_console, &op);
    if (i)
        return i;
    cfd.charheight = u16(op.height);
    cfd.charcount = u16(op.charcount);
    return copy_to_user(user, &cfd, sizeof(cfd)) ? -EFAULT : 0;
}

int do_unimap_ioctl(unsigned int cmd, unimapdesc* user, bool perm)
{
    unimapdesc d;
    if (copy_from_user(&d, user, sizeof(d)))
        return -EFAULT;
    if (!access_ok_write(d.entries, d.entry_ct * sizeof(unipair)))
        return -EFAULT;
    if (cmd == PIO_UNIMAP) {
        if (!perm)
            return -EPERM;
        return con_set_unimap(fg_console, d.entry_ct, d.entries);
    }
    return con_get_unimap(fg_console, d.entry_ct, &user->entry_ct, d.entries);
}

int vc_resize_all(unsigned lines, unsigned cols)
{
    return vc_resize(lines, cols, 0, MAX_NR_CONSOLES - 1);
}

}  // namespace

void (*kd_mksound)(unsigned int hz, unsigned int ticks) = _kd_mksound;

int vt_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long arg)
{
    if (!tty->driver_data)
        return -ENOIOCTLCMD;
    int console = static_cast<vt_switch_state*>(tty->driver_data)->vc_num;
    if (!vc_cons_allocated(unsigned(console)))
        return -ENOIOCTLCMD;
    bool perm = current->tty == tty || vt_superuser();
    kbd_state* kbd = &kbd_table[console];
    vt_switch_state* vt = vt_cons[console];
    void* uarg = reinterpret_cast<void*>(arg);

    switch (cmd) {
    case KIOCSOUND:
        if (!perm)
            return -EPERM;
        kd_mksound(arg ? unsigned(1193180 / arg) : 0, 0);
        return 0;
    case KDMKTONE: {
        if (!perm)
            return -EPERM;
        unsigned ticks = HZ * ((arg >> 16) & 0xffff) / 1000;
        unsigned count = ticks ? unsigned(arg & 0xffff) : 0;
        kd_mksound(count ? 1193180 / count : 0, ticks);
        return 0;
    }
    case KDGKBTYPE:
        return put_int<u8>(keyboard_type, arg);
    case KDADDIO:
    case KDDELIO:
        if (arg < GPFIRST || arg > GPLAST)
            return -EINVAL;
        return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;
    case KDENABIO:
    case KDDISABIO:
        return sys_ioperm(GPFIRST, GPNUM, cmd == KDENABIO) ? -ENXIO : 0;
    case KDSETMODE:
        if (!perm)
            return -EPERM;
        switch (arg) {
        case KD_GRAPHICS:
            break;
        case 2:
        case 3:  // the two other text modes
            arg = KD_TEXT;
            break;
        case KD_TEXT:
            break;
        default:
            return -EINVAL;
        }
        if (vt->vc_mode == u8(arg))
            return 0;
        vt->vc_mode = u8(arg);
        if (console != fg_console)
            return 0;
        if (arg == KD_TEXT)
            unblank_screen();
        else
            do_blank_screen(1);
        return 0;
    case KDGETMODE:
        return put_int<int>(vt->vc_mode, arg);
    case KDMAPDISP:
    case KDUNMAPDISP:
        return -EINVAL;
    case KDSKBMODE:
        if (!perm)
            return -EPERM;
        switch (arg) {
        case K_RAW:
            kbd->kbdmode = VC_RAW;
            break;
        case K_MEDIUMRAW:
            kbd->kbdmode = VC_MEDIUMRAW;
            break;
        case K_XLATE:
            kbd->kbdmode = VC_XLATE;
            compute_shiftstate();
            break;
        case K_UNICODE:
            kbd->kbdmode = VC_UNICODE;
            compute_shiftstate();
            break;
        default:
            return -EINVAL;
        }
        if (tty->ldisc.flush_buffer)
            tty->ldisc.flush_buffer(tty);
        return 0;
    case KDGKBMODE: {
        static const int modes[4] = {K_XLATE, K_MEDIUMRAW, K_RAW, K_UNICODE};
        return put_int<int>(modes[kbd->kbdmode], arg);
    }
    case KDSKBMETA:
        if (arg == unsigned(K_METABIT))
            kbd->modeflags = u8(kbd->modeflags & ~VC_META);
        else if (arg == unsigned(K_ESCPREFIX))
            kbd->modeflags = u8(kbd->modeflags | VC_META);
        else
            return -EINVAL;
        return 0;
    case KDGKBMETA:
        return put_int<int>((kbd->modeflags & VC_META) ? K_ESCPREFIX : K_METABIT, arg);
    case KDGETKEYCODE: {
        kbkeycode* a = static_cast<kbkeycode*>(uarg);
        u32 sc;
        if (get_user(sc, &a->scancode))
            return -EFAULT;
        int i = getkeycode(sc);
        if (i >= 0)
            i = put_user(u32(i), &a->keycode);
        return i;
    }
    case KDSETKEYCODE: {
        if (!perm)
            return -EPERM;
        kbkeycode k;
        if (copy_from_user(&k, uarg, sizeof(k)))
            return -EFAULT;
        return setkeycode(k.scancode, k.keycode);
    }
    case KDGKBENT:
        return vt_get_kbentry(kbd, static_cast<kbentry*>(uarg));
    case KDSKBENT:
        if (!perm)
            return -EPERM;
        return vt_set_kbentry(kbd, static_cast<kbentry*>(uarg));
    case KDGKBSENT:
        return vt_get_func_string(static_cast<kbsentry*>(uarg));
    case KDSKBSENT:
        if (!perm)
            return -EPERM;
        return vt_set_func_string(static_cast<kbsentry*>(uarg));
    case KDGKBDIACR:
        return vt_get_diacrs(static_cast<kbdiacrs*>(uarg));
    case KDSKBDIACR:
        if (!perm)
            return -EPERM;
        return vt_set_diacrs(static_cast<kbdiacrs*>(uarg));
    case KDGKBLED:
        return put_int<u8>(u8(kbd->ledflagstate | (kbd->default_ledflagstate << 4)), arg);
    case KDSKBLED:
        if (!perm)
            return -EPERM;
        if (arg & ~0x77ul)
            return -EINVAL;
        kbd->ledflagstate = u8(arg & 7);
        kbd->default_ledflagstate = u8((arg >> 4) & 7);
        set_leds();
        return 0;
    case KDGETLED:
        return put_int<u8>(u8(getledstate()), arg);
    case KDSETLED:
        if (!perm)
            return -EPERM;
        setledstate(kbd, unsigned(arg));
        return 0;
    case KDSIGACCEPT:
        if (!perm)
            return -EPERM;
        if (arg < 1 || arg > _NSIG || arg == SIGKILL)
            return -EINVAL;
        spawnpid = current->pid;
        spawnsig = int(arg);
        return 0;
    case VT_SETMODE: {
        if (!perm)
            return -EPERM;
        vt_mode m;
        if (copy_from_user(&m, uarg, sizeof(m)))
            return -EFAULT;
        if (m.mode > VT_PROCESS)
            return -EINVAL;
        vt->mode = m.mode;
        vt->waitv = m.waitv;
        vt->relsig = m.relsig;
        vt->acqsig = m.acqsig;
        vt->frsig = 0;
        vt->vt_pid = current->pid;
        vt->vt_newvt = -1;
        return 0;
    }
    case VT_GETMODE: {
        vt_mode m = {vt->mode, vt->waitv, vt->relsig, vt->acqsig, vt->frsig};
        return copy_to_user(uarg, &m, sizeof(m)) ? -EFAULT : 0;
    }
    case VT_GETSTATE: {
        vt_stat* st = static_cast<vt_stat*>(uarg);
        if (put_user(u16(fg_console + 1), &st->v_active))
            return -EFAULT;
        u16 state = 1;  // tty0 is always open
        u16 mask = 2;
        for (int i = 0; i < MAX_NR_CONSOLES && mask; i++, mask = u16(mask << 1))
            if (vt_in_use(i))
                state |= mask;
        return put_user(state, &st->v_state);
    }
    case VT_OPENQRY: {
        int i = 0;
        while (i < MAX_NR_CONSOLES && vt_in_use(i))
            i++;
        return put_int<int>(i < MAX_NR_CONSOLES ? i + 1 : 255, arg);
    }
    case VT_ACTIVATE: {
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        int i = vc_allocate(unsigned(arg - 1));
        if (i)
            return i;
        set_console(int(arg - 1));
        return 0;
    }
    case VT_WAITACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return vt_waitactive(int(arg - 1));
    case VT_RELDISP:
        if (!perm)
            return -EPERM;
        if (vt->mode != VT_PROCESS)
            return -EINVAL;
        if (vt->vt_newvt >= 0) {
            if (arg == 0) {
                vt->vt_newvt = -1;
            } else {
                int newvt = vt->vt_newvt;
                vt->vt_newvt = -1;
                int i = vc_allocate(unsigned(newvt));
                if (i)
                    return i;
                start_bh_atomic();
                complete_change_console(unsigned(newvt));
                end_bh_atomic();
            }
        } else if (arg != VT_ACKACQ) {
            return -EINVAL;
        }
        return 0;
    case VT_DISALLOCATE:
        if (arg > MAX_NR_CONSOLES)
            return -ENXIO;
        if (arg == 0) {
            for (int i = 1; i < MAX_NR_CONSOLES; i++)
                if (!vt_busy(i))
                    vc_disallocate(unsigned(i));
            return 0;
        }
        if (vt_busy(int(arg - 1)))
            return -EBUSY;
        if (arg - 1)
            vc_disallocate(unsigned(arg - 1));
        return 0;
    case VT_RESIZE: {
        if (!perm)
            return -EPERM;
        vt_sizes s;
        if (copy_from_user(&s, uarg, sizeof(s)))
            return -EFAULT;
        return vc_resize_all(s.v_rows, s.v_cols);
    }
    case VT_RESIZEX: {
        if (!perm)
            return -EPERM;
        vt_consize c;
        if (copy_from_user(&c, uarg, sizeof(c)))
            return -EFAULT;
        unsigned ll = c.v_rows, cc = c.v_cols, vlin = c.v_vlin, clin = c.v_clin;
        if (!vlin)
            vlin = unsigned(video_scan_lines);
        if (clin) {
            if (ll) {
                if (ll != vlin / clin)
                    return -EINVAL;
            } else {
                ll = vlin / clin;
            }
        }
        if (c.v_vcol && c.v_ccol) {
            if (cc) {
                if (cc != unsigned(c.v_vcol / c.v_ccol))
                    return -EINVAL;
            } else {
                cc = c.v_vcol / c.v_ccol;
            }
        }
        if (clin > 32)
            return -EINVAL;
        if (vlin)
            video_scan_lines = int(vlin);
        if (clin)
            video_font_height = int(clin);
        return vc_resize_all(ll, cc);
    }
    case PIO_FONT: {
        if (!perm)
            return -EPERM;
        console_font_op op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0,
                              256, static_cast<u8*>(uarg)};
        return font_op(fg_console, &op);
    }
    case GIO_FONT: {
        console_font_op op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256,
                              static_cast<u8*>(uarg)};
        return font_op(fg_console, &op);
    }
    case PIO_FONTX:
    case GIO_FONTX:
        return do_fontx_ioctl(cmd, static_cast<consolefontdesc*>(uarg), perm);
    case PIO_FONTRESET:
        if (!perm)
            return -EPERM;
        return -ENOSYS;
    case KDFONTOP: {
        console_font_op op;
        if (copy_from_user(&op, uarg, sizeof(op)))
            return -EFAULT;
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        int i = font_op(console, &op);
        if (i)
            return i;
        return copy_to_user(uarg, &op, sizeof(op)) ? -EFAULT : 0;
    }
    case PIO_SCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_old(static_cast<unsigned char*>(uarg));
    case GIO_SCRNMAP:
        return con_get_trans_old(static_cast<unsigned char*>(uarg));
    case PIO_UNISCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_new(static_cast<u16*>(uarg));
    case GIO_UNISCRNMAP:
        return con_get_trans_new(static_cast<u16*>(uarg));
    case PIO_UNIMAPCLR: {
        if (!perm)
            return -EPERM;
        unimapinit ui;
        if (copy_from_user(&ui, uarg, sizeof(ui)))
            return -EFAULT;
        con_clear_unimap(fg_console, &ui);
        return 0;
    }
    case PIO_UNIMAP:
    case GIO_UNIMAP:
        return do_unimap_ioctl(cmd, static_cast<unimapdesc*>(uarg), perm);
    case PIO_CMAP:
        if (!perm)
            return -EPERM;
        return con_set_cmap(static_cast<unsigned char*>(uarg));
    case GIO_CMAP:
        return con_get_cmap(static_cast<unsigned char*>(uarg));
    case VT_LOCKSWITCH:
        if (!vt_superuser())
            return -EPERM;
        vt_dont_switch = 1;
        return 0;
    case VT_UNLOCKSWITCH:
        if (!vt_superuser())
            return -EPERM;
        vt_dont_switch = 0;
        return 0;
    }
    return -ENOIOCTLCMD;
}

void reset_vc(unsigned int new_console)
{
    vt_switch_state* vt = vt_cons[new_console];
    vt->vc_mode = KD_TEXT;
    kbd_table[new_console].kbdmode = VC_XLATE;
    vt->mode = VT_AUTO;
    vt->waitv = 0;
    vt->relsig = 0;
    vt->acqsig = 0;
    vt->frsig = 0;
    vt->vt_pid = -1;
    vt->vt_newvt = -1;
    reset_palette(vc_cons[new_console]);
}

void change_console(unsigned int new_console)
{
    if (int(new_console) == fg_console || vt_dont_switch || !vc_cons_allocated(new_console))
        return;
    vt_switch_state* vt = vt_cons[fg_console];
    // A controlling process is asked first; one that is gone loses control.
    if (vt->mode == VT_PROCESS) {
        if (kill_proc(vt->vt_pid, vt->relsig, 1) == 0) {
            vt->vt_newvt = int(new_console);
            return;
        }
        reset_vc(unsigned(fg_console));
    }
    if (vt->vc_mode == KD_GRAPHICS)
        return;
    complete_change_console(new_console);
}
