// Pseudo-terminals: pairs of terminals joined back to back, what is written
// to one end arriving as input at the other. BSD pairs have fixed numbers
// (masters 2:0-255, slaves 3:0-255); Unix98 pairs are handed out through
// /dev/ptmx (masters 128:0-255, slaves 136:0-255, the slave's node in the
// pty file system). The terminal core creates both ends of a pair together;
// this file supplies the four drivers and their operations.
#include <vemox/tty.h>
#include <vemox/devpts_fs.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr int NR_PTYS = 256;
constexpr int PTY_MAGIC = 0x5001;
// A pty never fills its flip buffer: the writer's 2048 bytes of flip area
// (character halves, then flag halves) bounce data copied from user space.
constexpr int PTY_BUF_SIZE = 2 * 2 * TTY_FLIPBUF_SIZE;
static_assert(__builtin_offsetof(tty_struct, flag_buf) ==
              __builtin_offsetof(tty_struct, char_buf) + 2 * TTY_FLIPBUF_SIZE);

// What an open end keeps of its pair: nothing waits on the pair, so the
// record is reduced to its magic word.
struct pty_struct {
    int magic;
};

int pty_refcount;
pty_struct pty_state[NR_PTYS], ptm_state[NR_PTYS];
tty_struct* pty_table[NR_PTYS];
tty_struct* ttyp_table[NR_PTYS];
termios* pty_termios[NR_PTYS];
termios* pty_termios_locked[NR_PTYS];
termios* ttyp_termios[NR_PTYS];
termios* ttyp_termios_locked[NR_PTYS];
tty_struct* ptm_table[NR_PTYS];
tty_struct* pts_table[NR_PTYS];
termios* ptm_termios[NR_PTYS];
termios* ptm_termios_locked[NR_PTYS];
termios* pts_termios[NR_PTYS];
termios* pts_termios_locked[NR_PTYS];

bool is_master(const tty_struct* tty)
{
    return tty->driver.subtype == PTY_TYPE_MASTER;
}

unsigned char* bounce_buffer(tty_struct* tty)
{
    return reinterpret_cast<unsigned char*>(tty) + __builtin_offsetof(tty_struct, char_buf);
}

[[gnu::always_inline]] inline int peer_room(tty_struct* to)
{
    // The usual peer discipline is reckoned in place.
    if (to->ldisc.receive_room == n_tty_receive_room)
        return n_tty_room(to);
    return to->ldisc.receive_room ? to->ldisc.receive_room(to) : 0;
}

void pty_close(tty_struct* tty, file*)
{
    if (!tty)
        return;
    if (is_master(tty)) {
        if (tty->count > 1)
            printk("master pty_close: count = %d!!\n", tty->count);
    } else if (tty->count > 2) {
        // Not its last close: the master's open counts once in the slave.
        return;
    }
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->poll_wait);
    wake_up_interruptible(&tty->write_wait);
    tty_state_set(tty, TTY_STATE_PACKET, false);
    tty_struct* o = tty->link;
    if (!o)
        return;
    tty_state_set(o, TTY_STATE_PACKET, false);
    wake_up_interruptible(&o->read_wait);
    wake_up_interruptible(&o->write_wait);
    wake_up_interruptible(&o->poll_wait);
    tty_set(o->flags, TTY_OTHER_CLOSED);
    if (is_master(tty)) {
        tty_set(tty->flags, TTY_OTHER_CLOSED);
        if (tty->driver.major == UNIX98_PTY_MASTER_MAJOR)
            devpts_pty_kill(int(MINOR(tty->device)) - tty->driver.minor_start +
                            tty->driver.name_base);
        tty_vhangup(o);
    }
}

