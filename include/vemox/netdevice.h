// Network interfaces: the device record, its statistics, receive handlers,
// multicast lists, and the device layer's calls. This header is the one
// layout of the record for the kernel and the loadable Ethernet module.
//
// Locking: the configuration lock (rtnl_lock) around list changes and
// flag changes; readers take no lock; the receive bottom half reads the
// device and handler lists, so unlinking is followed by synchronize_bh.
#pragma once
#include <vemox/types.h>
#include <uapi/netdev_ioctl.h>

struct sk_buff;
struct notifier_block;
struct neighbour;
struct neigh_parms;
struct hw_header_cache;
struct qdisc;

constexpr int MAX_ADDR_LEN = 7;

// Interface flags.
constexpr u16 IFF_UP = 0x1;
constexpr u16 IFF_BROADCAST = 0x2;
constexpr u16 IFF_DEBUG = 0x4;
constexpr u16 IFF_LOOPBACK = 0x8;
constexpr u16 IFF_POINTOPOINT = 0x10;
constexpr u16 IFF_NOTRAILERS = 0x20;
constexpr u16 IFF_RUNNING = 0x40;
constexpr u16 IFF_NOARP = 0x80;
constexpr u16 IFF_PROMISC = 0x100;
constexpr u16 IFF_ALLMULTI = 0x200;
constexpr u16 IFF_MASTER = 0x400;
constexpr u16 IFF_SLAVE = 0x800;
constexpr u16 IFF_MULTICAST = 0x1000;
constexpr u16 IFF_PORTSEL = 0x2000;
constexpr u16 IFF_AUTOMEDIA = 0x4000;
constexpr u16 IFF_DYNAMIC = 0x8000;

// Hardware types.
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_IEEE802 = 6;
constexpr u16 ARPHRD_LOOPBACK = 772;
constexpr u16 ARPHRD_LOCALTLK = 773;
constexpr u16 ARPHRD_FDDI = 774;

// Device events on netdev_chain.
constexpr unsigned long NETDEV_UP = 1;
constexpr unsigned long NETDEV_DOWN = 2;
constexpr unsigned long NETDEV_CHANGE = 4;
constexpr unsigned long NETDEV_REGISTER = 5;
constexpr unsigned long NETDEV_UNREGISTER = 6;
constexpr unsigned long NETDEV_CHANGEMTU = 7;
constexpr unsigned long NETDEV_CHANGEADDR = 8;
constexpr unsigned long NETDEV_CHANGENAME = 10;

struct netdevice_stats {
    u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped;
    u32 multicast, collisions;
    u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors;
    u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors;
    u32 rx_compressed, tx_compressed;
};
static_assert(sizeof(netdevice_stats) == 92);

struct iw_statistics {
    u16 status;
    u8 qual, level, noise, updated;
    u32 discard_nwid, discard_code, discard_misc;
};
static_assert(sizeof(iw_statistics) == 20);

struct dev_mc_entry {
    dev_mc_entry* dmi_next;
    u8 dmi_addr[MAX_ADDR_LEN];
    u8 dmi_addrlen;
    int dmi_users;
    int dmi_gusers;
};


struct netdevice {
    char* name;
    u32 recv_mem_end;
    u32 recv_mem_start;
    u32 mem_end;
    u32 mem_start;
    u32 io_base;
    u32 irq;
    u8 start;
    u32 interrupt;
    u32 tbusy;
    netdevice* next;
    int (*init)(netdevice* dev);
    void (*destructor)(netdevice* dev);
    int ifindex;
    int iflink;
    u8 media_port;
    u8 dma;
    netdevice_stats* (*get_stats)(netdevice* dev);
    iw_statistics* (*get_wireless_stats)(netdevice* dev);
    u32 last_tx_time;
    u32 last_rx_time;
    u16 flags;
    u16 user_flags;
    u32 mtu;
    u16 hw_type;
    u16 header_len;
    void* priv;
    u8 broadcast[MAX_ADDR_LEN];
    u8 pad;
    u8 hw_addr[MAX_ADDR_LEN];
    u8 addr_len;
    dev_mc_entry* mc_list;
    int mc_count;
    int promiscuity;
    int allmulti;
    u32 queued_count;
    netdevice* master;
    void* proto_data0;
    void* ip_ptr;
    void* proto_data2;
    struct qdisc* qdisc;
    struct qdisc* qdisc_attached;
    struct qdisc* qdisc_list;
    u32 tx_queue_len;
    u32 reserved;
    int (*open)(netdevice* dev);
    int (*stop)(netdevice* dev);
    int (*start_xmit)(sk_buff* skb, netdevice* dev);
    int (*build_header)(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
                        unsigned len);
    int (*rebuild_header)(sk_buff* skb);
    void (*set_multicast_list)(netdevice* dev);
    int (*set_mac_address)(netdevice* dev, void* addr);
    int (*do_ioctl)(netdevice* dev, ifreq* ifr, int cmd);
    int (*set_config)(netdevice* dev, ifmap* map);
    int (*header_cache)(neighbour* neigh, hw_header_cache* hh);
    void (*header_cache_update)(hw_header_cache* hh, netdevice* dev, const u8* haddr);
    int (*change_mtu)(netdevice* dev, int new_mtu);
    int (*header_parse)(sk_buff* skb, u8* haddr);
    int (*neigh_setup)(netdevice* dev, neigh_parms* p);
    void* last_hook;
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(netdevice) == 228);
static_assert(__builtin_offsetof(netdevice, ifindex) == 52);
static_assert(__builtin_offsetof(netdevice, flags) == 80);
static_assert(__builtin_offsetof(netdevice, hw_addr) == 104);
static_assert(__builtin_offsetof(netdevice, qdisc) == 148);
static_assert(__builtin_offsetof(netdevice, open) == 168);
#endif

