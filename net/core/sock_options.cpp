// Socket-level options (level SOL_SOCKET), set and read.
#include <vemox/capability.h>
#include <vemox/dst.h>
#include <vemox/filter.h>
#include <vemox/inet.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

constexpr int IFNAMSIZ = 16;

// Option 25: bind to a device by name; a zero first word unbinds.
int sock_bind_device(struct sock* sk, int valbool, char* optval, int optlen)
{
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (!valbool) {
        sk->bound_dev = 0;
        return 0;
    }
    // A name of the full 16 bytes has no terminator of its own: the
    // buffer has room for one more.
    char devname[IFNAMSIZ + 1];
    if (optlen > IFNAMSIZ)
        optlen = IFNAMSIZ;
    if (copy_from_user(devname, optval, optlen))
        return -EFAULT;
    devname[optlen] = 0;

    lock_sock(sk);
    dst* old = sk->dst_cache;
    sk->dst_cache = nullptr;
    dst_release(old);
    release_sock(sk);

    if (devname[0] == 0) {
        sk->bound_dev = 0;
        return 0;
    }
    netdevice* dev = dev_get(devname);
    if (!dev)
        return -EINVAL;
    sk->bound_dev = dev->ifindex;
    return 0;
}

}  // namespace

int sock_setsockopt(socket* sock, int, int optname, char* optval, int optlen)
{
    struct sock* sk = sock->sock;
    if (optlen < (int)sizeof(int))
        return -EINVAL;
    int val;
    if (int err = get_user(val, reinterpret_cast<int*>(optval)))
        return err;
    int valbool = val ? 1 : 0;

    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            return -EACCES;
        sk->debug = valbool;
        return 0;
    case SO_REUSEADDR:
        sk->reuse_addr = valbool;
        return 0;
    case SO_DONTROUTE:
        sk->dont_route = valbool;
        return 0;
    case SO_BROADCAST:
        sk->broadcast = valbool;
        return 0;
    case SO_SNDBUF: {
        // Compared unsigned, so a negative value takes the maximum.
        unsigned int v = (unsigned)val > (unsigned)sysctl_wmem_max ? (unsigned)sysctl_wmem_max : (unsigned)val;
        int size = v * 2;
        sk->send_buf = size < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : size;
        sk->write_space(sk);
        return 0;
    }
    case SO_RCVBUF: {
        unsigned int v = (unsigned)val > (unsigned)sysctl_rmem_max ? (unsigned)sysctl_rmem_max : (unsigned)val;
        int size = v * 2;
        sk->recv_buf = size < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : size;
        return 0;
    }
    case SO_KEEPALIVE:
        if (sk->protocol == 6)
            tcp_set_keepalive(sk, valbool);
        sk->keepalive = valbool;
        return 0;
    case SO_OOBINLINE:
        sk->oob_inline = valbool;
        return 0;
    case SO_NOCHECKSUM:
        sk->no_checksum = valbool;
        return 0;
    case SO_QUEUEPRIO:
        if ((unsigned)val > 6 && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->priority = val;
        return 0;
    case SO_LINGER: {
        if (optlen < (int)sizeof(linger))
            return -EINVAL;
        linger ling;
        if (copy_from_user(&ling, optval, sizeof(ling)))
            return -EFAULT;
        if (ling.l_onoff == 0) {
            sk->linger_on = 0;
        } else {
            sk->linger_time = ling.l_linger;
            sk->linger_on = 1;
        }
        return 0;
    }
    case SO_BSDSTYLE:
        sk->bsd_style = valbool;
        return 0;
    case SO_RECVCREDS:
        sock->pass_creds = valbool;
        return 0;
    case SO_DEVICEBIND:
        return sock_bind_device(sk, valbool, optval, optlen);
    case SO_FILTERATTACH: {
        if (optlen != (int)sizeof(sock_fprog))
            return -EINVAL;
        sock_fprog fprog;
        if (copy_from_user(&fprog, optval, sizeof(fprog)))
            return -EFAULT;
        return sk_attach_filter(&fprog, sk);
    }
    case SO_FILTERDETACH: {
        socket_filter* filter = sk->filter;
        if (!filter)
            return -ENOENT;
        sk->filter = nullptr;
        // Receive paths read the filter from bottom halves without a lock.
        synchronize_bh();
        sk_filter_release(sk, filter);
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int sock_getsockopt(socket* sock, int, int optname, char* optval, int* optlen)
{
    struct sock* sk = sock->sock;
    union {
        int val;
        linger ling;
        scm_creds creds;
        struct {
            long sec, usec;
        } tv;
    } v;
    int lv = sizeof(int);
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    memset(&v, 0, sizeof(v));

    switch (optname) {
    case SO_DEBUG: v.val = sk->debug; break;
    case SO_REUSEADDR: v.val = sk->reuse_addr; break;
    case SO_TYPE: v.val = sk->type; break;
    case SO_ERROR:
        v.val = sk->err;
        sk->err = 0;
        if (!v.val) {
            v.val = sk->soft_err;
            sk->soft_err = 0;
        }
        break;
    case SO_DONTROUTE: v.val = sk->dont_route; break;
    case SO_BROADCAST: v.val = sk->broadcast; break;
    case SO_SNDBUF: v.val = sk->send_buf; break;
    case SO_RCVBUF: v.val = sk->recv_buf; break;
    case SO_KEEPALIVE: v.val = sk->keepalive; break;
    case SO_OOBINLINE: v.val = sk->oob_inline; break;
    case SO_NOCHECKSUM: v.val = sk->no_checksum; break;
    case SO_QUEUEPRIO: v.val = sk->priority; break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = (signed char)sk->linger_on;
        v.ling.l_linger = sk->linger_time;
        break;
    case SO_BSDSTYLE: v.val = sk->bsd_style; break;
    case SO_RECVCREDS: v.val = sock->pass_creds; break;
    case SO_PEERIDENT:
        lv = sizeof(v.creds);
        v.creds = sk->peer_cred;
        break;
    case SO_RCVLOWAT:
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO:
        lv = sizeof(v.tv);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len > lv)
        len = lv;
    // A negative length is a huge unsigned count: the copy fails.
    if (len < 0 || copy_to_user(optval, &v, len))
        return -EFAULT;
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(sock_setsockopt);
EXPORT_SYMBOL(sock_getsockopt);
}  // namespace
