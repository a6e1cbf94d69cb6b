// The terminal core: the driver and line-discipline registries, naming and
// checking of terminals, job-control tests, output flow control, the
// receive flip buffer, speeds, the common terminal ioctls and the early
// start-up of the terminal layer (console_init, tty_init).
#include <vemox/guards.h>
#include <vemox/tty.h>
#include <vemox/console_struct.h>
#include <vemox/keyboard.h>
#include <vemox/selection.h>
#include <vemox/consolemap.h>
#include <vemox/capability.h>
#include <vemox/console.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/config.h>
#include <vemox/module.h>
#include <vemox/panic.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" {
termios tty_std_termios;
tty_ldisc ldiscs[NR_LDISCS];
tty_driver* tty_drivers;
tty_struct* redirect;
const int baud_table[] = {0,       50,      75,      110,     134,     150,     200,    300,
                          600,     1200,    1800,    2400,    4800,    9600,    19200,  38400,
                          57600,   115200,  230400,  460800,  500000,  576000,  921600, 1000000,
                          1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
const int n_baud_table = sizeof(baud_table) / sizeof(int);
}
static_assert(sizeof(baud_table) / sizeof(int) == 31);

namespace {

constexpr int SIGHUP = 1, SIGWINCH = 28, SIGTTOU = 22;

int get_user_int(int* v, unsigned long arg)
{
    return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof(int)) ? -EFAULT : 0;
}
int put_user_int(int v, unsigned long arg)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(int)) ? -EFAULT : 0;
}

void do_tty_hangup_task(void* data) { tty_vhangup(static_cast<tty_struct*>(data)); }

int send_break(tty_struct* tty, long duration)
{
    tty_set_current_interruptible();
    tty->driver.break_ctl(tty, -1);
    if (!signal_pending_current())
        schedule_timeout(duration);
    tty->driver.break_ctl(tty, 0);
    tty_set_current_running();
    return signal_pending_current() ? -EINTR : 0;
}

int tiocsctty(tty_struct* tty, int arg)
{
    if (current->leader && current->session == tty->session)
        return 0;
    if (!current->leader || current->tty)
        return -EPERM;
    if (tty->session > 0) {
        // Taking a terminal over from another session.
        if (arg == 1 && tty_current_is_superuser()) {
            read_lock(&tasklist_lock);
            task_struct* p;
            for_each_task(p) {
                if (p->tty == tty)
                    p->tty = nullptr;
            }
            read_unlock(&tasklist_lock);
        } else
            return -EPERM;
    }
    current->tty = tty;
    current->tty_old_pgrp = 0;
    tty->session = current->session;
    tty->pgrp = current->pgrp;
    return 0;
}

int tiocswinsz(tty_struct* tty, tty_struct* real_tty, unsigned long arg)
{
    winsize tmp;
    if (copy_from_user(&tmp, reinterpret_cast<const void*>(arg), sizeof(tmp)))
        return -EFAULT;
    if (!memcmp(&tmp, &tty->winsize, sizeof(tmp)))
        return 0;
    if (tty->pgrp > 0)
        kill_pg(tty->pgrp, SIGWINCH, 1);
    if (real_tty->pgrp != tty->pgrp && real_tty->pgrp > 0)
        kill_pg(real_tty->pgrp, SIGWINCH, 1);
    tty->winsize = tmp;
    real_tty->winsize = tmp;
    return 0;
}

}  // namespace

int tty_register_ldisc(int disc, tty_ldisc* new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    if (new_ldisc) {
        ldiscs[disc] = *new_ldisc;
        ldiscs[disc].flags |= LDISC_FLAG_DEFINED;
        ldiscs[disc].num = disc;
    } else
        memset(&ldiscs[disc], 0, sizeof(tty_ldisc));
    return 0;
}

tty_driver* get_tty_driver(kdev_t device)
{
    int major = int(MAJOR(device));
    int minor = int(MINOR(device));
    for (tty_driver* p = tty_drivers; p; p = p->next) {
        if (p->major != major || minor < p->minor_start)
            continue;
        if (minor >= p->minor_start + p->num)
            continue;
        return p;
    }
    return nullptr;
}

