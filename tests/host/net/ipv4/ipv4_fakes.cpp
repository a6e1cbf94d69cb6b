// What the IPv4 tests need of the device layer, neighbours, netlink and
// start-up, which they do not link. Weak, so that a test can put its own
// recording fake in place.
#include <cstdlib>
#include <vemox/firewall.h>
#include <vemox/inetdevice.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/reboot.h>
#include <vemox/ip.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

#include <vemox/inet.h>
#include <vemox/route.h>
#include <vemox/ip_fib.h>
#include <vemox/timer.h>
#include <vemox/mm.h>
#include <vemox/tcp.h>
#include <cstring>
#include <uapi/route.h>
#include <uapi/time.h>
#include <vemox/icmp.h>
#include <vemox/transport.h>
#include <vemox/sysctl.h>
#include <vemox/raw.h>
#include <vemox/signal.h>

[[gnu::weak]] void dev_loopback_xmit(sk_buff*) {}
// IP-level options and the error queue, for tests that do not link them.
[[gnu::weak]] void ip_local_error(sock*, int, u32, u16, u32) {}
[[gnu::weak]] int ip_setsockopt(sock*, int, int, char*, int) { return -ENOPROTOOPT; }
[[gnu::weak]] int ip_getsockopt(sock*, int, int, char*, int*) { return -ENOPROTOOPT; }
[[gnu::weak]] void ip_cmsg_recv(msghdr*, sk_buff*) {}
[[gnu::weak]] int ip_cmsg_send(msghdr*, ip_send_params*) { return 0; }
[[gnu::weak]] int ip_ra_control(sock*, unsigned char, void (*)(sock*)) { return -ENOPROTOOPT; }
[[gnu::weak]] void ip_icmp_error(sock*, sk_buff*, int, u16, u32, u8*) {}
[[gnu::weak]] int ip_recv_error(sock*, msghdr*, int) { return -EAGAIN; }
// Raw sockets, for tests that do not link them: none open.
[[gnu::weak]] int raw_rcv(sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] bool raw_icmp_filtered(sock*, u8) { return false; }
// The sysctl rows' handlers, for tests that only need the table to link.
[[gnu::weak]] int proc_dointvec(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
[[gnu::weak]] int proc_dointvec_minmax(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
[[gnu::weak]] int proc_dointvec_jiffies(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
[[gnu::weak]] int sysctl_intvec(ctl_table*, int*, int, void*, size_t*, void*, size_t, void**) { return -ENOSYS; }
[[gnu::weak]] int sysctl_jiffies(ctl_table*, int*, int, void*, size_t*, void*, size_t, void**) { return -ENOSYS; }
// No sysctl tree: directories registered by the stack are not published.
[[gnu::weak]] ctl_table_header* register_sysctl_table(ctl_table*, int) { return nullptr; }
[[gnu::weak]] void unregister_sysctl_table(ctl_table_header*) {}
[[gnu::weak]] int inet_ioctl(socket*, unsigned int, unsigned long) { return -EINVAL; }
[[gnu::weak]] int ip_route_output(rt_cache_entry**, u32, u32, u32, int) { return -ENETUNREACH; }
// What option handling asks of routing and the clock, for the tests that
// do not link them.
[[gnu::weak]] int ip_route_input(sk_buff*, u32, u32, u8, netdevice*) { return -ENETUNREACH; }
[[gnu::weak]] void ip_rt_get_source(u8* addr, rt_cache_entry* rt) { memcpy(addr, &rt->rt_src, 4); }
[[gnu::weak]] unsigned inet_addr_type(u32) { return RTN_UNICAST; }
[[gnu::weak]] void do_gettimeofday(timeval* tv) { tv->tv_sec = tv->tv_usec = 0; }
// Forwarding and its neighbours, for the tests that do not link them.
[[gnu::weak]] int ip_forward(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int ip_do_nat(sk_buff*) { return 0; }
[[gnu::weak]] int ip_call_ra_chain(sk_buff*) { return 0; }
[[gnu::weak]] void ip_rt_send_redirect(sk_buff*) {}
[[gnu::weak]] void ip_rt_redirect(u32, u32, u32, u32, u8, netdevice*) {}
[[gnu::weak]] int ip_error(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int ip_rt_bug(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] dst* ipv4_dst_check(dst* d, u32) { return d; }
[[gnu::weak]] dst* ipv4_dst_reroute(dst*, sk_buff*) { return nullptr; }
[[gnu::weak]] dst* ipv4_negative_advice(dst* d) { return d; }
[[gnu::weak]] void ipv4_link_failure(sk_buff*) {}
// Reassembly's timers never fire unless a test fires them.
[[gnu::weak]] void mod_timer(timer_list* t, unsigned long expires) { t->expires = expires; }
// Tests that do not link ICMP send no errors.
[[gnu::weak]] void icmp_send(sk_buff*, int, int, u32) {}
// Tests that do not link the socket family arm no socket timers.
[[gnu::weak]] void net_reset_timer(sock*, int, unsigned long) {}
// ... and keep no protocol socket lists.
[[gnu::weak]] void add_to_prot_sklist(sock*) {}
[[gnu::weak]] void del_from_prot_sklist(sock*) {}
// Tests that do not link the routing cache's feedback or the settings learn
// the reported MTU as it came.
extern "C" {
[[gnu::weak]] ipv4_config_t ipv4_config;
}
[[gnu::weak]] u16 ip_rt_frag_needed(const iphdr*, u16 new_mtu) { return new_mtu; }

extern "C" {
[[gnu::weak]] volatile int dev_lockct;
[[gnu::weak]] netdevice loopback_dev;
[[gnu::weak]] netdevice* dev_base;
[[gnu::weak]] sock* rtnl;
[[gnu::weak]] ipv4_devconf_t ipv4_devconf = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
[[gnu::weak]] ipv4_devconf_t ipv4_devconf_dflt = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, nullptr};
}

[[gnu::weak]] int net_ratelimit() { return 1; }
[[gnu::weak]] unsigned long net_random() { return 12345; }
[[gnu::weak]] void net_srandom(unsigned long) {}
[[gnu::weak]] void dev_add_pack(packet_type*) {}
[[gnu::weak]] int dev_ioctl(unsigned int, void*) { return -EINVAL; }
[[gnu::weak]] netdevice* dev_get(const char*) { return nullptr; }
[[gnu::weak]] netdevice* dev_get_by_index(int) { return nullptr; }
[[gnu::weak]] void dev_load(const char*) {}
[[gnu::weak]] int dev_change_flags(netdevice*, unsigned) { return 0; }
[[gnu::weak]] int register_gifconf(unsigned, int (*)(netdevice*, char*, int)) { return 0; }
[[gnu::weak]] int register_netdevice_notifier(notifier_block*) { return 0; }
[[gnu::weak]] void rtnl_lock() {}
[[gnu::weak]] void rtnl_unlock() {}
[[gnu::weak]] void ip_rt_init() {}

[[gnu::weak]] neighbour* __neigh_lookup(neigh_table*, const void*, netdevice*, int) { return nullptr; }
[[gnu::weak]] void neigh_destroy(neighbour*) {}
[[gnu::weak]] neigh_parms* neigh_parms_alloc(netdevice*, neigh_table*)
{
    return static_cast<neigh_parms*>(calloc(1, sizeof(neigh_parms)));
}
[[gnu::weak]] void neigh_parms_release(neigh_table*, neigh_parms* p) { free(p); }
[[gnu::weak]] int neigh_sysctl_register(netdevice*, neigh_parms*, int, int, char*) { return 0; }
[[gnu::weak]] void neigh_sysctl_unregister(neigh_parms*) {}

[[gnu::weak]] netlink_header* netlink_put(sk_buff*, u32, u32, u16, u32) { return nullptr; }
[[gnu::weak]] bool rta_put(sk_buff*, int, int, const void*) { return false; }
[[gnu::weak]] void __rta_fill(sk_buff*, int, int, const void*) {}
[[gnu::weak]] void netlink_set_err(sock*, u32, u32, int) {}
[[gnu::weak]] void netlink_broadcast(sock*, sk_buff* skb, u32, u32, int) { kfree_skb(skb); }
[[gnu::weak]] int rtnetlink_send(sk_buff* skb, u32, u32, int)
{
    kfree_skb(skb);
    return 0;
}

[[gnu::weak]] int ip_local_deliver(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// The notifier chains' registration, kept in priority order.
[[gnu::weak]] int notifier_chain_register(notifier_block** list, notifier_block* nb)
{
    while (*list && (*list)->priority > nb->priority)
        list = &(*list)->next;
    nb->next = *list;
    *list = nb;
    return 0;
}
[[gnu::weak]] int notifier_chain_unregister(notifier_block** list, notifier_block* nb)
{
    for (; *list; list = &(*list)->next)
        if (*list == nb) {
            *list = nb->next;
            return 0;
        }
    return -ENOENT;
}

extern "C" {
[[gnu::weak]] rtnetlink_link* rtnetlink_links[32];
}

#include <vemox/proc_fs.h>
[[gnu::weak]] proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }

// User memory is plain memory in these tests.
[[gnu::weak]] long strncpy_from_user(char* dst, const char* src, long count)
{
    long n = 0;
    while (n < count && (dst[n] = src[n]) != 0)
        n++;
    return n;
}

// ARP, for the tests that do not link it: every route gets a neighbour.
#include <vemox/arp.h>
extern "C" {
[[gnu::weak]] neigh_table arp_tbl;
}
[[gnu::weak]] int arp_bind_neighbour(dst*) { return 1; }
[[gnu::weak]] void arp_ifdown(netdevice*) {}
[[gnu::weak]] netdevice* dev_getbyhwaddr(u16, const u8*) { return nullptr; }

// Route accounting for tests that do not link the cache's reporting.
extern "C" {
[[gnu::weak]] ip_rt_acct_entry* ip_rt_acct;
[[gnu::weak]] ip_mib ip_statistics = {2, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
[[gnu::weak]] int netlink_unicast(sock*, sk_buff* skb, u32, int)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int __neigh_event_send(neighbour*, sk_buff*) { return 0; }
[[gnu::weak]] int dev_queue_xmit(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] void inet_proc_init() {}

// The transports, for the tests that do not link them: no sockets, empty
// records, zero counters.
#include <vemox/raw.h>
#include <vemox/udp.h>
extern "C" {
[[gnu::weak]] sock* raw_v4_htable[RAWV4_HTABLE_SIZE];
[[gnu::weak]] udp_mib udp_statistics;
}
[[gnu::weak]] sock* raw_v4_lookup(sock*, u16, u32, u32, int) { return nullptr; }
[[gnu::weak]] void raw_err(sock*, sk_buff*) {}
[[gnu::weak]] sock* udp_v4_lookup(u32, u16, u32, u16, int) { return nullptr; }
[[gnu::weak]] prot udp_prot;
[[gnu::weak]] prot raw_prot;
[[gnu::weak]] int udp_chkaddr(sk_buff*) { return 0; }
// Memory for TCP's tables: a 64 MB machine, pages from the C heap.
[[gnu::weak]] unsigned long num_physpages = 16384;
[[gnu::weak]] unsigned long __get_free_pages(unsigned, unsigned long order)
{
    return reinterpret_cast<unsigned long>(calloc(1, 4096ul << order));
}
// Urgent-data signals of TCP, for the tests that do not send them.
extern "C" [[gnu::weak]] int kill_proc(pid_t, int, int) { return 0; }
extern "C" [[gnu::weak]] int kill_pg(pid_t, int, int) { return 0; }
// Tests without TCP's IPv4 glue: sockets made there have no operations.
[[gnu::weak]] extern const tcp_af_ops ipv4_specific{};
// Tests without TCP: no TCP socket claims a forwarded segment.
[[gnu::weak]] int tcp_chkaddr(sk_buff*) { return 0; }
// The automatic port range, for tests without TCP (which keeps it).
extern "C" {
[[gnu::weak]] int sysctl_local_port_range[2] = {1024, 4999};
}

// What TCP's socket calls and connection requests reach beyond the stack:
// signals, sleeping with a time-out, the sequence and cookie hashes and the
// family's socket timer. Tests that watch them define their own.
#include <vemox/random.h>
[[gnu::weak]] int send_sig(unsigned long, task_struct*, int) { return 0; }
[[gnu::weak]] long schedule_timeout(long) { return 0; }
[[gnu::weak]] u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    return saddr ^ daddr ^ ((u32)sport << 16) ^ dport;
}
[[gnu::weak]] u32 secure_tcp_syn_cookie(u32, u32, u16, u16, u32 sseq, u32, u32 data) { return sseq + data; }
[[gnu::weak]] u32 check_tcp_syn_cookie(u32, u32, u32, u16, u16, u32, u32, u32) { return (u32)-1; }
[[gnu::weak]] void net_timer(unsigned long) {}
// IPv4 output for tests that link TCP without it: nothing leaves.
[[gnu::weak]] void ip_queue_xmit(sk_buff* skb) { kfree_skb(skb); }
[[gnu::weak]] void ip_build_and_send_pkt(sk_buff* skb, sock*, u32, u32, ip_options*) { kfree_skb(skb); }
[[gnu::weak]] void ip_send_reply(sock*, sk_buff*, ip_reply_arg*, unsigned) {}
[[gnu::weak]] int ip_options_echo(ip_options*, sk_buff*) { return 0; }
// Routing feedback and ICMP's error table for tests that link TCP's error
// handler without them.
[[gnu::weak]] void ip_rt_update_pmtu(dst*, unsigned) {}
extern "C" {
[[gnu::weak]] int sysctl_ip_dynaddr = 0;
[[gnu::weak]] icmp_mib icmp_statistics;
[[gnu::weak]] extern const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {};
}
// A stream socket's segment size following its IP options, for tests
// without TCP.
[[gnu::weak]] void tcp_ip_options_changed(sock*, int) {}

// The packet filter's commands and start-up, for the tests that link the
// socket options and the family without it.
[[gnu::weak]] int ip_fw_ctl(int, void*, int) { return ENOPROTOOPT; }
[[gnu::weak]] void ip_fw_init() {}

// The virtual server's start-up: its connection table from the virtual
// area allocator, and the operations of its /proc file.
#include <vemox/vmalloc.h>
#include <vemox/fs.h>
extern "C" [[gnu::weak]] void* vmalloc(unsigned long size) { return calloc(1, size); }
[[gnu::weak]] inode_operations proc_net_inode_operations;
// Group lists and multicast routing, for the tests that do not link them:
// no group joined, no routing daemon.
#include <vemox/igmp.h>
#include <vemox/mroute.h>
#include <vemox/protocol.h>
[[gnu::weak]] int ip_check_mc(inetdev*, u32) { return 0; }
[[gnu::weak]] void ip_mc_up(inetdev*) {}
[[gnu::weak]] void ip_mc_down(inetdev*) {}
[[gnu::weak]] void ip_mc_destroy_dev(inetdev*) {}
[[gnu::weak]] int ip_mc_join_group(sock*, ip_mreqn*) { return -ENODEV; }
[[gnu::weak]] int ip_mc_leave_group(sock*, ip_mreqn*) { return -EADDRNOTAVAIL; }
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}
[[gnu::weak]] int ip_mc_procinfo(char*, char**, off_t, int, int) { return 0; }
extern "C" {
[[gnu::weak]] int sysctl_igmp_max_memberships = 20;
}
[[gnu::weak]] inet_protocol igmp_protocol = {};
[[gnu::weak]] int ip_mr_input(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int ipmr_get_route(sk_buff*, route_msg*, int) { return -ENODEV; }
[[gnu::weak]] int ipmr_ioctl(sock*, int, unsigned long) { return -ENOIOCTLCMD; }
[[gnu::weak]] int ip_mroute_setsockopt(sock*, int, char*, int) { return -EACCES; }
[[gnu::weak]] int ip_mroute_getsockopt(sock*, int, char*, int*) { return -EACCES; }
[[gnu::weak]] void ip_mr_init() {}

// The always-defragment count, for the tests that do not link IP input.
extern "C" {
[[gnu::weak]] int sysctl_ip_always_defrag;
}

// For the tests without ICMP or TCP: no transparent proxying for ICMP, and
// an empty TCP entry behind UDP in the start-up list.
[[gnu::weak]] int icmp_chkaddr(sk_buff*) { return 0; }
[[gnu::weak]] inet_protocol tcp_protocol;
