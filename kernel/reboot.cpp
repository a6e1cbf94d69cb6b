// The reboot system call, the reboot notifier chain and Ctrl-Alt-Del.
#include <vemox/capability.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <asm/entry_deps.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/reboot.h>
#include <vemox/export.h>

notifier_block* reboot_notifier_list;
int C_A_D = 1;

int notifier_chain_register(notifier_block** list, notifier_block* nb)
{
    while (*list && (*list)->priority >= nb->priority)
        list = &(*list)->next;
    nb->next = *list;
    *list = nb;
    return 0;
}

int notifier_chain_unregister(notifier_block** list, notifier_block* nb)
{
    for (; *list; list = &(*list)->next) {
        if (*list == nb) {
            *list = nb->next;
            return 0;
        }
    }
    return -ENOENT;
}

int register_reboot_notifier(notifier_block* nb) { return notifier_chain_register(&reboot_notifier_list, nb); }

int unregister_reboot_notifier(notifier_block* nb)
{
    return notifier_chain_unregister(&reboot_notifier_list, nb);
}

extern "C" long sys_reboot(int magic1, int magic2, int cmd, void* arg)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    unsigned m2 = static_cast<unsigned>(magic2);
    if (static_cast<unsigned>(magic1) != REBOOT_MAGIC1 ||
        (m2 != REBOOT_MAGIC2 && m2 != REBOOT_MAGIC2A && m2 != REBOOT_MAGIC2B))
        return -EINVAL;

    long ret = 0;
    kernel_lock_guard k;
    switch (static_cast<unsigned>(cmd)) {
    case REBOOT_CMD_RESTART:
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        printk(KERN_EMERG "Restarting system.\n");
        machine_restart(nullptr);
        break;
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case REBOOT_CMD_HALT:
        notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
        printk(KERN_EMERG "System halted.\n");
        machine_halt();
        do_exit(0);
        break;
    case REBOOT_CMD_POWER_OFF:
        notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
        printk(KERN_EMERG "Power down.\n");
        machine_power_off();
        do_exit(0);
        break;
    case REBOOT_CMD_RESTART2: {
        char buffer[256];
        long n = strncpy_from_user(buffer, static_cast<const char*>(arg), sizeof(buffer) - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[n] = '\0';
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, buffer);
        printk(KERN_EMERG "Restarting system with command '%s'.\n", buffer);
        machine_restart(buffer);
        break;
    }
    default:
        ret = -EINVAL;
        break;
    }
    return ret;
}

void ctrl_alt_del()
{
    if (C_A_D) {
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        machine_restart(nullptr);
    } else {
        kill_proc(1, 2, 1);  // SIGINT: let init decide
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(unregister_reboot_notifier);
}  // namespace
