// The firewall chain registry: packet filters register per protocol family
// and the protocols ask for a verdict on every forwarded, received and sent
// packet. The first answer other than FW_SKIP wins; an exhausted chain
// gives the family's policy.
//
// Locking: registration and removal under firewall_sem in process context;
// the walkers take no lock (insertion orders its stores, removal waits for
// running bottom halves).
#pragma once
#include <vemox/types.h>

struct netdevice;
struct sk_buff;

// Verdicts the registry itself knows; the others (-1, 1, 3, 4) belong to
// the IPv4 packet filter and pass through unchanged.
constexpr int FW_ACCEPT = 2;
constexpr int FW_SKIP = 5;

constexpr int NPROTO_FW = 32;

struct firewall_ops;
using firewall_check = int (*)(firewall_ops* self, int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);

struct firewall_ops {
    firewall_ops* next;
    firewall_check fw_forward;
    firewall_check fw_input;
    firewall_check fw_output;
    int fw_family;
    int fw_priority;
};
static_assert(sizeof(firewall_ops) == 24 || sizeof(void*) != 4);

int register_firewall(int pf, firewall_ops* fw);
int unregister_firewall(int pf, firewall_ops* fw);
int call_fw_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);
int call_in_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);
int call_out_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);

// Sets the default policies; run once by sock_init.
void fwchain_init();
// Sets up the IPv4 firewall chains and their control commands.
void ip_fw_init();
// A firewall control command (socket options 64 to 75) with its bytes in
// kernel memory: 0 or a positive error number.
int ip_fw_ctl(int optname, void* data, int length);

// Verdicts of the IPv4 packet filter as IP input and output act on them.
constexpr int FW_REJECT = -1;
constexpr int FW_BLOCK = 0;
constexpr int FW_REDIRECT = 3;
constexpr int FW_MASQUERADE = 4;
