// Identity and bookkeeping calls: user and group ids with their capability
// side effects, supplementary groups, process groups and sessions, nice
// values, resource limits and usage, host names, the parent-death signal,
// system statistics and the capability sets.
//
// The id calls change only the current task's fields and take no lock;
// walks of the task list hold tasklist_lock for reading.
#include <vemox/capability.h>
#include <vemox/compiler.h>
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <asm/hardirq.h>
#include <asm/kernel_syscalls.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/resource.h>
#include <uapi/signal.h>
#include <vemox_version.h>
#include <vemox/export.h>

#if CONFIG_SMP
#define UTS_SMP " SMP"
#else
#define UTS_SMP ""
#endif

new_utsname system_utsname = {
    "Vemox", "(none)", VEMOX_RELEASE,
    "#" VEMOX_STRINGIFY(VEMOX_BUILD_NUMBER) UTS_SMP " " VEMOX_BUILD_DATE, "i386", "(none)",
};
semaphore uts_sem = MUTEX;
spinlock_t task_capability_lock = SPIN_LOCK_UNLOCKED;


namespace {

constexpr unsigned short ID_UNCHANGED = 0xffff;

uid_t arg_id(unsigned long v) { return uid_t(v); }

// After a change of user ids: dropping every id 0 drops the capabilities;
// dropping effective id 0 empties the effective set; gaining it restores
// the effective set from the permitted one.
void cap_emulate_setxuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid)
{
    task_struct* t = current;
    if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && t->uid != 0 && t->euid != 0 && t->suid != 0) {
        t->cap_permitted = 0;
        t->cap_effective = 0;
    }
    if (old_euid == 0 && t->euid != 0)
        t->cap_effective = 0;
    if (old_euid != 0 && t->euid == 0)
        t->cap_effective = t->cap_permitted;
}

void fixup_setxuid(uid_t old_ruid, uid_t old_euid, uid_t old_suid)
{
    if (!(securebits & (1u << SECURE_NO_SETUID_FIXUP)))
        cap_emulate_setxuid(old_ruid, old_euid, old_suid);
}

// A new real uid moves the task to that user's process count; a failure
// to count is not the caller's error.
void set_real_uid(uid_t uid)
{
    task_struct* t = current;
    if (t->uid == uid)
        return;
    free_uid(t);
    t->uid = uid;
    alloc_uid(t);
}

bool proc_sel(task_struct* p, int which, int who)
{
    if (!p->pid)
        return false;
    switch (which) {
    case PRIO_PROCESS:
        return p->pid == (who ? who : current->pid);
    case PRIO_PGRP:
        return p->pgrp == (who ? who : current->pgrp);
    case PRIO_USER:
        return p->uid == (who ? who : current->uid);
    }
    return false;
}

void ticks_to_timeval(long t, timeval32* tv)
{
    tv->tv_sec = t / 100;
    tv->tv_usec = (t % 100) * 10000;
}

int copy_name_in(char* field, const char* name, int len)
{
    if ((unsigned)len > 64)
        return -EINVAL;
    char buf[65];
    if (copy_from_user(buf, name, len))
        return -EFAULT;
    down(&uts_sem);
    memcpy(field, buf, len);
    field[len] = 0;
    up(&uts_sem);
    return 0;
}

}  // namespace

// The priority (1..40) a nice value asks for. The value is cut to -20..20
// before its magnitude is taken: negating the most negative value would
// overflow into a priority no counter arithmetic survives.
long nice_to_priority(long niceval)
{
    if (niceval < -20)
        niceval = -20;
    if (niceval > 20)
        niceval = 20;
    long p = niceval < 0 ? -niceval : niceval;
    p += 20;
    if (niceval >= 0) {
        p = 40 - p;
        if (!p)
            p = 1;
    }
    return p;
}

int in_group_p(gid_t grp)
{
    task_struct* t = current;
    if (grp == t->fsgid)
        return 1;
    for (int i = 0; i < t->ngroups; i++)
        if (t->groups[i] == grp)
            return 1;
    return 0;
}

int in_egroup_p(gid_t grp)
{
    task_struct* t = current;
    if (grp == t->egid)
        return 1;
    for (int i = 0; i < t->ngroups; i++)
        if (t->groups[i] == grp)
            return 1;
    return 0;
}

