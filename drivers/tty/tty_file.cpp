// The file side of terminals: the operations of terminal device files
// (tty_fops) and of hung-up ones, creation and release of open terminals
// (init_dev, release_dev), and what the terminal code asks of open files.
#include <vemox/tty.h>
#include <vemox/guards.h>
#include <vemox/console_struct.h>
#include <vemox/fs.h>
#include <vemox/console.h>
#include <vemox/devpts_fs.h>
#include <vemox/fasync.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <uapi/errno.h>
#include <vemox/export.h>


namespace {

semaphore tty_sem = MUTEX;

int tty_fasync(int fd, file* filp, int on);

s64 tty_lseek(file*, s64, int) { return -ESPIPE; }

tty_struct* file_tty(file* f) { return static_cast<tty_struct*>(f->private_data); }

ssize_t hung_up_tty_read(file* f, char*, size_t, s64* ppos)
{
    return ppos != &f->f_pos ? -ESPIPE : 0;
}
ssize_t hung_up_tty_write(file* f, const char*, size_t, s64* ppos)
{
    return ppos != &f->f_pos ? -ESPIPE : -EIO;
}
unsigned int hung_up_tty_poll(file*, poll_table_struct*) { return 0x15D; }
int hung_up_tty_ioctl(inode*, file*, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

int check_tty_count(tty_struct* tty, const char* routine)
{
    int count = 0;
    for (file* f = inuse_filps; f; f = f->f_next)
        if (f->private_data == tty)
            count++;
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_SLAVE &&
        tty->link && tty->link->count)
        count++;
    if (tty->count != count) {
        char buf[64];
        printk("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty_name(tty, buf),
               tty->count, count, routine);
        return count;
    }
    return 0;
}

// One settings record per minor, kept in the driver's tables.
int fill_termios(tty_driver* d, int idx)
{
    if (!d->termios_table[idx]) {
        termios* t = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
        if (!t)
            return -ENOMEM;
        *t = d->init_termios;
        d->termios_table[idx] = t;
    }
    if (!d->termios_locked[idx]) {
        termios* t = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
        if (!t)
            return -ENOMEM;
        memset(t, 0, sizeof(*t));
        d->termios_locked[idx] = t;
    }
    return 0;
}

void release_mem(tty_struct* tty, int idx)
{
    tty_struct* o_tty = tty->link;
    if (o_tty) {
        o_tty->driver.table[idx] = nullptr;
        if (o_tty->driver.flags & TTY_DRIVER_RESET_TERMIOS) {
            kfree(o_tty->driver.termios_table[idx]);
            o_tty->driver.termios_table[idx] = nullptr;
        }
        o_tty->magic = 0;
        (*o_tty->driver.refcount)--;
        free_page(reinterpret_cast<unsigned long>(o_tty));
    }
    tty->driver.table[idx] = nullptr;
    if (tty->driver.flags & TTY_DRIVER_RESET_TERMIOS) {
        kfree(tty->driver.termios_table[idx]);
        tty->driver.termios_table[idx] = nullptr;
    }
    tty->magic = 0;
    (*tty->driver.refcount)--;
    free_page(reinterpret_cast<unsigned long>(tty));
}

// One end of a new terminal: its page and, where the driver has none yet,
// its settings records. undo() frees only what was made here.
struct new_end {
    tty_driver* driver;
    int idx;
    tty_struct* tty;
    bool made_termios, made_locked;

