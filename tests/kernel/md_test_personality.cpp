// Self-test image only: two small array layouts that let the guest tests run
// arrays. "mirror" (level 1) writes every block to each working member and
// reads from the first; "parity" (level 4) stripes chunks over all members
// but the last, which holds the XOR of the others, computed at each write
// from the other members' blocks. Both rebuild through the driver's
// resynchronisation: a thread started for an array that was not stopped
// cleanly, and "mdrecoveryd" for a spare.
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/tqueue.h>

void md_test_personalities_init();

namespace {

struct test_conf {
    int raid_disks;
    kdev_t dev[MD_SB_DISKS];
    bool working[MD_SB_DISKS];
    kdev_t spare_dev;               // receives writes while it is rebuilt
    int spare_slot;                 // -1: no spare being rebuilt
    int chunk_sectors;
    int resync_pending;
    md_thread_info* thread;
    char thread_name[16];
    semaphore write_sem;            // parity: one stripe update at a time
};

test_conf* conf_of(mddev_t* mddev) { return static_cast<test_conf*>(mddev->private_); }

// One array buffer split into member buffers; the last one to end ends it.
struct split_io {
    buffer_head* master;
    int pending;
    int uptodate;
    char* own_data;                 // parity buffer, freed at the end
};

void split_end_io(buffer_head* bh, int uptodate)
{
    auto* io = static_cast<split_io*>(bh->b_dev_id);
    unsigned long flags = __global_save_flags();
    __global_cli();
    if (uptodate)
        io->uptodate = 1;
    const bool last = --io->pending == 0;
    __global_restore_flags(flags);
    kfree(bh);
    if (last) {
        io->master->b_end_io(io->master, io->uptodate);
        if (io->own_data)
            kfree(io->own_data);
        kfree(io);
    }
}

buffer_head* member_buffer(buffer_head* master, kdev_t dev, unsigned long sector, char* data,
                           bool write)
{
    auto* bh = static_cast<buffer_head*>(kmalloc(sizeof(buffer_head), GFP_ATOMIC));
    if (!bh)
        return nullptr;
    memset(bh, 0, sizeof(*bh));
    bh->b_blocknr = master->b_blocknr;
    bh->b_size = master->b_size;
    bh->b_dev = dev;
    bh->b_rdev = dev;
    bh->b_rsector = sector;
    bh->b_data = data;
    bh->b_count = 1;
    bh->b_list = BUF_CLEAN;
    bh->b_state = 1ul << BH_Req | (write ? 1ul << BH_Dirty : 0);
    bh->b_end_io = split_end_io;
    return bh;
}

// Sends the member buffers prepared in bhs (n of them) and ends the master
// when they are done; a member buffer that could not be had fails it.
int submit_split(buffer_head* master, int rw, buffer_head** bhs, int n, char* own_data)
{
    auto* io = static_cast<split_io*>(kmalloc(sizeof(split_io), GFP_ATOMIC));
    bool ok = io != nullptr;
    for (int i = 0; i < n; i++)
        ok = ok && bhs[i];
    if (!ok) {
        for (int i = 0; i < n; i++)
            kfree(bhs[i]);
        kfree(io);
        kfree(own_data);
        master->b_end_io(master, 0);
        return 0;
    }
    io->master = master;
    io->pending = n;
    io->uptodate = 0;
    io->own_data = own_data;
    if (rw == WRITE || rw == WRITEA)
        mark_buffer_clean(master);
    for (int i = 0; i < n; i++) {
        bhs[i]->b_dev_id = io;
        make_request(int(MAJOR(bhs[i]->b_rdev)), rw == READA ? READ : rw == WRITEA ? WRITE : rw,
                     bhs[i]);
    }
    return 0;
}

void resync_thread(void* data)
{
    auto* mddev = static_cast<mddev_t*>(data);
    test_conf* conf = conf_of(mddev);
    if (!conf->resync_pending)
        return;
    conf->resync_pending = 0;
    if (md_do_sync(mddev, nullptr) == 0 && mddev->sb) {
        // The members agree again; the superblock says so at the next stop.
        mddev->sb_dirty = 1;
    }
}

int common_run(mddev_t* mddev, int min_disks)
{
    auto* conf = static_cast<test_conf*>(kmalloc(sizeof(test_conf), GFP_KERNEL));
    if (!conf)
        return -12;
    memset(conf, 0, sizeof(*conf));
    mdp_super_t* sb = mddev->sb;
    conf->raid_disks = int(sb->raid_disks);
    conf->spare_slot = -1;
    conf->chunk_sectors = int(sb->chunk_size / 512);
    sema_init(&conf->write_sem, 1);
    if (conf->raid_disks < min_disks || conf->raid_disks > MD_SB_DISKS) {
        kfree(conf);
        return -22;
    }
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty || unsigned(rdev->desc_nr) >= unsigned(MD_SB_DISKS))
            continue;
        mdp_disk_t* d = &sb->disks[rdev->desc_nr];
        if (!disk_active(d) || d->raid_disk >= unsigned(conf->raid_disks))
            continue;
        conf->dev[d->raid_disk] = rdev->dev;
        conf->working[d->raid_disk] = true;
    }
    mddev->private_ = conf;
    sprintf(conf->thread_name, "md%d_resync", mdidx(mddev));
    conf->thread = md_register_thread(resync_thread, mddev, conf->thread_name);
    if (sb->state != 1u << MD_SB_CLEAN) {
        conf->resync_pending = 1;
        md_wakeup_thread(conf->thread);
    }
    return 0;
}

