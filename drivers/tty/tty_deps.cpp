// What the terminal code asks of the process, signal and file layers.
// Services those layers own are weak stand-ins here: the real definitions
// replace them as the layers arrive.
#include <vemox/tty.h>
#include <vemox/console.h>
#include <vemox/sched.h>

#define WEAK [[gnu::weak]]

WEAK int kill_pg(int, int, int) { return 0; }
WEAK int is_orphaned_pgrp(int) { return 0; }
WEAK void kill_fasync(fasync_struct*, int) {}

WEAK int session_of_pgrp(int pgrp)
{
    int session = -1;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->pgrp == pgrp) {
            session = p->session;
            break;
        }
    }
    read_unlock(&tasklist_lock);
    return session;
}

// Blocked signals only until the signal layer can tell ignored ones too.
WEAK int tty_signal_blocked_or_ignored(int sig)
{
    unsigned bit = unsigned(sig - 1);
    return (current->blocked.sig[bit / 32] >> (bit % 32)) & 1;
}

int tty_is_current_ctty(tty_struct* tty) { return current->tty == tty; }
int tty_current_is_superuser() { return current->euid == 0; }
void tty_set_current_interruptible() { current->state = TASK_INTERRUPTIBLE; }
void tty_set_current_running() { current->state = TASK_RUNNING; }

kdev_t tty_console_device()
{
    for (console* c = console_drivers; c; c = c->next)
        if (c->device)
            return c->device(c);
    return 0;
}
