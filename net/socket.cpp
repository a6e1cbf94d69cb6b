// The socket layer: socket inodes and their files, the family table,
// sending and receiving through a family, the file operations of socket
// files, asynchronous notification and the network start-up. The system
// calls are in socket_calls.cpp.
//
// Locking: callers hold the big kernel lock (every socket call and file
// operation takes it); sock_wake_async runs from any context without one.
#include <vemox/af_unix.h>
#include <vemox/dst.h>
#include <vemox/fasync.h>
#include <vemox/firewall.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/netlink.h>
#include <vemox/poll.h>
#include <vemox/scm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/hardirq.h>
#include <vemox/config.h>
#include <vemox/module.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/mode.h>
#include <vemox/export.h>

family_ops* net_families[NPROTO];
int sockets_in_use;

static_assert(sizeof(socket) <= sizeof(inode::u), "the socket lives in its inode's private area");

socket* socki_lookup(inode* i) { return reinterpret_cast<socket*>(&i->u); }

// ---------------------------------------------------------------------------
// Addresses between user and kernel space.

int move_addr_to_kernel(void* uaddr, int ulen, void* kaddr)
{
    if ((unsigned)ulen > (unsigned)MAX_SOCK_ADDR)
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, ulen))
        return -EFAULT;
    return 0;
}

int move_addr_to_user(void* kaddr, int klen, void* uaddr, int* ulen)
{
    int len;
    if (int err = get_user(len, ulen))
        return err;
    if (len > klen)
        len = klen;
    if ((unsigned)len > (unsigned)MAX_SOCK_ADDR)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, len))
        return -EFAULT;
    // The full length, so that a short buffer learns the real size.
    return put_user(klen, ulen);
}

// ---------------------------------------------------------------------------
// Socket inodes, files and descriptors.

