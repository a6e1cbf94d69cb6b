// The IP-level socket options (level 0) that TCP, UDP and raw sockets
// share, and the router-alert list.
//
// Locking: options run in process context under the big kernel lock;
// what the bottom half reads as well (options, TOS, the cached route)
// changes under the socket's user lock. The router-alert list is read by
// the bottom half without a lock: an entry is linked complete and freed
// only after running bottom halves have finished.
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/dst.h>
#include <vemox/firewall.h>
#include <vemox/igmp.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/ip_masq.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/tcp.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>

namespace {

// Bits of the received-control-message flags, by the option that sets them.
constexpr u8 cmsg_flag(int optname)
{
    switch (optname) {
    case IP_PKTINFO: return 1;
    case IP_RECVTTL: return 2;
    case IP_RECVTOS: return 4;
    case IP_RECVOPTS: return 8;
    case IP_RETOPTS: return 16;
    default: return 0;
    }
}

bool multicast_routing_option(int optname) { return optname >= 200 && optname <= 210; }
bool firewall_option(int optname) { return optname >= 64 && optname <= 75; }
constexpr int IP_MASQ_CTL = 76;
// The largest firewall control command.
constexpr int IP_FW_CTL_MAX = 84;

// TOS bits a user may set, and the lowest precedence only an administrator
// may ask for.
constexpr int IPTOS_SETTABLE = 0xFE;
constexpr int IPTOS_PREC_MASK = 0xE0;
constexpr int IPTOS_PREC_CRITIC_ECP = 0xA0;

int set_tos(sock* sk, int val)
{
    if (val & ~IPTOS_SETTABLE)
        return -EINVAL;
    if ((val & IPTOS_PREC_MASK) >= IPTOS_PREC_CRITIC_ECP && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (sk->ip.tos != val) {
        lock_sock(sk);
        sk->ip.tos = u8(val);
        sk->priority = u32(ip_tos2prio[(val & 0x1E) >> 1]);
        dst* old = sk->dst_cache;
        sk->dst_cache = nullptr;
        dst_release(old);
        release_sock(sk);
    }
    return 0;
}

int set_options(sock* sk, char* optval, int optlen)
{
    if (optlen > IP_OPTIONS_MAX)
        return -EINVAL;
    ip_options* opt = nullptr;
    int err = ip_options_get(&opt, optval, optlen, true);
    if (err)
        return err;
    lock_sock(sk);
    if (sk->type == SOCK_STREAM)
        tcp_ip_options_changed(sk, opt ? opt->optlen : 0);
    ip_options* old = sk->ip.opt;
    sk->ip.opt = opt;
    release_sock(sk);
    kfree(old);
    return 0;
}

int set_multicast_if(sock* sk, char* optval, int optlen)
{
    ip_mreqn mreq{};
    if (optlen >= int(sizeof(ip_mreqn))) {
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
    } else if (optlen >= 4) {
        if (copy_from_user(&mreq.imr_address, optval, 4))
            return -EFAULT;
    }
    if (!mreq.imr_ifindex && !mreq.imr_address) {
        sk->ip.mc_index = 0;
        sk->ip.mc_addr = 0;
        return 0;
    }
    netdevice* dev = mreq.imr_ifindex ? dev_get_by_index(mreq.imr_ifindex) : ip_dev_find(mreq.imr_address);
    if (!dev)
        return -EADDRNOTAVAIL;
    if (sk->bound_dev && sk->bound_dev != dev->ifindex)
        return -EINVAL;
    sk->ip.mc_index = mreq.imr_ifindex;
    sk->ip.mc_addr = mreq.imr_address;
    return 0;
}

int set_membership(sock* sk, int optname, char* optval, int optlen)
{
    if (optlen < 8)
        return -EINVAL;
    ip_mreqn mreq{};
    unsigned n = optlen >= int(sizeof(ip_mreqn)) ? sizeof(ip_mreqn) : 8;
    if (copy_from_user(&mreq, optval, n))
        return -EFAULT;
    return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
}

int firewall_control(int optname, char* optval, int optlen)
{
    if (!capable(CAP_NET_ADMIN))
        return -EACCES;
    if (optlen < 1 || optlen > IP_FW_CTL_MAX)
        return -EINVAL;
    char data[IP_FW_CTL_MAX];
    if (copy_from_user(data, optval, unsigned(optlen)))
        return -EFAULT;
    // The installation build has no packet filter to hand the command to.
    if constexpr (config::install_build)
        return -ENOPROTOOPT;
    else
        return -ip_fw_ctl(optname, data, optlen);
}

// Writes an integer result the way the caller's length asks: one byte for
// a length of 1 to 3 when it fits, else up to 4 bytes; the length written
// back is what was returned.
int put_int_result(int val, char* optval, int* optlen, unsigned len)
{
    if (len > 0 && len < sizeof(int) && val >= 0 && val < 255) {
        u8 c = u8(val);
        if (put_user(int(1), optlen) || copy_to_user(optval, &c, 1))
            return -EFAULT;
        return 0;
    }
    if (len > sizeof(int))
        len = sizeof(int);
    if (put_user(int(len), optlen) || copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

int get_options(sock* sk, char* optval, int* optlen, unsigned len)
{
    alignas(ip_options) u8 buf[sizeof(ip_options) + IP_OPTIONS_MAX];
    auto* opt = reinterpret_cast<ip_options*>(buf);
    opt->optlen = 0;
    lock_sock(sk);
    if (sk->ip.opt)
        memcpy(buf, sk->ip.opt, sizeof(ip_options) + sk->ip.opt->optlen);
    release_sock(sk);
    if (opt->optlen == 0)
        return put_user(int(0), optlen);
    ip_options_undo(opt);
    if (len > opt->optlen)
        len = opt->optlen;
    if (put_user(int(len), optlen) || copy_to_user(optval, opt->data, len))
        return -EFAULT;
    return 0;
}

}  // namespace

int ip_setsockopt(sock* sk, int level, int optname, char* optval, int optlen)
{
    int val = 0;
    if (optlen >= int(sizeof(int))) {
        if (get_user(val, reinterpret_cast<int*>(optval)))
            return -EFAULT;
    } else if (optlen >= 1) {
        u8 c;
        if (get_user(c, reinterpret_cast<u8*>(optval)))
            return -EFAULT;
        val = c;
    }
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (multicast_routing_option(optname) || firewall_option(optname) || optname == IP_MASQ_CTL) {
        if constexpr (config::install_build)
            return -ENOPROTOOPT;
    }
    if (multicast_routing_option(optname))
        return ip_mroute_setsockopt(sk, optname, optval, optlen);
    if (firewall_option(optname))
        return firewall_control(optname, optval, optlen);

    switch (optname) {
    case IP_TOS:
        return set_tos(sk, val);
    case IP_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val == -1)
            val = int(ip_statistics.IpDefaultTTL);
        if (val < 1 || val > 255)
            return -EINVAL;
        sk->ip.ttl = u8(val);
        return 0;
    case IP_HDRINCL:
        if (sk->type != SOCK_RAW)
            return -ENOPROTOOPT;
        sk->ip.hdrincl = val ? 1 : 0;
        return 0;
    case IP_OPTIONS:
        return set_options(sk, optval, optlen);
    case IP_ROUTER_ALERT:
        return ip_ra_control(sk, val ? 1 : 0, nullptr);
    case IP_RECVOPTS:
    case IP_RETOPTS:
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVTOS:
        if (val)
            sk->ip.cmsg_flags |= cmsg_flag(optname);
        else
            sk->ip.cmsg_flags &= u8(~cmsg_flag(optname));
        return 0;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_DO)
            return -EINVAL;
        sk->ip.pmtudisc = u8(val);
        return 0;
    case IP_RECVERR:
        sk->ip.recverr = val ? 1 : 0;
        if (!val)
            skb_queue_purge(&sk->error_queue);
        return 0;
    case IP_MULTICAST_IF:
        return set_multicast_if(sk, optval, optlen);
    case IP_MULTICAST_TTL:
        if (optlen < 1)
            return -EINVAL;
        if (val == -1)
            val = 1;
        // A negative value other than -1 is no TTL either.
        if (val < 0 || val > 255)
            return -EINVAL;
        sk->ip.mc_ttl = u8(val);
        return 0;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            return -EINVAL;
        sk->ip.mc_loop = val ? 1 : 0;
        return 0;
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return set_membership(sk, optname, optval, optlen);
    case IP_MASQ_CTL:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (optlen <= 0)
            return -EINVAL;
        return ip_masq_uctl(optname, optval, optlen);
    default:
        return -ENOPROTOOPT;
    }
}

int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    if (multicast_routing_option(optname)) {
        if constexpr (config::install_build)
            return -ENOPROTOOPT;
        return ip_mroute_getsockopt(sk, optname, optval, optlen);
    }
    int ulen;
    if (get_user(ulen, optlen))
        return -EFAULT;
    // A negative length is a huge one: it only ever caps what is returned.
    unsigned len = unsigned(ulen);

