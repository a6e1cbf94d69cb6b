// The serial driver on the real (emulated) UART of the second line, with the
// chip in loopback: bytes written through the driver come back through its
// receive interrupt, the flip buffer and the line discipline. Skipped when
// the machine has no second port.
#include "selftest.h"
#include <vemox/console.h>
#include <vemox/fasync.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/sched.h>
#include <vemox/serial.h>
#include <vemox/signal.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr kdev_t TTYS1 = MKDEV(4, 65);
constexpr u16 PORT = 0x2F8;

struct open_port {
    tty_struct* tty = nullptr;
    termios settings{};
    termios locked{};
};

// Waits (a tenth of a second at most) until the discipline holds n input
// bytes. It spins: the port runs low-latency, so the receive interrupt
// hands bytes to the discipline at once, without the clock.
bool wait_for_input(tty_struct* tty, int n)
{
    for (int i = 0; i < 10000 && tty->read_cnt < n; i++)
        udelay(10);
    return tty->read_cnt >= n;
}

void send(tty_struct* tty, const char* s, int n)
{
    tty->driver.write(tty, 0, reinterpret_cast<const unsigned char*>(s), n);
}

// Takes the ring's bytes out (the discipline's state stays consistent
// enough for the next case: the ring is reset by a flush).
int take(tty_struct* tty, char* out, int max)
{
    int n = 0;
    while (n < max && tty->read_cnt) {
        out[n++] = char(tty->read_buf[tty->read_tail]);
        tty->read_tail = (tty->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
        tty->read_cnt--;
    }
    tty->ldisc.flush_buffer(tty);
    return n;
}

}  // namespace

SELFTEST(tty_serial_loopback)
{
    int failures = 0;
    tty_driver* driver = get_tty_driver(TTYS1);
    failures += CHECK(driver != nullptr);
    if (!driver)
        return failures;

    open_port p;
    p.tty = reinterpret_cast<tty_struct*>(get_free_page(GFP_KERNEL));
    tty_struct* tty = p.tty;
    initialize_tty_struct(tty);
    tty->device = TTYS1;
    tty->driver = *driver;
    tty->count = 1;
    p.settings = driver->init_termios;
    tty->termios = &p.settings;
    tty->termios_locked = &p.locked;
    failures += CHECK(tty->ldisc.open(tty) == 0);
    failures += CHECK(tty->driver.open(tty, nullptr) == 0);
    tty_state_set(tty, TTY_STATE_LOW_LATENCY, true);
    if (tty_test(tty->flags, TTY_IO_ERROR)) {
        printk("selftest tty_serial_loopback: no second serial port, skipped\n");
    } else {
        outb(inb(PORT + UART_MCR) | UART_MCR_LOOP, PORT + UART_MCR);

        // Raw: every byte value arrives unchanged.
        termios raw = p.settings;
        raw.c_iflag = 0;
        raw.c_oflag = 0;
        raw.c_lflag = 0;
        raw.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        change_termios(tty, &raw);
        failures += CHECK(tty_get_baud_rate(tty) == 115200);
        const char data[] = {'h', 'i', 0, '\xff', '\n', '\x7f'};
        send(tty, data, sizeof(data));
        failures += CHECK(wait_for_input(tty, sizeof(data)));
        char got[64];
        int n = take(tty, got, sizeof(got));
        failures += CHECK(n == int(sizeof(data)) && memcmp(got, data, sizeof(data)) == 0);

        // Canonical editing without echo (an echo would loop back too).
        termios canon = raw;
        canon.c_iflag = ICRNL;
        canon.c_lflag = ICANON | IEXTEN;
        memcpy(canon.c_cc, tty_std_termios.c_cc, sizeof(canon.c_cc));
        change_termios(tty, &canon);
        send(tty, "ab\x7f" "c\r", 5);
        failures += CHECK(wait_for_input(tty, 3));
        failures += CHECK(tty->canon_data == 1);
        n = take(tty, got, sizeof(got));
        failures += CHECK(n == 3 && memcmp(got, "ac\n", 3) == 0);

        // The counters saw every byte both ways.
        serial_icounter_struct icount{};
        unsigned long fs = get_fs();
        set_fs(KERNEL_DS_LIMIT);
        failures += CHECK(tty->driver.ioctl(tty, nullptr, TIOCGICOUNT,
                                            reinterpret_cast<unsigned long>(&icount)) == 0);
        set_fs(fs);
        failures += CHECK(icount.tx == 11 && icount.rx == 11);

        outb(inb(PORT + UART_MCR) & ~UART_MCR_LOOP, PORT + UART_MCR);
    }
    tty->driver.close(tty, nullptr);
    tty->ldisc.close(tty);
    free_page(reinterpret_cast<unsigned long>(tty));
    return failures;
}

// /dev/console through the terminal file operations, as the first program
// will use it: open reaches the serial console's line, a write goes out on
// it (the guest test looks for the line in the log), release frees all.
extern file_operations tty_fops;