int getrusage(task_struct* p, int who, void* ru)
{
    rusage r;
    memset(&r, 0, sizeof(r));
    switch (who) {
    case RUSAGE_SELF:
        ticks_to_timeval(p->utime, &r.ru_utime);
        ticks_to_timeval(p->stime, &r.ru_stime);
        r.ru_minflt = p->min_flt;
        r.ru_majflt = p->maj_flt;
        r.ru_nswap = p->nswap;
        break;
    case RUSAGE_CHILDREN:
        ticks_to_timeval(p->cutime, &r.ru_utime);
        ticks_to_timeval(p->cstime, &r.ru_stime);
        r.ru_minflt = p->cmin_flt;
        r.ru_majflt = p->cmaj_flt;
        r.ru_nswap = p->cnswap;
        break;
    default:
        ticks_to_timeval(p->utime + p->cutime, &r.ru_utime);
        ticks_to_timeval(p->stime + p->cstime, &r.ru_stime);
        r.ru_minflt = p->min_flt + p->cmin_flt;
        r.ru_majflt = p->maj_flt + p->cmaj_flt;
        r.ru_nswap = p->nswap + p->cnswap;
        break;
    }
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

extern "C" {

// ---- User and group ids ----------------------------------------------------------

int sys_setuid(unsigned long arg)
{
    task_struct* t = current;
    uid_t uid = arg_id(arg);
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    if (capable(CAP_SETUID)) {
        set_real_uid(uid);
        t->suid = uid;
    } else if (uid != t->uid && uid != t->suid) {
        return -EPERM;
    }
    if (old_euid != uid)
        t->dumpable = 0;
    t->euid = t->fsuid = uid;
    fixup_setxuid(old_ruid, old_euid, old_suid);
    return 0;
}

int sys_setgid(unsigned long arg)
{
    task_struct* t = current;
    gid_t gid = arg_id(arg);
    gid_t old_egid = t->egid;
    if (capable(CAP_SETGID)) {
        t->gid = t->sgid = gid;
    } else if (gid != t->gid && gid != t->sgid) {
        return -EPERM;
    }
    if (old_egid != gid)
        t->dumpable = 0;
    t->egid = t->fsgid = gid;
    return 0;
}

int sys_setreuid(unsigned long ruid_arg, unsigned long euid_arg)
{
    task_struct* t = current;
    uid_t ruid = arg_id(ruid_arg), euid = arg_id(euid_arg);
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    uid_t new_ruid = old_ruid;

    if (ruid != ID_UNCHANGED) {
        if (ruid != old_ruid && ruid != old_euid && !capable(CAP_SETUID))
            return -EPERM;
        new_ruid = ruid;
    }
    if (euid != ID_UNCHANGED) {
        if (euid != old_ruid && euid != old_euid && euid != old_suid && !capable(CAP_SETUID))
            return -EPERM;
        t->euid = t->fsuid = euid;
    }
    if (ruid != ID_UNCHANGED || (euid != ID_UNCHANGED && euid != old_ruid))
        t->suid = t->euid;
    t->fsuid = t->euid;
    if (t->euid != old_euid)
        t->dumpable = 0;
    set_real_uid(new_ruid);
    fixup_setxuid(old_ruid, old_euid, old_suid);
    return 0;
}

int sys_setregid(unsigned long rgid_arg, unsigned long egid_arg)
{
    task_struct* t = current;
    gid_t rgid = arg_id(rgid_arg), egid = arg_id(egid_arg);
    gid_t old_rgid = t->gid, old_egid = t->egid;

    if (rgid != ID_UNCHANGED) {
        if (old_rgid == rgid || t->egid == rgid || capable(CAP_SETGID))
            t->gid = rgid;
        else
            return -EPERM;
    }
    if (egid != ID_UNCHANGED) {
        if (old_rgid == egid || t->egid == egid || t->sgid == egid || capable(CAP_SETGID)) {
            t->fsgid = t->egid = egid;
        } else {
            t->gid = old_rgid;
            return -EPERM;
        }
    }
    if (rgid != ID_UNCHANGED || (egid != ID_UNCHANGED && egid != old_rgid))
        t->sgid = t->egid;
    t->fsgid = t->egid;
    if (t->egid != old_egid)
        t->dumpable = 0;
    return 0;
}

int sys_setresuid(unsigned long r, unsigned long e, unsigned long s)
{
    task_struct* t = current;
    uid_t ruid = arg_id(r), euid = arg_id(e), suid = arg_id(s);
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    auto known = [&](uid_t id) { return id == ID_UNCHANGED || id == old_ruid || id == old_euid || id == old_suid; };
    if (!(known(ruid) && known(euid) && known(suid)) && !capable(CAP_SETUID))
        return -EPERM;
    if (ruid != ID_UNCHANGED)
        set_real_uid(ruid);
    if (euid != ID_UNCHANGED) {
        if (euid != t->euid)
            t->dumpable = 0;
        t->euid = euid;
        t->fsuid = euid;
    }
    if (suid != ID_UNCHANGED)
        t->suid = suid;
    fixup_setxuid(old_ruid, old_euid, old_suid);
    return 0;
}

int sys_getresuid(uid_t* ruid, uid_t* euid, uid_t* suid)
{
    task_struct* t = current;
    if (put_user(t->uid, ruid) || put_user(t->euid, euid) || put_user(t->suid, suid))
        return -EFAULT;
    return 0;
}

int sys_setresgid(unsigned long r, unsigned long e, unsigned long s)
{
    task_struct* t = current;
    gid_t rgid = arg_id(r), egid = arg_id(e), sgid = arg_id(s);
    auto known = [&](gid_t id) { return id == ID_UNCHANGED || id == t->gid || id == t->egid || id == t->sgid; };
    if (!(known(rgid) && known(egid) && known(sgid)) && !capable(CAP_SETGID))
        return -EPERM;
    if (rgid != ID_UNCHANGED)
        t->gid = rgid;
    if (egid != ID_UNCHANGED) {
        if (egid != t->egid)
            t->dumpable = 0;
        t->egid = egid;
        t->fsgid = egid;
    }
    if (sgid != ID_UNCHANGED)
        t->sgid = sgid;
    return 0;
}

int sys_getresgid(gid_t* rgid, gid_t* egid, gid_t* sgid)
{
    task_struct* t = current;
    if (put_user(t->gid, rgid) || put_user(t->egid, egid) || put_user(t->sgid, sgid))
        return -EFAULT;
    return 0;
}

int sys_setfsuid(unsigned long arg)
{
    task_struct* t = current;
    uid_t uid = arg_id(arg);
    uid_t old_fsuid = t->fsuid;
    if (uid == t->uid || uid == t->euid || uid == t->suid || uid == t->fsuid || capable(CAP_SETUID))
        t->fsuid = uid;
    if (t->fsuid != old_fsuid)
        t->dumpable = 0;
    if (!(securebits & (1u << SECURE_NO_SETUID_FIXUP))) {
        if (old_fsuid == 0 && t->fsuid != 0)
            t->cap_effective &= ~CAP_FS_MASK;
        if (old_fsuid != 0 && t->fsuid == 0)
            t->cap_effective |= t->cap_permitted & CAP_FS_MASK;
    }
    return old_fsuid;
}

int sys_setfsgid(unsigned long arg)
{
    task_struct* t = current;
    gid_t gid = arg_id(arg);
    gid_t old_fsgid = t->fsgid;
    if (gid == t->gid || gid == t->egid || gid == t->sgid || gid == t->fsgid || capable(CAP_SETGID))
        t->fsgid = gid;
    if (t->fsgid != old_fsgid)
        t->dumpable = 0;
    return old_fsgid;
}

int sys_getgroups(int gidsetsize, gid_t* grouplist)
{
    task_struct* t = current;
    if (gidsetsize < 0)
        return -EINVAL;
    int n = t->ngroups;
    if (gidsetsize) {
        if (n > gidsetsize)
            return -EINVAL;
        if (copy_to_user(grouplist, t->groups, sizeof(gid_t) * n))
            return -EFAULT;
    }
    return n;
}

int sys_setgroups(int gidsetsize, const gid_t* grouplist)
{
    if (!capable(CAP_SETGID))
        return -EPERM;
    if ((unsigned)gidsetsize > NGROUPS)
        return -EINVAL;
    gid_t groups[NGROUPS];
    if (copy_from_user(groups, grouplist, gidsetsize * sizeof(gid_t)))
        return -EFAULT;
    memcpy(current->groups, groups, gidsetsize * sizeof(gid_t));
    current->ngroups = gidsetsize;
    return 0;
}

// ---- Process groups and sessions ------------------------------------------------

int sys_setpgid(pid_t pid, pid_t pgid)
{
    if (!pid)
        pid = current->pid;
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    int err = -ESRCH;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    if (!p)
        goto out;
    if (p->p_pptr == current || p->p_opptr == current) {
        err = -EPERM;
        if (p->session != current->session)
            goto out;
        err = -EACCES;
        if (p->did_exec)
            goto out;
    } else if (p != current) {
        goto out;
    }
    err = -EPERM;
    if (p->leader)
        goto out;
    if (pgid != pid) {
        task_struct* tmp;
        bool ok = false;
        for_each_task(tmp)
        {
            if (tmp->pgrp == pgid && tmp->session == current->session) {
                ok = true;
                break;
            }
        }
        if (!ok)
            goto out;
    }
    p->pgrp = pgid;
    err = 0;
out:
    read_unlock(&tasklist_lock);
    return err;
}

int sys_getpgid(pid_t pid)
{
    if (!pid)
        return current->pgrp;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    int ret = p ? p->pgrp : -ESRCH;
    read_unlock(&tasklist_lock);
    return ret;
}

int sys_getpgrp() { return current->pgrp; }

int sys_getsid(pid_t pid)
{
    if (!pid)
        return current->session;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    int ret = p ? p->session : -ESRCH;
    read_unlock(&tasklist_lock);
    return ret;
}

int sys_setsid()
{
    task_struct* me = current;
    read_guard g(tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (p->pgrp == me->pid)
            return -EPERM;
    }
    me->leader = 1;
    me->session = me->pgrp = me->pid;
    me->tty = nullptr;
    me->tty_old_pgrp = 0;
    g.unlock();
    return me->pgrp;
}

// ---- Priorities --------------------------------------------------------------------

int sys_setpriority(int which, int who, int niceval)
{
    if ((unsigned)which > PRIO_USER)
        return -EINVAL;
    long priority = nice_to_priority(niceval);
    int error = -ESRCH;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (!proc_sel(p, which, who))
            continue;
        if (p->uid != current->euid && p->uid != current->uid && !capable(CAP_SYS_NICE)) {
            error = -EPERM;
            continue;
        }
        if (error == -ESRCH)
            error = 0;
        if (priority > p->priority && !capable(CAP_SYS_NICE))
            error = -EACCES;
        else
            p->priority = priority;
    }
    read_unlock(&tasklist_lock);
    return error;
}

long sys_getpriority(int which, int who)
{
    if ((unsigned)which > PRIO_USER)
        return -EINVAL;
    long max_prio = -ESRCH;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p)
    {
        if (proc_sel(p, which, who) && p->priority > max_prio)
            max_prio = p->priority;
    }
    read_unlock(&tasklist_lock);
    return max_prio;
}