    int make(tty_driver* d, kdev_t device, int index)
    {
        driver = d;
        idx = index;
        made_termios = !d->termios_table[idx];
        made_locked = !d->termios_locked[idx];
        tty = reinterpret_cast<tty_struct*>(get_free_page(GFP_KERNEL));
        if (!tty)
            return -ENOMEM;
        initialize_tty_struct(tty);
        tty->device = device;
        tty->driver = *d;
        if (fill_termios(d, idx)) {
            undo();
            return -ENOMEM;
        }
        return 0;
    }
    void undo()
    {
        if (made_termios && driver->termios_table[idx]) {
            kfree(driver->termios_table[idx]);
            driver->termios_table[idx] = nullptr;
        }
        if (made_locked && driver->termios_locked[idx]) {
            kfree(driver->termios_locked[idx]);
            driver->termios_locked[idx] = nullptr;
        }
        free_page(reinterpret_cast<unsigned long>(tty));
    }
    // The end joins its driver's tables.
    void install()
    {
        driver->table[idx] = tty;
        tty->termios = driver->termios_table[idx];
        tty->termios_locked = driver->termios_locked[idx];
        (*driver->refcount)++;
    }
};

bool is_pty_master(const tty_driver* d)
{
    return d->type == TTY_DRIVER_TYPE_PTY && d->subtype == PTY_TYPE_MASTER;
}

// The open terminal of a device number, created on first open; the caller
// holds no lock. Both ends of a pseudo-terminal are created together, the
// master's open counting once in the slave.
int init_dev(kdev_t device, tty_struct** ret_tty)
{
    tty_driver* driver = get_tty_driver(device);
    if (!driver || !driver->table || !driver->termios_table || !driver->termios_locked)
        return -ENODEV;
    int idx = int(MINOR(device)) - driver->minor_start;
    down(&tty_sem);
    tty_struct* tty = driver->table[idx];
    if (tty) {
        if (tty_test(tty->flags, TTY_CLOSING)) {
            up(&tty_sem);
            return -EIO;
        }
        if (is_pty_master(driver)) {
            if (tty->count) {
                up(&tty_sem);
                return -EIO;
            }
            if (tty->link)
                tty->link->count++;
        }
        tty->count++;
        tty->driver = *driver;
        *ret_tty = tty;
        up(&tty_sem);
        return 0;
    }
    new_end end, other;
    if (end.make(driver, device, idx)) {
        up(&tty_sem);
        return -ENOMEM;
    }
    tty = end.tty;
    tty_struct* o_tty = nullptr;
    if (driver->type == TTY_DRIVER_TYPE_PTY) {
        tty_driver* od = driver->other;
        if (other.make(od, MKDEV(od->major, od->minor_start + idx), idx)) {
            end.undo();
            up(&tty_sem);
            return -ENOMEM;
        }
        o_tty = other.tty;
        other.install();
        if (driver->subtype == PTY_TYPE_MASTER)
            o_tty->count++;
        o_tty->link = tty;
        tty->link = o_tty;
    }
    end.install();
    tty->count++;
    int retval = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
    if (!retval && o_tty && o_tty->ldisc.open) {
        retval = o_tty->ldisc.open(o_tty);
        if (retval && tty->ldisc.close)
            tty->ldisc.close(tty);
    }
    if (retval) {
        printk("init_dev: ldisc open failed, clearing slot %d\n", idx);
        release_mem(tty, idx);
        up(&tty_sem);
        return retval;
    }
    *ret_tty = tty;
    up(&tty_sem);
    return 0;
}

// The slots of an end in its driver's tables must hold it; otherwise the
// message for the first that does not, and false.
bool slots_hold(tty_struct* tty, int idx, bool other_end, tty_struct* named)
{
    static const char* const own[] = {"release_dev: driver.table[%d] not tty for (%s)\n",
                                      "release_dev: driver.termios[%d] not termios for (%s)\n",
                                      "release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n"};
    static const char* const peer[] = {"release_dev: other->table[%d] not o_tty for (%s)\n",
                                       "release_dev: other->termios[%d] not o_termios for (%s)\n",
                                       "release_dev: other->termios_locked[%d] not o_termios_locked for (%s)\n"};
    tty_driver& d = tty->driver;
    int bad = d.table[idx] != tty ? 0
              : d.termios_table[idx] != tty->termios ? 1
              : d.termios_locked[idx] != tty->termios_locked ? 2
                                                          : -1;
    if (bad < 0)
        return true;
    char buf[64];
    printk((other_end ? peer : own)[bad], idx, tty_name(named, buf));
    return false;
}

// Wakes every sleeper of the end's queues; whether anyone was there. A
// diverted console writer inside the end's write call counts too, from the
// moment it enters the write semaphore until it has given it back: between
// its sleeps it is on no queue, and it finds the end closing when it next
// looks.
bool wake_all(tty_struct* tty)
{
    bool woken = tty->atomic_write.count < 1;
    waitqueue** queues[] = {&tty->read_wait, &tty->poll_wait, &tty->write_wait};
    for (waitqueue** q : queues) {
        if (waitqueue_active(q)) {
            wake_up(q);
            woken = true;
        }
    }
    return woken;
}

// An end that goes away takes no new opens and no more diverted console
// writes; a writer already diverted to it sees the mark and leaves.
void mark_closing(tty_struct* tty)
{
    tty_set(tty->flags, TTY_CLOSING);
    if (redirect == tty)
        redirect = nullptr;
}

// How long a close waits for the sleepers of an end that goes away.
constexpr long RELEASE_WAIT_LIMIT = 10 * HZ;

void release_dev(file* filp)
{
    // Held by the closing calls already; a last reference dropped elsewhere
    // takes it here, as the end of a console diversion needs it.
    kernel_lock_guard k;
    tty_struct* tty = file_tty(filp);
    if (tty_paranoia_check(tty, tty_file_device(filp), "release_dev"))
        return;
    check_tty_count(tty, "release_dev");
    tty_fasync(-1, filp, 0);
    int idx = int(MINOR(tty->device)) - tty->driver.minor_start;
    bool pty_master = is_pty_master(&tty->driver);
    tty_struct* o_tty = tty->link;
    if (idx < 0 || idx >= tty->driver.num) {
        char buf[64];
        printk("release_dev: bad idx when trying to free (%s)\n", tty_name(tty, buf));
        return;
    }
    if (!slots_hold(tty, idx, false, tty))
        return;
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY) {
        if (!o_tty || !slots_hold(o_tty, idx, true, tty))
            return;
        if (o_tty->link != tty) {
            printk("release_dev: bad pty pointers\n");
            return;
        }
    }
    if (tty->driver.close)
        tty->driver.close(tty, filp);

