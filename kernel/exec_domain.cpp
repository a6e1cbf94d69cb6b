// Execution domains: the registry, the built-in domain and the
// personality call.
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/personality.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <uapi/errno.h>

namespace {

unsigned long ident_map[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

exec_domain* exec_domains = &default_exec_domain;

// A domain's module stays loaded while tasks use the domain.
void take_domain_use(exec_domain* d)
{
    if (d)
        module_take_use(d->owner);
}
void drop_domain_use(exec_domain* d)
{
    if (d)
        module_drop_use(d->owner);
}

}  // namespace

exec_domain default_exec_domain = {
    "Vemox", no_lcall7, 0, 0xff, ident_map, ident_map, nullptr, nullptr,
};

exec_domain* lookup_exec_domain(unsigned long personality)
{
    unsigned long pers = personality & 0xff;
    for (exec_domain* it = exec_domains; it; it = it->next)
        if (pers >= it->pers_low && pers <= it->pers_high)
            return it;
    printk(KERN_ERR "No execution domain for personality 0x%02lx\n", pers);
    return nullptr;
}

int register_exec_domain(exec_domain* it)
{
    if (!it)
        return -EINVAL;
    if (it->next)
        return -EBUSY;
    for (exec_domain* tmp = exec_domains; tmp; tmp = tmp->next)
        if (tmp == it)
            return -EBUSY;
    it->next = exec_domains;
    exec_domains = it;
    return 0;
}

int unregister_exec_domain(exec_domain* it)
{
    for (exec_domain** tmp = &exec_domains; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == it) {
            *tmp = it->next;
            it->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

int signal_for_program(const task_struct* tsk, int sig)
{
    const exec_domain* d = tsk->exec_domain;
    if (d && d->signal_invmap && sig < 32)
        return static_cast<int>(d->signal_invmap[sig]);
    return sig;
}

// The built-in domain has no foreign call convention: the task moves to
// the gate personality and, unless a domain for it was registered, gets a
// segmentation fault.
extern "C" void no_lcall7(register_frame* regs)
{
    task_struct* tsk = current;
    drop_domain_use(tsk->exec_domain);
    tsk->personality = PER_SVR4_GATE;
    exec_domain* d = lookup_exec_domain(tsk->personality);
    tsk->exec_domain = d;
    take_domain_use(d);
    if (d && d->handler && d->handler != no_lcall7) {
        d->handler(regs);
        return;
    }
    send_sig(SIGSEGV, tsk, 1);
}

extern "C" long sys_personality(unsigned long personality)
{
    task_struct* tsk = current;
    if (personality == 0xffffffff)
        return static_cast<long>(tsk->personality);
    kernel_lock_guard k;
    long ret = -EINVAL;
    exec_domain* d = lookup_exec_domain(personality);
    if (d) {
        ret = static_cast<long>(tsk->personality);
        drop_domain_use(tsk->exec_domain);
        tsk->personality = personality;
        tsk->exec_domain = d;
        take_domain_use(d);
    }
    return ret;
}
