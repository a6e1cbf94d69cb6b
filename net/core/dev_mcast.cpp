// Per-device multicast address lists: counted uses, one of which may be
// the global (interface-ioctl) use, uploaded to the driver on every change.
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/hardirq.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

namespace {
dev_mc_entry** find(netdevice* dev, const void* addr, int alen)
{
    dev_mc_entry** dmip = &dev->mc_list;
    for (; *dmip; dmip = &(*dmip)->dmi_next)
        if ((*dmip)->dmi_addrlen == alen && memcmp((*dmip)->dmi_addr, addr, size_t(alen)) == 0)
            break;
    return dmip;
}

void upload_locked(netdevice* dev)
{
    if ((dev->flags & IFF_UP) && dev->set_multicast_list)
        dev->set_multicast_list(dev);
}
}  // namespace

void dev_mc_upload(netdevice* dev)
{
    bh_atomic_guard g;
    upload_locked(dev);
}

int dev_mc_add(netdevice* dev, const void* addr, int alen, int glbl)
{
    if (alen < 0 || alen > MAX_ADDR_LEN)
        return -EINVAL;
    auto* fresh = static_cast<dev_mc_entry*>(kmalloc(sizeof(dev_mc_entry), in_interrupt() ? GFP_ATOMIC : GFP_KERNEL));
    bh_atomic_guard g;
    dev_mc_entry* dmi = *find(dev, addr, alen);
    if (dmi) {
        if (glbl) {
            if (dmi->dmi_gusers)
                goto done;
            dmi->dmi_gusers = 1;
        }
        dmi->dmi_users++;
        goto done;
    }
    if (!fresh)
        return -ENOMEM;
    memcpy(fresh->dmi_addr, addr, size_t(alen));
    fresh->dmi_addrlen = u8(alen);
    fresh->dmi_users = 1;
    fresh->dmi_gusers = glbl ? 1 : 0;
    fresh->dmi_next = dev->mc_list;
    dev->mc_list = fresh;
    dev->mc_count++;
    upload_locked(dev);
    return 0;
done:
    kfree(fresh);
    return 0;
}

int dev_mc_delete(netdevice* dev, const void* addr, int alen, int glbl)
{
    bh_atomic_guard g;
    dev_mc_entry** dmip = find(dev, addr, alen);
    dev_mc_entry* dmi = *dmip;
    if (!dmi)
        return -ENOENT;
    if (glbl) {
        if (!dmi->dmi_gusers)
            return -ENOENT;
        dmi->dmi_gusers = 0;
    }
    if (--dmi->dmi_users == 0) {
        *dmip = dmi->dmi_next;
        dev->mc_count--;
        kfree(dmi);
        upload_locked(dev);
    }
    return 0;
}

void dev_mc_discard(netdevice* dev)
{
    while (dev_mc_entry* dmi = dev->mc_list) {
        dev->mc_list = dmi->dmi_next;
        if (dmi->dmi_users > dmi->dmi_gusers)
            printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", dmi->dmi_users);
        kfree(dmi);
    }
    dev->mc_count = 0;
}