int common_stop(mddev_t* mddev)
{
    test_conf* conf = conf_of(mddev);
    if (conf->thread)
        md_unregister_thread(conf->thread);
    kfree(conf->thread);
    kfree(conf);
    mddev->private_ = nullptr;
    return 0;
}

int common_stop_resync(mddev_t* mddev)
{
    test_conf* conf = conf_of(mddev);
    if (mddev->curr_resync && conf->thread) {
        md_interrupt_thread(conf->thread);
        conf->resync_pending = 1;
        return 1;
    }
    return 0;
}

int common_restart_resync(mddev_t* mddev)
{
    test_conf* conf = conf_of(mddev);
    if (conf->resync_pending && conf->thread)
        md_wakeup_thread(conf->thread);
    return 0;
}

int common_status(char* page, mddev_t* mddev)
{
    test_conf* conf = conf_of(mddev);
    int working = 0;
    for (int i = 0; i < conf->raid_disks; i++)
        working += conf->working[i];
    int sz = sprintf(page, " [%d/%d] [", conf->raid_disks, working);
    for (int i = 0; i < conf->raid_disks; i++)
        sz += sprintf(page + sz, "%s", conf->working[i] ? "U" : "_");
    return sz + sprintf(page + sz, "]");
}

int common_error(mddev_t* mddev, kdev_t dev)
{
    test_conf* conf = conf_of(mddev);
    mdp_super_t* sb = mddev->sb;
    for (int i = 0; i < conf->raid_disks; i++) {
        if (!conf->working[i] || conf->dev[i] != dev)
            continue;
        conf->working[i] = false;
        for (int k = 0; k < MD_SB_DISKS; k++) {
            mdp_disk_t* d = &sb->disks[k];
            if (MKDEV(d->major, d->minor) == dev && disk_active(d)) {
                d->state = 1u << MD_DISK_FAULTY;
                sb->active_disks--;
                sb->working_disks--;
                sb->failed_disks++;
            }
        }
        mddev->sb_dirty = 1;
        printk(KERN_ALERT "md%d: %s failed, %d members left\n", mdidx(mddev), partition_name(dev),
               int(sb->active_disks));
        return 0;
    }
    return 0;
}

