// /proc/mdstat and the reconstruction speed setting under /proc/sys/dev/md.
#include <vemox/blkdev.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/proc_fs.h>
#include <vemox/sysctl.h>
#include <vemox/timer.h>

// Tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

ctl_table md_table[] = {
    {1, "speed-limit", &sysctl_speed_limit, sizeof(int), 0644, nullptr, proc_dointvec},
    {0},
};
ctl_table md_dir_table[] = {
    {3, "md", nullptr, 0, 0555, md_table},
    {0},
};
ctl_table md_root_table[] = {
    {7, "dev", nullptr, 0, 0555, md_dir_table},
    {0},
};
ctl_table_header* md_table_header;

// Progress of a running resynchronisation or reconstruction, in unsigned
// 32-bit arithmetic throughout.
int status_resync(char* page, mddev_t* mddev)
{
    const kdev_t dev = MKDEV(MD_MAJOR, mdidx(mddev));
    u32 kb = blk_size[MD_MAJOR] ? u32(blk_size[MD_MAJOR][mdidx(mddev)]) : 0;
    int bs = blksize_size[MD_MAJOR] && blksize_size[MD_MAJOR][MINOR(dev)]
                 ? blksize_size[MD_MAJOR][MINOR(dev)]
                 : 1024;
    u32 blocks = kb / u32(bs / 1024);
    if (!blocks) {
        MD_BUG();
        return 0;
    }
    u32 r = u32(mddev->curr_resync);
    int sz = sprintf(page, mddev->recovery_running ? " recovery=%u%%" : " resync=%u%%",
                     r * 100 / blocks);
    u32 d = u32(jiffies - mddev->resync_mark) / HZ;
    u32 t = (d * (blocks / (r / 100 + 1))) / 100;
    u32 e = t > d ? t - d : 0;
    sz += sprintf(page + sz, " finish=%u.%umin", e / 60, (e % 60) / 6);
    return sz;
}

}  // namespace

int get_md_status(char* page)
{
    int sz = sprintf(page, "Personalities : ");
    for (int i = 0; i < MAX_PERSONALITY; i++)
        if (pers[i])
            sz += sprintf(page + sz, "[%s] ", pers[i]->name);
    sz += sprintf(page + sz, "\n");

    sz += sprintf(page + sz, "read_ahead ");
    if (read_ahead[MD_MAJOR] == 0x7fffffff)
        sz += sprintf(page + sz, "not set\n");
    else
        sz += sprintf(page + sz, "%d sectors\n", read_ahead[MD_MAJOR]);

    for (list_head* l = all_mddevs.next; l != &all_mddevs; l = l->next) {
        mddev_t* mddev = list_entry(l, mddev_t, all_mddevs);
        sz += sprintf(page + sz, "md%d : %sactive", mdidx(mddev), mddev->pers ? "" : "in");
        if (mddev->pers) {
            if (mddev->ro)
                sz += sprintf(page + sz, " (read-only)");
            sz += sprintf(page + sz, " %s", mddev->pers->name);
        }
        int size = 0;
        mdk_rdev_t* rdev;
        ITERATE_RDEV(mddev, rdev, tmp) {
            sz += sprintf(page + sz, " %s[%d]", partition_name(rdev->dev), rdev->desc_nr);
            if (rdev->faulty)
                sz += sprintf(page + sz, "(F)");
            else
                size += rdev->size;
        }
        if (mddev->nb_dev)
            sz += sprintf(page + sz, " %d blocks", mddev->pers ? md_size[mdidx(mddev)] : size);
        if (mddev->pers) {
            sz += mddev->pers->status(page + sz, mddev);
            if (mddev->curr_resync)
                sz += status_resync(page + sz, mddev);
            else if (mddev->resync_sem.count <= 0)
                sz += sprintf(page + sz, " resync=DELAYED");
        }
        sz += sprintf(page + sz, "\n");
    }

    sz += sprintf(page + sz, "unused devices: ");
    bool any = false;
    for (list_head* l = all_raid_disks.next; l != &all_raid_disks; l = l->next) {
        mdk_rdev_t* rdev = list_entry(l, mdk_rdev_t, all);
        if (!rdev->same_set.next && !rdev->same_set.prev) {
            sz += sprintf(page + sz, "%s ", partition_name(rdev->dev));
            any = true;
        }
    }
    if (!any)
        sz += sprintf(page + sz, "<none>");
    sz += sprintf(page + sz, "\n");
    return sz;
}

extern "C" {

void md_register_sysctl() { md_table_header = register_sysctl_table(md_root_table, 1); }

void md_unregister_sysctl()
{
    if (md_table_header)
        unregister_sysctl_table(md_table_header);
    md_table_header = nullptr;
}

}  // extern "C"