char* tty_name(tty_struct* tty, char* buf)
{
    if (tty)
        sprintf(buf, "%s%d", tty->driver.name,
                int(MINOR(tty->device)) - tty->driver.minor_start + tty->driver.name_base);
    else
        strcpy(buf, "NULL tty");
    return buf;
}

int tty_paranoia_report(tty_struct* tty, kdev_t device, const char* routine)
{
    if (!tty) {
        printk("Warning: null TTY for (%02x:%02x) in %s\n", MAJOR(device), MINOR(device), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        printk("Warning: bad magic number for tty struct (%02x:%02x) in %s\n", MAJOR(device),
               MINOR(device), routine);
        return 1;
    }
    return 0;
}

int tty_check_change(tty_struct* tty)
{
    if (!tty_is_current_ctty(tty))
        return 0;
    if (tty->pgrp <= 0) {
        printk("tty_check_change: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == tty->pgrp)
        return 0;
    if (is_ignored(SIGTTOU))
        return 0;
    if (is_orphaned_pgrp(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, SIGTTOU, 1);
    return -ERESTARTSYS;
}

void stop_tty(tty_struct* tty)
{
    if (tty_state(tty, TTY_STATE_STOPPED))
        return;
    tty_state_set(tty, TTY_STATE_STOPPED, true);
    if (tty->link && tty_state(tty->link, TTY_STATE_PACKET)) {
        tty->ctrl_status &= u8(~TIOCPKT_START);
        tty->ctrl_status |= TIOCPKT_STOP;
        wake_up_interruptible(&tty->link->read_wait);
        wake_up_interruptible(&tty->link->poll_wait);
    }
    if (tty->driver.stop)
        tty->driver.stop(tty);
}

void start_tty(tty_struct* tty)
{
    if (!tty_state(tty, TTY_STATE_STOPPED) || tty_state(tty, TTY_STATE_FLOW_STOPPED))
        return;
    tty_state_set(tty, TTY_STATE_STOPPED, false);
    if (tty->link && tty_state(tty->link, TTY_STATE_PACKET)) {
        tty->ctrl_status &= u8(~TIOCPKT_STOP);
        tty->ctrl_status |= TIOCPKT_START;
        wake_up_interruptible(&tty->link->read_wait);
        wake_up_interruptible(&tty->link->poll_wait);
    }
    if (tty->driver.start)
        tty->driver.start(tty);
    if (tty_test(tty->flags, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
        tty->ldisc.write_wakeup(tty);
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->poll_wait);
}

void tty_hangup(tty_struct* tty) { queue_task(&tty->hangup_task, &tq_scheduler); }

void wait_for_keypress()
{
    console* c = console_drivers;
    if (c && c->wait_key)
        c->wait_key(c);
}

void do_SAK(tty_struct* tty)
{
    if (!tty)
        return;
    if (tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    if (tty->driver.flush_buffer)
        tty->driver.flush_buffer(tty);
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->tty == tty || (tty->session > 0 && p->session == tty->session) ||
            tty_task_has_open(p, tty))
            send_sig(9, p, 1);
    }
    read_unlock(&tasklist_lock);
}

void flush_to_ldisc(void* private_)
{
    tty_struct* tty = static_cast<tty_struct*>(private_);
    // A reader holds the ring: try again at the next tick.
    if (tty_test(tty->flags, TTY_DONT_FLIP)) {
        queue_task(&tty->flip_task, &tq_timer);
        return;
    }
    unsigned char* cp;
    char* fp;
    int count;
    {
        global_irq_guard guard;
        if (tty->buf_num) {
            cp = tty->char_buf + TTY_FLIPBUF_SIZE;
            fp = tty->flag_buf + TTY_FLIPBUF_SIZE;
            tty->buf_num = 0;
            tty->char_buf_ptr = tty->char_buf;
            tty->flag_buf_ptr = tty->flag_buf;
        } else {
            cp = tty->char_buf;
            fp = tty->flag_buf;
            tty->buf_num = 1;
            tty->char_buf_ptr = tty->char_buf + TTY_FLIPBUF_SIZE;
            tty->flag_buf_ptr = tty->flag_buf + TTY_FLIPBUF_SIZE;
        }
        count = tty->flip_count;
        tty->flip_count = 0;
    }
    if (tty->ldisc.receive_buf)
        tty->ldisc.receive_buf(tty, cp, fp, count);
}

void tty_flip_buffer_push(tty_struct* tty)
{
    if (tty_state(tty, TTY_STATE_LOW_LATENCY))
        flush_to_ldisc(tty);
    else
        queue_task(&tty->flip_task, &tq_timer);
}

int tty_get_baud_rate(tty_struct* tty)
{
    unsigned i = tty->termios->c_cflag & CBAUD;
    if (i & CBAUDEX) {
        i &= ~CBAUDEX;
        if (i < 1 || i + 15 >= unsigned(n_baud_table))
            tty->termios->c_cflag &= ~CBAUDEX;
        else
            i += 15;
    }
    if (i == 15 && tty->alt_speed) {
        if (!tty_state(tty, TTY_STATE_WARNED)) {
            tty_state_set(tty, TTY_STATE_WARNED, true);
            printk("Use of setserial/setrocket to set SPD_* flags is deprecated\n");
        }
        return tty->alt_speed;
    }
    return baud_table[i];
}

void tty_default_put_char(tty_struct* tty, unsigned char ch) { tty->driver.write(tty, 0, &ch, 1); }

void initialize_tty_struct(tty_struct* tty)
{
    memset(tty, 0, sizeof(tty_struct));
    tty->magic = TTY_MAGIC;
    tty->ldisc = ldiscs[N_TTY];
    tty->pgrp = -1;
    tty->char_buf_ptr = tty->char_buf;
    tty->flag_buf_ptr = tty->flag_buf;
    tty->flip_task.routine = flush_to_ldisc;
    tty->flip_task.data = tty;
    sema_init(&tty->pty_sem, 1);
    tty->hangup_task.routine = do_tty_hangup_task;
    tty->hangup_task.data = tty;
    sema_init(&tty->atomic_read, 1);
    sema_init(&tty->atomic_write, 1);
    tty->read_lock = SPIN_LOCK_UNLOCKED;
}

int tty_set_ldisc(tty_struct* tty, int ldisc)
{
    if (ldisc < N_TTY || ldisc >= NR_LDISCS)
        return -EINVAL;
    if constexpr (config::kmod) {
        if (!(ldiscs[ldisc].flags & LDISC_FLAG_DEFINED)) {
            char modname[20];
            sprintf(modname, "tty-ldisc-%d", ldisc);
            request_module(modname);
        }
    }
    if (!(ldiscs[ldisc].flags & LDISC_FLAG_DEFINED))
        return -EINVAL;
    if (tty->ldisc.num == ldisc)
        return 0;
    tty_ldisc o_ldisc = tty->ldisc;
    tty_wait_until_sent(tty, 0);
    if (tty->ldisc.close)
        tty->ldisc.close(tty);
    tty->ldisc = ldiscs[ldisc];
    tty->termios->c_line = u8(ldisc);
    int retval = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
    if (retval < 0) {
        tty->ldisc = o_ldisc;
        tty->termios->c_line = u8(tty->ldisc.num);
        if (tty->ldisc.open && tty->ldisc.open(tty) < 0) {
            tty->ldisc = ldiscs[N_TTY];
            tty->termios->c_line = N_TTY;
            if (tty->ldisc.open) {
                int r = tty->ldisc.open(tty);
                if (r < 0) {
                    char buf[64];
                    panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, buf), -r);
                }
            }
        }
    }
    if (tty->ldisc.num != o_ldisc.num && tty->driver.set_ldisc)
        tty->driver.set_ldisc(tty);
    return retval;
}

int tty_register_driver(tty_driver* driver)
{
    if (driver->flags & TTY_DRIVER_INSTALLED)
        return 0;
    int error = tty_register_major(unsigned(driver->major), driver->name);
    if (error < 0)
        return error;
    if (error > 0 && !driver->major)
        driver->major = s16(error);
    if (!driver->put_char)
        driver->put_char = tty_default_put_char;
    driver->prev = nullptr;
    driver->next = tty_drivers;
    if (tty_drivers)
        tty_drivers->prev = driver;
    tty_drivers = driver;
    proc_tty_register_driver(driver);
    return error;
}

int tty_unregister_driver(tty_driver* driver)
{
    if (*driver->refcount)
        return -EBUSY;
    tty_driver* p;
    const char* othername = nullptr;
    bool found = false;
    for (p = tty_drivers; p; p = p->next) {
        if (p == driver)
            found = true;
        else if (p->major == driver->major)
            othername = p->name;
    }
    if (!found)
        return -ENOENT;
    if (othername)
        tty_register_major(unsigned(driver->major), othername);
    else {
        int retval = tty_unregister_major(unsigned(driver->major), driver->name);
        if (retval)
            return retval;
    }
    if (driver->prev)
        driver->prev->next = driver->next;
    else
        tty_drivers = driver->next;
    if (driver->next)
        driver->next->prev = driver->prev;
    for (int i = 0; i < driver->num; i++) {
        if (driver->termios_table && driver->termios_table[i]) {
            kfree(driver->termios_table[i]);
            driver->termios_table[i] = nullptr;
        }
        if (driver->termios_locked && driver->termios_locked[i]) {
            kfree(driver->termios_locked[i]);
            driver->termios_locked[i] = nullptr;
        }
    }
    proc_tty_unregister_driver(driver);
    return 0;
}

// The common ioctls; a command neither they, the driver nor the discipline
// know gives -EINVAL.
int tty_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg)
{
    if (tty_paranoia_check(tty, tty ? tty->device : 0, "tty_ioctl"))
        return -EINVAL;
    tty_struct* real_tty = tty;
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
        real_tty = tty->link;

    if (!tty->driver.break_ctl) {
        switch (cmd) {
        case TIOCSBRK:
        case TIOCCBRK:
            if (tty->driver.ioctl)
                return tty->driver.ioctl(tty, filp, cmd, arg);
            return -EINVAL;
        case TCSBRK:
        case TCSBRKP: {
            int retval = -ENOIOCTLCMD;
            if (tty->driver.ioctl)
                retval = tty->driver.ioctl(tty, filp, cmd, arg);
            return retval == -ENOIOCTLCMD ? 0 : retval;
        }
        }
    }

    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending_current())
                return -EINTR;
        }
        break;
    }
    }

    switch (cmd) {
    case TCSBRK:
        return arg ? 0 : send_break(tty, HZ / 4);
    case TIOCEXCL:
        tty_set(tty->flags, TTY_EXCLUSIVE);
        return 0;
    case TIOCNXCL:
        tty_clear(tty->flags, TTY_EXCLUSIVE);
        return 0;
    case TIOCSCTTY:
        return tiocsctty(tty, int(arg));
    case TIOCGPGRP:
        if (tty == real_tty && current->tty != real_tty)
            return -ENOTTY;
        return put_user_int(real_tty->pgrp, arg);
    case TIOCSPGRP: {
        int retval = tty_check_change(real_tty);
        if (retval == -EIO)
            return -ENOTTY;
        if (retval)
            return retval;
        if (!current->tty || current->tty != real_tty || real_tty->session != current->session)
            return -ENOTTY;
        int pgrp;
        if (get_user_int(&pgrp, arg))
            return -EFAULT;
        if (pgrp < 0)
            return -EINVAL;
        if (session_of_pgrp(pgrp) != current->session)
            return -EPERM;
        real_tty->pgrp = pgrp;
        return 0;
    }
    case TIOCSTI: {
        if (current->tty != tty && !tty_current_is_superuser())
            return -EPERM;
        unsigned char ch;
        if (copy_from_user(&ch, reinterpret_cast<const void*>(arg), 1))
            return -EFAULT;
        char mbz = 0;
        if (tty->ldisc.receive_buf)
            tty->ldisc.receive_buf(tty, &ch, &mbz, 1);
        return 0;
    }
    case TIOCGWINSZ:
        return copy_to_user(reinterpret_cast<void*>(arg), &tty->winsize, sizeof(winsize)) ? -EFAULT
                                                                                           : 0;
    case TIOCSWINSZ:
        return tiocswinsz(tty, real_tty, arg);
    case TIOCCONS:
        // Diverting every console write is an administrator's act.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // /dev/console and /dev/tty0 open the real console's own terminal:
        // the node the file was opened on, as for a console write, says
        // the call ends a diversion rather than makes one.
        if (is_console_device(tty_file_device(filp))) {
            redirect = nullptr;
            return 0;
        }
        if (redirect)
            return -EBUSY;
        redirect = real_tty;
        return 0;
    case FIONBIO: {
        int nonblock;
        if (get_user_int(&nonblock, arg))
            return -EFAULT;
        tty_file_set_nonblocking(filp, nonblock);
        return 0;
    }
    case TIOCNOTTY:
        if (current->tty != tty)
            return -ENOTTY;
        if (current->leader)
            disassociate_ctty(0);
        current->tty = nullptr;
        return 0;
    case TIOCSETD: {
        int ldisc;
        if (get_user_int(&ldisc, arg))
            return -EFAULT;
        return tty_set_ldisc(tty, ldisc);
    }
    case TIOCGETD:
        return put_user_int(tty->ldisc.num, arg);
    case TCSBRKP:
        return send_break(tty, arg ? long(arg) * (HZ / 10) : HZ / 4);
    case TIOCTTYGSTRUCT:
        // The image holds kernel addresses: for the superuser only.
        if (!tty_current_is_superuser())
            return -EPERM;
        return copy_to_user(reinterpret_cast<void*>(arg), tty, sizeof(tty_struct)) ? -EFAULT : 0;
    case TIOCSBRK:
        tty->driver.break_ctl(tty, -1);
        return 0;
    case TIOCCBRK:
        tty->driver.break_ctl(tty, 0);
        return 0;
    case TIOCVEMOX:
        return tiocvemox(tty, arg);
    case TIOCGSID:
        if ((tty == real_tty && current->tty != real_tty) || real_tty->session <= 0)
            return -ENOTTY;
        return put_user_int(real_tty->session, arg);
    }

    int retval = -ENOIOCTLCMD;
    if (tty->driver.ioctl)
        retval = tty->driver.ioctl(tty, filp, cmd, arg);
    if (retval == -ENOIOCTLCMD && tty->ldisc.ioctl)
        retval = tty->ldisc.ioctl(tty, filp, cmd, arg);
    if (retval == -ENOIOCTLCMD)
        retval = -EINVAL;
    return retval;
}

