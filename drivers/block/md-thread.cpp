// RAID threads: the helpers personalities use for their own threads, the
// resynchronisation of an array through its own device, and "mdrecoveryd",
// which rebuilds a spare into a degraded array.
#include <asm/hardirq.h>
#include <asm/kernel_syscalls.h>
#include <asm/semaphore.h>
#include <vemox/blkdev.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>
#include <uapi/signal.h>

extern "C" {
int sysctl_speed_limit = 100;
}

namespace {

constexpr int SYNC_POINTERS = 2048;         // buffer pointers of one step (two pages)
constexpr int MAX_READ_ERRORS = 4096;
constexpr int MAX_WRITE_ERRORS = 4096;
constexpr long PRIO_IDLE = 1;
constexpr long PRIO_NORMAL = 40;

waitqueue* resync_wait;

int md_thread(void* arg)
{
    auto* thread = static_cast<md_thread_info*>(arg);
    lock_kernel();
    exit_mm(current);
    exit_files(current);
    exit_fs(current);
    sys_setsid();
    strncpy(current->comm, thread->name, sizeof(current->comm) - 1);
    current->comm[sizeof(current->comm) - 1] = 0;
    current->exit_signal = SIGCHLD;
    spin_lock_irq(&current->sigmask_lock);
    current->blocked.sig[0] = ~sigmask(SIGKILL);
    current->blocked.sig[1] = ~0ul;
    flush_signals(current);
    recalc_sigpending(current);
    spin_unlock_irq(&current->sigmask_lock);
    thread->tsk = current;
    current->policy = SCHED_OTHER;
    current->priority = PRIO_NORMAL;
    up(thread->sem);

    for (;;) {
        unsigned long flags = __global_save_flags();
        __global_cli();
        if (!test_bit(THREAD_WAKEUP, &thread->flags)) {
            if (!thread->run)
                break;
            interruptible_sleep_on(&thread->wqueue);
        }
        __global_sti();
        (void)flags;
        clear_bit(THREAD_WAKEUP, &thread->flags);
        if (thread->run) {
            thread->run(thread->data);
            run_task_queue(&tq_disk);
        }
        if (signal_pending(current)) {
            printk("%8s(%d) flushing signals.\n", current->comm, current->pid);
            spin_lock_irq(&current->sigmask_lock);
            flush_signals(current);
            spin_unlock_irq(&current->sigmask_lock);
        }
    }
    __global_sti();
    up(thread->sem);
    return 0;
}

// Two arrays share a physical disk when one member of each lies on it.
bool match_mddev_units(mddev_t* a, mddev_t* b)
{
    mdk_rdev_t* r1;
    ITERATE_RDEV(a, r1, t1) {
        mdk_rdev_t* r2;
        ITERATE_RDEV(b, r2, t2) {
            if (r1->dev == r2->dev)
                return true;
            if (MAJOR(r1->dev) == MAJOR(r2->dev)) {
                gendisk* g = major_gendisk[MAJOR(r1->dev)];
                if (!g)
                    return true;
                if ((MINOR(r1->dev) >> g->minor_shift) == (MINOR(r2->dev) >> g->minor_shift))
                    return true;
            }
        }
    }
    return false;
}

// True when no member saw I/O of its own major since the last look.
bool is_mddev_idle(mddev_t* mddev)
{
    bool idle = true;
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        unsigned long curr = io_events[MAJOR(rdev->dev)];
        if (curr != rdev->last_events) {
            rdev->last_events = curr;
            idle = false;
        }
    }
    return idle;
}

mdk_rdev_t* get_spare(mddev_t* mddev)
{
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (!md_rdev_has_sb(rdev))
            continue;
        if (unsigned(rdev->desc_nr) >= unsigned(MD_SB_DISKS)) {
            MD_BUG();
            continue;
        }
        mdp_disk_t* d = &mddev->sb->disks[rdev->desc_nr];
        if (disk_faulty(d)) {
            MD_BUG();
            continue;
        }
        if (disk_active(d))
            continue;
        return rdev;
    }
    return nullptr;
}

int array_blocks(kdev_t dev, int blocksize)
{
    int kb = blk_size[MD_MAJOR] ? blk_size[MD_MAJOR][MINOR(dev)] : 0;
    return kb / (blocksize / 1024);
}