namespace {

// An open of a terminal device through the terminal file operations, as a
// program's open makes it: the file on the open-file list, its own inode
// and dentry. Released (unless release() was called) and freed at the end.
struct tty_file {
    inode* ino = nullptr;
    dentry* d = nullptr;
    file* f = nullptr;
    tty_struct* tty = nullptr;
    int opened = -1;
    tty_file(kdev_t dev, unsigned flags)
    {
        ino = static_cast<inode*>(kmalloc(sizeof(inode), GFP_KERNEL));
        d = static_cast<dentry*>(kmalloc(sizeof(dentry), GFP_KERNEL));
        f = get_empty_filp();
        if (!ino || !d || !f)
            return;
        memset(ino, 0, sizeof(*ino));
        memset(d, 0, sizeof(*d));
        sema_init(&ino->i_sem, 1);
        ino->i_rdev = dev;
        d->d_inode = ino;
        f->f_dentry = d;
        f->f_op = &tty_fops;
        f->f_mode = FMODE_READ | FMODE_WRITE;
        f->f_flags = flags;
        opened = tty_fops.open(ino, f);
        if (!opened)
            tty = static_cast<tty_struct*>(f->private_data);
    }
    int release()
    {
        opened = -1;
        return f->f_op->release(ino, f);
    }
    ~tty_file()
    {
        if (!opened)
            release();
        if (f) {
            f->f_dentry = nullptr;
            put_filp(f);
        }
        kfree(d);
        kfree(ino);
    }
};

// A serial line's own device (4:64, the console's line), opened without
// making it anyone's controlling terminal.
struct line_file : tty_file {
    line_file() : tty_file(MKDEV(4, 64), O_NOCTTY | O_NONBLOCK) {}
};

}  // namespace

SELFTEST(tty_console_file)
{
    int failures = 0;
    console* co = serial_console_record();
    u32 saved_cflag = co->cflag;  // the first program's open still gets it
    tty_file con(MKDEV(5, 1), 0);
    failures += CHECK(con.f != nullptr);
    if (!con.f)
        return failures;
    failures += CHECK(con.opened == 0);
    tty_struct* tty = con.tty;
    failures += CHECK(tty && tty->magic == TTY_MAGIC);
    if (tty) {
        failures += CHECK(tty->device == MKDEV(4, 64));
        failures += CHECK(tty->count == 1);
        const char msg[] = "tty selftest: written through /dev/console\n";
        unsigned long fs = get_fs();
        set_fs(KERNEL_DS_LIMIT);
        down(&con.ino->i_sem);  // the write path expects the caller's inode lock
        failures += CHECK(tty_fops.write(con.f, msg, sizeof(msg) - 1, &con.f->f_pos) == int(sizeof(msg) - 1));
        up(&con.ino->i_sem);
        failures += CHECK(tty_fops.ioctl(con.ino, con.f, 0x54FF, 0) == -EINVAL);
        failures += CHECK(tty_fops.llseek(con.f, 0, 0) == -ESPIPE);
        set_fs(fs);
        tty_wait_until_sent(tty, HZ);
        failures += CHECK(con.release() == 0);
        failures += CHECK(get_tty_driver(MKDEV(4, 64))->table[0] == nullptr);
    }
    co->cflag = saved_cflag;
    return failures;
}

namespace {

bool sigio_pending()
{
    return sigismember(&current->signal, SIGIO);
}

void forget_sigio()
{
    spin_lock_irq(&current->sigmask_lock);
    sigdelset(&current->signal, SIGIO);
    recalc_sigpending(current);
    spin_unlock_irq(&current->sigmask_lock);
}

// The caller's blocked signals back as they were before a test.
void restore_blocked(const sigset_t& saved)
{
    spin_lock_irq(&current->sigmask_lock);
    current->blocked = saved;
    recalc_sigpending(current);
    spin_unlock_irq(&current->sigmask_lock);
}

}  // namespace

// The notification list: adding, updating the descriptor, removing.
SELFTEST(tty_fasync_helper_list)
{
    int failures = 0;
    fasync_struct* list = nullptr;
    file a{}, b{};
    failures += CHECK(fasync_helper(3, &a, 1, &list) == 1);
    failures += CHECK(fasync_helper(4, &b, 1, &list) == 1);
    failures += CHECK(list && list->fa_file == &b && list->magic == FASYNC_MAGIC);
    failures += CHECK(fasync_helper(7, &a, 1, &list) == 0);
    failures += CHECK(list && list->fa_next && list->fa_next->fa_fd == 7);
    failures += CHECK(fasync_helper(-1, &a, 0, &list) == 1);
    failures += CHECK(fasync_helper(-1, &a, 0, &list) == 0);
    failures += CHECK(list && list->fa_file == &b && !list->fa_next);
    failures += CHECK(fasync_helper(-1, &b, 0, &list) == 1);
    failures += CHECK(list == nullptr);
    return failures;
}