// Delivery goes straight into the peer's discipline, in the writer's
// context; the peer's room bounds what is taken.
int pty_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    tty_struct* to = tty->link;
    if (!to || tty_state(tty, TTY_STATE_STOPPED))
        return 0;
    if (!from_user) {
        int n = peer_room(to);
        if (n > count)
            n = count;
        if (n > 0)
            to->ldisc.receive_buf(to, buf, nullptr, n);
        return n > 0 ? n : 0;
    }
    int written = 0;
    down(&tty->pty_sem);
    unsigned char* bounce = bounce_buffer(tty);
    while (count > 0) {
        int n = peer_room(to);
        if (n > count)
            n = count;
        if (n <= 0)
            break;
        if (n > PTY_BUF_SIZE)
            n = PTY_BUF_SIZE;
        n -= int(copy_from_user(bounce, buf, unsigned(n)));
        if (!n) {
            if (!written)
                written = -EFAULT;
            break;
        }
        // The peer's reader may have taken room back meanwhile.
        int room = peer_room(to);
        if (room <= 0)
            break;
        if (n > room)
            n = room;
        to->ldisc.receive_buf(to, bounce, nullptr, n);
        buf += n;
        count -= n;
        written += n;
    }
    up(&tty->pty_sem);
    return written;
}

int pty_write_room(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to || tty_state(tty, TTY_STATE_STOPPED))
        return 0;
    return peer_room(to);
}

// A master reports nothing pending while the slave's ring is less than
// half full, so that writers on the master are not held back by it.
int pty_chars_in_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to || !to->ldisc.chars_in_buffer)
        return 0;
    int count = to->ldisc.chars_in_buffer(to);
    if (!is_master(tty))
        return count;
    return count < N_TTY_BUF_SIZE / 2 ? 0 : count;
}

void pty_flush_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to)
        return;
    if (to->ldisc.flush_buffer)
        to->ldisc.flush_buffer(to);
    if (tty_state(to, TTY_STATE_PACKET)) {
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        wake_up_interruptible(&to->read_wait);
        wake_up_interruptible(&to->poll_wait);
    }
}

// A read on this end left room: wake the writer on the other side, and be
// ready to be called again by the next read that leaves little queued.
void pty_unthrottle(tty_struct* tty)
{
    tty_struct* o = tty->link;
    if (!o)
        return;
    if (tty_test(o->flags, TTY_DO_WRITE_WAKEUP) && o->ldisc.write_wakeup)
        o->ldisc.write_wakeup(o);
    tty_wake_up_interruptible2(&o->write_wait, &o->poll_wait);
    tty_set(tty->flags, TTY_THROTTLED);
}

int pty_open(tty_struct* tty, file*)
{
    if (!tty || !tty->link)
        return -ENODEV;
    int line = int(MINOR(tty->device)) - tty->driver.minor_start;
    if (line < 0 || line >= NR_PTYS)
        return -ENODEV;
    pty_struct* pty = static_cast<pty_struct*>(tty->driver.driver_state) + line;
    tty->driver_data = pty;
    if (tty_test(tty->flags, TTY_OTHER_CLOSED) || tty_test(tty->link->flags, TTY_PTY_LOCK) ||
        tty->link->count != 1)
        return -EIO;
    tty_clear(tty->link->flags, TTY_OTHER_CLOSED);
    tty_set(tty->flags, TTY_THROTTLED);
    return 0;
}

// Eight data bits, no parity and the receiver on, whatever is asked.
void pty_set_termios(tty_struct* tty, termios*)
{
    tty->termios->c_cflag &= ~(CSIZE | PARENB);
    tty->termios->c_cflag |= CS8 | CREAD;
}

int pty_set_lock(tty_struct* tty, unsigned long arg)
{
    int val;
    if (copy_from_user(&val, reinterpret_cast<const void*>(arg), sizeof(val)))
        return -EFAULT;
    if (val)
        tty_set(tty->flags, TTY_PTY_LOCK);
    else
        tty_clear(tty->flags, TTY_PTY_LOCK);
    return 0;
}

int pty_bsd_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long arg)
{
    if (!tty) {
        printk("pty_ioctl called with NULL tty!\n");
        return -EIO;
    }
    if (cmd == TIOCSPTLCK)
        return pty_set_lock(tty, arg);
    return -ENOIOCTLCMD;
}

int pty_unix98_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg)
{
    if (!tty) {
        printk("pty_unix98_ioctl called with NULL tty!\n");
        return -EIO;
    }
    if (cmd == TIOCGPTN) {
        int n = int(MINOR(tty->device)) - tty->driver.minor_start + tty->driver.name_base;
        return copy_to_user(reinterpret_cast<void*>(arg), &n, sizeof(n)) ? -EFAULT : 0;
    }
    return pty_bsd_ioctl(tty, filp, cmd, arg);
}

}  // namespace

