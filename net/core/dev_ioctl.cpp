// Interface ioctls: the device records of the device layer read and
// changed by interface name (an alias suffix ":n" addresses the device
// itself), the interface list through per-family writers, and
// device-private and wireless requests passed to the driver.
//
// Locking: reads take no lock; changes, device-private requests and
// wireless changes hold the configuration lock; the interface list holds
// its shared form.
#include <vemox/capability.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/rtnetlink.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>

namespace {

constexpr unsigned SECURE_NOROOT = 0;  // bit of securebits

using gifconf_func = int (*)(netdevice* dev, char* buf, int len);
gifconf_func gifconf_list[32];

void notify(unsigned long event, netdevice* dev) { notifier_call_chain(&netdev_chain, event, dev); }

int dev_ifname(ifreq* arg)
{
    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    netdevice* dev = dev_get_by_index(ifr.ifr_ivalue);
    if (!dev)
        return -ENODEV;
    memset(ifr.ifr_name, 0, IFNAMSIZ);
    strncpy(ifr.ifr_name, dev->name, IFNAMSIZ - 1);
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

int dev_ifconf(ifconf* arg)
{
    ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;
    char* pos = ifc.ifc_buf;
    int len = pos ? ifc.ifc_len : 0;
    int total = 0;
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        for (int family = 0; family < 32; family++) {
            if (!gifconf_list[family])
                continue;
            int done = gifconf_list[family](dev, pos ? pos + total : nullptr, len - total);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

int dev_ifsioc(ifreq* ifr, unsigned cmd)
{
    netdevice* dev = dev_get(ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case IOC_IF_GET_FLAGS:
        ifr->ifr_flags = u16((dev->flags & ~0x300u) | (dev->user_flags & 0x300u));
        return 0;
    case IOC_IF_SET_FLAGS:
        return dev_change_flags(dev, unsigned(int(s16(ifr->ifr_flags))));
    case IOC_IF_GET_METRIC:
        ifr->ifr_ivalue = 0;
        return 0;
    case IOC_IF_SET_METRIC:
        return -EOPNOTSUPP;
    case IOC_IF_GET_MTU:
        ifr->ifr_ivalue = int(dev->mtu);
        return 0;
    case IOC_IF_SET_MTU: {
        int mtu = ifr->ifr_ivalue;
        if (u32(mtu) == dev->mtu)
            return 0;
        if (mtu <= 0)
            return -EINVAL;
        int err = 0;
        if (dev->change_mtu)
            err = dev->change_mtu(dev, mtu);
        else
            dev->mtu = u32(mtu);
        if (!err && (dev->flags & IFF_UP))
            notify(NETDEV_CHANGEMTU, dev);
        return err;
    }
    case IOC_IF_SET_NAME: {
        if (dev->flags & IFF_UP)
            return -EBUSY;
        char* newname = reinterpret_cast<char*>(ifr) + IFNAMSIZ;
        newname[IFNAMSIZ - 1] = 0;
        if (dev_get(newname))
            return -EEXIST;
        memcpy(dev->name, newname, IFNAMSIZ);
        dev->name[IFNAMSIZ - 1] = 0;
        notify(NETDEV_CHANGENAME, dev);
        return 0;
    }
    case IOC_IF_SET_HWADDR: {
        if (!dev->set_mac_address)
            return -EOPNOTSUPP;
        if (ifr->ifr_hwaddr.sa_family != dev->hw_type)
            return -EINVAL;
        int err = dev->set_mac_address(dev, &ifr->ifr_hwaddr);
        if (!err)
            notify(NETDEV_CHANGEADDR, dev);
        return err;
    }
    case IOC_IF_GET_HWADDR:
        ifr->ifr_hwaddr.sa_family = dev->hw_type;
        memcpy(ifr->ifr_hwaddr.sa_data, dev->hw_addr, MAX_ADDR_LEN);
        return 0;
    case IOC_IF_ADD_MULTI:
    case IOC_IF_DEL_MULTI:
        if (!dev->set_multicast_list || ifr->ifr_hwaddr.sa_family != 0)
            return -EINVAL;
        if (cmd == IOC_IF_ADD_MULTI)
            dev_mc_add(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
        else
            dev_mc_delete(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
        return 0;
    case IOC_IF_GET_INDEX:
        ifr->ifr_ivalue = dev->ifindex;
        return 0;
    case IOC_IF_SET_BRDHWADDR:
        if (ifr->ifr_hwaddr.sa_family != dev->hw_type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, MAX_ADDR_LEN);
        notify(NETDEV_CHANGEADDR, dev);
        return 0;
    case IOC_IF_GET_TXQLEN:
        ifr->ifr_ivalue = int(dev->tx_queue_len);
        return 0;
    case IOC_IF_SET_TXQLEN:
        if (ifr->ifr_ivalue < 0)
            return -EINVAL;
        dev->tx_queue_len = u32(ifr->ifr_ivalue);
        return 0;
    case IOC_IF_GET_MAP:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = u16(dev->io_base);
        ifr->ifr_map.irq = u8(dev->irq);
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->media_port;
        return 0;
    case IOC_IF_SET_MAP:
        return dev->set_config ? dev->set_config(dev, &ifr->ifr_map) : -EOPNOTSUPP;
    default:
        if ((cmd >= IOC_DEVICE_PRIVATE && cmd <= IOC_DEVICE_PRIVATE + 15) ||
            (cmd >= IOC_WIRELESS_FIRST && cmd <= IOC_WIRELESS_LAST))
            return dev->do_ioctl ? dev->do_ioctl(dev, ifr, int(cmd)) : -EOPNOTSUPP;
        return -EINVAL;
    }
}

enum class access { read, change, invalid, driver, wireless_read, wireless_change, unknown };

access classify(unsigned cmd)
{
    switch (cmd) {
    case IOC_IF_GET_FLAGS:
    case IOC_IF_GET_METRIC:
    case IOC_IF_GET_MTU:
    case IOC_IF_GET_HWADDR:
    case IOC_IF_GET_SLAVE:
    case IOC_IF_GET_INDEX:
    case IOC_IF_GET_TXQLEN:
    case IOC_IF_GET_MAP:
        return access::read;
    case IOC_IF_SET_FLAGS:
    case IOC_IF_SET_METRIC:
    case IOC_IF_SET_MTU:
    case IOC_IF_SET_NAME:
    case IOC_IF_SET_HWADDR:
    case IOC_IF_SET_SLAVE:
    case IOC_IF_ADD_MULTI:
    case IOC_IF_DEL_MULTI:
    case IOC_IF_SET_BRDHWADDR:
    case IOC_IF_SET_TXQLEN:
    case IOC_IF_SET_MAP:
        return access::change;
    case IOC_IF_SET_LINK:
    case IOC_IF_GET_MEM:
    case IOC_IF_SET_MEM:
        return access::invalid;
    default:
        if (cmd >= IOC_DEVICE_PRIVATE && cmd <= IOC_DEVICE_PRIVATE + 15)
            return access::driver;
        if (cmd >= IOC_WIRELESS_FIRST && cmd <= IOC_WIRELESS_LAST)
            return (cmd & 1) ? access::wireless_read : access::wireless_change;
        return access::unknown;
    }
}

}  // namespace

int register_gifconf(unsigned int family, int (*writer)(netdevice* dev, char* buf, int len))
{
    if (family >= 32)
        return -EINVAL;
    gifconf_list[family] = writer;
    return 0;
}

int dev_ioctl(unsigned int cmd, void* arg)
{
    if (cmd == IOC_IF_LIST) {
        rtnl_shlock();
        int ret = dev_ifconf(static_cast<ifconf*>(arg));
        rtnl_shunlock();
        return ret;
    }
    if (cmd == IOC_IF_GET_NAME)
        return dev_ifname(static_cast<ifreq*>(arg));

    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    char* colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;

    access kind = classify(cmd);
    bool write_back = false;
    bool locked = false;
    switch (kind) {
    case access::read:
    case access::wireless_read:
        write_back = true;
        break;
    case access::change:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        locked = true;
        break;
    case access::driver:
        locked = write_back = true;
        break;
    case access::wireless_change:
        // User id 0 itself, unless root's privileges are switched off.
        if (current->euid != 0 || (securebits & (1u << SECURE_NOROOT)))
            return -EPERM;
        locked = true;
        break;
    case access::invalid:
    case access::unknown:
        return -EINVAL;
    }

    dev_load(ifr.ifr_name);
    if (locked)
        rtnl_lock();
    int ret = dev_ifsioc(&ifr, cmd);
    if (locked)
        rtnl_unlock();
    if (ret == 0 && write_back) {
        if (colon)
            *colon = ':';
        if (copy_to_user(arg, &ifr, sizeof(ifr)))
            return -EFAULT;
    }
    return ret;
}
