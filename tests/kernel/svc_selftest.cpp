// Self-tests of the idle loop's switch, the reboot call's checks and the interval timers on the running kernel. With the
// word "selftest_restart" on the command line the last of them restarts
// the machine through the reboot call (QEMU's -no-reboot then ends the run).
#include "selftest.h"
#include <vemox/init.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/time.h>
#include <uapi/errno.h>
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
    // Power-off without a power-management hook returns.
    machine_power_off();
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
