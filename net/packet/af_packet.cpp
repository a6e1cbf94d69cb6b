// Packet sockets (family 17): privileged programs send and receive whole
// link-level frames. Raw (3) sockets see and send the link-layer header,
// datagram (2) sockets the data behind it, and type-10 sockets are the
// obsolete form addressed by device name. Sockets hook a receive handler
// into the device layer, subscribe devices to multicast, promiscuous or
// all-multicast mode, and follow device events.
//
// Locking: receive handlers run in the network bottom half; the socket
// list and the hooks change with bottom halves held off. Sends hold the
// device list (dev_lockct) from the look-up to the hand-over. Membership
// adds run under the shared configuration lock.
#include <vemox/capability.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/rtnetlink.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/packet.h>

namespace {

struct packet_membership {
    packet_membership* next;
    int ifindex;
    int count;
    u16 type;
    u16 alen;
    u8 addr[8];
};

struct packet_opt {
    packet_type hook;
    u8 running;
    int ifindex;  // 0 = any, -1 after the bound device went away
    packet_membership* memberships;
};

sock* packet_sklist;

extern socket_ops packet_ops;
extern socket_ops packet_ops_spkt;

// The private area is the first word of the family area, so the sock's
// default destructor frees it.
packet_opt* pkt_sk(sock* sk) { return static_cast<packet_opt*>(sk->family_area.destruct_ptr); }

void packet_hook_on(sock* sk)
{
    packet_opt* po = pkt_sk(sk);
    dev_add_pack(&po->hook);
    po->running = 1;
}

void packet_hook_off(sock* sk)
{
    packet_opt* po = pkt_sk(sk);
    if (po->running) {
        dev_remove_pack(&po->hook);
        po->running = 0;
    }
}

void packet_queue(sock* sk, sk_buff* skb)
{
    if (sock_queue_recv(sk, skb) < 0)
        kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Receive.

int packet_rcv(sk_buff* skb, netdevice* dev, packet_type* pt)
{
    sock* sk = static_cast<sock*>(pt->data);
    if (skb->pkt_type == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    skb->dev = dev;
    auto* sll = reinterpret_cast<link_addr*>(skb->control_block);
    memset(sll, 0, sizeof(*sll));
    sll->family = AF_PACKET;
    sll->protocol = skb->protocol;
    sll->ifindex = dev->ifindex;
    sll->hw_type = dev->hw_type;
    sll->pkt_type = skb->pkt_type;
    if (dev->header_parse)
        sll->halen = u8(dev->header_parse(skb, sll->addr));

    if (dev->build_header) {
        if (sk->type != SOCK_DGRAM) {
            skb_push(skb, unsigned(skb->data - skb->link_hdr));
        } else if (skb->pkt_type == PACKET_OUTGOING) {
            long off = skb->network_hdr - skb->data;
            if (off >= 0 && off <= long(skb->len))
                skb_pull(skb, unsigned(off));
        }
    }
    packet_queue(sk, skb);
    return 0;
}

int packet_rcv_spkt(sk_buff* skb, netdevice* dev, packet_type* pt)
{
    sock* sk = static_cast<sock*>(pt->data);
    if (skb->pkt_type == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    skb_push(skb, unsigned(skb->data - skb->link_hdr));
    auto* spkt = reinterpret_cast<packet_addr*>(skb->control_block);
    memset(spkt, 0, sizeof(*spkt));
    spkt->family = dev->hw_type;
    strncpy(spkt->device, dev->name, sizeof(spkt->device));
    spkt->protocol = skb->protocol;
    packet_queue(sk, skb);
    return 0;
}

// ---------------------------------------------------------------------------
// Creation, binding and release.

int packet_create(socket* sock, int protocol)
{
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock* sk = sk_alloc(AF_PACKET, GFP_KERNEL, 1);
    if (!sk)
        return -ENOBUFS;
    sk->reuse_addr = 1;
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);

    auto* po = static_cast<packet_opt*>(kmalloc(sizeof(packet_opt), GFP_KERNEL));
    if (!po) {
        sk_free(sk);
        return -ENOBUFS;
    }
    memset(po, 0, sizeof(*po));
    sk->family_area.destruct_ptr = po;
    sk->ready = 0;
    sk->family = AF_PACKET;
    sk->local_port = u16(protocol);
    po->hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->hook.data = sk;
    if (protocol) {
        po->hook.type = u16(protocol);
        packet_hook_on(sk);
    }
    sklist_insert_socket(&packet_sklist, sk);
    return 0;
}

int packet_do_bind(sock* sk, netdevice* dev, u16 protocol)
{
    packet_opt* po = pkt_sk(sk);
    packet_hook_off(sk);
    sk->local_port = protocol;
    po->hook.type = protocol;
    po->hook.dev = dev;
    if (!protocol)
        return 0;
    if (dev) {
        po->ifindex = dev->ifindex;
        if (!(dev->flags & IFF_UP)) {
            sk->err = ENETDOWN;
            sk->error_report(sk);
            return 0;
        }
    } else {
        po->ifindex = 0;
    }
    packet_hook_on(sk);
    return 0;
}

int packet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    auto* sll = reinterpret_cast<link_addr*>(uaddr);
    if (addr_len < int(sizeof(link_addr)) || sll->family != AF_PACKET)
        return -EINVAL;
    netdevice* dev = nullptr;
    if (sll->ifindex) {
        dev = dev_get_by_index(sll->ifindex);
        if (!dev)
            return -ENODEV;
    }
    struct sock* sk = sock->sock;
    return packet_do_bind(sk, dev, sll->protocol ? sll->protocol : sk->local_port);
}

int packet_bind_spkt(socket* sock, sockaddr* uaddr, int addr_len)
{
    if (addr_len != int(sizeof(sockaddr)))
        return -EINVAL;
    // The name field holds 14 bytes, not always terminated.
    char name[15];
    memcpy(name, uaddr->sa_data, 14);
    name[14] = 0;
    netdevice* dev = dev_get(name);
    if (!dev)
        return -ENODEV;
    struct sock* sk = sock->sock;
    return packet_do_bind(sk, dev, sk->local_port);
}

void packet_dev_mc(netdevice* dev, packet_membership* ml, int what)
{
    switch (ml->type) {
    case PACKET_MR_MULTICAST:
        if (what > 0)
            dev_mc_add(dev, ml->addr, ml->alen, 0);
        else
            dev_mc_delete(dev, ml->addr, ml->alen, 0);
        break;
    case PACKET_MR_PROMISC:
        dev_set_promiscuity(dev, what);
        break;
    case PACKET_MR_ALLMULTI:
        dev_set_allmulti(dev, what);
        break;
    default:
        break;
    }
}

void packet_flush_mclist(sock* sk)
{
    packet_opt* po = pkt_sk(sk);
    while (packet_membership* ml = po->memberships) {
        po->memberships = ml->next;
        if (netdevice* dev = dev_get_by_index(ml->ifindex))
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
}

void packet_destroy_timer(unsigned long data)
{
    sock* sk = reinterpret_cast<sock*>(data);
    if (!atomic_read(&sk->recv_alloc) && !atomic_read(&sk->send_alloc)) {
        sk_free(sk);
        return;
    }
    sk->timer.expires = jiffies + 10 * HZ;
    add_timer(&sk->timer);
}

int packet_release(socket* sock, socket*)
{
    struct sock* sk = sock->sock;
    if (!sk)
        return 0;
    sklist_remove_socket(&packet_sklist, sk);
    packet_hook_off(sk);
    packet_flush_mclist(sk);
    sk->state_change(sk);
    sock->sock = nullptr;
    sk->socket = nullptr;
    sk->dead = 1;
    skb_queue_purge(&sk->recv_queue);
    if (atomic_read(&sk->recv_alloc) || atomic_read(&sk->send_alloc)) {
        init_timer(&sk->timer);
        sk->timer.data = reinterpret_cast<unsigned long>(sk);
        sk->timer.function = packet_destroy_timer;
        sk->timer.expires = jiffies + HZ;
        add_timer(&sk->timer);
        return 0;
    }
    sk_free(sk);
    return 0;
}

// ---------------------------------------------------------------------------
// Names.

int packet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock* sk = sock->sock;
    auto* sll = reinterpret_cast<link_addr*>(uaddr);
    memset(sll, 0, sizeof(*sll));
    sll->family = AF_PACKET;
    sll->ifindex = pkt_sk(sk)->ifindex;
    sll->protocol = sk->local_port;
    if (netdevice* dev = dev_get_by_index(sll->ifindex)) {
        sll->hw_type = dev->hw_type;
        sll->halen = dev->addr_len;
        memcpy(sll->addr, dev->hw_addr, dev->addr_len);
    }
    *uaddr_len = sizeof(link_addr);
    return 0;
}

int packet_getname_spkt(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    if (netdevice* dev = dev_get_by_index(pkt_sk(sock->sock)->ifindex))
        strncpy(uaddr->sa_data, dev->name, 14);
    *uaddr_len = sizeof(sockaddr);
    return 0;
}

// ---------------------------------------------------------------------------
// Sending.

// Fills the buffer from the user's vector and sends it; frees it on failure.
int packet_transmit(sock* sk, sk_buff* skb, netdevice* dev, u16 protocol, msghdr* msg, int len)
{
    if (int err = memcpy_fromiovec(skb_put(skb, unsigned(len)), msg->msg_iov, len)) {
        kfree_skb(skb);
        return err;
    }
    skb->protocol = protocol;
    skb->dev = dev;
    skb->priority = sk->priority;
    if (!(dev->flags & IFF_UP)) {
        kfree_skb(skb);
        return -ENETDOWN;
    }
    dev_queue_xmit(skb);
    return len;
}

int packet_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie*)
{
    struct sock* sk = sock->sock;
    if (msg->msg_flags & ~MSG_NOWAIT)
        return -EINVAL;
    int ifindex;
    u16 protocol;
    const u8* addr = nullptr;
    if (!msg->msg_name) {
        ifindex = pkt_sk(sk)->ifindex;
        protocol = sk->local_port;
    } else {
        if (msg->msg_namelen < int(sizeof(link_addr)))
            return -EINVAL;
        auto* saddr = static_cast<link_addr*>(msg->msg_name);
        ifindex = saddr->ifindex;
        protocol = saddr->protocol;
        addr = saddr->addr;
    }
    netdevice* dev = dev_get_by_index(ifindex);
    if (!dev)
        return -ENXIO;
    u32 limit = dev->mtu + (sock->type == SOCK_RAW ? dev->header_len : 0);
    if (u32(len) > limit)
        return -EMSGSIZE;

    dev_list_hold hold;
    int err;
    sk_buff* skb = sock_alloc_send_skb(sk, unsigned(len) + dev->header_len + 15, 0, msg->msg_flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    skb_reserve(skb, (dev->header_len + 15u) & ~15u);
    skb->network_hdr = skb->data;
    if (dev->build_header) {
        int res = dev->build_header(skb, dev, ntohs(protocol), addr, nullptr, unsigned(len));
        if (sock->type == SOCK_RAW) {
            // The user's bytes include the header: they overwrite it.
            skb->tail = skb->data;
            skb->len = 0;
        } else if (res < 0) {
            kfree_skb(skb);
            return -EINVAL;
        }
    }
    return packet_transmit(sk, skb, dev, protocol, msg, len);
}

int packet_sendmsg_spkt(socket* sock, msghdr* msg, int len, scm_cookie*)
{
    struct sock* sk = sock->sock;
    if (msg->msg_flags & ~MSG_NOWAIT)
        return -EINVAL;
    auto* saddr = static_cast<packet_addr*>(msg->msg_name);
    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < int(sizeof(sockaddr)))
        return -EINVAL;
    u16 protocol = msg->msg_namelen == int(sizeof(packet_addr)) ? saddr->protocol : 0;
    char name[14];
    memcpy(name, saddr->device, sizeof(name));
    name[13] = 0;
    netdevice* dev = dev_get(name);
    if (!dev)
        return -ENODEV;
    if (u32(len) > dev->mtu + dev->header_len)
        return -EMSGSIZE;

    dev_list_hold hold;
    sk_buff* skb = sock_wmalloc(sk, unsigned(len) + dev->header_len + 15, 0, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    skb_reserve(skb, (dev->header_len + 15u) & ~15u);
    skb->network_hdr = skb->data;
    if (dev->build_header) {
        // The frame is placed so that its network header lands where the
        // device would put it.
        skb->data -= dev->header_len;
        skb->tail -= dev->header_len;
    }
    return packet_transmit(sk, skb, dev, protocol, msg, len);
}

// ---------------------------------------------------------------------------
// Receiving.

int packet_recvmsg(socket* sock, msghdr* msg, int len, int flags, scm_cookie*)
{
    struct sock* sk = sock->sock;
    msg->msg_namelen = sock->type == SOCK_PACKET ? int(sizeof(packet_addr)) : int(sizeof(link_addr));
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_NOWAIT, &err);
    if (!skb)
        return err;
    int copied = int(skb->len);
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    // What the socket sees starts at the data pointer (the link-layer
    // header for raw sockets), wherever the receive path left the
    // transport header.
    err = skb_copy_datagram_iovec(skb, int(skb->data - skb->transport_hdr), msg->msg_iov, copied);
    sk->stamp = skb->stamp;
    if (msg->msg_name)
        memcpy(msg->msg_name, skb->control_block, size_t(msg->msg_namelen));
    int result = err ? err : ((flags & MSG_TRUNC) ? int(skb->len) : copied);
    skb_free_datagram(sk, skb);
    return result;
}

// ---------------------------------------------------------------------------
// Memberships.

bool same_membership(const packet_membership* ml, const packet_member_req* mreq)
{
    return ml->ifindex == mreq->ifindex && ml->type == mreq->type && ml->alen == mreq->alen &&
           memcmp(ml->addr, mreq->address, ml->alen) == 0;
}

int packet_mc_add(sock* sk, const packet_member_req* mreq)
{
    packet_opt* po = pkt_sk(sk);
    int err = 0;
    rtnl_shlock();
    netdevice* dev = dev_get_by_index(mreq->ifindex);
    packet_membership* i = nullptr;
    if (!dev)
        err = -ENODEV;
    else if (mreq->alen > dev->addr_len || mreq->alen > sizeof(mreq->address))
        err = -EINVAL;
    else if (!(i = static_cast<packet_membership*>(kmalloc(sizeof(packet_membership), GFP_KERNEL))))
        err = -ENOBUFS;
    if (!err) {
        packet_membership* ml;
        for (ml = po->memberships; ml; ml = ml->next)
            if (same_membership(ml, mreq))
                break;
        if (ml) {
            ml->count++;
            kfree(i);
        } else {
            memset(i, 0, sizeof(*i));
            i->type = mreq->type;
            i->ifindex = mreq->ifindex;
            i->alen = mreq->alen;
            memcpy(i->addr, mreq->address, i->alen);
            i->count = 1;
            i->next = po->memberships;
            po->memberships = i;
            packet_dev_mc(dev, i, +1);
        }
    }
    rtnl_shunlock();
    return err;
}

int packet_mc_drop(sock* sk, const packet_member_req* mreq)
{
    for (packet_membership** mlp = &pkt_sk(sk)->memberships; packet_membership* ml = *mlp; mlp = &ml->next) {
        if (!same_membership(ml, mreq))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            if (netdevice* dev = dev_get_by_index(ml->ifindex))
                packet_dev_mc(dev, ml, -1);
            kfree(ml);
        }
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int packet_setsockopt(socket* sock, int level, int optname, char* optval, int optlen)
{
    if (level != SOL_PACKETSOCK || (optname != PACKET_ADD_MEMBERSHIP && optname != PACKET_DROP_MEMBERSHIP))
        return -ENOPROTOOPT;
    if (optlen < int(sizeof(packet_member_req)))
        return -EINVAL;
    packet_member_req mreq;
    if (copy_from_user(&mreq, optval, sizeof(mreq)))
        return -EFAULT;
    if (optname == PACKET_ADD_MEMBERSHIP)
        return packet_mc_add(sock->sock, &mreq);
    return packet_mc_drop(sock->sock, &mreq);
}

// ---------------------------------------------------------------------------
// Device events and ioctls.

int packet_notifier(notifier_block*, unsigned long event, void* data)
{
    auto* dev = static_cast<netdevice*>(data);
    for (sock* sk = packet_sklist; sk; sk = sk->next) {
        packet_opt* po = pkt_sk(sk);
        switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
            if (dev->ifindex == po->ifindex) {
                packet_hook_off(sk);
                sk->err = ENETDOWN;
                sk->error_report(sk);
                if (event == NETDEV_UNREGISTER) {
                    po->ifindex = -1;
                    po->hook.dev = nullptr;
                }
            }
            for (packet_membership* ml = po->memberships; ml; ml = ml->next)
                if (ml->ifindex == dev->ifindex)
                    packet_dev_mc(dev, ml, -1);
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex && sk->local_port && !po->running)
                packet_hook_on(sk);
            for (packet_membership* ml = po->memberships; ml; ml = ml->next)
                if (ml->ifindex == dev->ifindex)
                    packet_dev_mc(dev, ml, +1);
            break;
        default:
            break;
        }
    }
    return NOTIFY_DONE;
}

