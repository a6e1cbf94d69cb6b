// The netlink character device (major 36): minor n is a socket of netlink
// protocol n bound to every group, for programs that use plain reads and
// writes. Opening needs the network-administration capability (the bind
// to groups checks it).
#include "netlink_internal.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>

namespace {

socket* netlink_user[NETLINK_PROTOCOLS];
unsigned long open_map;

unsigned minor_of(inode* i) { return MINOR(i->i_rdev); }
socket* user_socket(file* f) { return netlink_user[minor_of(f->f_dentry->d_inode)]; }

ssize_t netlink_write(file* f, const char* buf, size_t count, s64*)
{
    socket* sock = user_socket(f);
    iovec iov = {const_cast<char*>(buf), long(count)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sock_sendmsg(sock, &msg, int(count));
}

ssize_t netlink_read(file* f, char* buf, size_t count, s64*)
{
    socket* sock = user_socket(f);
    iovec iov = {buf, long(count)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sock_recvmsg(sock, &msg, int(count), (f->f_flags & O_NONBLOCK) ? int(MSG_NOWAIT) : 0);
}

s64 netlink_lseek(file*, s64, int) { return -ESPIPE; }

unsigned int netlink_poll(file* f, poll_table_struct* wait)
{
    socket* sock = user_socket(f);
    if (!sock->ops->poll)
        return 0;
    return sock->ops->poll(f, sock, wait);
}

int netlink_open(inode* i, file*)
{
    unsigned minor = minor_of(i);
    if (minor >= unsigned(NETLINK_PROTOCOLS))
        return -ENODEV;
    if (open_map & (1ul << minor))
        return -EBUSY;
    open_map |= 1ul << minor;

    int err = -EINVAL;
    socket* sock = nullptr;
    if (net_families[AF_NETLINK]) {
        sock = sock_alloc();
        err = -ENFILE;
        if (sock) {
            sock->type = SOCK_RAW;
            err = net_families[AF_NETLINK]->create(sock, int(minor));
            if (err == 0) {
                netlink_addr addr = {AF_NETLINK, 0, 0, ~0u};
                err = sock->ops->bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            }
        }
    }
    if (err) {
        if (sock)
            sock_release(sock);
        open_map &= ~(1ul << minor);
        return err;
    }
    netlink_user[minor] = sock;
    return 0;
}

int netlink_release_dev(inode* i, file*)
{
    unsigned minor = minor_of(i);
    socket* sock = netlink_user[minor];
    netlink_user[minor] = nullptr;
    open_map &= ~(1ul << minor);
    sock_release(sock);
    return 0;
}

int netlink_ioctl(inode* i, file*, unsigned int, unsigned long)
{
    if (minor_of(i) >= unsigned(NETLINK_PROTOCOLS))
        return -ENODEV;
    return -EINVAL;
}

file_operations netlink_fops = {
    netlink_lseek, netlink_read, netlink_write, nullptr, netlink_poll, netlink_ioctl, nullptr, netlink_open,
    nullptr,       netlink_release_dev, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void init_netlink()
{
    if (register_chrdev(NETLINK_MAJOR, "netlink", &netlink_fops)) {
        printk(KERN_ERR "netlink: unable to get major %d\n", NETLINK_MAJOR);
    }
}
