// Data-link clients over the IEEE 802 media: protocol modules register by
// service access point (802.2), by SNAP identifier, or as raw 802.3 or
// Ethernet II users, and get a record whose header function prepends their
// part of the link header.
#pragma once
#include <vemox/types.h>

struct sk_buff;
struct netdevice;
struct packet_type;

struct datalink_proto {
    u16 type_len;
    u8 type[8];
    const char* string_name;
    u16 header_length;
    int (*rcvfunc)(sk_buff* skb, netdevice* dev, packet_type* pt);
    void (*datalink_header)(datalink_proto* dl, sk_buff* skb, const u8* dest_node);
    datalink_proto* next;
};

typedef int (*datalink_rcv)(sk_buff* skb, netdevice* dev, packet_type* pt);

datalink_proto* register_8022_client(u8 type, datalink_rcv rcvfunc);
void unregister_8022_client(u8 type);
datalink_proto* register_snap_client(const u8* desc, datalink_rcv rcvfunc);
void unregister_snap_client(const u8* desc);
datalink_proto* make_8023_client();
void destroy_8023_client(datalink_proto* dl);
datalink_proto* make_EII_client();
void destroy_EII_client(datalink_proto* dl);
int p8022_rcv(sk_buff* skb, netdevice* dev, packet_type* pt);
