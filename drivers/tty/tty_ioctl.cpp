// Terminal settings: changing and reporting them in the 36-byte and the old
// 17-byte form, the locked-settings mask, draining output, and the
// discipline-level ioctls of N_TTY (n_tty_ioctl), which the core offers
// every command it and the driver do not handle.
#include <vemox/tty.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4;

int get_user_int(int* v, unsigned long arg)
{
    return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof(int)) ? -EFAULT : 0;
}
int put_user_int(int v, unsigned long arg)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(int)) ? -EFAULT : 0;
}

void unset_locked_termios(termios* t, const termios* old, const termios* locked)
{
    if (!locked) {
        printk("Warning?!? termios_locked is NULL.\n");
        return;
    }
    auto nolock = [](u32 n, u32 o, u32 l) { return (n & ~l) | (o & l); };
    t->c_iflag = nolock(t->c_iflag, old->c_iflag, locked->c_iflag);
    t->c_oflag = nolock(t->c_oflag, old->c_oflag, locked->c_oflag);
    t->c_cflag = nolock(t->c_cflag, old->c_cflag, locked->c_cflag);
    t->c_lflag = nolock(t->c_lflag, old->c_lflag, locked->c_lflag);
    t->c_line = locked->c_line ? old->c_line : t->c_line;
    for (int i = 0; i < NCCS; i++)
        t->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : t->c_cc[i];
}

bool soft_flow(const termios* t)
{
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
}

void termio_to_termios(const termio* tio, termios* t)
{
    t->c_iflag = (t->c_iflag & 0xFFFF0000u) | tio->c_iflag;
    t->c_oflag = (t->c_oflag & 0xFFFF0000u) | tio->c_oflag;
    t->c_cflag = (t->c_cflag & 0xFFFF0000u) | tio->c_cflag;
    t->c_lflag = (t->c_lflag & 0xFFFF0000u) | tio->c_lflag;
    memcpy(t->c_cc, tio->c_cc, NCC);
}

int set_termios(tty_struct* tty, unsigned long arg, int opt)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    termios tmp = *tty->termios;
    if (opt & TERMIOS_TERMIO) {
        termio tio;
        if (copy_from_user(&tio, reinterpret_cast<const void*>(arg), sizeof(tio)))
            return -EFAULT;
        termio_to_termios(&tio, &tmp);
    } else if (copy_from_user(&tmp, reinterpret_cast<const void*>(arg), sizeof(tmp)))
        return -EFAULT;

    if ((opt & TERMIOS_FLUSH) && tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending_current())
            return -EINTR;
    }
    change_termios(tty, &tmp);
    return 0;
}

int get_termio(tty_struct* tty, unsigned long arg)
{
    termio tio{};
    tio.c_iflag = u16(tty->termios->c_iflag);
    tio.c_oflag = u16(tty->termios->c_oflag);
    tio.c_cflag = u16(tty->termios->c_cflag);
    tio.c_lflag = u16(tty->termios->c_lflag);
    tio.c_line = tty->termios->c_line;
    memcpy(tio.c_cc, tty->termios->c_cc, NCC);
    return copy_to_user(reinterpret_cast<void*>(arg), &tio, sizeof(tio)) ? -EFAULT : 0;
}

// Input bytes of the complete lines, end-of-file markers not counted.
int inq_canon(tty_struct* tty)
{
    if (!tty->canon_data || !tty->read_buf)
        return 0;
    int head = tty->canon_head;
    int tail = tty->read_tail;
    int nr = (head - tail) & (N_TTY_BUF_SIZE - 1);
    while (head != tail) {
        if (((tty->read_flags[tail >> 5] >> (tail & 31)) & 1) && tty->read_buf[tail] == 0)
            nr--;
        tail = (tail + 1) & (N_TTY_BUF_SIZE - 1);
    }
    return nr;
}

void send_prio_char(tty_struct* tty, char ch)
{
    if (tty->driver.send_xchar) {
        tty->driver.send_xchar(tty, ch);
        return;
    }
    bool was_stopped = tty_state(tty, TTY_STATE_STOPPED);
    if (was_stopped)
        start_tty(tty);
    tty->driver.write(tty, 0, reinterpret_cast<const unsigned char*>(&ch), 1);
    if (was_stopped)
        stop_tty(tty);
}

}  // namespace

void change_termios(tty_struct* tty, termios* new_termios)
{
    termios old = *tty->termios;
    bool canon_change;
    {
        global_irq_guard guard;
        *tty->termios = *new_termios;
        unset_locked_termios(tty->termios, &old, tty->termios_locked);
        canon_change = (old.c_lflag ^ tty->termios->c_lflag) & ICANON;
        if (canon_change) {
            // The partial line becomes plain input.
            memset(tty->read_flags, 0, sizeof(tty->read_flags));
            tty->canon_head = tty->read_tail;
            tty->canon_data = 0;
            disc_set(tty, N_ERASING, false);
        }
    }
    if (canon_change && !L_FLAG(tty, ICANON) && tty->read_cnt) {
        wake_up_interruptible(&tty->read_wait);
        wake_up_interruptible(&tty->poll_wait);
    }

    if (tty->link && tty_state(tty->link, TTY_STATE_PACKET)) {
        bool old_flow = soft_flow(&old);
        bool new_flow = soft_flow(tty->termios);
        if (old_flow != new_flow) {
            tty->ctrl_status &= u8(~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP));
            tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            wake_up_interruptible(&tty->link->read_wait);
            wake_up_interruptible(&tty->link->poll_wait);
        }
    }

    if (tty->driver.set_termios)
        tty->driver.set_termios(tty, &old);
    if (tty->ldisc.set_termios)
        tty->ldisc.set_termios(tty, &old);
}

