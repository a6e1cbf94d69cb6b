// The system-request keys and the emergency sync and read-only remount
// they schedule for the buffer flush thread.
#include <vemox/guards.h>
#include <vemox/keyboard.h>
#include <vemox/kbd_kern.h>
#include <vemox/console_struct.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/sysrq.h>
#include <vemox/tty.h>
#include <asm/entry_deps.h>
#include <uapi/mode.h>

// Switches the quotas of a device off (the quota code).
void quota_off(kdev_t dev, short type);

int emergency_sync_scheduled;
// On from the start; kernel/sysrq in the sysctl tree switches it.
int sysrq_enabled = 1;

namespace {

constexpr int EMERG_SYNC = 1, EMERG_REMOUNT = 2;

// Forces the signal on every user process; with init included its process
// id is moved out of the way of process 1's protection first. A send to all
// processes, as kill(-1) is: under the task list's lock, so that a fork
// either links its child before the walk or sees the signal on its caller
// and starts again, the child never escaping. Taken here in the keyboard's
// or serial port's interrupt: its writers hold it with interrupts off.
void send_sig_all(int sig, bool even_init)
{
    read_guard g(tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (!p->pid || p->mm == &init_mm)
            continue;
        if (p->pid == 1) {
            if (!even_init)
                continue;
            p->pid = 0x8000;
        }
        force_group_sig_info(sig, SEND_SIG_KERNEL, p);
    }
}

void wake_flush(int how)
{
    emergency_sync_scheduled = how;
    wakeup_bdflush(0);
}

bool is_local_disk(kdev_t dev)
{
    unsigned major = MAJOR(dev);
    return major == 3 || major == 8 || major == 22 || major == 33 || major == 34 ||
           (major >= 65 && major <= 71);
}

void go_sync(kdev_t dev, bool remount)
{
    printk("<6>%sing device %s ... ", remount ? "Remount" : "Sync", kdevname(dev));
    if (!remount) {
        fsync_dev(dev);
        printk("OK\n");
        return;
    }
    super_block* sb = get_super(dev);
    if (!sb) {
        printk("Superblock not found\n");
        return;
    }
    if (sb->s_flags & MS_RDONLY) {
        printk("R/O\n");
        return;
    }
    quota_off(dev, -1);
    fsync_dev(dev);
    int flags = int(MS_RDONLY);
    if (!sb->s_op || !sb->s_op->remount_fs) {
        printk("nothing to do\n");
        return;
    }
    int err = sb->s_op->remount_fs(sb, &flags, nullptr);
    if (err) {
        printk("error %d\n", err);
        return;
    }
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (unsigned(flags) & MS_RMT_MASK);
    for (vfsmnt* m = vfsmntlist; m; m = m->mnt_next)
        if (m->mnt_sb == sb)
            m->mnt_flags = sb->s_flags;
    printk("OK\n");
}

}  // namespace

void do_emergency_sync()
{
    kernel_lock_guard k;
    int how = emergency_sync_scheduled;
    emergency_sync_scheduled = 0;
    bool remount = how == EMERG_REMOUNT;
    if (remount)
        for (file* f = inuse_filps; f; f = f->f_next)
            if (f->f_dentry && f->f_dentry->d_inode && S_ISREG(f->f_dentry->d_inode->i_mode))
                f->f_mode &= ~2;
    for (vfsmnt* m = vfsmntlist; m; m = m->mnt_next)
        if (is_local_disk(m->mnt_dev))
            go_sync(m->mnt_dev, remount);
    for (vfsmnt* m = vfsmntlist; m; m = m->mnt_next)
        if (!is_local_disk(m->mnt_dev) && MAJOR(m->mnt_dev))
            go_sync(m->mnt_dev, remount);
    printk("<6>Done.\n");
}

void handle_sysrq(int key, register_frame* regs, kbd_state* kbd, tty_struct* tty)
{
    if (!key)
        return;
    int orig_log_level = console_loglevel;
    console_loglevel = 7;
    printk("<6>SysRq: ");
    switch (key) {
    case 'r':
        if (kbd) {
            kbd->kbdmode = 0;  // translate
            printk("Keyboard mode set to XLATE\n");
        }
        break;
    case 'k':
        printk("SAK\n");
        if (tty)
            do_SAK(tty);
        reset_vc(unsigned(fg_console));
        break;
    case 'b':
        printk("Resetting\n");
        machine_restart(nullptr);
        break;
    case 'o':
        if (sysrq_power_off) {
            printk("Power off\n");
            sysrq_power_off();
        }
        break;
    case 's':
        printk("Emergency Sync\n");
        wake_flush(EMERG_SYNC);
        break;
    case 'u':
        printk("Emergency Remount R/O\n");
        wake_flush(EMERG_REMOUNT);
        break;
    case 'p':
        printk("Show Regs\n");
        if (regs)
            show_regs(regs);
        break;
    case 't':
        printk("Show State\n");
        show_state();
        break;
    case 'm':
        printk("Show Memory\n");
        show_mem();
        break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        printk("Log level set to %d\n", key - '0');
        orig_log_level = key - '0';
        break;
    case 'e':
        printk("Terminate All Tasks\n");
        send_sig_all(15, false);
        orig_log_level = 8;
        break;
    case 'i':
        printk("Kill All Tasks\n");
        send_sig_all(9, false);
        orig_log_level = 8;
        break;
    case 'l':
        printk("Kill ALL Tasks (even init)\n");
        send_sig_all(9, true);
        orig_log_level = 8;
        break;
    default:
        if (kbd)
            printk("unRaw ");
        if (tty)
            printk("saK ");
        printk("Boot ");
        if (sysrq_power_off)
            printk("Off ");
        printk("Sync Unmount showPc showTasks showMem loglevel0-8 tErm kIll killalL\n");
    }
    console_loglevel = orig_log_level;
}
