// The load-balancing virtual server: services (an address, port and
// protocol of this host, or a firewall mark), the real servers behind them
// (destinations), the registry of scheduling modules, and the connection
// entries that bind each client flow to one destination.
//
// Locking: `__ip_vs_lock` guards the service tables, every service's
// destination list, `ip_vs_rtable`, the trash list and the scheduler list.
// The packet path and the listing take it for reading; configuration
// changes take it for writing with bottom halves disabled. Destination
// counters and reference counts are atomic. The connection table shares
// `__ip_masq_lock` with the masquerading tables.
#pragma once
#include <vemox/types.h>
#include <vemox/list.h>
#include <asm/atomic.h>
#include <asm/spinlock.h>
#include <vemox/ip_masq.h>
#include <uapi/ip_vs.h>

struct iphdr;
struct sk_buff;
struct ip_vs_scheduler;

// Version shown in the listing's first line.
constexpr int IP_VS_VERSION_MAJOR = 0;
constexpr int IP_VS_VERSION_MINOR = 9;
constexpr int IP_VS_VERSION_PATCH = 14;

// Service flags.
constexpr unsigned IP_VS_SVC_F_PERSISTENT = 0x1;
constexpr unsigned IP_VS_SVC_F_HASHED = 0x2;
// Destination flags.
constexpr unsigned IP_VS_DEST_F_AVAILABLE = 0x1;

// Table sizes.
constexpr int IP_VS_SVC_TAB_SIZE = 256;
constexpr int IP_VS_RTAB_SIZE = 16;
// The connection table's size (IP_VS_TAB_SIZE) is masquerading's, which
// lists it.
constexpr int IP_VS_TAB_BITS = 12;
static_assert(IP_VS_TAB_SIZE == 1 << IP_VS_TAB_BITS);
constexpr unsigned IP_VS_TAB_MASK = IP_VS_TAB_SIZE - 1;

// A virtual service. Zero-filled at creation.
struct ip_vs_service {
    list_head s_list;  // in ip_vs_svc_table (no mark)
    list_head f_list;  // in ip_vs_svc_fwm_table (with a mark)
    u16 protocol;
    u32 addr;  // network order
    u16 port;  // network order
    u32 fwmark;
    unsigned flags;
    unsigned timeout;  // persistence, ticks
    u32 netmask;       // persistence grouping, network order
    list_head destinations;
    ip_vs_scheduler* scheduler;
    void* sched_data;
};

// A real server behind a service. Zero-filled at creation.
struct ip_vs_dest {
    list_head n_list;  // in its service's list, or in the trash
    u32 addr;          // network order
    u16 port;          // network order; 0: the client's destination port
    unsigned flags;
    unsigned masq_flags;  // copied into each connection entry
    atomic_t activeconns;
    atomic_t inactconns;
    atomic_t refcnt;  // 1 for the service or trash list, 1 per bound entry
    int weight;
    list_head d_list;  // in ip_vs_rtable; points to itself when not hashed
    u16 protocol;      // the owning service's keys
    u32 vaddr;
    u16 vport;
    u32 vfwmark;
};

// A scheduling module. It registers with its list link pointing to itself.
struct ip_vs_scheduler {
    list_head n_list;
    const char* scheduler_name;
    atomic_t refcnt;
    int (*init_service)(ip_vs_service* svc);
    int (*done_service)(ip_vs_service* svc);
    void (*update_service)(ip_vs_service* svc);
    ip_vs_dest* (*schedule)(ip_vs_service* svc, iphdr* iph);
};

extern rwlock_t __ip_vs_lock;
extern list_head* ip_vs_table;  // IP_VS_TAB_SIZE heads, made at start-up
extern list_head ip_vs_svc_table[IP_VS_SVC_TAB_SIZE];
extern list_head ip_vs_svc_fwm_table[IP_VS_SVC_TAB_SIZE];
extern list_head ip_vs_rtable[IP_VS_RTAB_SIZE];
extern list_head ip_vs_schedulers;
extern list_head ip_vs_dest_trash;
extern atomic_t ip_vs_ftpsvc_counter;
extern atomic_t ip_vs_nullsvc_counter;

