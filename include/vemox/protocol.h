// The upper-protocol table of IPv4: handlers of the transports and other
// protocols carried in IPv4 datagrams, 32 buckets by protocol number.
//
// Locking: read without a lock in the network bottom half; changed with
// bottom halves excluded by the caller.
#pragma once
#include <vemox/types.h>

struct sk_buff;

struct inet_protocol {
    int (*handler)(sk_buff* skb, unsigned short len);
    void (*err_handler)(sk_buff* skb, u32 info);
    inet_protocol* next;
    u8 protocol;
    u8 copy;           // bit 0: a later record of this bucket has the same number
    void* data;
    const char* name;
};
static_assert(sizeof(inet_protocol) == 24 || sizeof(void*) != 4);

constexpr int MAX_INET_PROTOS = 32;

extern "C" {
extern inet_protocol* inet_protos[MAX_INET_PROTOS];
}
// The built-in protocol records, linked through next, added at start-up.
extern inet_protocol* inet_protocol_base;

void inet_add_protocol(inet_protocol* prot);
int inet_del_protocol(inet_protocol* prot);