void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    if (!tty->driver.chars_in_buffer)
        return;
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&tty->write_wait, &wait);
    bool interrupted = false;
    for (;;) {
        tty_set_current_interruptible();
        if (signal_pending_current()) {
            interrupted = true;
            break;
        }
        if (!tty->driver.chars_in_buffer(tty))
            break;
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
    }
    tty_set_current_running();
    remove_wait_queue(&tty->write_wait, &wait);
    if (!interrupted && tty->driver.wait_until_sent)
        tty->driver.wait_until_sent(tty, int(timeout == MAX_SCHEDULE_TIMEOUT ? 0 : timeout));
}

int n_tty_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg)
{
    (void)filp;
    tty_struct* real_tty = tty;
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
        real_tty = tty->link;
    int retval;

    switch (cmd) {
    case TCGETS:
        return copy_to_user(reinterpret_cast<void*>(arg), real_tty->termios, sizeof(termios))
                   ? -EFAULT
                   : 0;
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT);
    case TCSETS:
        return set_termios(real_tty, arg, 0);
    case TCGETA:
        return get_termio(real_tty, arg);
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TCXONC:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            if (!tty_state(tty, TTY_STATE_FLOW_STOPPED)) {
                tty_state_set(tty, TTY_STATE_FLOW_STOPPED, true);
                stop_tty(tty);
            }
            break;
        case TCOON:
            if (tty_state(tty, TTY_STATE_FLOW_STOPPED)) {
                tty_state_set(tty, TTY_STATE_FLOW_STOPPED, false);
                start_tty(tty);
            }
            break;
        case TCIOFF:
            if (CC(tty, VSTOP))
                send_prio_char(tty, char(CC(tty, VSTOP)));
            break;
        case TCION:
            if (CC(tty, VSTART))
                send_prio_char(tty, char(CC(tty, VSTART)));
            break;
        default:
            return -EINVAL;
        }
        return 0;
    case TCFLSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCIFLUSH:
            if (tty->ldisc.flush_buffer)
                tty->ldisc.flush_buffer(tty);
            break;
        case TCIOFLUSH:
            if (tty->ldisc.flush_buffer)
                tty->ldisc.flush_buffer(tty);
            [[fallthrough]];
        case TCOFLUSH:
            if (tty->driver.flush_buffer)
                tty->driver.flush_buffer(tty);
            break;
        default:
            return -EINVAL;
        }
        return 0;
    case TIOCOUTQ:
        return put_user_int(tty->driver.chars_in_buffer ? tty->driver.chars_in_buffer(tty) : 0, arg);
    case TIOCINQ:
        return put_user_int(L_FLAG(tty, ICANON) ? inq_canon(tty) : tty->read_cnt, arg);
    case TIOCGLCKTRMIOS:
        return copy_to_user(reinterpret_cast<void*>(arg), real_tty->termios_locked, sizeof(termios))
                   ? -EFAULT
                   : 0;
    case TIOCSLCKTRMIOS:
        if (!tty_current_is_superuser())
            return -EPERM;
        return copy_from_user(real_tty->termios_locked, reinterpret_cast<const void*>(arg),
                              sizeof(termios))
                   ? -EFAULT
                   : 0;
    case TIOCPKT: {
        if (tty->driver.type != TTY_DRIVER_TYPE_PTY || tty->driver.subtype != PTY_TYPE_MASTER)
            return -ENOTTY;
        int pktmode;
        retval = get_user_int(&pktmode, arg);
        if (retval)
            return retval;
        if (pktmode) {
            if (!tty_state(tty, TTY_STATE_PACKET)) {
                tty_state_set(tty, TTY_STATE_PACKET, true);
                tty->link->ctrl_status = 0;
            }
        } else
            tty_state_set(tty, TTY_STATE_PACKET, false);
        return 0;
    }
    case TIOCGSOFTCAR:
        return put_user_int(C_FLAG(tty, CLOCAL) ? 1 : 0, arg);
    case TIOCSSOFTCAR: {
        int on;
        retval = get_user_int(&on, arg);
        if (retval)
            return retval;
        tty->termios->c_cflag = (tty->termios->c_cflag & ~CLOCAL) | (on ? CLOCAL : 0);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(n_tty_ioctl);
EXPORT_SYMBOL(tty_wait_until_sent);
}  // namespace
