// The network device layer: the device list, names and interface indices,
// registration, opening and closing, flag changes and counted modes, the
// device event chain and the receive-handler lists.
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/pkt_sched.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

extern "C" {
packet_type* ptype_all;
packet_type* ptype_base[16];
int netdev_nit;
notifier_block* netdev_chain;
int dev_boot_phase = 1;
volatile int dev_lockct;
}

namespace {
int ifindex_counter;

packet_type** handler_list(const packet_type* pt)
{
    if (pt->type == htons(ETH_P_ALL))
        return &ptype_all;
    return &ptype_base[htons(pt->type) & 15];
}

// Frees a frame whose device hook was never installed.
int default_rebuild_header(sk_buff* skb)
{
    printk(KERN_DEBUG "%s: default_rebuild_header called -- BUG!\n", skb->dev ? skb->dev->name : "NULL!!!");
    kfree_skb(skb);
    return 1;
}

bool on_list(const netdevice* dev)
{
    for (netdevice* d = dev_base; d; d = d->next)
        if (d == dev)
            return true;
    return false;
}

void append(netdevice* dev)
{
    netdevice** dp = &dev_base;
    while (*dp)
        dp = &(*dp)->next;
    dev->next = nullptr;
    *dp = dev;
}

// Senders holding a device pointer outside the configuration lock finish.
void wait_for_senders()
{
    while (dev_lockct) {
        current->policy |= SCHED_YIELD;
        schedule();
    }
}

void notify(unsigned long event, netdevice* dev) { notifier_call_chain(&netdev_chain, event, dev); }
}  // namespace

// ---------------------------------------------------------------------------
// Look-up and naming.

netdevice* dev_get(const char* name)
{
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (strcmp(dev->name, name) == 0)
            return dev;
    return nullptr;
}