    // Sleepers on an end that goes away are woken until none is left. Only
    // a sleeper that holds no file of the end can still be there (a console
    // write diverted to it); it leaves when it sees the end marked closing,
    // and the diversion ends at once so that no new one comes. An entry that
    // never leaves (its sleeper gone without taking it off) keeps the pair:
    // freeing it would leave the entry on freed memory, and waiting for ever
    // would hold the closer, in exit as often as not, for good.
    bool tty_closing, o_tty_closing, told = false, keep = false;
    for (unsigned long start = jiffies;;) {
        tty_closing = tty->count <= 1;
        o_tty_closing = o_tty && o_tty->count <= (pty_master ? 1 : 0);
        if (tty_closing)
            mark_closing(tty);
        if (o_tty_closing)
            mark_closing(o_tty);
        bool woken = false;
        if (tty_closing)
            woken |= wake_all(tty);
        if (o_tty_closing)
            woken |= wake_all(o_tty);
        if (!woken)
            break;
        char buf[64];
        if (!told)
            printk("release_dev: %s: read/write wait queue active!\n", tty_name(tty, buf));
        told = true;
        if (long(jiffies - start) > RELEASE_WAIT_LIMIT) {
            printk("release_dev: %s: a sleeper never left, the pair is kept\n", tty_name(tty, buf));
            keep = true;
            break;
        }
        schedule();
    }
    if (pty_master && --o_tty->count < 0) {
        char buf[64];
        printk("release_dev: bad pty slave count (%d) for %s\n", o_tty->count, tty_name(o_tty, buf));
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        char buf[64];
        printk("release_dev: bad tty->count (%d) for %s\n", tty->count, tty_name(tty, buf));
        tty->count = 0;
    }
    filp->private_data = nullptr;
    if (tty_closing)
        tty_set(tty->flags, TTY_CLOSING);
    if (o_tty_closing)
        tty_set(o_tty->flags, TTY_CLOSING);
    if (tty_closing || o_tty_closing) {
        read_lock(&tasklist_lock);
        task_struct* p;
        for_each_task(p) {
            if ((tty_closing && p->tty == tty) || (o_tty_closing && p->tty == o_tty))
                p->tty = nullptr;
        }
        read_unlock(&tasklist_lock);
        if ((tty_closing && redirect == tty) || (o_tty_closing && redirect == o_tty))
            redirect = nullptr;
    }
    // A pair is freed only when both ends are unused.
    if (!tty_closing || (o_tty && !o_tty_closing) || keep)
        return;