// ---- Limits, usage and times ----------------------------------------------------

int sys_getrlimit(unsigned int resource, rlimit_record* rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit_record r = {current->rlim[resource].rlim_cur, current->rlim[resource].rlim_max};
    return copy_to_user(rlim, &r, sizeof(r)) ? -EFAULT : 0;
}

int sys_setrlimit(unsigned int resource, const rlimit_record* rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit_record r;
    if (copy_from_user(&r, rlim, sizeof(r)))
        return -EFAULT;
    if (r.rlim_cur < 0 || r.rlim_max < 0)
        return -EINVAL;
    rlimit* old = &current->rlim[resource];
    if ((r.rlim_cur > old->rlim_max || r.rlim_max > old->rlim_max) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (resource == RLIMIT_NOFILE && (r.rlim_cur > NR_OPEN_MAX || r.rlim_max > NR_OPEN_MAX))
        return -EPERM;
    old->rlim_cur = r.rlim_cur;
    old->rlim_max = r.rlim_max;
    return 0;
}

int sys_getrusage(int who, void* ru)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
        return -EINVAL;
    return getrusage(current, who, ru);
}

long sys_times(tms* tbuf)
{
    if (tbuf) {
        task_struct* t = current;
        tms tmp = {t->utime, t->stime, t->cutime, t->cstime};
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    return jiffies;
}

// ---- Host names ----------------------------------------------------------------------

int sys_newuname(new_utsname* name)
{
    down(&uts_sem);
    int err = copy_to_user(name, &system_utsname, sizeof(*name)) ? -EFAULT : 0;
    up(&uts_sem);
    return err;
}

int sys_sethostname(const char* name, int len)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return copy_name_in(system_utsname.nodename, name, len);
}

