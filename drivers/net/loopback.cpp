// The loopback device: every frame sent is received again at once, as for
// this host.
#include <vemox/etherdevice.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {
netdevice_stats* loopback_stats(netdevice* dev) { return static_cast<netdevice_stats*>(dev->priv); }

int loopback_xmit(sk_buff* skb, netdevice* dev)
{
    // The receive side owns the frame from here: detach it from its sender,
    // or take a private head when others still hold this one.
    if (atomic_read(&skb->users) == 1) {
        skb_orphan(skb);
    } else {
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!clone)
            return 0;
        skb = clone;
    }
    skb->protocol = eth_type_trans(skb, dev);
    skb->dev = dev;
    skb->csum_state = 2;
    netdevice_stats* stats = loopback_stats(dev);
    stats->rx_bytes += skb->len;
    stats->tx_bytes += skb->len;
    stats->rx_packets++;
    stats->tx_packets++;
    netif_rx(skb);
    return 0;
}

int loopback_open(netdevice* dev)
{
    dev->flags |= IFF_LOOPBACK;
    return 0;
}
}  // namespace

int loopback_init(netdevice* dev)
{
    dev->mtu = 3924;
    dev->tbusy = 0;
    dev->start_xmit = loopback_xmit;
    dev->build_header = eth_header;
    dev->header_cache = eth_header_cache;
    dev->header_cache_update = eth_header_cache_update;
    dev->header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->hw_type = ARPHRD_LOOPBACK;
    dev->rebuild_header = eth_rebuild_header;
    dev->open = loopback_open;
    dev->flags = IFF_LOOPBACK;
    dev->priv = kmalloc(sizeof(netdevice_stats), GFP_KERNEL);
    if (!dev->priv)
        return -ENOMEM;
    memset(dev->priv, 0, sizeof(netdevice_stats));
    dev->get_stats = loopback_stats;
    return 0;
}
