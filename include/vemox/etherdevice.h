// The link layers' header hooks and frame classifiers: Ethernet, Token
// Ring with its source-route cache, FDDI and Fibre Channel. The set-up
// helpers install the hooks in a device; drivers call the classifiers on
// every received frame before netif_rx.
#pragma once
#include <vemox/types.h>
#include <asm/byteorder.h>

struct sk_buff;
struct netdevice;
struct neighbour;
struct hw_header_cache;

constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_DATA_LEN = 1500;

// Protocol numbers (host order; stored in network order).
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_802_2 = 0x0004;
constexpr u16 ETH_P_SNAP = 0x0005;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_ARP = 0x0806;
constexpr u16 ETH_P_IPX = 0x8137;

struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    u16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

int eth_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
               unsigned len);
int eth_rebuild_header(sk_buff* skb);
u16 eth_type_trans(sk_buff* skb, netdevice* dev);
int eth_header_parse(sk_buff* skb, u8* haddr);
int eth_header_cache(neighbour* neigh, hw_header_cache* hh);
void eth_header_cache_update(hw_header_cache* hh, netdevice* dev, const u8* haddr);
void eth_copy_and_sum(sk_buff* dest, const u8* src, int length, int base);

// Token Ring.
constexpr int TR_ALEN = 6;
constexpr int TR_MAXRIFLEN = 18;
constexpr int TR_HLEN = 32;  // with the largest routing field

struct trh_hdr {
    u8 ac;
    u8 fc;
    u8 daddr[TR_ALEN];
    u8 saddr[TR_ALEN];
    u16 rcf;
    u16 rseg[8];
} __attribute__((packed));
static_assert(sizeof(trh_hdr) == TR_HLEN);

int tr_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
              unsigned len);
int tr_rebuild_header(sk_buff* skb);
u16 tr_type_trans(sk_buff* skb, netdevice* dev);
// How long, in ticks, an unused source route stays cached (net/token-ring).
extern int sysctl_tr_rif_timeout;
void tr_source_route(sk_buff* skb, trh_hdr* trh, netdevice* dev);
void tr_add_rif_info(trh_hdr* trh, netdevice* dev);
void rif_check_expire(unsigned long dummy);
int rif_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
extern int sysctl_tr_rif_timeout;

// FDDI and Fibre Channel.
int fddi_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
                unsigned len);
int fddi_rebuild_header(sk_buff* skb);
u16 fddi_type_trans(sk_buff* skb, netdevice* dev);
int fc_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
              unsigned len);
int fc_rebuild_header(sk_buff* skb);