int common_diskop(mddev_t* mddev, mdp_disk_t** dp, int op)
{
    test_conf* conf = conf_of(mddev);
    mdp_disk_t* d = *dp;
    const kdev_t dev = MKDEV(d->major, d->minor);
    switch (op) {
    case DISKOP_HOT_ADD_DISK: return 0;
    case DISKOP_HOT_REMOVE_DISK:
        for (int i = 0; i < conf->raid_disks; i++)
            if (conf->working[i] && conf->dev[i] == dev)
                return -16;
        return 0;
    case DISKOP_SPARE_WRITE:
        for (int i = 0; i < conf->raid_disks; i++) {
            if (!conf->working[i]) {
                conf->spare_slot = i;
                conf->spare_dev = dev;
                return 0;
            }
        }
        return -22;
    case DISKOP_SPARE_INACTIVE:
        conf->spare_slot = -1;
        return 0;
    case DISKOP_SPARE_ACTIVE:
        if (conf->spare_slot < 0)
            return -22;
        conf->dev[conf->spare_slot] = conf->spare_dev;
        conf->working[conf->spare_slot] = true;
        d->raid_disk = unsigned(conf->spare_slot);
        conf->spare_slot = -1;
        return 0;
    }
    return -22;
}

// Mirroring.

int first_working(test_conf* conf)
{
    for (int i = 0; i < conf->raid_disks; i++)
        if (conf->working[i])
            return i;
    return -1;
}

int mirror_map(mddev_t* mddev, kdev_t, kdev_t* rdev, unsigned long*, unsigned long)
{
    int i = first_working(conf_of(mddev));
    if (i < 0)
        return -5;
    *rdev = conf_of(mddev)->dev[i];
    return 0;
}

int mirror_make_request(mddev_t* mddev, int rw, buffer_head* bh)
{
    test_conf* conf = conf_of(mddev);
    buffer_head* bhs[MD_SB_DISKS + 1];
    int n = 0;
    if (rw == READ || rw == READA) {
        int i = first_working(conf);
        if (i < 0) {
            bh->b_end_io(bh, 0);
            return 0;
        }
        bhs[n++] = member_buffer(bh, conf->dev[i], bh->b_rsector, bh->b_data, false);
    } else {
        for (int i = 0; i < conf->raid_disks; i++)
            if (conf->working[i])
                bhs[n++] = member_buffer(bh, conf->dev[i], bh->b_rsector, bh->b_data, true);
        if (conf->spare_slot >= 0)
            bhs[n++] = member_buffer(bh, conf->spare_dev, bh->b_rsector, bh->b_data, true);
        if (!n) {
            bh->b_end_io(bh, 0);
            return 0;
        }
    }
    return submit_split(bh, rw, bhs, n, nullptr);
}

int mirror_run(mddev_t* mddev) { return common_run(mddev, 1); }

md_personality mirror_personality = {
    "mirror", mirror_map, mirror_make_request, nullptr, mirror_run, common_stop, common_status,
    nullptr, 0, common_error, common_diskop, common_stop_resync, common_restart_resync,
};

// Dedicated parity: data chunks on members 0..n-2, parity on member n-1.

struct stripe_pos {
    int disk;
    unsigned long sector;            // on the member
};

stripe_pos parity_place(test_conf* conf, unsigned long sector)
{
    const int data_disks = conf->raid_disks - 1;
    const unsigned long cs = unsigned(conf->chunk_sectors);
    const unsigned long chunk = sector / cs;
    return {int(chunk % data_disks), (chunk / data_disks) * cs + sector % cs};
}

void sync_end_io(buffer_head* bh, int uptodate)
{
    if (uptodate)
        set_bit(BH_Uptodate, &bh->b_state);
    else
        clear_bit(BH_Uptodate, &bh->b_state);
    clear_bit(BH_Lock, &bh->b_state);
    wake_up(&bh->b_wait);
}

// Reads or writes one member block and waits for it.
bool member_io(int rw, kdev_t dev, unsigned long sector, unsigned long size, char* data)
{
    buffer_head bh;
    memset(&bh, 0, sizeof(bh));
    bh.b_size = size;
    bh.b_dev = bh.b_rdev = dev;
    bh.b_rsector = sector;
    bh.b_blocknr = sector / (size >> 9);
    bh.b_data = data;
    bh.b_count = 1;
    bh.b_state = 1ul << BH_Req | (rw == WRITE ? 1ul << BH_Dirty : 0);
    bh.b_end_io = sync_end_io;
    make_request(int(MAJOR(dev)), rw, &bh);
    run_task_queue(&tq_disk);
    wait_on_buffer(&bh);
    return buffer_uptodate(&bh);
}