// Control: the virtual server's commands of the masquerading control
// channel. 0 or a negative error.
int ip_vs_ctl(int optname, ip_masq_ctl* mctl, int optlen);

// Caller holds __ip_vs_lock for reading (ip_vs_lookup_service takes it).
ip_vs_service* ip_vs_lookup_service(u32 fwmark, u16 protocol, u32 vaddr, u16 vport);
ip_vs_dest* __ip_vs_lookup_real_service(u16 protocol, u32 daddr, u16 dport);
ip_vs_dest* ip_vs_lookup_dest(ip_vs_service* svc, u32 daddr, u16 dport);

// Scheduler registry. 0 or -EINVAL.
int register_ip_vs_scheduler(ip_vs_scheduler* scheduler);
int unregister_ip_vs_scheduler(ip_vs_scheduler* scheduler);
int ip_vs_bind_scheduler(ip_vs_service* svc, ip_vs_scheduler* scheduler);
int ip_vs_unbind_scheduler(ip_vs_service* svc);
ip_vs_scheduler* ip_vs_sched_getbyname(const char* sched_name);
// As ip_vs_sched_getbyname, asking for the module "ip_vs_<name>" first
// when the name is not registered.
ip_vs_scheduler* ip_vs_lookup_scheduler(const char* sched_name);

// Configuration; the record is the control record seen as ip_vs_ctl_record.
int ip_vs_add_service(ip_vs_ctl_record* u);
int ip_vs_edit_service(ip_vs_service* svc, ip_vs_ctl_record* u);
int ip_vs_del_service(ip_vs_service* svc);
int ip_vs_flush();
int ip_vs_add_dest(ip_vs_service* svc, ip_vs_ctl_record* u);
int ip_vs_edit_dest(ip_vs_service* svc, ip_vs_ctl_record* u);
int ip_vs_del_dest(ip_vs_service* svc, ip_vs_ctl_record* u);
int ip_vs_new_dest(ip_vs_service* svc, ip_vs_ctl_record* u, ip_vs_dest** destp);
void __ip_vs_update_dest(ip_vs_service* svc, ip_vs_dest* dest, ip_vs_ctl_record* u);
void __ip_vs_del_dest(ip_vs_dest* dest);
ip_vs_dest* __ip_vs_get_trash_dest(ip_vs_service* svc, u32 daddr, u16 dport);
int ip_vs_svc_hash(ip_vs_service* svc);
int ip_vs_svc_unhash(ip_vs_service* svc);
int ip_vs_rs_hash(ip_vs_dest* dest);
int ip_vs_rs_unhash(ip_vs_dest* dest);

// /proc/net/ip_masq/vs.
int ip_vs_procinfo(char* buffer, char** start, off_t offset, int length, int unused);
// Start-up: the connection table, the tables above, the slow timer's
// first run and the listing. 0 or -ENOMEM.
int ip_vs_init();

// Connection entries (the masquerading entry record with flag 0x10000),
// filed under the client's address and port. Caller holds __ip_masq_lock.
int ip_vs_hash(ip_masq* ms);
int ip_vs_unhash(ip_masq* ms);
ip_masq* __ip_vs_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
ip_masq* __ip_vs_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);

// Scheduling of a new client flow: an entry with one reference, or null.
ip_masq* ip_vs_schedule(ip_vs_service* svc, iphdr* iph);
ip_masq* ip_vs_sched_persist(ip_vs_service* svc, iphdr* iph);
// Nothing scheduled: 0 to deliver the datagram locally, or -ENOENT after
// answering with port unreachable (the buffer is consumed).
int ip_vs_leave(ip_vs_service* svc, sk_buff* skb);
int ip_vs_check_template(ip_masq* ct);
void ip_vs_bind_masq(ip_masq* ms, ip_vs_dest* dest);
void ip_vs_unbind_masq(ip_masq* ms);
// Moves the entry between its destination's active and inactive counts.
void ip_vs_set_state(ip_masq* ms, int new_state);

// Forwarding methods; both consume the buffer.
int ip_vs_tunnel_xmit(sk_buff* skb, u32 daddr);
int ip_vs_dr_xmit(sk_buff* skb, u32 daddr);

