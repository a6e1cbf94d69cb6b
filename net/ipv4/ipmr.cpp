// Multicast routing control: the routing socket a daemon claims, the 32
// virtual interface slots it fills (plain interfaces, IP-in-IP tunnels and
// the one register interface), the socket options and ioctls it uses,
// device events, /proc/net/ip_mr_vif and start-up.
//
// Locking: options run in process context holding the socket; interface
// changes take the configuration lock; slots change with bottom halves
// held off because forwarding reads them from bottom halves.
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/proc_fs.h>
#include <vemox/protocol.h>
#include <vemox/route.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

extern "C" {
vif_entry vif_table[MAXVIFS];
u32 vifc_map;
int maxvif;
sock* mroute_socket;
int mroute_do_assert;
int mroute_do_pim;
int reg_vif_num = -1;
netdevice* reg_dev;
}

namespace {

constexpr unsigned SIOCADDTUNNEL = 0x89F1;
constexpr u8 IPPROTO_IPIP = 4;

bool vif_in_use(int vifi) { return vifc_map & (1u << vifi); }

// The device of the IP-in-IP tunnel "dvmrp<slot>", made through the
// tunnel driver's device "tunl0"; null when there is no such driver or it
// refuses.
netdevice* ipmr_new_tunnel(const vif_control_record& v)
{
    netdevice* master = dev_get("tunl0");
    if (!master || !master->do_ioctl)
        return nullptr;
    tunnel_parameters p{};
    sprintf(p.name, "dvmrp%d", v.vifi);
    p.iph[0] = 0x45;
    p.iph[9] = IPPROTO_IPIP;
    memcpy(&p.iph[12], &v.local, 4);
    memcpy(&p.iph[16], &v.remote, 4);

    ifreq ifr{};
    memcpy(ifr.ifr_name, master->name, strlen(master->name) < IFNAMSIZ ? strlen(master->name) : IFNAMSIZ - 1);
    tunnel_parameters* pp = &p;
    memcpy(reinterpret_cast<char*>(&ifr) + IFNAMSIZ, &pp, sizeof(pp));
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int err = master->do_ioctl(master, &ifr, int(SIOCADDTUNNEL));
    set_fs(oldfs);
    if (err)
        return nullptr;
    netdevice* dev = dev_get(p.name);
    if (!dev)
        return nullptr;
    dev->flags |= IFF_MULTICAST;
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        in_dev = inetdev_init(dev);
    if (!in_dev || dev_open(dev)) {
        unregister_netdevice(dev);
        return nullptr;
    }
    in_dev->cnf.rp_filter = 0;
    return dev;
}

int vif_add(const vif_control_record& v)
{
    int vifi = v.vifi;
    if (vif_in_use(vifi))
        return -EADDRINUSE;
    netdevice* dev;
    switch (v.flags) {
    case 0:
        dev = ip_dev_find(v.local);
        if (!dev)
            return -EADDRNOTAVAIL;
        break;
    case VIFF_TUNNEL:
        rtnl_lock();
        dev = ipmr_new_tunnel(v);
        rtnl_unlock();
        if (!dev)
            return -ENOBUFS;
        break;
    case VIFF_REGISTER:
        if (reg_vif_num >= 0)
            return -EADDRINUSE;
        reg_vif_num = vifi;
        dev = ipmr_reg_vif();
        if (!dev) {
            reg_vif_num = -1;
            return -ENOBUFS;
        }
        break;
    default:
        return -EINVAL;
    }
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EADDRNOTAVAIL;
    if (in_dev->cnf.mc_forwarding)
        return -EADDRINUSE;
    in_dev->cnf.mc_forwarding = 1;
    dev_set_allmulti(dev, +1);
    ip_rt_multicast_event(in_dev);

    start_bh_atomic();
    vif_entry* e = &vif_table[vifi];
    e->rate_limit = v.rate_limit;
    e->local = v.local;
    e->remote = v.remote;
    e->flags = v.flags;
    e->threshold = v.threshold;
    e->dev = dev;
    e->bytes_in = e->bytes_out = e->pkt_in = e->pkt_out = 0;
    e->link = (v.flags & (VIFF_TUNNEL | VIFF_REGISTER)) ? dev->iflink : dev->ifindex;
    vifc_map |= 1u << vifi;
    if (vifi + 1 > maxvif)
        maxvif = vifi + 1;
    end_bh_atomic();
    return 0;
}

int set_pim(int on)
{
    on = on ? 1 : 0;
    if (on == mroute_do_pim)
        return 0;
    mroute_do_pim = on;
    mroute_do_assert = on;
    start_bh_atomic();
    if (on)
        inet_add_protocol(&pim_protocol);
    else
        inet_del_protocol(&pim_protocol);
    end_bh_atomic();
    return 0;
}


}  // namespace

