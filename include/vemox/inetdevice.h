// A device's IPv4 record: its addresses, multicast state, ARP parameters
// and its copy of the per-device settings; "all" and "default" copies of
// the settings beside them.
//
// Locking: address lists change under the configuration lock with bottom
// halves excluded around the unlinking; readers in bottom halves take no
// lock.
#pragma once
#include <vemox/netdevice.h>
#include <vemox/types.h>

constexpr unsigned long NETDEV_INETADDR_UP = 1;
constexpr unsigned long NETDEV_INETADDR_DOWN = 2;

struct neigh_parms;
struct igmp_group;

// The per-device settings, in storage order.
struct ipv4_devconf_t {
    int accept_redirects;
    int send_redirects;
    int secure_redirects;
    int shared_media;
    int accept_source_route;
    int rp_filter;
    int proxy_arp;
    int bootp_relay;
    int log_martians;
    int forwarding;
    int mc_forwarding;
    int hidden;
    void* sysctl;
};

struct inet_ifa;

struct inetdev {
    netdevice* dev;
    inet_ifa* ifa_list;
    igmp_group* mc_list;
    unsigned long mr_v1_seen;
    unsigned long mc_state;
    neigh_parms* arp_parms;
    ipv4_devconf_t cnf;
};

struct inet_ifa {
    inet_ifa* ifa_next;
    inetdev* ifa_dev;
    u32 ifa_local;
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_broadcast;
    u32 ifa_anycast;
    u8 ifa_scope;
    u8 ifa_flags;
    u8 ifa_prefixlen;
    char ifa_label[16];
};

constexpr u8 IFA_F_SECONDARY = 0x01;
constexpr u8 IFA_F_PERMANENT = 0x80;

extern "C" {
extern ipv4_devconf_t ipv4_devconf;
extern ipv4_devconf_t ipv4_devconf_dflt;
}

static inline inetdev* in_dev_of(const netdevice* dev) { return static_cast<inetdev*>(dev->ip_ptr); }

// How a setting combines "all" with the device's own copy.
#define IN_DEV_AND(in_dev, field) (ipv4_devconf.field && (in_dev)->cnf.field)
#define IN_DEV_OR(in_dev, field) (ipv4_devconf.field || (in_dev)->cnf.field)

static inline bool in_dev_source_route(const inetdev* d) { return IN_DEV_AND(d, accept_source_route); }
static inline bool in_dev_log_martians(const inetdev* d) { return IN_DEV_OR(d, log_martians); }
static inline bool in_dev_shared_media(const inetdev* d) { return IN_DEV_OR(d, shared_media); }
static inline bool in_dev_forward(const inetdev* d) { return IN_DEV_AND(d, forwarding); }
static inline bool in_dev_mforward(const inetdev* d) { return IN_DEV_AND(d, mc_forwarding); }
static inline bool in_dev_rpfilter(const inetdev* d) { return IN_DEV_AND(d, rp_filter); }
static inline bool in_dev_hidden(const inetdev* d) { return IN_DEV_AND(d, hidden); }

struct notifier_block;

// The local address to use towards dst from dev, of at most scope.
u32 inet_select_addr(const netdevice* dev, u32 dst, int scope);
inetdev* inetdev_init(netdevice* dev);
void inetdev_destroy(inetdev* in_dev);
inetdev* inetdev_by_index(int ifindex);
inet_ifa* inet_alloc_ifa();
int inet_insert_ifa(inetdev* in_dev, inet_ifa* ifa);
int inet_set_ifa(netdevice* dev, inet_ifa* ifa);
void inet_del_ifa(inetdev* in_dev, inet_ifa** ifap, int destroy);
// The primary address whose subnet holds a (and b when b is not 0).
inet_ifa* inet_addr_onlink(inetdev* in_dev, u32 a, u32 b);
inet_ifa* inet_ifa_byprefix(inetdev* in_dev, u32 prefix, u32 mask);
// Address events: 1 added, 2 removed, with the address as data.
int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int devinet_ioctl(unsigned int cmd, void* arg);
void inet_forward_change();
// The settings directories net.ipv4.conf.<device>, "all" and "default":
// registered for a device's record, or for "all" or "default" with a null
// record; the handle is kept in the settings.
struct ctl_table;
struct file;
int devinet_sysctl_forward(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp);
void devinet_sysctl_register(inetdev* in_dev, ipv4_devconf_t* p);
void devinet_sysctl_unregister(ipv4_devconf_t* p);
// Address requests over routing netlink (types 20 and 21).
struct sk_buff;
struct netlink_header;
struct rtattr;
int inet_rtm_newaddr(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
int inet_rtm_deladdr(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
// Address messages: one address (type event) and the dump of type 22.
struct nl_dump_state;
int inet_fill_ifaddr(sk_buff* skb, inet_ifa* ifa, u32 port_id, u32 seq, int event);
int inet_dump_ifaddr(sk_buff* skb, nl_dump_state* cb);
void devinet_init();
// Group memberships: whether the device has joined the group, and the
// device's multicast state following it up, down and away.
int ip_check_mc(inetdev* in_dev, u32 group);
void ip_mc_up(inetdev* in_dev);
void ip_mc_down(inetdev* in_dev);
void ip_mc_destroy_dev(inetdev* in_dev);