unsigned long console_init(unsigned long kmem_start, unsigned long)
{
    memset(ldiscs, 0, sizeof(ldiscs));
    tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);

    termios& t = tty_std_termios;
    memset(&t, 0, sizeof(t));
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    static const u8 cc[NCCS] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0, 1, 0, 0x11, 0x13,
                                0x1A, 0,    0x12, 0x0F, 0x17, 0x16, 0, 0, 0};
    memcpy(t.c_cc, cc, sizeof(cc));

    // The virtual consoles first, then the serial one.
    kmem_start = con_init(kmem_start);
    return serial_console_init(kmem_start);
}

// Hangs the terminal up at once: buffers flushed, sleepers woken, the
// session told, the terminal no longer anyone's controlling terminal.
// Switching the open files to the hung-up operations is the file layer's
// part of the work.
void tty_vhangup(tty_struct* tty)
{
    if (!tty)
        return;
    // The open files' operations, the session's terminal and the discipline
    // change under the big kernel lock, as every system call on them runs;
    // the deferred hang-up comes from the scheduler queue without it.
    kernel_lock_guard k;
    file* cons_filp;
    int closecount = tty_hangup_files(tty, &cons_filp);
    {
        global_irq_guard guard;
        if (tty->ldisc.flush_buffer)
            tty->ldisc.flush_buffer(tty);
        if (tty->driver.flush_buffer)
            tty->driver.flush_buffer(tty);
        if (tty_test(tty->flags, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
            tty->ldisc.write_wakeup(tty);
    }
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->poll_wait);

    if ((tty->driver.flags & TTY_DRIVER_RESET_TERMIOS) && tty->termios)
        *tty->termios = tty->driver.init_termios;
    if (tty->ldisc.num != ldiscs[N_TTY].num) {
        if (tty->ldisc.close)
            tty->ldisc.close(tty);
        tty->ldisc = ldiscs[N_TTY];
        if (tty->termios)
            tty->termios->c_line = N_TTY;
        if (tty->ldisc.open) {
            int i = tty->ldisc.open(tty);
            if (i < 0)
                printk("do_tty_hangup: N_TTY open: error %d\n", -i);
        }
    }

    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (tty->session > 0 && p->session == tty->session && p->leader) {
            send_sig(SIGHUP, p, 1);
            send_sig(18, p, 1);
            if (tty->pgrp > 0)
                p->tty_old_pgrp = tty->pgrp;
        }
        if (p->tty == tty)
            p->tty = nullptr;
    }
    read_unlock(&tasklist_lock);

    tty->flags = 0;
    tty->session = 0;
    tty->pgrp = -1;
    tty->ctrl_status = 0;
    if (cons_filp) {
        if (tty->driver.close)
            for (int n = 0; n < closecount; n++)
                tty->driver.close(tty, cons_filp);
    } else if (tty->driver.hangup)
        tty->driver.hangup(tty);
}