bool in(unsigned cmd, unsigned first, unsigned last) { return cmd >= first && cmd <= last; }

bool inet_dgram_command(unsigned cmd)
{
    return cmd == IOC_ADD_ROUTE || cmd == IOC_DEL_ROUTE || in(cmd, 0x8914, 0x891c) || in(cmd, 0x8953, 0x8955) ||
           in(cmd, IOC_DEL_RARP, IOC_SET_RARP) || cmd == IOC_ADD_DLCI || cmd == IOC_DEL_DLCI;
}

bool device_command(unsigned cmd)
{
    return in(cmd, 0x8910, 0x8913) || in(cmd, 0x891d, 0x8922) || cmd == 0x8924 || cmd == 0x8927 ||
           cmd == 0x8929 || cmd == 0x8930 || cmd == 0x8933 || cmd == 0x8937 || cmd == 0x8938 ||
           cmd == IOC_IF_GET_MAP || cmd == IOC_IF_SET_MAP || in(cmd, 0x89f0, 0x89ff) ||
           in(cmd, IOC_WIRELESS_FIRST, IOC_WIRELESS_LAST);
}

int packet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sock;
    switch (cmd) {
    case IOC_SET_OWNER:
    case IOC_SET_PGRP: {
        int pid;
        if (int err = get_user(pid, reinterpret_cast<int*>(arg)))
            return err;
        if (current->pid != pid && current->pgrp != -pid && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->owner_pid = pid;
        return 0;
    }
    case IOC_GET_OWNER:
    case IOC_GET_PGRP:
        return put_user(sk->owner_pid, reinterpret_cast<int*>(arg));
    case IOC_GET_STAMP:
        if (sk->stamp.tv_sec == 0)
            return -ENOENT;
        return copy_to_user(reinterpret_cast<void*>(arg), &sk->stamp, sizeof(sk->stamp)) ? -EFAULT : 0;
    case IOC_GET_IFMAP_OLD1:
    case IOC_GET_IFMAP_OLD2:
        return -ENOPKG;
    default:
        break;
    }
    if (inet_dgram_command(cmd))
        return inet_dgram_ops.ioctl(sock, cmd, arg);
    if (device_command(cmd))
        return dev_ioctl(cmd, reinterpret_cast<void*>(arg));
    return -EOPNOTSUPP;
}

socket_ops packet_ops_spkt = {
    AF_PACKET,         sock_no_dup,         packet_release,  packet_bind_spkt, sock_no_connect,
    sock_no_socketpair, sock_no_accept,     packet_getname_spkt, datagram_poll, packet_ioctl,
    sock_no_listen,    sock_no_shutdown,    sock_no_setsockopt, sock_no_getsockopt, sock_no_fcntl,
    packet_sendmsg_spkt, packet_recvmsg,
};

socket_ops packet_ops = {
    AF_PACKET,         sock_no_dup,        packet_release,    packet_bind,        sock_no_connect,
    sock_no_socketpair, sock_no_accept,    packet_getname,    datagram_poll,      packet_ioctl,
    sock_no_listen,    sock_no_shutdown,   packet_setsockopt, sock_no_getsockopt, sock_no_fcntl,
    packet_sendmsg,    packet_recvmsg,
};

family_ops packet_family_ops = {AF_PACKET, packet_create};

notifier_block packet_netdev_notifier = {packet_notifier, nullptr, 0};

}  // namespace

void packet_proto_init(net_proto*)
{
    sock_register(&packet_family_ops);
    register_netdevice_notifier(&packet_netdev_notifier);
}