    int val;
    switch (optname) {
    case IP_OPTIONS:
        return get_options(sk, optval, optlen, len);
    case IP_RECVOPTS:
    case IP_RETOPTS:
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVTOS:
        val = (sk->ip.cmsg_flags & cmsg_flag(optname)) ? 1 : 0;
        break;
    case IP_TOS: val = sk->ip.tos; break;
    case IP_TTL: val = sk->ip.ttl; break;
    case IP_HDRINCL: val = sk->ip.hdrincl; break;
    case IP_MTU_DISCOVER: val = sk->ip.pmtudisc; break;
    case IP_RECVERR: val = sk->ip.recverr; break;
    case IP_MULTICAST_TTL: val = sk->ip.mc_ttl; break;
    case IP_MULTICAST_LOOP: val = sk->ip.mc_loop; break;
    case IP_MTU:
        lock_sock(sk);
        val = sk->dst_cache ? int(sk->dst_cache->path_mtu) : 0;
        release_sock(sk);
        if (!val)
            return -ENOTCONN;
        break;
    case IP_MULTICAST_IF: {
        ip_mreqn mreq{0, sk->ip.mc_addr, sk->ip.mc_index};
        if (len > sizeof(mreq))
            len = sizeof(mreq);
        if (put_user(int(len), optlen) || copy_to_user(optval, &mreq, len))
            return -EFAULT;
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
    return put_int_result(val, optval, optlen, len);
}

int ip_ra_control(sock* sk, unsigned char on, void (*destructor)(sock* sk))
{
    if (sk->type != SOCK_RAW || sk->protocol == IPPROTO_RAW)
        return -EINVAL;
    auto* new_ra = on ? static_cast<ip_ra_entry*>(kmalloc(sizeof(ip_ra_entry), GFP_KERNEL)) : nullptr;
    ip_ra_entry** rap = &ip_ra_chain;
    for (ip_ra_entry* ra; (ra = *rap); rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            kfree(new_ra);
            return -EADDRINUSE;
        }
        *rap = ra->next;
        synchronize_bh();
        if (ra->destructor)
            ra->destructor(sk);
        kfree(ra);
        return 0;
    }
    if (!new_ra)
        return -ENOBUFS;
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = nullptr;
    // The bottom half may walk the list now: the entry is whole first.
    __atomic_store_n(rap, new_ra, __ATOMIC_RELEASE);
    return 0;
}
