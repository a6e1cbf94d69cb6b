// Ethernet headers: building, rebuilding, parsing, caching and the
// classification of received frames.
#include <vemox/etherdevice.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <asm/checksum.h>

int eth_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
               unsigned len)
{
    auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    eth->h_proto = type == ETH_P_802_3 ? htons(u16(len)) : htons(type);
    memcpy(eth->h_source, saddr ? saddr : dev->hw_addr, dev->addr_len);
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, dev->addr_len);
        return dev->header_len;
    }
    if (daddr) {
        memcpy(eth->h_dest, daddr, dev->addr_len);
        return dev->header_len;
    }
    return -dev->header_len;
}

int eth_rebuild_header(sk_buff* skb)
{
    auto* eth = reinterpret_cast<ethhdr*>(skb->data);
    netdevice* dev = skb->dev;
    if (eth->h_proto == htons(ETH_P_IP))
        return arp_find(eth->h_dest, skb);
    printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, int(eth->h_proto));
    memcpy(eth->h_source, dev->hw_addr, dev->addr_len);
    return 0;
}

namespace {

// Every received frame compares its destination with the device's
// addresses: two loads and a test each, not a byte loop.
bool same_eth_addr(const u8* a, const u8* b)
{
    u32 a0, b0;
    u16 a1, b1;
    __builtin_memcpy(&a0, a, 4);
    __builtin_memcpy(&b0, b, 4);
    __builtin_memcpy(&a1, a + 4, 2);
    __builtin_memcpy(&b1, b + 4, 2);
    return ((a0 ^ b0) | u32(a1 ^ b1)) == 0;
}

}  // namespace

u16 eth_type_trans(sk_buff* skb, netdevice* dev)
{
    skb->link_hdr = skb->data;
    auto* eth = reinterpret_cast<ethhdr*>(skb->link_hdr);
    skb_pull(skb, dev->header_len);
    if (eth->h_dest[0] & 1) {
        skb->pkt_type = same_eth_addr(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if (!same_eth_addr(eth->h_dest, dev->hw_addr)) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    if (ntohs(eth->h_proto) >= 1536)
        return eth->h_proto;
    // A raw 802.3 frame starts its payload with 0xFFFF; otherwise 802.2.
    if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_header_parse(sk_buff* skb, u8* haddr)
{
    memcpy(haddr, reinterpret_cast<ethhdr*>(skb->link_hdr)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_header_cache(neighbour* neigh, hw_header_cache* hh)
{
    if (hh->hh_type == htons(ETH_P_802_3))
        return -1;
    netdevice* dev = neigh->dev;
    auto* eth = reinterpret_cast<ethhdr*>(reinterpret_cast<u8*>(hh->hh_data) + 2);
    eth->h_proto = hh->hh_type;
    memcpy(eth->h_source, dev->hw_addr, dev->addr_len);
    memcpy(eth->h_dest, neigh->ha, dev->addr_len);
    return 0;
}

void eth_header_cache_update(hw_header_cache* hh, netdevice* dev, const u8* haddr)
{
    memcpy(reinterpret_cast<u8*>(hh->hh_data) + 2, haddr, dev->addr_len);
}

// Copies a received frame into the buffer, summing an IPv4 datagram's
// payload on the way.
void eth_copy_and_sum(sk_buff* dest, const u8* src, int length, int base)
{
    constexpr int plain = ETH_HLEN + 20;  // link and minimal IP header
    auto* eth = reinterpret_cast<const ethhdr*>(src);
    if (length < plain || eth->h_proto != htons(ETH_P_IP)) {
        memcpy(dest->data, src, size_t(length > 0 ? length : 0));
        return;
    }
    memcpy(dest->data, src, plain);
    const u8* ip = src + ETH_HLEN;
    int ip_length = ((ip[2] << 8) | ip[3]) - 20;
    length -= plain;
    if (ip_length < length && ip_length > 7)
        length = ip_length;
    dest->csum = csum_partial_copy(src + plain, dest->data + plain, length, u32(base));
    dest->csum_state = 1;
}