int ipmr_find_vif(netdevice* dev)
{
    for (int ct = 0; ct < maxvif; ct++)
        if (vif_in_use(ct) && vif_table[ct].dev == dev)
            return ct;
    return NO_VIF;
}

int vif_delete(int vifi)
{
    if (vifi < 0 || vifi >= maxvif || !vif_in_use(vifi))
        return -EADDRNOTAVAIL;
    vif_entry* v = &vif_table[vifi];
    start_bh_atomic();
    netdevice* dev = v->dev;
    v->dev = nullptr;
    vifc_map &= ~(1u << vifi);
    end_bh_atomic();
    if (inetdev* in_dev = in_dev_of(dev)) {
        in_dev->cnf.mc_forwarding = 0;
        ip_rt_multicast_event(in_dev);
    }
    dev_set_allmulti(dev, -1);
    if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) {
        if (v->flags & VIFF_REGISTER) {
            reg_vif_num = -1;
            reg_dev = nullptr;
        }
        unregister_netdevice(dev);
        if (v->flags & VIFF_REGISTER)
            kfree(dev);
    }
    if (vifi + 1 == maxvif) {
        int tmp = vifi - 1;
        while (tmp >= 0 && !vif_in_use(tmp))
            tmp--;
        maxvif = tmp + 1;
    }
    return 0;
}

void mroute_close(sock*)
{
    rtnl_lock();
    for (int i = 0; i < maxvif; i++)
        vif_delete(i);
    rtnl_unlock();
    for (int line = 0; line < MFC_LINES; line++) {
        start_bh_atomic();
        while (mfc_cache_array[line])
            ipmr_cache_delete(mfc_cache_array[line]);
        end_bh_atomic();
    }
}

void mrtsock_destruct(sock* sk)
{
    if (sk != mroute_socket)
        return;
    ipv4_devconf.mc_forwarding = 0;
    mroute_socket = nullptr;
    synchronize_bh();
    mroute_close(sk);
}

int ip_mroute_setsockopt(sock* sk, int optname, char* optval, int optlen)
{
    if (optname != MRT_INIT && sk != mroute_socket)
        return -EACCES;
    int val;
    switch (optname) {
    case MRT_INIT: {
        if (sk->type != SOCK_RAW || sk->local_port != IPPROTO_IGMP)
            return -EOPNOTSUPP;
        if (optlen != int(sizeof(int)))
            return -ENOPROTOOPT;
        if (get_user(val, reinterpret_cast<int*>(optval)))
            return -EFAULT;
        if (val != 1)
            return -ENOPROTOOPT;
        if (mroute_socket)
            return -EADDRINUSE;
        mroute_socket = sk;
        ipv4_devconf.mc_forwarding = 1;
        if (ip_ra_control(sk, 1, mrtsock_destruct) == 0)
            return 0;
        mrtsock_destruct(sk);
        return -EADDRINUSE;
    }
    case MRT_DONE:
        return ip_ra_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
        if (optlen != int(sizeof(vif_control_record)))
            return -EINVAL;
        vif_control_record v;
        if (copy_from_user(&v, optval, sizeof(v)))
            return -EFAULT;
        if (v.vifi >= MAXVIFS)
            return -ENFILE;
        if (optname == MRT_ADD_VIF)
            return vif_add(v);
        rtnl_lock();
        int err = vif_delete(v.vifi);
        rtnl_unlock();
        return err;
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC: {
        if (optlen != int(sizeof(mfc_control_record)))
            return -EINVAL;
        mfc_control_record m;
        if (copy_from_user(&m, optval, sizeof(m)))
            return -EFAULT;
        return ipmr_mfc_modify(optname, &m);
    }
    case MRT_ASSERT:
        if (get_user(val, reinterpret_cast<int*>(optval)))
            return -EFAULT;
        mroute_do_assert = val ? 1 : 0;
        return 0;
    case MRT_PIM:
        if (get_user(val, reinterpret_cast<int*>(optval)))
            return -EFAULT;
        return set_pim(val);
    default:
        return -ENOPROTOOPT;
    }
}

