// The network's directory "net" of the sysctl tree: the core's buffer
// limits, backlog and message rate, the Unix-domain delays and queue
// length, the source-route cache's lifetime, and IPv4's settings. IPv4's
// per-device settings and the neighbour tables add their own directories
// when they register.
#include <vemox/af_unix.h>
#include <vemox/etherdevice.h>
#include <vemox/ip.h>
#include <vemox/netdevice.h>
#include <vemox/sock.h>
#include <vemox/sysctl.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

enum { NET_CORE = 1, NET_UNIX = 4, NET_IPV4 = 5, NET_TR = 14 };

ctl_table core_table[] = {
    {1, "wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, proc_dointvec},
    {2, "rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, proc_dointvec},
    {3, "wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, proc_dointvec},
    {4, "rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, proc_dointvec},
    {6, "netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, nullptr, proc_dointvec},
    // Kept in ticks, read and written in seconds.
    {8, "message_cost", &net_msg_cost, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies},
    {9, "message_burst", &net_msg_burst, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies},
    {10, "optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, proc_dointvec},
    {0},
};

ctl_table unix_table[] = {
    {1, "destroy_delay", &sysctl_unix_destroy_delay, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     sysctl_jiffies},
    {2, "delete_delay", &sysctl_unix_delete_delay, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     sysctl_jiffies},
    {3, "max_dgram_qlen", &sysctl_unix_max_dgram_qlen, sizeof(int), 0600, nullptr, proc_dointvec},
    {0},
};

ctl_table tr_table[] = {
    {1, "rif_timeout", &sysctl_tr_rif_timeout, sizeof(int), 0644, nullptr, proc_dointvec},
    {0},
};

}  // namespace

ctl_table net_table[] = {
    {NET_CORE, "core", nullptr, 0, 0555, core_table},
    {NET_UNIX, "unix", nullptr, 0, 0555, unix_table},
    {NET_IPV4, "ipv4", nullptr, 0, 0555, ipv4_table},
    {NET_TR, "token-ring", nullptr, 0, 0555, tr_table},
    {0},
};