// Whether a registered terminal driver serves the number (the device
// registry asks before opening majors 4 and 5).
bool tty_driver_serves(kdev_t device) { return get_tty_driver(device) != nullptr; }

void disassociate_ctty(int on_exit)
{
    tty_struct* tty = current->tty;
    if (!tty) {
        if (current->tty_old_pgrp) {
            kill_pg(current->tty_old_pgrp, SIGHUP, on_exit);
            kill_pg(current->tty_old_pgrp, 18, on_exit);
        }
        return;
    }
    int tty_pgrp = tty->pgrp;
    if (on_exit && tty->driver.type != TTY_DRIVER_TYPE_PTY)
        tty_vhangup(tty);
    if (tty_pgrp > 0) {
        kill_pg(tty_pgrp, SIGHUP, on_exit);
        if (!on_exit)
            kill_pg(tty_pgrp, 18, on_exit);
    }
    current->tty_old_pgrp = 0;
    tty->session = 0;
    tty->pgrp = -1;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->session == current->session)
            p->tty = nullptr;
    }
    read_unlock(&tasklist_lock);
}

namespace {

// The drivers that only reserve the numbers the core itself serves.
int system_refcount;
tty_driver dev_tty_driver, dev_syscons_driver, dev_ptmx_driver, dev_console_driver;

void register_system_driver(tty_driver* d, const char* driver_name, const char* name,
                            int major, int minor, s16 subtype, const char* failure)
{
    *d = tty_driver{};
    d->magic = TTY_DRIVER_MAGIC;
    d->driver_name = driver_name;
    d->name = name;
    d->major = s16(major);
    d->minor_start = s16(minor);
    d->num = 1;
    d->type = TTY_DRIVER_TYPE_SYSTEM;
    d->subtype = subtype;
    d->refcount = &system_refcount;
    if (tty_register_driver(d))
        panic("%s", failure);
}

}  // namespace

