// Process accounting: one 64-byte record appended to the accounting file at
// every process exit.
//
// Interface: sys_acct (switch the file), acct_process (the exit path),
// acct_auto_close (unmount and read-only remount).
//
// Locking: the file switch and the exit path run under the big kernel lock;
// the timer only raises acct_needcheck, the free-space test itself runs in
// the exiting task. Records are serialised with other writers of the file by
// its inode's semaphore.
#include <vemox/acct.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/statfs.h>

int acct_parm[3] = {4, 2, 30};
#define RESUME (acct_parm[0])
#define SUSPEND (acct_parm[1])
#define ACCT_TIMEOUT (acct_parm[2])

namespace {

file* acct_file;                // (k) the accounting file, or null
int acct_active;                // (k) records are written
volatile int acct_needcheck;    // set by the timer: test the free space again
timer_list acct_timer;

void acct_timeout(unsigned long) { acct_needcheck = 1; }

// Whether records may be written to file: the active flag, re-decided from
// the file system's free blocks once the check interval has passed.
int check_free_space(file* f)
{
    if (!f || !acct_needcheck)
        return acct_active;
    super_block* sb = f->f_dentry->d_inode->i_sb;
    if (!sb->s_op || !sb->s_op->statfs)
        return acct_active;
    kstatfs sbuf;
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int err = sb->s_op->statfs(sb, &sbuf, sizeof(sbuf));
    set_fs(fs);
    if (err)
        return acct_active;
    // Computed in 64 bits: block counts times a percentage may not fit.
    int res = acct_active;
    s64 avail = sbuf.f_bavail;
    s64 blocks = sbuf.f_blocks;
    if (avail <= blocks * SUSPEND / 100)
        res = 0;
    else if (avail >= blocks * RESUME / 100)
        res = 1;
    // The file was switched while statfs slept: answer for this one only.
    if (f != acct_file)
        return res;
    if (acct_active && !res)
        printk(KERN_INFO "Process accounting paused\n");
    else if (!acct_active && res)
        printk(KERN_INFO "Process accounting resumed\n");
    acct_active = res;
    acct_needcheck = 0;
    mod_timer(&acct_timer, jiffies + unsigned(ACCT_TIMEOUT) * HZ);
    return acct_active;
}

// Sum of the sizes of the address space's areas, in KB.
unsigned long mm_kbytes(mm_struct* mm)
{
    unsigned long vsize = 0;
    if (mm) {
        down(&mm->area_sem);
        for (vm_area_struct* v = mm->area_list; v; v = v->next)
            vsize += v->end - v->start;
        up(&mm->area_sem);
    }
    return vsize / 1024;
}

void fill_acct(acct* ac, long exitcode)
{
    task_struct* t = current;
    memset(ac, 0, sizeof(*ac));
    memcpy(ac->ac_comm, t->comm, sizeof(ac->ac_comm));
    ac->ac_comm[sizeof(ac->ac_comm) - 1] = 0;
    ac->ac_btime = unsigned(t->start_time / HZ + (xtime.tv_sec - jiffies / HZ));
    ac->ac_etime = encode_comp_t(jiffies - t->start_time);
    ac->ac_utime = encode_comp_t(static_cast<unsigned long>(t->utime));
    ac->ac_stime = encode_comp_t(static_cast<unsigned long>(t->stime));
    ac->ac_uid = t->uid;
    ac->ac_gid = t->gid;
    ac->ac_tty = t->tty ? t->tty->device : 0;
    if (t->flags & PF_FORKNOEXEC)
        ac->ac_flag |= ACCT_AFORK;
    if (t->flags & PF_SUPERPRIV)
        ac->ac_flag |= ACCT_ASU;
    if (t->flags & PF_DUMPCORE)
        ac->ac_flag |= ACCT_ACORE;
    if (t->flags & PF_SIGNALED)
        ac->ac_flag |= ACCT_AXSIG;
    ac->ac_mem = encode_comp_t(mm_kbytes(t->mm));
    ac->ac_io = encode_comp_t(0);
    ac->ac_rw = encode_comp_t(0);
    ac->ac_minflt = encode_comp_t(t->min_flt);
    ac->ac_majflt = encode_comp_t(t->maj_flt);
    ac->ac_swaps = encode_comp_t(t->nswap);
    ac->ac_exitcode = unsigned(exitcode);
}

// Writes the current task's record to f. Caller holds the big kernel lock.
int do_acct_process(long exitcode, file* f)
{
    if (!f)
        return 0;
    f->f_count++;  // under the big kernel lock
    if (!check_free_space(f)) {
        fput(f);
        return 0;
    }
    acct ac;
    fill_acct(&ac, exitcode);
    // The record is kernel memory: write it with the kernel's address limit.
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    inode* i = f->f_dentry->d_inode;
    down(&i->i_sem);
    f->f_op->write(f, reinterpret_cast<const char*>(&ac), sizeof(ac), &f->f_pos);
    up(&i->i_sem);
    set_fs(fs);
    fput(f);
    return 0;
}

// Makes f (or nothing) the accounting file; the previous file gets one last
// record, for the caller, and is closed. Caller holds the big kernel lock.
void acct_switch(file* f)
{
    file* old = acct_file;
    if (old) {
        del_timer(&acct_timer);
        acct_active = 0;
        acct_needcheck = 0;
        acct_file = nullptr;
    }
    if (f) {
        acct_file = f;
        acct_needcheck = 0;
        acct_active = 1;
        init_timer(&acct_timer);
        acct_timer.function = acct_timeout;
        acct_timer.expires = jiffies + unsigned(ACCT_TIMEOUT) * HZ;
        add_timer(&acct_timer);
    }
    if (old) {
        do_acct_process(0, old);
        filp_close(old, nullptr);
    }
}

}  // namespace

extern "C" int sys_acct(const char* name)
{
    if (!capable(CAP_SYS_PACCT))
        return -EPERM;
    kernel_lock_guard k;
    file* f = nullptr;
    if (name) {
        f = filp_open_user(name, O_WRONLY | O_APPEND, 0);
        if (IS_ERR(f)) {
            int error = PTR_ERR(f);
            // The open refuses a directory for writing before the test
            // below could: it is a file that is not regular all the same.
            if (error == -EISDIR)
                error = -EACCES;
            return error;
        }
        int error = 0;
        if (!S_ISREG(f->f_dentry->d_inode->i_mode))
            error = -EACCES;
        else if (!f->f_op->write)
            error = -EIO;
        if (error) {
            filp_close(f, nullptr);
            return error;
        }
    }
    acct_switch(f);
    return 0;
}

void acct_auto_close(kdev_t dev)
{
    // Not through sys_acct: unmounting needs no accounting capability.
    if (acct_file && acct_file->f_dentry->d_inode->i_dev == dev)
        acct_switch(nullptr);
}

int acct_process(long exitcode)
{
    return do_acct_process(exitcode, acct_file);
}
