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
#include <vemox/ip_masq.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/net.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>

// The IPv4 socket family; its create call is looked up by the socket layer.
family_ops inet_family_ops = {2, nullptr};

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