tty_driver pty_driver, pty_slave_driver, ptm_driver, pts_driver;

namespace {

// A Unix98 driver: a copy of its BSD counterpart on its own numbers and
// tables, sharing the Unix98 pair state.
void unix98_copy(tty_driver& d, const tty_driver& from, const char* name, int major,
                 tty_driver* other, tty_struct** table, termios** termios_table,
                 termios** termios_locked)
{
    d = from;
    d.name = name;
    d.proc_entry = nullptr;
    d.major = s16(major);
    d.minor_start = 0;
    d.name_base = 0;
    d.num = NR_PTYS;
    d.other = other;
    d.table = table;
    d.termios_table = termios_table;
    d.termios_locked = termios_locked;
    d.driver_state = ptm_state;
}

}  // namespace

int pty_init()
{
    memset(pty_state, 0, sizeof(pty_state));
    memset(ptm_state, 0, sizeof(ptm_state));
    for (int i = 0; i < NR_PTYS; i++)
        pty_state[i].magic = ptm_state[i].magic = PTY_MAGIC;

    tty_driver& m = pty_driver;
    m = tty_driver{};
    m.magic = TTY_DRIVER_MAGIC;
    m.driver_name = "pty_master";
    m.name = "pty";
    m.major = PTY_MASTER_MAJOR;
    m.minor_start = 0;
    m.num = NR_PTYS;
    m.type = TTY_DRIVER_TYPE_PTY;
    m.subtype = PTY_TYPE_MASTER;
    m.init_termios = tty_std_termios;
    m.init_termios.c_iflag = 0;
    m.init_termios.c_oflag = 0;
    m.init_termios.c_cflag = B38400 | CS8 | CREAD;
    m.init_termios.c_lflag = 0;
    m.flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW;
    m.refcount = &pty_refcount;
    m.table = pty_table;
    m.termios_table = pty_termios;
    m.termios_locked = pty_termios_locked;
    m.driver_state = pty_state;
    m.other = &pty_slave_driver;
    m.open = pty_open;
    m.close = pty_close;
    m.write = pty_write;
    m.write_room = pty_write_room;
    m.chars_in_buffer = pty_chars_in_buffer;
    m.flush_buffer = pty_flush_buffer;
    m.unthrottle = pty_unthrottle;
    m.set_termios = pty_set_termios;

    tty_driver& s = pty_slave_driver;
    s = m;
    s.driver_name = "pty_slave";
    s.name = "ttyp";
    s.subtype = PTY_TYPE_SLAVE;
    s.major = PTY_SLAVE_MAJOR;
    s.proc_entry = nullptr;
    s.init_termios = tty_std_termios;
    s.init_termios.c_cflag = B38400 | CS8 | CREAD;
    s.table = ttyp_table;
    s.termios_table = ttyp_termios;
    s.termios_locked = ttyp_termios_locked;
    s.other = &pty_driver;

    if (tty_register_driver(&pty_driver))
        panic("Couldn't register pty driver");
    if (tty_register_driver(&pty_slave_driver))
        panic("Couldn't register pty slave driver");
    // Only the master answers the lock ioctl; the slave copy has none.
    pty_driver.ioctl = pty_bsd_ioctl;

    printk("pty: %d Unix98 ptys configured\n", NR_PTYS);

    unix98_copy(ptm_driver, pty_driver, "ptm", UNIX98_PTY_MASTER_MAJOR, &pts_driver, ptm_table,
                ptm_termios, ptm_termios_locked);
    unix98_copy(pts_driver, pty_slave_driver, "pts", UNIX98_PTY_SLAVE_MAJOR, &ptm_driver, pts_table,
                pts_termios, pts_termios_locked);
    ptm_driver.ioctl = pty_unix98_ioctl;

    if (tty_register_driver(&ptm_driver))
        panic("Couldn't register Unix98 ptm driver major %d", UNIX98_PTY_MASTER_MAJOR);
    if (tty_register_driver(&pts_driver))
        panic("Couldn't register Unix98 pts driver major %d", UNIX98_PTY_SLAVE_MAJOR);
    return 0;
}