int array_blocksize(kdev_t dev)
{
    int* sizes = blksize_size[MD_MAJOR];
    return sizes && sizes[MINOR(dev)] ? sizes[MINOR(dev)] : 1024;
}

// Gives the step's buffers back; those only the resynchronisation dirtied
// lose their dirty bit, so that nothing it read is written back later.
void release_sync_buffers(buffer_head** bh, int n)
{
    for (int i = 0; i < n; i++) {
        if (!bh[i])
            continue;
        if (test_bit(BH_LowPrio, &bh[i]->b_state))
            mark_buffer_clean(bh[i]);
        brelse(bh[i]);
        bh[i] = nullptr;
    }
}

}  // namespace

extern "C" {

md_thread_info* md_register_thread(void (*run)(void*), void* data, const char* name)
{
    auto* thread = static_cast<md_thread_info*>(kmalloc(sizeof(md_thread_info), GFP_KERNEL));
    if (!thread)
        return nullptr;
    memset(thread, 0, sizeof(*thread));
    init_waitqueue(&thread->wqueue);
    semaphore sem = MUTEX_LOCKED;
    thread->sem = &sem;
    thread->run = run;
    thread->data = data;
    thread->name = name;
    if (kernel_thread(md_thread, thread, 0) < 0) {
        kfree(thread);
        return nullptr;
    }
    down(&sem);
    return thread;
}

void md_unregister_thread(md_thread_info* thread)
{
    semaphore sem = MUTEX_LOCKED;
    thread->sem = &sem;
    thread->run = nullptr;
    thread->name = nullptr;
    if (!thread->tsk) {
        MD_BUG();
        return;
    }
    md_interrupt_thread(thread);
    down(&sem);
}

void md_wakeup_thread(md_thread_info* thread)
{
    set_bit(THREAD_WAKEUP, &thread->flags);
    wake_up(&thread->wqueue);
}

void md_interrupt_thread(md_thread_info* thread)
{
    if (!thread || !thread->tsk) {
        MD_BUG();
        return;
    }
    printk("interrupting MD-thread pid %d\n", thread->tsk->pid);
    send_sig(SIGKILL, thread->tsk, 1);
}

void md_recover_arrays()
{
    if (!md_recovery_thread) {
        MD_BUG();
        return;
    }
    md_wakeup_thread(md_recovery_thread);
}

int md_do_sync(mddev_t* mddev, mdp_disk_t* spare)
{
    const kdev_t dev = MKDEV(MD_MAJOR, mdidx(mddev));
    buffer_head** bh;
    while (!(bh = static_cast<buffer_head**>(
                 reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL, 1))))) {
        printk(KERN_ERR "could not alloc bh array for reconstruction ... retrying!\n");
        current->policy |= SCHED_YIELD;
        schedule();
    }
    memset(bh, 0, SYNC_POINTERS * sizeof(*bh));

    int err = down_interruptible(&mddev->resync_sem);
    if (err)
        goto out_nosem;

    // Arrays sharing a disk resynchronise one after the other.
    for (;;) {
        mddev_t* other = nullptr;
        for (list_head* l = all_mddevs.next; l != &all_mddevs; l = l->next) {
            mddev_t* m = list_entry(l, mddev_t, all_mddevs);
            if (m != mddev && m->curr_resync && match_mddev_units(mddev, m)) {
                other = m;
                break;
            }
        }
        if (!other)
            break;
        printk(KERN_INFO "md: serializing resync, md%d has overlapping physical units with md%d!\n",
               mdidx(mddev), mdidx(other));
        interruptible_sleep_on(&resync_wait);
        if (signal_pending(current)) {
            flush_signals(current);
            err = -4;
            goto out;
        }
    }

    {
        mddev->curr_resync = 1;
        int blocksize = array_blocksize(dev);
        int max_blocks = array_blocks(dev, blocksize);
        printk(KERN_INFO "md: syncing RAID array md%d\n", mdidx(mddev));
        printk(KERN_INFO "md: minimum _guaranteed_ reconstruction speed: %d KB/sec.\n",
               sysctl_speed_limit);
        printk(KERN_INFO "md: using maximum available idle IO bandwith for reconstruction.\n");
        current->priority = PRIO_IDLE;
        is_mddev_idle(mddev);
        const unsigned long starttime = jiffies;
        mddev->resync_mark = starttime;
        const int window_kb = md_maxreadahead[mdidx(mddev)] / 1024;
        auto step_of = [&](int b) {
            int n = window_kb / (b / 1024);
            return (n == 0 || n > SYNC_POINTERS) ? SYNC_POINTERS : n;
        };
        int max_read_errors = MAX_READ_ERRORS;
        int max_write_errors = MAX_WRITE_ERRORS;
        int nr_blocks = step_of(blocksize);
        printk(KERN_INFO "md: using %dk window.\n", window_kb);

        auto size_change = [&](int& j) {
            int newsize = array_blocksize(dev);
            if (newsize > blocksize)
                j /= newsize / blocksize;
            else
                j *= blocksize / newsize;
            blocksize = newsize;
            nr_blocks = step_of(blocksize);
            max_blocks = array_blocks(dev, blocksize);
            printk("nr_blocks changed to %d (blocksize %d, j %d, max_blocks %d)\n", nr_blocks,
                   blocksize, j, max_blocks);
        };

        int j = 0;
        while (j < max_blocks) {
            if (j)
                mddev->curr_resync = unsigned(j);
            if (array_blocksize(dev) != blocksize) {
                printk(KERN_INFO "md%d: blocksize changed\n", mdidx(mddev));
                size_change(j);
                continue;
            }
            int n = max_blocks - j < nr_blocks ? max_blocks - j : nr_blocks;
            bool read_failed = false;
            for (int i = 0; i < n; i++) {
                bh[i] = getblk(dev, j + i, blocksize);
                if (!bh[i]) {
                    read_failed = true;
                    break;
                }
                if (!buffer_dirty(bh[i]))
                    set_bit(BH_LowPrio, &bh[i]->b_state);
            }
            if (!read_failed) {
                ll_rw_block(READ, n, bh);
                run_task_queue(&tq_disk);
                for (int i = n - 1; i >= 0; i--) {
                    wait_on_buffer(bh[i]);
                    if (!buffer_uptodate(bh[i]))
                        read_failed = true;
                }
            }
            if (read_failed) {
                release_sync_buffers(bh, n);
                if (array_blocksize(dev) != blocksize) {
                    printk(KERN_INFO "md%d: blocksize changed during read\n", mdidx(mddev));
                    size_change(j);
                    continue;
                }
                if (max_read_errors-- > 0) {
                    printk(KERN_WARNING "md%d: read error while reconstructing, at block %u(%d).\n",
                           mdidx(mddev), unsigned(j), blocksize);
                    continue;
                }
                printk(KERN_ALERT "too many read errors, stopping reconstruction.\n");
                err = -5;
                goto out;
            }

            for (;;) {
                for (int i = 0; i < n; i++) {
                    if (!test_and_set_bit(BH_Dirty, &bh[i]->b_state)) {
                        refile_buffer(bh[i]);
                        set_bit(BH_LowPrio, &bh[i]->b_state);
                    }
                }
                ll_rw_block(WRITE, n, bh);
                run_task_queue(&tq_disk);
                bool write_failed = false;
                for (int i = n - 1; i >= 0; i--) {
                    wait_on_buffer(bh[i]);
                    if (spare && disk_faulty(spare)) {
                        release_sync_buffers(bh, n);
                        printk(" <SPARE FAILED!>\n ");
                        err = -5;
                        goto out;
                    }
                    if (!buffer_uptodate(bh[i]))
                        write_failed = true;
                }
                if (!write_failed)
                    break;
                if (array_blocksize(dev) != blocksize) {
                    printk(KERN_INFO "md%d: blocksize changed during write\n", mdidx(mddev));
                    release_sync_buffers(bh, n);
                    size_change(j);
                    goto next_step;
                }
                printk(" BAD WRITE %8d>\n", j);
                if (max_write_errors-- > 0) {
                    printk(KERN_WARNING "md%d: write error while reconstructing, at block %u(%d).\n",
                           mdidx(mddev), unsigned(j), blocksize);
                    continue;
                }
                printk(KERN_ALERT "too many write errors, stopping reconstruction.\n");
                release_sync_buffers(bh, n);
                err = -5;
                goto out;
            }

            for (int i = 0; i < n; i++) {
                if (buffer_dirty(bh[i]))
                    brelse(bh[i]);
                else
                    bforget(bh[i]);
                bh[i] = nullptr;
            }

            if (signal_pending(current)) {
                mddev->curr_resync = 0;
                printk("md_do_sync() got signal ... exiting\n");
                flush_signals(current);
                err = -4;
                goto out;
            }

            j += n;
            // Above the guaranteed speed the resynchronisation yields to
            // other I/O on the members.
            for (;;) {
                if (current->need_resched)
                    schedule();
                unsigned long secs = (jiffies - starttime) / HZ + 1;
                unsigned long speed = (unsigned long)(blocksize / 1024) * unsigned(j) / secs + 1;
                if (speed > unsigned(sysctl_speed_limit)) {
                    current->priority = PRIO_IDLE;
                    if (!is_mddev_idle(mddev) && !signal_pending(current)) {
                        set_current_state(TASK_INTERRUPTIBLE);
                        schedule_timeout(HZ / 2);
                        continue;
                    }
                } else {
                    current->priority = PRIO_NORMAL;
                }
                break;
            }
        next_step:;
        }
        fsync_dev(dev);
        printk(KERN_INFO "md: md%d: sync done.\n", mdidx(mddev));
        err = 0;
    }