int parity_map(mddev_t* mddev, kdev_t, kdev_t* rdev, unsigned long* rsector, unsigned long)
{
    test_conf* conf = conf_of(mddev);
    stripe_pos p = parity_place(conf, *rsector);
    *rdev = conf->dev[p.disk];
    *rsector = p.sector;
    return 0;
}

// XORs srcs[0..n-1] into dst, at most four sources per call of the chosen
// parity routine.
void xor_into(char* dst, char** srcs, int n, unsigned long size)
{
    buffer_head bh[5];
    buffer_head* ptrs[5];
    for (int i = 0; i < n;) {
        int k = n - i < 4 ? n - i : 4;
        memset(bh, 0, sizeof(bh));
        bh[0].b_data = dst;
        bh[0].b_size = size;
        ptrs[0] = &bh[0];
        for (int j = 0; j < k; j++) {
            bh[j + 1].b_data = srcs[i + j];
            bh[j + 1].b_size = size;
            ptrs[j + 1] = &bh[j + 1];
        }
        xor_block(unsigned(k + 1), ptrs);
        i += k;
    }
}

int parity_make_request(mddev_t* mddev, int rw, buffer_head* bh)
{
    test_conf* conf = conf_of(mddev);
    const int pdisk = conf->raid_disks - 1;
    for (int i = 0; i < conf->raid_disks; i++) {
        if (!conf->working[i]) {
            // No reconstruction from parity here: a degraded array only fails.
            bh->b_end_io(bh, 0);
            return 0;
        }
    }
    if (rw == READ || rw == READA) {
        buffer_head* one = member_buffer(bh, bh->b_rdev, bh->b_rsector, bh->b_data, false);
        return submit_split(bh, rw, &one, 1, nullptr);
    }

    // A write: the parity block is the new data XOR the stripe's other data
    // blocks. Stripe updates run one at a time and wait for their writes,
    // so that no update reads a block another one is changing.
    const unsigned long size = bh->b_size;
    const unsigned long sector = bh->b_rsector;
    int d = -1;
    for (int i = 0; i < pdisk; i++)
        if (conf->dev[i] == bh->b_rdev)
            d = i;
    auto* area = static_cast<char*>(kmalloc(size * unsigned(pdisk), GFP_KERNEL));
    if (d < 0 || !area) {
        kfree(area);
        bh->b_end_io(bh, 0);
        return 0;
    }
    down(&conf->write_sem);
    mark_buffer_clean(bh);
    char* parity = area;
    char* others[MD_SB_DISKS];
    int n = 0;
    bool ok = true;
    for (int i = 0; i < pdisk && ok; i++) {
        if (i == d)
            continue;
        others[n] = area + size * unsigned(n + 1);
        ok = member_io(READ, conf->dev[i], sector, size, others[n]);
        n++;
    }
    if (ok) {
        memcpy(parity, bh->b_data, size);
        xor_into(parity, others, n, size);
        ok = member_io(WRITE, conf->dev[d], sector, size, bh->b_data);
        ok = member_io(WRITE, conf->dev[pdisk], sector, size, parity) && ok;
    }
    up(&conf->write_sem);
    kfree(area);
    bh->b_end_io(bh, ok);
    return 0;
}

int parity_run(mddev_t* mddev)
{
    if (mddev->sb->level != 4 || !mddev->sb->chunk_size) {
        printk(KERN_ERR "md%d: parity needs level 4 and a chunk size\n", mdidx(mddev));
        return -22;
    }
    return common_run(mddev, 2);
}

md_personality parity_personality = {
    "parity", parity_map, parity_make_request, nullptr, parity_run, common_stop, common_status,
    nullptr, 0, common_error, common_diskop, common_stop_resync, common_restart_resync,
};

}  // namespace

// Registered before the disks are scanned, so that arrays found at boot
// start with them.
void md_test_personalities_init()
{
    register_md_personality(RAID1, &mirror_personality);
    register_md_personality(RAID5, &parity_personality);
}
