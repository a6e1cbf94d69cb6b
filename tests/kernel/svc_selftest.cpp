// Self-tests of the idle loop's switch, the reboot call's checks and the interval timers on the running kernel. With the
// word "selftest_restart" on the command line the last of them restarts
// the machine through the reboot call (QEMU's -no-reboot then ends the run).
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/pipe.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/time.h>
#include <asm/kernel_syscalls.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <uapi/reboot.h>

// Defined first so that it is placed last in the table (the compiler emits
// a file's entries in reverse): the restart ends the run.
SELFTEST(svc_restart_when_asked)
{
    if (!strstr(saved_command_line, "selftest_restart"))
        return 0;
    printk(KERN_INFO "selftest: restarting through the %s\n",
           reboot_thru_bios ? "BIOS reset entry" : "keyboard controller");
    sys_reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    return 1;  // still running: the restart failed
}

SELFTEST(svc_idle_and_reboot_checks)
{
    int failures = 0;
    int h = hlt_counter;
    disable_hlt();
    failures += CHECK(hlt_counter == h + 1);
    enable_hlt();
    failures += CHECK(hlt_counter == h);
    failures += CHECK(current->pid != 0 && sys_idle() == -EPERM);
    failures += CHECK(sys_reboot(0, 0, int(REBOOT_CMD_RESTART), nullptr) == -EINVAL);
    int cad = C_A_D;
    failures += CHECK(sys_reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), 0x7777, nullptr) == -EINVAL);
    failures += CHECK(C_A_D == cad);
    // Power-off without a power-management hook returns (the chipset's
    // soft-off, the hook at start-up, is set aside for the check).
    void (*hook)() = acpi_power_off;
    acpi_power_off = nullptr;
    machine_power_off();
    acpi_power_off = hook;
    return failures;
}

SELFTEST(svc_real_timer_counts_down)
{
    int failures = 0;
    itimerval v{{0, 0}, {5, 0}}, out;
    failures += CHECK(do_setitimer(ITIMER_REAL, &v, nullptr) == 0);
    failures += CHECK(do_getitimer(ITIMER_REAL, &out) == 0);
    failures += CHECK(out.it_value.tv_sec <= 5 && out.it_value.tv_sec >= 4);
    itimerval off{};
    failures += CHECK(do_setitimer(ITIMER_REAL, &off, &out) == 0);
    failures += CHECK(do_getitimer(ITIMER_REAL, &out) == 0 && out.it_value.tv_sec == 0 && out.it_value.tv_usec == 0);
    return failures;
}

// A pipe through its file operations: what goes in comes out, FIONREAD
// counts it, and a copy that faults moves nothing and reports -EFAULT.
SELFTEST(svc_pipe_copy_and_faults)
{
    int failures = 0;
    int fd[2];
    if (CHECK(do_pipe(fd) == 0))
        return 1;
    file* r = fget(fd[0]);
    file* w = fget(fd[1]);
    inode* i = r->f_dentry->d_inode;
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    down(&i->i_sem);
    failures += CHECK(w->f_op->write(w, "0123456789", 10, &w->f_pos) == 10);
    up(&i->i_sem);
    int n = -1;
    failures += CHECK(w->f_op->ioctl(i, w, FIONREAD, reinterpret_cast<unsigned long>(&n)) == 0 && n == 10);
    failures += CHECK(w->f_op->ioctl(i, w, 0x5401, 0) == -EINVAL);
    failures += CHECK(r->f_op->write(r, "x", 1, &r->f_pos) == -EBADF);
    failures += CHECK(r->f_op->llseek(r, 0, 0) == -ESPIPE);
    s64 pos = 0;
    char buf[16];
    failures += CHECK(r->f_op->read(r, buf, 4, &pos) == -ESPIPE);
    set_fs(fs);

    // User addresses the task has not mapped.
    char* bad = reinterpret_cast<char*>(0x1000);
    failures += CHECK(r->f_op->read(r, bad, 4, &r->f_pos) == -EFAULT);
    failures += CHECK(i->i_size == 10);
    down(&i->i_sem);
    failures += CHECK(w->f_op->write(w, bad, 4, &w->f_pos) == -EFAULT);
    up(&i->i_sem);
    failures += CHECK(i->i_size == 10);

    set_fs(KERNEL_DS_LIMIT);
    failures += CHECK(r->f_op->read(r, buf, sizeof buf, &r->f_pos) == 10 && memcmp(buf, "0123456789", 10) == 0);
    r->f_flags |= O_NONBLOCK;
    failures += CHECK(r->f_op->read(r, buf, 1, &r->f_pos) == -EAGAIN);
    failures += CHECK(r->f_op->read(r, buf, 0, &r->f_pos) == 0);
    set_fs(fs);
    failures += CHECK(pipe_poll(r, nullptr) == 0x104);
    fput(r);
    fput(w);
    sys_close(fd[1]);
    r = fget(fd[0]);
    failures += CHECK(pipe_poll(r, nullptr) == 0x114);
    fput(r);
    sys_close(fd[0]);
    return failures;
}

extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
extern "C" long sys_modify_ldt(int func, void* ptr, unsigned long bytecount);
extern "C" long sys_ipc(unsigned int call, int first, int second, int third, void* ptr, long fifth);

SELFTEST(svc_ioperm_ldt_ipc_checks)
{
    int failures = 0;
    thread_struct saved = current->thread;
    failures += CHECK(sys_ioperm(1020, 4, 1) == 0);
    failures += CHECK(current->thread.bitmap == 104);
    failures += CHECK(current->thread.io_bitmap[31] == 0x0fffffff && current->thread.io_bitmap[32] == ~0ul);
    failures += CHECK(current->thread.io_bitmap[0] == ~0ul);
    failures += CHECK(sys_ioperm(1020, 5, 1) == -EINVAL);
    failures += CHECK(sys_ioperm(0, 0, 1) == -EINVAL);
    failures += CHECK(sys_ioperm(0x3f8, 8, 0) == 0);
    failures += CHECK(sys_ioperm(1020, 4, 0) == 0 && current->thread.io_bitmap[31] == ~0ul);
    current->thread = saved;

    char rec[16] = {};
    failures += CHECK(sys_modify_ldt(1, rec, 12) == -EINVAL);
    unsigned int big = 8192;
    memcpy(rec, &big, 4);
    failures += CHECK(sys_modify_ldt(0x11, rec, 16) == -EINVAL);
    failures += CHECK(sys_modify_ldt(2, rec, 16) == -ENOSYS);
    failures += CHECK(sys_modify_ldt(0, nullptr, 16) == -EINVAL);

    failures += CHECK(sys_ipc(3, 0, 0, 0, nullptr, 0) == -EINVAL);
    failures += CHECK(sys_ipc(30, 0, 0, 0, nullptr, 0) == -EINVAL);
    return failures;
}