    tty_struct* ends[] = {tty, o_tty};
    for (tty_struct* t : ends) {
        if (!t)
            continue;
        if (t->ldisc.close)
            t->ldisc.close(t);
        t->ldisc = ldiscs[N_TTY];
        t->termios->c_line = N_TTY;
    }
    // No queued flip or hang-up work may refer to the terminal once freed.
    run_task_queue(&tq_timer);
    run_task_queue(&tq_scheduler);
    release_mem(tty, idx);
}

ssize_t tty_read(file* f, char* buf, size_t count, s64* ppos)
{
    if (ppos != &f->f_pos)
        return -ESPIPE;
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, tty_file_device(f), "tty_read"))
        return -EIO;
    if (tty_test(tty->flags, TTY_IO_ERROR))
        return -EIO;
    if (!tty->ldisc.read)
        return -EIO;
    int i = tty->ldisc.read(tty, f, reinterpret_cast<unsigned char*>(buf), unsigned(count));
    if (i > 0 && f->f_dentry && f->f_dentry->d_inode)
        f->f_dentry->d_inode->i_atime = long(xtime.tv_sec);
    return i;
}

ssize_t tty_write(file* f, const char* buf, size_t count, s64* ppos)
{
    if (ppos != &f->f_pos)
        return -ESPIPE;
    tty_struct* tty = file_tty(f);
    kdev_t dev = tty_file_device(f);
    // A diverted console write holds no file of the tty it goes to: it reads
    // the diversion and enters the tty's write semaphore under the big
    // kernel lock, under which the tty's last close ends the diversion
    // before it waits for that semaphore to be free. The close thus never
    // frees the tty under such a write.
    bool console = is_console_device(dev);
    kernel_lock_guard k;
    if (!console)
        k.unlock();
    if (console && redirect)
        tty = redirect;
    if (tty_paranoia_check(tty, dev, "tty_write"))
        return -EIO;
    if (!tty->driver.write || tty_test(tty->flags, TTY_IO_ERROR) || !tty->ldisc.write)
        return -EIO;
    inode* ino = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    if (ino)
        up(&ino->i_sem);
    int interrupted = down_interruptible(&tty->atomic_write);
    if (console)
        k.unlock();
    if (interrupted) {
        if (ino)
            down(&ino->i_sem);
        return -ERESTARTSYS;
    }
    // A diverted console write that waited here while the tty was last
    // closed: the close waits for it to leave.
    if (tty_test(tty->flags, TTY_CLOSING)) {
        up(&tty->atomic_write);
        if (ino)
            down(&ino->i_sem);
        return -EIO;
    }
    ssize_t written = 0;
    int ret = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    if (tty_test(tty->flags, TTY_NO_WRITE_SPLIT)) {
        ret = tty->ldisc.write(tty, f, p, unsigned(count));
        if (ret > 0)
            written = ret;
    } else {
        while (count) {
            unsigned size = count > 8192 ? 8192 : unsigned(count);
            ret = tty->ldisc.write(tty, f, p, size);
            if (ret <= 0)
                break;
            written += ret;
            p += ret;
            count -= size_t(ret);
            if (!count)
                break;
            if (signal_pending(current)) {
                ret = -ERESTARTSYS;
                break;
            }
            if (current->need_resched)
                schedule();
        }
    }
    if (written && ino)
        ino->i_mtime = long(xtime.tv_sec);
    up(&tty->atomic_write);
    if (ino)
        down(&ino->i_sem);
    return written ? written : ret;
}

unsigned int tty_poll(file* f, poll_table_struct* wait)
{
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, tty_file_device(f), "tty_poll"))
        return 0;
    return tty->ldisc.poll ? tty->ldisc.poll(tty, f, wait) : 0;
}

int tty_file_ioctl(inode*, file* f, unsigned int cmd, unsigned long arg)
{
    return tty_ioctl(file_tty(f), f, cmd, arg);
}