out:
    up(&mddev->resync_sem);
out_nosem:
    free_pages((unsigned long)bh, 1);
    mddev->curr_resync = 0;
    wake_up(&resync_wait);
    return err;
}

void md_do_recovery(void*)
{
    printk(KERN_INFO "md: recovery thread got woken up ...\n");
restart:
    for (list_head* l = all_mddevs.next; l != &all_mddevs; l = l->next) {
        mddev_t* mddev = list_entry(l, mddev_t, all_mddevs);
        mdp_super_t* sb = mddev->sb;
        if (!sb || mddev->recovery_running || sb->active_disks == sb->raid_disks)
            continue;
        if (!sb->spare_disks) {
            printk(KERN_ERR "md%d: no spare disk to reconstruct array! -- continuing in degraded "
                            "mode\n",
                   mdidx(mddev));
            continue;
        }
        mdk_rdev_t* spare_rdev = get_spare(mddev);
        if (!spare_rdev)
            continue;
        printk(KERN_INFO "md%d: resyncing spare disk %s to replace failed disk\n", mdidx(mddev),
               partition_name(spare_rdev->dev));
        mdp_disk_t* spare = &sb->disks[spare_rdev->desc_nr];
        if (!mddev->pers || !mddev->pers->diskop ||
            mddev->pers->diskop(mddev, &spare, DISKOP_SPARE_WRITE))
            continue;
        down(&mddev->recovery_sem);
        mddev->recovery_running = 1;
        int err = md_do_sync(mddev, spare);
        if (err == -5) {
            printk(KERN_INFO "md%d: spare disk %s failed, skipping to next spare.\n", mdidx(mddev),
                   partition_name(spare_rdev->dev));
            if (!disk_faulty(spare)) {
                mddev->pers->diskop(mddev, &spare, DISKOP_SPARE_INACTIVE);
                spare->state |= 1u << MD_DISK_FAULTY;
                spare->state &= ~(1u << MD_DISK_SYNC | 1u << MD_DISK_ACTIVE);
                sb->spare_disks--;
                sb->working_disks--;
                sb->failed_disks++;
            }
        } else if (err == -4) {
            mddev->pers->diskop(mddev, &spare, DISKOP_SPARE_INACTIVE);
            up(&mddev->recovery_sem);
            mddev->recovery_running = 0;
            continue;
        } else if (disk_faulty(spare)) {
            mddev->pers->diskop(mddev, &spare, DISKOP_SPARE_INACTIVE);
        }
        mddev->recovery_running = 0;
        up(&mddev->recovery_sem);
        unsigned long flags = __global_save_flags();
        __global_cli();
        if (!disk_faulty(spare)) {
            mddev->pers->diskop(mddev, &spare, DISKOP_SPARE_ACTIVE);
            spare->state |= 1u << MD_DISK_SYNC | 1u << MD_DISK_ACTIVE;
            sb->active_disks++;
            sb->spare_disks--;
        }
        __global_restore_flags(flags);
        mddev->sb_dirty = 1;
        md_update_sb(mddev);
        goto restart;
    }
    printk(KERN_INFO "md: recovery thread finished ...\n");
}

}  // extern "C"
