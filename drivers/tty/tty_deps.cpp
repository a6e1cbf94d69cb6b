// What the terminal code asks of the process and signal layers about the
// current task.
#include <vemox/tty.h>
#include <vemox/console.h>
#include <vemox/sched.h>
#include <vemox/signal.h>

// Job control leaves alone a caller that would not see the signal: one
// that blocks it or has set it to be ignored.
int tty_signal_blocked_or_ignored(int sig)
{
    if (sig < 1 || sig > _NSIG)
        return 0;
    if (sigismember(&current->blocked, sig))
        return 1;
    return current->sig && current->sig->action[sig - 1].sa_handler == SIG_IGN_VALUE;
}

int tty_is_current_ctty(tty_struct* tty) { return current->tty == tty; }
int tty_current_is_superuser() { return current->euid == 0; }
void tty_set_current_interruptible() { set_current_state(TASK_INTERRUPTIBLE); }
void tty_set_current_running() { current->state = TASK_RUNNING; }

kdev_t tty_console_device()
{
    for (console* c = console_drivers; c; c = c->next)
        if (c->device)
            return c->device(c);
    return 0;
}