socket* sockfd_lookup(int fd, int* err)
{
    file* f = fget(fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    inode* i = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    if (!i || !i->i_sock) {
        *err = -ENOTSOCK;
        fput(f);
        return nullptr;
    }
    socket* sock = socki_lookup(i);
    if (sock->file != f) {
        printk("<3>socki_lookup: socket file changed!\n");
        sock->file = f;
    }
    return sock;
}

socket* sock_alloc()
{
    inode* i = get_empty_inode();
    if (!i)
        return nullptr;
    i->i_mode = static_cast<unsigned short>(S_IFSOCK | 0777);
    i->i_sock = 1;
    i->i_uid = static_cast<unsigned short>(current->fsuid);
    i->i_gid = static_cast<unsigned short>(current->fsgid);
    // Dirty from birth: never put on a dirty list.
    i->i_state = I_DIRTY;

    socket* sock = socki_lookup(i);
    memset(sock, 0, sizeof(*sock));
    sock->inode = i;
    init_waitqueue(&sock->wait);
    sock->state = SS_UNCONNECTED;
    sockets_in_use++;
    return sock;
}

void sock_release(socket* sock)
{
    if (sock->state != SS_UNCONNECTED)
        sock->state = SS_DISCONNECTING;
    if (sock->ops)
        sock->ops->release(sock, nullptr);
    if (sock->async_list)
        printk("<3>sock_release: fasync list not empty!\n");
    sockets_in_use--;
    sock->file = nullptr;
    iput(sock->inode);
}

extern file_operations socket_file_ops;

// A descriptor for the socket inode; the file's entry owns one more use of
// the inode.
int get_fd(inode* i)
{
    file* f;
    int fd = get_fd_and_filp(&f);
    if (fd < 0)
        return fd;
    dentry* d = d_alloc_root(i, nullptr);
    if (!d) {
        put_filp(f);
        put_unused_fd(fd);
        return -ENOMEM;
    }
    i->i_count++;
    f->f_dentry = d;
    f->f_op = &socket_file_ops;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_flags = O_RDWR;
    f->f_pos = 0;
    fd_install(fd, f);
    return fd;
}

// ---------------------------------------------------------------------------
// Families.

int sock_register(family_ops* ops)
{
    if ((unsigned)ops->family >= (unsigned)NPROTO) {
        printk("<2>protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    net_families[ops->family] = ops;
    return 0;
}

int sock_unregister(int family)
{
    if (family < 0 || family >= NPROTO)
        return -1;
    net_families[family] = nullptr;
    return 0;
}

int sock_create(int family, int type, int protocol, socket** res)
{
    if (family < 0 || family >= NPROTO)
        return -EINVAL;
    if (!net_families[family]) {
        // Without on-demand loading a missing family is unavailable at once.
        if constexpr (config::kmod) {
            char module_name[30];
            sprintf(module_name, "net-pf-%d", family);
            request_module(module_name);
        }
        if (!net_families[family])
            return -EINVAL;
    }
    if ((type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_SEQPACKET && type != SOCK_RAW &&
         type != SOCK_RDM && type != SOCK_PACKET) ||
        protocol < 0)
        return -EINVAL;

    socket* sock = sock_alloc();
    if (!sock) {
        printk("<4>socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = static_cast<short>(type);
    if (int err = net_families[family]->create(sock, protocol); err < 0) {
        sock_release(sock);
        return err;
    }
    *res = sock;
    return 0;
}

// ---------------------------------------------------------------------------
// Sending and receiving: the only way data reaches a family.

int sock_sendmsg(socket* sock, msghdr* msg, int size)
{
    scm_cookie scm;
    memset(&scm, 0, sizeof(scm));
    scm.creds.pid = current->pid;
    scm.creds.uid = current->uid;
    scm.creds.gid = current->gid;
    if (msg->msg_controllen) {
        if (int err = __scm_send(sock, msg, &scm); err < 0)
            return err;
    }
    int err = sock->ops->sendmsg(sock, msg, size, &scm);
    if (scm.fp)
        __scm_destroy(&scm);
    return err;
}

int sock_recvmsg(socket* sock, msghdr* msg, int size, int flags)
{
    scm_cookie scm;
    memset(&scm, 0, sizeof(scm));
    int result = sock->ops->recvmsg(sock, msg, size, flags, &scm);
    if (result < 0) {
        // Files a failed receive took out of its message are closed, not
        // left in a list nothing refers to.
        if (scm.fp)
            __scm_destroy(&scm);
        return result;
    }
    if (msg->msg_control) {
        if (sock->pass_creds)
            put_cmsg(msg, SOL_SOCKET, SCM_IDENTITY, sizeof(scm.creds), &scm.creds);
        if (scm.fp)
            scm_detach_fds(msg, &scm);
    } else if (sock->pass_creds || scm.fp) {
        msg->msg_flags |= MSG_CTRUNC;
        if (scm.fp)
            __scm_destroy(&scm);
    }
    return result;
}

// ---------------------------------------------------------------------------
// File operations of socket files.

static s64 sock_lseek(file*, s64, int) { return -ESPIPE; }

// read and write: one-element messages at the file's own position.
static ssize_t sock_read(file* f, char* ubuf, size_t size, s64* ppos)
{
    if (ppos != &f->f_pos)
        return -ESPIPE;
    if (size == 0)
        return 0;
    iovec iov = {ubuf, sock_length(size)};
    return sock_readv_writev(1, f->f_dentry->d_inode, f, &iov, 1, iov.iov_len);
}

static ssize_t sock_write(file* f, const char* ubuf, size_t size, s64* ppos)
{
    if (ppos != &f->f_pos)
        return -ESPIPE;
    if (size == 0)
        return 0;
    iovec iov = {const_cast<char*>(ubuf), sock_length(size)};
    return sock_readv_writev(0, f->f_dentry->d_inode, f, &iov, 1, iov.iov_len);
}

int sock_readv_writev(int type, inode* i, file* f, const iovec* iov, int count, long size)
{
    socket* sock = socki_lookup(i);
    msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    // The vector is the caller's kernel copy; the copies consume it.
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = count;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_flags = (f->f_flags & O_NONBLOCK) ? MSG_NOWAIT : 0;
    if (type == 1)
        return sock_recvmsg(sock, &msg, sock_length(size), msg.msg_flags);
    return sock_sendmsg(sock, &msg, sock_length(size));
}

static unsigned int sock_poll(file* f, poll_table_struct* wait)
{
    socket* sock = socki_lookup(f->f_dentry->d_inode);
    return sock->ops->poll(f, sock, wait);
}

static int sock_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg)
{
    socket* sock = socki_lookup(i);
    return sock->ops->ioctl(sock, cmd, arg);
}

// A socket cannot be opened through a path (a process's descriptor link).
static int sock_no_open(inode*, file*) { return -ENXIO; }

static int sock_fasync(int fd, file* filp, int on);

// Every close of a descriptor: a Unix socket left referenced only from
// messages in flight may have become garbage.
static int sock_close_descriptor(file* filp)
{
    unix_descriptor_closing(filp);
    return 0;
}

static int sock_close(inode* i, file* filp)
{
    if (!i) {
        printk("<7>sock_close: NULL inode\n");
        return 0;
    }
    sock_fasync(-1, filp, 0);
    sock_release(socki_lookup(i));
    return 0;
}

// Switches asynchronous notification of this file on or off. The list is
// walked from interrupt context without a lock: an entry is freed only
// after running handlers finished.
static int sock_fasync(int fd, file* filp, int on)
{
    fasync_struct* fna = nullptr;
    if (on) {
        fna = static_cast<fasync_struct*>(kmalloc(sizeof(fasync_struct), GFP_KERNEL));
        if (!fna)
            return -ENOMEM;
    }
    socket* sock = socki_lookup(filp->f_dentry->d_inode);
    struct sock* sk = sock->sock;
    if (sk)
        lock_sock(sk);

    fasync_struct** prev = &sock->async_list;
    fasync_struct* fa;
    for (fa = *prev; fa; prev = &fa->fa_next, fa = *prev)
        if (fa->fa_file == filp)
            break;

    if (on) {
        if (fa) {
            fa->fa_fd = fd;
            synchronize_irq();
            kfree_s(fna, sizeof(*fna));
        } else {
            fna->magic = FASYNC_MAGIC;
            fna->fa_fd = fd;
            fna->fa_file = filp;
            fna->fa_next = sock->async_list;
            sock->async_list = fna;
        }
    } else if (fa) {
        *prev = fa->fa_next;
        synchronize_irq();
        kfree_s(fa, sizeof(*fa));
    }

    if (sk)
        release_sock(sk);
    return 0;
}

int sock_fcntl(file* filp, unsigned int cmd, unsigned long arg)
{
    socket* sock = socki_lookup(filp->f_dentry->d_inode);
    if (sock && sock->ops)
        return sock->ops->fcntl(sock, cmd, arg);
    return -EINVAL;
}

file_operations socket_file_ops = {
    sock_lseek,
    sock_read,
    sock_write,
    nullptr,  // readdir
    sock_poll,
    sock_ioctl,
    nullptr,  // mmap
    sock_no_open,
    sock_close_descriptor,
    sock_close,
    nullptr,  // fsync
    sock_fasync,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// Asynchronous notification.

int sock_wake_async(socket* sock, int how, int band)
{
    if (!sock || !sock->async_list)
        return -1;
    switch (how) {
    case 1:
        if (sock->flags & SO_WAITDATA)
            break;
        [[fallthrough]];
    case 0:
        kill_fasync(sock->async_list, SIGIO, band);
        break;
    case 2:
        if (!(sock->flags & SO_NOSPACE))
            break;
        sock->flags &= ~SO_NOSPACE;
        kill_fasync(sock->async_list, SIGIO, band);
        break;
    case 3:
        kill_fasync(sock->async_list, SIGURG, band);
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Statistics and start-up.

int socket_get_info(char* buffer, char** start, off_t offset, int length)
{
    int len = sprintf(buffer, "sockets: used %d\n", sockets_in_use);
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= offset;
    if (len > length)
        len = length;
    return len;
}

namespace {

// The families' start-up functions, in this order.
net_proto protocols[] = {
    {"NETLINK", netlink_proto_init},
    {"PACKET", packet_proto_init},
    {"UNIX", unix_proto_init},
    {"802.2", p8022_proto_init},
    {"SNAP", snap_proto_init},
    {"RIF", rif_init},
    {"INET", inet_proto_init},
    {nullptr, nullptr},
};

void proto_init()
{
    for (net_proto* pro = protocols; pro->name; pro++)
        pro->init_func(pro);
}

}  // namespace

void sock_init()
{
    printk("Vemox network core: sockets, socket buffers and protocol families\n");
    printk("Vemox network core: written for this system\n");
    for (auto& f : net_families)
        f = nullptr;
    sk_init();
    skb_init();
    fwchain_init();
    proto_init();
    rtnetlink_init();
    init_netlink();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(net_families);
EXPORT_SYMBOL(sock_create);
EXPORT_SYMBOL(sock_alloc);
EXPORT_SYMBOL(sock_release);
EXPORT_SYMBOL(sock_sendmsg);
EXPORT_SYMBOL(sock_recvmsg);
EXPORT_SYMBOL(sock_register);
EXPORT_SYMBOL(sock_unregister);
EXPORT_SYMBOL(sock_wake_async);
}  // namespace
