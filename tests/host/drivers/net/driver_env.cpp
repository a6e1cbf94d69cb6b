// What the card drivers hand to the rest of the network core, for the
// driver tests: received frames are kept whole, bottom-half marks counted,
// and ether_setup gives the Ethernet basics the classifier reads.
#include <vector>
#include "driver_env.h"
#include <vemox/etherdevice.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>

std::vector<std::vector<u8>> received;
int bh_marks;

void mark_bh(int) { bh_marks++; }

void netif_rx(sk_buff* skb)
{
    // eth_type_trans pulled the header: give it back for the comparison.
    received.emplace_back(skb->data - ETH_HLEN, skb->tail);
    kfree_skb(skb);
}

void ether_setup(netdevice* dev)
{
    dev->hw_type = ARPHRD_ETHER;
    dev->header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    memset(dev->broadcast, 0xff, ETH_ALEN);
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}