int tty_release(inode*, file* f)
{
    release_dev(f);
    return 0;
}

// Asynchronous notification: SIGIO to the file's owner when input arrives.
// While someone is notified, every byte wakes; without anyone, a reader
// sets its own threshold.
int tty_fasync(int fd, file* filp, int on)
{
    tty_struct* tty = file_tty(filp);
    if (tty_paranoia_check(tty, tty_file_device(filp), "tty_fasync"))
        return 0;
    int retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval <= 0)
        return retval;
    bool waiters = waitqueue_active(&tty->read_wait) || waitqueue_active(&tty->poll_wait);
    if (on) {
        if (!waiters)
            tty->minimum_to_wake = 1;
        if (!filp->f_owner.pid) {
            filp->f_owner.pid = tty->pgrp > 0 ? -tty->pgrp : current->pid;
            filp->f_owner.uid = static_cast<unsigned short>(current->uid);
            filp->f_owner.euid = static_cast<unsigned short>(current->euid);
        }
    } else if (!tty->fasync && !waiters) {
        tty->minimum_to_wake = N_TTY_BUF_SIZE;
    }
    return 0;
}

int tty_open(inode* ino, file* filp);

// A free Unix98 master, the lowest number first: it is locked until its
// holder unlocks the slave, whose node appears in the pty file system.
// A number whose pair still exists is passed over: its master is open, or
// closed with its hung-up slave still held, and could not be opened anyway.
int ptmx_init_dev(tty_struct** ret_tty)
{
    tty_driver& m = ptm_driver;
    tty_driver& s = *m.other;
    for (int idx = 0; idx < m.num; idx++) {
        if (m.table[idx])
            continue;
        if (init_dev(MKDEV(m.major, m.minor_start + idx), ret_tty))
            continue;
        tty_set((*ret_tty)->flags, TTY_PTY_LOCK);
        devpts_pty_new(s.name_base + idx, MKDEV(s.major, s.minor_start + idx));
        return 0;
    }
    return -EIO;
}

}  // namespace

file_operations tty_fops = {
    tty_lseek, tty_read, tty_write,   nullptr,    tty_poll, tty_file_ioctl, nullptr,
    tty_open,  nullptr,  tty_release, nullptr,    tty_fasync, nullptr,      nullptr,
    nullptr,
};

file_operations hung_up_tty_fops = {
    tty_lseek, hung_up_tty_read, hung_up_tty_write, nullptr, hung_up_tty_poll,
    hung_up_tty_ioctl, nullptr, nullptr, nullptr, tty_release, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};

namespace {

int tty_open(inode* ino, file* filp)
{
retry_open:
    bool noctty = filp->f_flags & O_NOCTTY;
    unsigned saved_flags = filp->f_flags;
    kdev_t device = ino->i_rdev;
    if (device == MKDEV(5, 0)) {
        if (!current->tty)
            return -ENXIO;
        device = current->tty->device;
        filp->f_flags |= O_NONBLOCK;
    }
    if (device == MKDEV(4, 0)) {
        // The foreground virtual console.
        device = MKDEV(4, fg_console + 1);
        noctty = true;
    }
    if (device == MKDEV(5, 1)) {
        device = tty_console_device();
        if (!device)
            return -ENODEV;
        filp->f_flags |= O_NONBLOCK;
        noctty = true;
    }
    tty_struct* tty = nullptr;
    int retval;
    if (device == MKDEV(5, 2)) {
        retval = ptmx_init_dev(&tty);
        noctty = true;
    } else
        retval = init_dev(device, &tty);
    if (retval)
        return retval;
    filp->private_data = tty;
    check_tty_count(tty, "tty_open");
    if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
        noctty = true;
    retval = tty->driver.open ? tty->driver.open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;
    if (!retval && tty_test(tty->flags, TTY_EXCLUSIVE) && !tty_current_is_superuser())
        retval = -EBUSY;
    if (retval) {
        release_dev(filp);
        if (retval != -ERESTARTSYS || signal_pending_current())
            return retval;
        schedule();
        filp->f_op = &tty_fops;
        goto retry_open;
    }
    if (!noctty && current->leader && !current->tty && tty->session == 0) {
        current->tty = tty;
        current->tty_old_pgrp = 0;
        tty->session = current->session;
        tty->pgrp = current->pgrp;
    }
    if (tty->driver.type == TTY_DRIVER_TYPE_SERIAL && tty->driver.subtype == SERIAL_TYPE_CALLOUT &&
        tty->count == 1) {
        static int nr_warns;
        if (nr_warns < 5) {
            char buf[64];
            printk("<4>tty_io: process %d (%s) used obsolete /dev/%s - update software to use "
                   "/dev/ttyS%d\n",
                   current->pid, current->comm, tty_name(tty, buf),
                   int(MINOR(tty->device)) - tty->driver.minor_start + tty->driver.name_base);
            nr_warns++;
        }
    }
    return 0;
}

}  // namespace