int ip_mroute_getsockopt(sock* sk, int optname, char* optval, int* optlen)
{
    if (sk != mroute_socket)
        return -EACCES;
    int val;
    switch (optname) {
    case MRT_VERSION: val = 0x0305; break;
    case MRT_ASSERT: val = mroute_do_assert; break;
    case MRT_PIM: val = mroute_do_pim; break;
    default: return -ENOPROTOOPT;
    }
    int olr;
    if (get_user(olr, optlen))
        return -EFAULT;
    // A negative length read as unsigned is large: capped like any other.
    unsigned len = unsigned(olr) > sizeof(int) ? sizeof(int) : unsigned(olr);
    if (put_user(int(len), optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

int ipmr_ioctl(sock*, int cmd, unsigned long arg)
{
    void* uarg = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case SIOCGETVIFCNT: {
        vif_count_request vr;
        if (copy_from_user(&vr, uarg, sizeof(vr)))
            return -EFAULT;
        if (vr.vifi >= maxvif)
            return -EINVAL;
        if (!vif_in_use(vr.vifi))
            return -EADDRNOTAVAIL;
        const vif_entry& v = vif_table[vr.vifi];
        vr.icount = v.pkt_in;
        vr.ocount = v.pkt_out;
        vr.ibytes = v.bytes_in;
        vr.obytes = v.bytes_out;
        return copy_to_user(uarg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }
    case SIOCGETSGCNT: {
        sg_count_request sr;
        if (copy_from_user(&sr, uarg, sizeof(sr)))
            return -EFAULT;
        mfc_entry* c = ipmr_cache_find(sr.src, sr.grp);
        if (!c)
            return -EADDRNOTAVAIL;
        sr.pktcnt = c->pkt;
        sr.bytecnt = c->bytes;
        sr.wrong_if = c->wrong_if;
        return copy_to_user(uarg, &sr, sizeof(sr)) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int ipmr_device_event(notifier_block*, unsigned long event, void* ptr)
{
    if (event != NETDEV_UNREGISTER)
        return 0;
    auto* dev = static_cast<netdevice*>(ptr);
    for (int ct = 0; ct < maxvif; ct++)
        if (vif_in_use(ct) && vif_table[ct].dev == dev)
            vif_delete(ct);
    return 0;
}

namespace {
notifier_block ip_mr_notifier = {ipmr_device_event, nullptr, 0};
}

int ipmr_vif_info(char* buffer, char** start, off_t offset, int length, int)
{
    proc_window w{buffer, offset, length};
    char line[128];
    int n = sprintf(line, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
    bool more = w.add(line, n);
    for (int ct = 0; ct < maxvif && more; ct++) {
        if (!vif_in_use(ct))
            continue;
        const vif_entry& v = vif_table[ct];
        n = sprintf(line, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", ct, v.dev ? v.dev->name : "none",
                    (long)v.bytes_in, (long)v.pkt_in, (long)v.bytes_out, (long)v.pkt_out, unsigned(v.flags),
                    v.local, v.remote);
        more = w.add(line, n);
    }
    int eof = 0;
    return w.finish(start, &eof);
}

void ip_mr_init()
{
    printk("<6>Vemox IP multicast router 0.06 plus PIM-SM\n");
    register_netdevice_notifier(&ip_mr_notifier);
    if (proc_entry* ent = create_proc_entry("net/ip_mr_vif", 0, nullptr))
        ent->get_info = ipmr_vif_info;
    if (proc_entry* ent = create_proc_entry("net/ip_mr_cache", 0, nullptr))
        ent->get_info = ipmr_mfc_info;
}
