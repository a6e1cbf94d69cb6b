// The PIM register interface "pimreg": datagrams forwarded on it go whole
// to the routing daemon, and PIM register messages (version 1 inside IGMP,
// version 2 as protocol 103) are unwrapped and received again as if they
// had arrived on it.
//
// Locking: the device is made and removed under the configuration lock;
// receive runs in the network bottom half.
#include "addr_class.h"
#include <vemox/dst.h>
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/protocol.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <uapi/errno.h>

namespace {

constexpr u16 ARPHRD_PIMREG = 779;
constexpr u32 PIM_V1_REGISTER_MARK = htonl(0x10000000);
constexpr u32 PIM_NULL_REGISTER = htonl(0x40000000);
constexpr u8 PIM_V2_REGISTER = 0x21;

struct pim_v2_header {
    u8 type;           // version 2, type register
    u8 reserved;
    u16 csum;
    u32 flags;
};
static_assert(sizeof(pim_v2_header) == 8);

// The register device with its statistics and name beside it.
struct reg_device {
    netdevice dev;
    netdevice_stats stats;
    char name[16];
};

netdevice_stats* reg_vif_get_stats(netdevice* dev) { return &reinterpret_cast<reg_device*>(dev)->stats; }

using addr_class::is_multicast;

int drop(sk_buff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

// Feeds the datagram behind a register header of hdrlen bytes back into
// receive on the register device; len is the whole message's length.
int pim_decapsulate(sk_buff* skb, unsigned hdrlen, unsigned len)
{
    netdevice* dev = reg_dev;
    if (!dev)
        return drop(skb);
    auto* inner = reinterpret_cast<iphdr*>(skb->transport_hdr + hdrlen);
    unsigned tot = ntohs(inner->tot_len);
    if (!is_multicast(inner->daddr) || tot == 0 || tot + hdrlen > len)
        return drop(skb);
    skb->link_hdr = skb->network_hdr;
    skb_pull(skb, reinterpret_cast<unsigned char*>(inner) - skb->data);
    skb->network_hdr = skb->data;
    skb->dev = dev;
    memset(&IPCB(skb)->opt, 0, sizeof(ip_options));
    skb->protocol = htons(ETH_P_IP);
    skb->csum_state = 0;
    skb->pkt_type = PACKET_HOST;
    dst_release(skb->dst);
    skb->dst = nullptr;
    netdevice_stats* st = reg_vif_get_stats(dev);
    st->rx_bytes += skb->len;
    st->rx_packets++;
    netif_rx(skb);
    return 0;
}

}  // namespace

inet_protocol pim_protocol = {pim_rcv, nullptr, nullptr, IPPROTO_PIM, 0, nullptr, "PIM"};

int reg_vif_xmit(sk_buff* skb, netdevice* dev)
{
    netdevice_stats* st = reg_vif_get_stats(dev);
    st->tx_bytes += skb->len;
    st->tx_packets++;
    ipmr_cache_report(skb, reg_vif_num, IGMPMSG_WHOLEPKT);
    kfree_skb(skb);
    return 0;
}

netdevice* ipmr_reg_vif()
{
    auto* r = static_cast<reg_device*>(kmalloc(sizeof(reg_device), GFP_KERNEL));
    if (!r)
        return nullptr;
    memset(r, 0, sizeof(*r));
    netdevice* dev = &r->dev;
    strcpy(r->name, "pimreg");
    dev->name = r->name;
    dev->hw_type = ARPHRD_PIMREG;
    dev->mtu = 1500 - sizeof(iphdr) - 8;
    dev->flags = IFF_NOARP;
    dev->start_xmit = reg_vif_xmit;
    dev->get_stats = reg_vif_get_stats;

    rtnl_lock();
    if (register_netdevice(dev)) {
        rtnl_unlock();
        kfree(r);
        return nullptr;
    }
    dev->iflink = 0;
    inetdev* in_dev = inetdev_init(dev);
    if (!in_dev || dev_open(dev)) {
        unregister_netdevice(dev);
        rtnl_unlock();
        kfree(r);
        return nullptr;
    }
    in_dev->cnf.rp_filter = 0;
    rtnl_unlock();
    reg_dev = dev;
    return dev;
}

int pim_rcv_v1(sk_buff* skb, unsigned short len)
{
    auto* ih = reinterpret_cast<igmphdr*>(skb->transport_hdr);
    if (!mroute_do_pim || len < 8 + sizeof(iphdr) || ih->code != 1 || ih->group != PIM_V1_REGISTER_MARK)
        return drop(skb);
    return pim_decapsulate(skb, sizeof(igmphdr), len);
}

int pim_rcv(sk_buff* skb, unsigned short len)
{
    auto* pim = reinterpret_cast<pim_v2_header*>(skb->transport_hdr);
    if (len < sizeof(*pim) + sizeof(iphdr) || pim->type != PIM_V2_REGISTER || (pim->flags & PIM_NULL_REGISTER) ||
        !reg_dev)
        return drop(skb);
    // Senders differ in what the sum covers: the header alone or the
    // whole message.
    if (csum_fold(csum_partial(pim, sizeof(*pim), 0)) && csum_fold(csum_partial(pim, len, 0)))
        return drop(skb);
    return pim_decapsulate(skb, sizeof(*pim), len);
}