int sys_setdomainname(const char* name, int len)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return copy_name_in(system_utsname.domainname, name, len);
}

int sys_gethostname(char* name, int len)
{
    if (len < 0)
        return -EINVAL;
    down(&uts_sem);
    int i = 1 + strlen(system_utsname.nodename);
    if (i > len)
        i = len;
    int err = copy_to_user(name, system_utsname.nodename, i) ? -EFAULT : 0;
    up(&uts_sem);
    return err;
}

// ---- The rest ------------------------------------------------------------------------

int sys_umask(int mask)
{
    fs_context* fs = current->fs;
    if (!fs)
        return 0;
    int old = mask & 0777;
    asm volatile("xchgl %0,%1" : "+r"(old), "+m"(fs->umask) : : "memory");
    return old;
}

int sys_prctl(int option, unsigned long arg2)
{
    if (option == PR_SET_PDEATHSIG && (long)arg2 <= _NSIG) {
        current->pdeath_signal = arg2;
        return 0;
    }
    return -EINVAL;
}

int sys_sysinfo(sysinfo* info)
{
    sysinfo val;
    memset(&val, 0, sizeof(val));
    unsigned long flags;
    if constexpr (config::smp) {
        flags = __global_save_flags();
        __global_cli();
    } else {
        local_irq_save(flags);
    }
    val.uptime = jiffies / 100;
    val.loads[0] = avenrun[0] << 5;
    val.loads[1] = avenrun[1] << 5;
    val.loads[2] = avenrun[2] << 5;
    val.procs = nr_tasks - 1;
    if constexpr (config::smp)
        __global_restore_flags(flags);
    else
        local_irq_restore(flags);
    si_meminfo(&val);
    si_swapinfo(&val);
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// Reads the header both capability calls take: a version other than ours
// is answered with ours and -22.
static int read_cap_header(cap_user_header* header, int* pid)
{
    unsigned version;
    if (get_user(version, &header->version))
        return -EFAULT;
    if (version != CAP_VERSION) {
        if (put_user(CAP_VERSION, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    return get_user(*pid, &header->pid) ? -EFAULT : 0;
}

int sys_capget(cap_user_header* header, cap_user_data* dataptr)
{
    int pid;
    if (int error = read_cap_header(header, &pid))
        return error;
    if (pid < 0)
        return -EINVAL;

    cap_user_data data;
    int error = 0;
    spin_lock(&task_capability_lock);
    task_struct* target = current;
    if (pid && pid != current->pid) {
        read_lock(&tasklist_lock);
        target = find_task_by_pid(pid);
        if (!target)
            error = -ESRCH;
    }
    if (!error) {
        data.effective = target->cap_effective;
        data.permitted = target->cap_permitted;
        data.inheritable = target->cap_inheritable;
    }
    if (target != current || error)
        read_unlock(&tasklist_lock);
    spin_unlock(&task_capability_lock);
    if (!error && copy_to_user(dataptr, &data, sizeof(data)))
        return -EFAULT;
    return error;
}

int sys_capset(cap_user_header* header, const cap_user_data* data)
{
    int pid;
    if (int error = read_cap_header(header, &pid))
        return error;
    if (pid && !capable(CAP_SETPCAP))
        return -EPERM;
    cap_user_data d;
    if (copy_from_user(&d, data, sizeof(d)))
        return -EFAULT;

    int error = 0;
    spin_lock(&task_capability_lock);
    task_struct* target = current;
    bool listed = false;
    if (pid > 0 && pid != current->pid) {
        read_lock(&tasklist_lock);
        listed = true;
        target = find_task_by_pid(pid);
        if (!target) {
            error = -ESRCH;
            goto out;
        }
    }
    // Nothing beyond what the caller holds; effective within permitted.
    if ((d.inheritable & ~(target->cap_inheritable | current->cap_permitted)) ||
        (d.permitted & ~(target->cap_permitted | current->cap_permitted)) || (d.effective & ~d.permitted)) {
        error = -EPERM;
        goto out;
    }
    if (pid < 0) {
        if (!listed) {
            read_lock(&tasklist_lock);
            listed = true;
        }
        task_struct* p;
        for_each_task(p)
        {
            bool chosen = pid == -1 ? (p != current && p->pid != 1) : p->pgrp == -pid;
            if (chosen) {
                p->cap_effective = d.effective;
                p->cap_inheritable = d.inheritable;
                p->cap_permitted = d.permitted;
            }
        }
    } else {
        target->cap_effective = d.effective;
        target->cap_inheritable = d.inheritable;
        target->cap_permitted = d.permitted;
    }
out:
    if (listed)
        read_unlock(&tasklist_lock);
    spin_unlock(&task_capability_lock);
    return error;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(in_group_p);
EXPORT_SYMBOL(in_egroup_p);
}  // namespace
