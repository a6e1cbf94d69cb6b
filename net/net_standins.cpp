// Stand-ins for the parts of the network that are not built yet, each
// declared through its real header and removed by the work that builds
// it: the IPv4 stack's hooks, datagram ioctl and ARP resolution.
#include <vemox/dst.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

// IPv4: no keepalive to switch; no reassembly.
[[gnu::weak]] void tcp_set_keepalive(sock*, int) {}
[[gnu::weak]] atomic_t ip_frag_mem;

// IPv4 datagram sockets: their ioctl passes the interface commands on
// (programs linked without the interface ioctls get -22).
[[gnu::weak]] int dev_ioctl(unsigned int cmd, void* arg);
namespace {
int inet_dgram_ioctl(socket*, unsigned int cmd, unsigned long arg)
{
    return dev_ioctl ? dev_ioctl(cmd, reinterpret_cast<void*>(arg)) : -EINVAL;
}
}  // namespace
[[gnu::weak]] socket_ops inet_dgram_ops = {
    AF_INET, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, inet_dgram_ioctl,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