netdevice* dev_get_by_index(int ifindex)
{
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

netdevice* dev_getbyhwaddr(u16 type, const u8* ha)
{
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (dev->hw_type == type && memcmp(dev->hw_addr, ha, dev->addr_len) == 0)
            return dev;
    return nullptr;
}

int dev_alloc_name(netdevice* dev, const char* format)
{
    for (int i = 0; i < 100; i++) {
        snprintf(dev->name, IFNAMSIZ, format, i);
        if (!dev_get(dev->name))
            return i;
    }
    return -ENFILE;
}

netdevice* dev_alloc(const char* format, int* err)
{
    auto* dev = static_cast<netdevice*>(kmalloc(sizeof(netdevice) + IFNAMSIZ, GFP_KERNEL));
    if (!dev) {
        *err = -ENOBUFS;
        return nullptr;
    }
    memset(dev, 0, sizeof(netdevice) + IFNAMSIZ);
    dev->name = reinterpret_cast<char*>(dev + 1);
    *err = dev_alloc_name(dev, format);
    if (*err < 0) {
        kfree(dev);
        return nullptr;
    }
    return dev;
}

int dev_new_index()
{
    for (;;) {
        if (++ifindex_counter <= 0)
            ifindex_counter = 1;
        if (!dev_get_by_index(ifindex_counter))
            return ifindex_counter;
    }
}

void dev_load(const char* name)
{
    if constexpr (config::kmod) {
        if (!dev_get(name) && capable(CAP_SYS_MODULE))
            request_module(name);
    }
}

// ---------------------------------------------------------------------------
// Registration.

int register_netdevice(netdevice* dev)
{
    if (dev_boot_phase) {
        printk(KERN_INFO "early initialization of device %s is deferred\n", dev->name);
        if (on_list(dev) || dev_get(dev->name))
            return -EEXIST;
        append(dev);
        return 0;
    }
    dev->iflink = -1;
    // The init hook's own error says why (no device, no memory, ports in
    // use); only a result that is no error code becomes "I/O error".
    if (dev->init) {
        int err = dev->init(dev);
        if (err)
            return err < 0 && err >= -4095 ? err : -EIO;
    }
    if (on_list(dev) || dev_get(dev->name))
        return -EEXIST;
    dev_init_scheduler(dev);
    dev->ifindex = dev_new_index();
    if (dev->iflink == -1)
        dev->iflink = dev->ifindex;
    append(dev);
    notify(NETDEV_REGISTER, dev);
    return 0;
}

int unregister_netdevice(netdevice* dev)
{
    if (!dev_boot_phase) {
        if (dev->flags & IFF_UP)
            dev_close(dev);
        dev_shutdown(dev);
        notify(NETDEV_UNREGISTER, dev);
        dev_mc_discard(dev);
        wait_for_senders();
    }
    netdevice** dp = &dev_base;
    while (*dp && *dp != dev)
        dp = &(*dp)->next;
    if (!*dp)
        return -ENODEV;
    *dp = dev->next;
    synchronize_bh();
    dev->next = nullptr;
    if (dev->destructor)
        dev->destructor(dev);
    return 0;
}

// ---------------------------------------------------------------------------
// Opening, closing and flags.

int dev_open(netdevice* dev)
{
    if (dev->flags & IFF_UP)
        return 0;
    if (dev->open) {
        int ret = dev->open(dev);
        if (ret)
            return ret;
    }
    if (!dev->rebuild_header)
        dev->rebuild_header = default_rebuild_header;
    dev->flags |= IFF_UP | IFF_RUNNING;
    dev_mc_upload(dev);
    dev_activate(dev);
    notify(NETDEV_UP, dev);
    return 0;
}

int dev_close(netdevice* dev)
{
    if (!(dev->flags & IFF_UP))
        return 0;
    dev_deactivate(dev);
    wait_for_senders();
    if (dev->stop)
        dev->stop(dev);
    if (dev->start)
        printk("dev_close: bug %s still running\n", dev->name);
    dev_clear_backlog(dev);
    dev->flags &= u16(~(IFF_UP | IFF_RUNNING));
    notify(NETDEV_DOWN, dev);
    return 0;
}

void netdev_state_change(netdevice* dev)
{
    if (dev->flags & IFF_UP)
        notify(NETDEV_CHANGE, dev);
}

int dev_change_flags(netdevice* dev, unsigned flags)
{
    unsigned old = dev->flags;
    dev->flags = u16((old & 0x31b) | (flags & 0xfce4));
    dev_mc_upload(dev);

    int ret = 0;
    if ((old ^ flags) & IFF_UP) {
        ret = (old & IFF_UP) ? dev_close(dev) : dev_open(dev);
        if (ret == 0)
            dev_mc_upload(dev);
    }
    if ((dev->flags & IFF_UP) && ((old ^ dev->flags) & 0xfca4))
        notify(NETDEV_CHANGE, dev);

    if ((flags ^ dev->user_flags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        dev->user_flags ^= IFF_PROMISC;
        dev_set_promiscuity(dev, inc);
    }
    if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->user_flags ^= IFF_ALLMULTI;
        dev_set_allmulti(dev, inc);
    }
    return ret;
}

namespace {
// Adds inc users of a counted mode; the flag is set while the count is
// non-zero. Returns whether the flag changed.
bool count_mode(netdevice* dev, int* count, u16 flag, int inc)
{
    u16 old = dev->flags;
    dev->flags |= flag;
    *count += inc;
    if (*count == 0)
        dev->flags &= u16(~flag);
    if (dev->flags == old)
        return false;
    dev_mc_upload(dev);
    return true;
}
}  // namespace

void dev_set_promiscuity(netdevice* dev, int inc)
{
    if (count_mode(dev, &dev->promiscuity, IFF_PROMISC, inc))
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFF_PROMISC) ? "entered" : "left");
}

void dev_set_allmulti(netdevice* dev, int inc) { count_mode(dev, &dev->allmulti, IFF_ALLMULTI, inc); }

// ---------------------------------------------------------------------------
// Event chain and receive handlers.

int register_netdevice_notifier(notifier_block* nb) { return notifier_chain_register(&netdev_chain, nb); }

int unregister_netdevice_notifier(notifier_block* nb) { return notifier_chain_unregister(&netdev_chain, nb); }

void dev_add_pack(packet_type* pt)
{
    packet_type** list = handler_list(pt);
    if (list == &ptype_all)
        netdev_nit++;
    pt->next = *list;
    *list = pt;
}

void dev_remove_pack(packet_type* pt)
{
    for (packet_type** pp = handler_list(pt); *pp; pp = &(*pp)->next) {
        if (*pp == pt) {
            *pp = pt->next;
            if (pt->type == htons(ETH_P_ALL))
                netdev_nit--;
            synchronize_bh();
            return;
        }
    }
    printk(KERN_WARNING "dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
}