int tty_init()
{
    register_system_driver(&dev_tty_driver, "/dev/tty", "tty", 5, 0, SYSTEM_TYPE_TTY,
                           "Couldn't register /dev/tty driver\n");
    register_system_driver(&dev_syscons_driver, "/dev/console", "console", 5, 1,
                           SYSTEM_TYPE_SYSCONS, "Couldn't register /dev/console driver\n");
    register_system_driver(&dev_ptmx_driver, "/dev/ptmx", "ptmx", 5, 2, SYSTEM_TYPE_SYSPTMX,
                           "Couldn't register /dev/ptmx driver\n");
    register_system_driver(&dev_console_driver, "/dev/tty0", "tty0", 4, 0, SYSTEM_TYPE_CONSOLE,
                           "Couldn't register /dev/tty0 driver\n");
    kbd_init();
    rs_init();
    pty_init();
    vcs_init();
    console_map_init();
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(tty_register_driver);
EXPORT_SYMBOL(tty_unregister_driver);
EXPORT_SYMBOL(tty_hangup);
EXPORT_SYMBOL(tty_check_change);
EXPORT_SYMBOL(tty_flip_buffer_push);
EXPORT_SYMBOL(tty_get_baud_rate);
EXPORT_SYMBOL(do_SAK);
EXPORT_SYMBOL(tty_std_termios);
}  // namespace