// A receive handler; type 0x0003 (network order) is a tap seeing every frame.
struct packet_type {
    u16 type;
    netdevice* dev;
    int (*func)(sk_buff* skb, netdevice* dev, packet_type* pt);
    void* data;
    packet_type* next;
};

constexpr u16 ETH_P_ALL = 0x0003;  // host order

static inline const char* netdevice_name(const netdevice* dev) { return dev->name; }

extern "C" {
extern netdevice* dev_base;
extern packet_type* ptype_all;
extern packet_type* ptype_base[16];
extern int netdev_nit;
extern notifier_block* netdev_chain;
extern int dev_boot_phase;
extern volatile int dev_lockct;
extern u32 netdev_rx_dropped;
extern int netdev_max_backlog;
extern int netdev_dropping;
extern netdevice loopback_dev;
}

// Look-up.
netdevice* dev_get(const char* name);
netdevice* dev_get_by_index(int ifindex);
netdevice* dev_getbyhwaddr(u16 type, const u8* ha);
int dev_alloc_name(netdevice* dev, const char* format);
netdevice* dev_alloc(const char* format, int* err);
int dev_new_index();
void dev_load(const char* name);

// Registration (the caller holds the configuration lock).
int register_netdevice(netdevice* dev);
int unregister_netdevice(netdevice* dev);

// Opening and flags.
int dev_open(netdevice* dev);
int dev_close(netdevice* dev);
int dev_change_flags(netdevice* dev, unsigned flags);
void dev_set_promiscuity(netdevice* dev, int inc);
void dev_set_allmulti(netdevice* dev, int inc);
void netdev_state_change(netdevice* dev);

int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);

void dev_add_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);

int dev_mc_add(netdevice* dev, const void* addr, int alen, int glbl);
int dev_mc_delete(netdevice* dev, const void* addr, int alen, int glbl);
void dev_mc_upload(netdevice* dev);
void dev_mc_discard(netdevice* dev);

// Frame paths.
int dev_queue_xmit(sk_buff* skb);
void netif_rx(sk_buff* skb);
void dev_queue_xmit_nit(sk_buff* skb, netdevice* dev);
void dev_loopback_xmit(sk_buff* skb);
void dev_clear_backlog(netdevice* dev);
void net_bh();
int net_dev_init();

// Set-up helpers, for drivers and the Ethernet module.
netdevice* init_etherdev(netdevice* dev, int sizeof_priv);
netdevice* init_trdev(netdevice* dev, int sizeof_priv);
netdevice* init_fcdev(netdevice* dev, int sizeof_priv);
void ether_setup(netdevice* dev);
void fddi_setup(netdevice* dev);
void ltalk_setup(netdevice* dev);
void tr_setup(netdevice* dev);
void fc_setup(netdevice* dev);
int ether_config(netdevice* dev, ifmap* map);
int eth_mac_addr(netdevice* dev, void* addr);
int eth_change_mtu(netdevice* dev, int new_mtu);
int fddi_change_mtu(netdevice* dev, int new_mtu);
int register_netdev(netdevice* dev);
void unregister_netdev(netdevice* dev);
int register_trdev(netdevice* dev);
void unregister_trdev(netdevice* dev);
int register_fcdev(netdevice* dev);
void unregister_fcdev(netdevice* dev);
int tr_freedev(netdevice* dev);
int fc_freedev(netdevice* dev);
void autoirq_setup(int waittime);
int autoirq_report(int waittime);
unsigned long net_random();
void net_srandom(unsigned long entropy);
int net_ratelimit();
extern int net_msg_cost;
extern int net_msg_burst;

int loopback_init(netdevice* dev);

// Interface ioctls passed on by the families' ioctl operations.
int dev_ioctl(unsigned int cmd, void* arg);
// Installs the interface-list writer of a family: called (device, user
// buffer or null, space left), it returns the bytes it wrote (or would
// write), negative on a fault.
int register_gifconf(unsigned int family, int (*writer)(netdevice* dev, char* buf, int len));
// The /proc/net files of the devices: dev, dev_stat, wireless, dev_mcast.
void dev_proc_init();

// Holds the device list (no device goes away) while it lives.
struct dev_list_hold {
    dev_list_hold() { __atomic_add_fetch(&dev_lockct, 1, __ATOMIC_SEQ_CST); }
    ~dev_list_hold() { __atomic_sub_fetch(&dev_lockct, 1, __ATOMIC_SEQ_CST); }
};
