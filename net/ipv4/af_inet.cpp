// Start-up of the IPv4 stack, in its fixed order: the banner, the built-in
// upper protocols, ARP, IP receive with routing and addresses, the
// transports' control sockets, ICMP, the firewall, masquerading and
// multicast routing.
#include <vemox/arp.h>
#include <vemox/config.h>
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/ip_masq.h>
#include <vemox/capability.h>
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/net.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>

// The IPv4 socket family; its create call is looked up by the socket layer.
family_ops inet_family_ops = {2, nullptr};

// The socket commands of the family: owner and time stamp of the sock,
// then routes, interface addresses and ARP, then the devices.
int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sock;
    void* uarg = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case 0x8901:  // set owner
    case 0x8902: {
        int pid;
        if (get_user(pid, static_cast<int*>(uarg)))
            return -EFAULT;
        if (current->pid != pid && current->pgrp != -pid && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->owner_pid = pid;
        return 0;
    }
    case 0x8903:  // get owner
    case 0x8904:
        return put_user(sk->owner_pid, static_cast<int*>(uarg));
    case 0x8906:  // time stamp of the last datagram
        if (sk->stamp.tv_sec == 0)
            return -ENOENT;
        return copy_to_user(uarg, &sk->stamp, sizeof(sk->stamp)) ? -EFAULT : 0;
    case 0x890B:
    case 0x890C:
    case 0x890D:
        return ip_rt_ioctl(cmd, uarg);
    case 0x8914: case 0x8915: case 0x8916: case 0x8917: case 0x8918:
    case 0x8919: case 0x891A: case 0x891B: case 0x891C: case 0x8934: case 0x8935:
        return devinet_ioctl(cmd, uarg);
    case 0x8940:
    case 0x8941:
        return -ENOPKG;
    case 0x8953:
    case 0x8954:
    case 0x8955:
        return arp_ioctl(cmd, uarg);
    case 0x8960:  // reverse ARP: no service of its own here
    case 0x8961:
    case 0x8962:
        if constexpr (!config::install_build)
            request_module("rarp");
        return devinet_ioctl(cmd, uarg);
    case 0x8980:  // frame relay
    case 0x8981:
        if constexpr (!config::install_build)
            request_module("dlci");
        return -ENOPKG;
    default:
        return dev_ioctl(cmd, uarg);
    }
}

void inet_proto_init(net_proto*)
{
    printk("<6>IPv4: Vemox TCP/IP protocol stack\n");

    printk("<6>IP Protocols: ");
    for (inet_protocol* p = inet_protocol_base; p;) {
        inet_protocol* next = p->next;
        inet_add_protocol(p);
        printk("%s%s", p->name, next ? ", " : "\n");
        p = next;
    }
    if (!inet_protocol_base)
        printk("\n");

    arp_init();
    ip_init();
    tcp_v4_init(&inet_family_ops);
    tcp_init();
    icmp_init(&inet_family_ops);
    if constexpr (!config::install_build) {
        ip_fw_init();
        ip_masq_init();
        ip_mr_init();
    }
}