// A terminal file asking for notification: SIGIO reaches its owner when
// input arrives; switching it off, and a hang-up, take the file off the
// terminal's list.
SELFTEST(tty_fasync_sigio)
{
    int failures = 0;
    console* co = serial_console_record();
    u32 saved_cflag = co->cflag;
    sigset_t saved_blocked = current->blocked;
    {
        line_file lf;
        failures += CHECK(lf.opened == 0 && lf.tty);
        tty_struct* tty = lf.tty;
        if (tty) {
            failures += CHECK(lf.f->f_op->fasync(5, lf.f, 1) == 0);
            failures += CHECK(tty->fasync && tty->fasync->fa_file == lf.f && tty->fasync->fa_fd == 5);
            failures += CHECK(lf.f->f_owner.pid == current->pid);
            failures += CHECK(tty->minimum_to_wake == 1);

            spin_lock_irq(&current->sigmask_lock);
            sigaddset(&current->blocked, SIGIO);
            spin_unlock_irq(&current->sigmask_lock);
            forget_sigio();
            termios raw = *tty->termios;
            raw.c_lflag &= ~(ICANON | ECHO);
            change_termios(tty, &raw);
            tty->ldisc.receive_buf(tty, reinterpret_cast<const unsigned char*>("x"), nullptr, 1);
            failures += CHECK(sigio_pending());
            forget_sigio();

            failures += CHECK(lf.f->f_op->fasync(5, lf.f, 0) == 0);
            failures += CHECK(tty->fasync == nullptr && tty->minimum_to_wake == N_TTY_BUF_SIZE);
            tty->ldisc.receive_buf(tty, reinterpret_cast<const unsigned char*>("y"), nullptr, 1);
            failures += CHECK(!sigio_pending());

            failures += CHECK(lf.f->f_op->fasync(5, lf.f, 1) == 0);
            tty_vhangup(tty);
            failures += CHECK(tty_hung_up_p(lf.f));
            failures += CHECK(tty->fasync == nullptr);
            forget_sigio();
        }
    }
    restore_blocked(saved_blocked);
    co->cflag = saved_cflag;
    return failures;
}

// Job control leaves alone a caller that blocks or ignores the signal it
// would get: a background caller changing settings (SIGTTOU) goes ahead,
// a background reader (SIGTTIN) gets -EIO, and nobody is signalled.
SELFTEST(tty_job_control_blocked_or_ignored)
{
    int failures = 0;
    console* co = serial_console_record();
    u32 saved_cflag = co->cflag;
    signal_action saved_ttou = current->sig->action[SIGTTOU - 1];
    signal_action saved_ttin = current->sig->action[SIGTTIN - 1];
    sigset_t saved_blocked = current->blocked;
    tty_struct* saved_ctty = current->tty;
    {
        line_file lf;
        tty_struct* tty = lf.tty;
        failures += CHECK(tty != nullptr);
        if (tty) {
            failures += CHECK(!tty_signal_blocked_or_ignored(SIGTTOU));
            current->sig->action[SIGTTOU - 1].sa_handler = SIG_IGN_VALUE;
            current->sig->action[SIGTTIN - 1].sa_handler = SIG_IGN_VALUE;
            failures += CHECK(tty_signal_blocked_or_ignored(SIGTTOU));
            failures += CHECK(tty_signal_blocked_or_ignored(SIGTTIN));
            failures += CHECK(!tty_signal_blocked_or_ignored(SIGTSTP));

            // The caller in a background group of its own terminal.
            current->tty = tty;
            tty->pgrp = current->pgrp + 1000;
            failures += CHECK(tty_check_change(tty) == 0);
            char c;
            unsigned long fs = get_fs();
            set_fs(KERNEL_DS_LIMIT);
            failures += CHECK(lf.f->f_op->read(lf.f, &c, 1, &lf.f->f_pos) == -EIO);
            set_fs(fs);

            // Blocked rather than ignored: the same.
            current->sig->action[SIGTTOU - 1] = saved_ttou;
            spin_lock_irq(&current->sigmask_lock);
            sigaddset(&current->blocked, SIGTTOU);
            spin_unlock_irq(&current->sigmask_lock);
            failures += CHECK(tty_signal_blocked_or_ignored(SIGTTOU));
            failures += CHECK(tty_check_change(tty) == 0);
            failures += CHECK(!sigismember(&current->signal, SIGTTOU) &&
                              !sigismember(&current->signal, SIGTTIN));
            current->tty = saved_ctty;
            tty->pgrp = -1;
        }
    }
    current->sig->action[SIGTTOU - 1] = saved_ttou;
    current->sig->action[SIGTTIN - 1] = saved_ttin;
    restore_blocked(saved_blocked);
    co->cflag = saved_cflag;
    return failures;
}
