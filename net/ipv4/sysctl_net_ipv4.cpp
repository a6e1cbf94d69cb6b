// Global IPv4 settings and the sysctl directory net.ipv4 that shows them
// with the transports' and ICMP's settings. The per-device "conf" and the
// neighbour "neigh" directories join it at run time, registered under the
// same "net"/"ipv4" path.
#include <vemox/config.h>
#include <vemox/icmp.h>
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_masq.h>
#include <vemox/route.h>
#include <vemox/sysctl.h>
#include <vemox/tcp.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
ipv4_config_t ipv4_config;
int sysctl_ip_dynaddr;
}

// The text handler keeps proc_dointvec's reading and writing; a write that
// changed the value switches forwarding everywhere.
int ipv4_sysctl_forward(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    int old = ipv4_devconf.forwarding;
    int ret = proc_dointvec(table, write, filp, buffer, lenp);
    if (write && ipv4_devconf.forwarding != old)
        inet_forward_change();
    return ret;
}

// The binary handler: a new value must be one integer. A call that only
// reads is left to the general handling.
int ipv4_sysctl_forward_strategy(ctl_table*, int*, int, void*, size_t*, void* newval, size_t newlen, void**)
{
    if (!newval)
        return 0;
    if (newlen != sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, static_cast<int*>(newval)))
        return -EFAULT;
    int old = ipv4_devconf.forwarding;
    ipv4_devconf.forwarding = val;
    if (val != old)
        inet_forward_change();
    return 0;
}

namespace {

constexpr int NET_IPV4_ROUTE = 18;
constexpr int NET_IPV4_VS = 20;

#define INT_ROW(id, name, var) {id, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec}
#define SECONDS_ROW(id, name, var) \
    {id, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies}

}  // namespace

ctl_table ipv4_table[] = {
    INT_ROW(33, "tcp_timestamps", sysctl_tcp_timestamps),
    INT_ROW(34, "tcp_window_scaling", sysctl_tcp_window_scaling),
    INT_ROW(35, "tcp_sack", sysctl_tcp_sack),
    INT_ROW(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    {8, "ip_forward", &ipv4_devconf.forwarding, sizeof(int), 0644, nullptr, ipv4_sysctl_forward,
     ipv4_sysctl_forward_strategy},
    INT_ROW(37, "ip_default_ttl", ip_statistics.IpDefaultTTL),
    INT_ROW(38, "ip_autoconfig", ipv4_config.autoconfig),
    INT_ROW(39, "ip_no_pmtu_disc", ipv4_config.no_pmtu_disc),
    INT_ROW(40, "tcp_syn_retries", sysctl_tcp_syn_retries),
    INT_ROW(41, "ipfrag_high_thresh", sysctl_ipfrag_high_thresh),
    INT_ROW(42, "ipfrag_low_thresh", sysctl_ipfrag_low_thresh),
    INT_ROW(9, "ip_dynaddr", sysctl_ip_dynaddr),
    INT_ROW(67, "ip_always_defrag", sysctl_ip_always_defrag),
#if !CONFIG_INSTALL_BUILD
    INT_ROW(50, "ip_masq_debug", sysctl_ip_masq_debug),
    INT_ROW(68, "ip_masq_udp_dloose", sysctl_ip_masq_udp_dloose),
#endif
    SECONDS_ROW(43, "ipfrag_time", sysctl_ipfrag_time),
    INT_ROW(44, "tcp_max_ka_probes", sysctl_tcp_max_ka_probes),
    SECONDS_ROW(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
    INT_ROW(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    {47, "tcp_retries1", &sysctl_tcp_retries1, sizeof(int), 0644, nullptr, proc_dointvec_minmax, sysctl_intvec,
     nullptr, nullptr, &tcp_retr1_max},
    INT_ROW(48, "tcp_retries2", sysctl_tcp_retries2),
    SECONDS_ROW(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
    INT_ROW(51, "tcp_syncookies", sysctl_tcp_syncookies),
    INT_ROW(52, "tcp_stdurg", sysctl_tcp_stdurg),
    INT_ROW(53, "tcp_rfc1337", sysctl_tcp_rfc1337),
    INT_ROW(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
    {56, "ip_local_port_range", &sysctl_local_port_range, sizeof(sysctl_local_port_range), 0644, nullptr,
     proc_dointvec},
    INT_ROW(57, "icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all),
    INT_ROW(58, "icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts),
    INT_ROW(64, "icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses),
    INT_ROW(60, "icmp_destunreach_rate", sysctl_icmp_destunreach_time),
    INT_ROW(61, "icmp_timeexceed_rate", sysctl_icmp_timeexceed_time),
    INT_ROW(62, "icmp_paramprob_rate", sysctl_icmp_paramprob_time),
    INT_ROW(63, "icmp_echoreply_rate", sysctl_icmp_echoreply_time),
    {NET_IPV4_ROUTE, "route", nullptr, 0, 0555, ipv4_route_table},
#if !CONFIG_INSTALL_BUILD
    INT_ROW(65, "igmp_max_memberships", sysctl_igmp_max_memberships),
    {NET_IPV4_VS, "vs", nullptr, 0, 0555, ipv4_vs_table},
#endif
    {0},
};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ipv4_config);
}  // namespace
