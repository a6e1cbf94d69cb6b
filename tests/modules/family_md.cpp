// A RAID personality: the linear level (-1), the members end to end in
// descriptor order, routed by map alone. Its /proc/mdstat status counts the
// blocks it sent to each member, so that the routing can be seen from user
// space.
#include <vemox/module.h>
#include <vemox/md.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(register_md_personality);
VERSIONED(unregister_md_personality);
VERSIONED(kmalloc);
VERSIONED(kfree);
VERSIONED(sprintf);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

struct conf {
    int n;
    kdev_t dev[MD_SB_DISKS];
    unsigned long sectors[MD_SB_DISKS];
    unsigned long mapped[MD_SB_DISKS];
};

conf* conf_of(mddev_t* mddev) { return static_cast<conf*>(mddev->private_); }

int run(mddev_t* mddev)
{
    auto* c = static_cast<conf*>(kmalloc(sizeof(conf), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->n = 0;
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        int i = rdev->desc_nr;
        if (rdev->faulty || i < 0 || i >= MD_SB_DISKS) {
            kfree(c);
            return -EINVAL;
        }
        c->dev[i] = rdev->dev;
        c->sectors[i] = 2ul * unsigned(rdev->size);
        c->mapped[i] = 0;
        c->n = i + 1 > c->n ? i + 1 : c->n;
    }
    mddev->private_ = c;
    return 0;
}

// size: the buffer's length in sectors.
int map(mddev_t* mddev, kdev_t, kdev_t* rdev, unsigned long* rsector, unsigned long size)
{
    conf* c = conf_of(mddev);
    unsigned long s = *rsector;
    for (int i = 0; i < c->n; i++) {
        if (s + size <= c->sectors[i]) {
            *rdev = c->dev[i];
            *rsector = s;
            c->mapped[i]++;
            return 0;
        }
        s -= c->sectors[i];
    }
    return -EIO;
}

int stop(mddev_t* mddev)
{
    kfree(mddev->private_);
    mddev->private_ = nullptr;
    return 0;
}

int status(char* page, mddev_t* mddev)
{
    conf* c = conf_of(mddev);
    int n = sprintf(page, " %d members end to end, blocks mapped:", c->n);
    for (int i = 0; i < c->n; i++)
        n += sprintf(page + n, " %lu", c->mapped[i]);
    return n;
}

md_personality personality = {
    "family_md", map, nullptr, nullptr, run, stop, status, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

int vemox_module_init() { return register_md_personality(LINEAR, &personality); }

void vemox_module_cleanup() { unregister_md_personality(LINEAR); }