// The file part of a hang-up: every open file of the terminal gets the
// hung-up operations, except console files (4:0, 5:1), which stay as they
// are. Returns the number of files switched, and the last console file
// found in *cons_filp.
int tty_hangup_files(tty_struct* tty, file** cons_filp)
{
    int closecount = 0;
    *cons_filp = nullptr;
    check_tty_count(tty, "do_tty_hangup");
    for (file* f = inuse_filps; f; f = f->f_next) {
        if (f->private_data != tty)
            continue;
        if (is_console_device(tty_file_device(f))) {
            *cons_filp = f;
            continue;
        }
        if (f->f_op != &tty_fops)
            continue;
        closecount++;
        tty_fasync(-1, f, 0);
        f->f_op = &hung_up_tty_fops;
    }
    return closecount;
}

bool tty_task_has_open(task_struct* p, tty_struct* tty)
{
    files_table* files = p->files;
    if (!files)
        return false;
    for (int i = 0; i < files->max_fds; i++) {
        file* f = files->fd[i];
        if (f && f->f_op == &tty_fops && f->private_data == tty)
            return true;
    }
    return false;
}

kdev_t tty_file_device(file* f)
{
    return f && f->f_dentry && f->f_dentry->d_inode ? f->f_dentry->d_inode->i_rdev : 0;
}
int tty_file_nonblocking(file* f) { return f && (f->f_flags & O_NONBLOCK); }
void tty_file_set_nonblocking(file* f, int on)
{
    if (!f)
        return;
    if (on)
        f->f_flags |= O_NONBLOCK;
    else
        f->f_flags &= ~O_NONBLOCK;
}
int tty_hung_up_p(file* f) { return f && f->f_op == &hung_up_tty_fops; }

int tty_register_major(unsigned major, const char* name)
{
    return register_chrdev(major, name, &tty_fops);
}
int tty_unregister_major(unsigned major, const char* name)
{
    return unregister_chrdev(major, name);
}

// Adds (on) or removes (off) the file on a notification list. Adding a
// file already listed updates its descriptor (0); a change of the list
// gives 1. The list is read from interrupts, so it changes with interrupts
// globally disabled.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp)
{
    fasync_struct* new_fa = nullptr;
    if (on) {
        new_fa = static_cast<fasync_struct*>(kmalloc(sizeof(fasync_struct), GFP_KERNEL));
        if (!new_fa)
            return -ENOMEM;
    }
    fasync_struct* unused = new_fa;
    int result = 0;
    {
        global_irq_guard guard;
        fasync_struct** fp = fapp;
        fasync_struct* fa;
        for (; (fa = *fp); fp = &fa->fa_next) {
            if (fa->fa_file != filp)
                continue;
            if (on) {
                fa->fa_fd = fd;
            } else {
                *fp = fa->fa_next;
                unused = fa;
                result = 1;
            }
            break;
        }
        if (!fa && on) {
            new_fa->magic = FASYNC_MAGIC;
            new_fa->fa_fd = fd;
            new_fa->fa_file = filp;
            new_fa->fa_next = *fapp;
            *fapp = new_fa;
            unused = nullptr;
            result = 1;
        }
    }
    kfree(unused);
    return result;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(tty_hung_up_p);
EXPORT_SYMBOL(fasync_helper);
}  // namespace
