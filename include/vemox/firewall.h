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
#include <asm/spinlock.h>
#include <uapi/ip_fw.h>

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

// ---------------------------------------------------------------------------
// The IPv4 packet filter: named chains of rules walked on input, forwarding
// and output, edited through socket options 64 to 75.
//
// Locking: ip_fw_lock is a reader-writer spin lock; packet walks read,
// edits and listings write with interrupts off. Per-slot state (back
// pointers and counters) belongs to one processor and one context class,
// so it needs no atomic operations.

struct iphdr;

constexpr int FW_DENY = 1;
constexpr int FW_RETURN = 6;

struct ip_chain;

struct ip_counters {
    u64 pcnt, bcnt;
};

struct ip_fwkernel {
    ip_fw ipfw;
    ip_fwkernel* next;
    ip_chain* branch;       // chain jumped to, or null
    int simplebranch;       // verdict when branch is null
    ip_counters counters[]; // 2 x processors slots
};

struct ip_reent {
    ip_chain* prevchain;    // chain that jumped here; null when not on the path
    ip_fwkernel* prevrule;  // where the walk resumes in it
    int prevrule_no;        // rule number reached in it
    u64 pcnt, bcnt;         // policy counters
};

struct ip_chain {
    ip_chainlabel label;
    ip_chain* next;
    ip_fwkernel* chain;     // first rule
    int refcount;           // rules that jump here; built-ins start at 1
    int policy;
    ip_reent reent[];       // 2 x processors slots
};

extern rwlock_t ip_fw_lock;
extern ip_chain* ip_fw_chains;
extern firewall_ops ipfw_ops;
// Slots per chain and rule: two per processor.
extern int ip_fw_nslots;

int ip_fw_check(iphdr* ip, const char* rif, u16* redirport, ip_chain* chain, sk_buff* skb, int slot,
                int testing);
int ip_rule_match(ip_fwkernel* f, const char* ifname, iphdr* ip, bool tcpsyn, u16 src_port, u16 dst_port,
                  bool isfrag);
void dump_packet(const iphdr* ip, const char* rif, ip_fwkernel* f, const char* chainlabel, u16 src_port,
                 u16 dst_port, unsigned count, bool syn);
// The walk's slot in this context: 2 x (logical processor) plus 1 in
// process context.
int ip_fw_slot();
const char* branchname(ip_chain* branch, int simplebranch);
int find_special(const char* name, int* verdict);
ip_chain* find_label(const char* label);
int check_label(const char* label);
// A chain record with its slots zeroed; null when out of memory.
ip_chain* ip_init_chain(const char* label, int refcount, int policy, int gfp);

int ip_chain_procinfo(char* buffer, char** start, off_t offset, int length, int reset);
int ip_chain_name_procinfo(char* buffer, char** start, off_t offset, int length, int reset);

// The three checks of ipfw_ops.
int ipfw_input_check(firewall_ops* self, int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);
int ipfw_forward_check(firewall_ops* self, int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);
int ipfw_output_check(firewall_ops* self, int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb);
