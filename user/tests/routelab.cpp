// The guest half of tests/guest/ipv4_route.py, started as the first
// program: "routelab IMAGE". It loads the LANCE card module, which claims
// both cards: eth0 faces the "inside" network 10.78.1.0/24, eth1 the
// "outside" network 10.78.2.0/24 with an MTU of 1000. The guest forwards
// between them, logs martians, and sends 10.78.3.0/24 back to the inside
// network through the station 10.78.1.3, so that the inside peer's
// datagrams for it draw a redirect. It asks routing netlink for the routes
// to 10.78.2.1 and to 192.0.2.1 (which has none) and prints each answer as
// "routelab: route-get ADDR: ERROR" (0 for a route). Then, once the system
// has been up for 6 s, "routelab: ready", and it stays until the host stops
// the emulator.
#include "inet_addr.h"
#include "eth0.h"
#include "modload.h"
#include "proc_files.h"
#include <rtnl.h>
#include <uapi/in.h>
#include <uapi/route.h>

namespace {

constexpr int OUTSIDE_MTU = 1000;

bool write_setting(const char* path, const char* value)
{
    bool ok = proc_files::write_text(path, value);
    if (!ok)
        printf("routelab: cannot set %s\n", path);
    return ok;
}

void put_sin(u8* sa, u32 a)
{
    sockaddr_in s = at(a, 0);
    memcpy(sa, &s, sizeof(s));
}

// 10.78.3.0/24 through 10.78.1.3, a station on the inside network.
bool add_back_route()
{
    route_ioctl_entry r = {};
    put_sin(r.dst, ip(10, 78, 3, 0));
    put_sin(r.genmask, ip(255, 255, 255, 0));
    put_sin(r.gateway, ip(10, 78, 1, 3));
    r.flags = RTF_UP | RTF_GATEWAY;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int err = ioctl(fd, IOC_ADD_ROUTE, reinterpret_cast<unsigned long>(&r)) == 0 ? 0 : errno;
    close(fd);
    if (err)
        printf("routelab: route to 10.78.3.0/24: errno %d\n", err);
    return err == 0;
}

bool set_up(const char* image)
{
    char module[96];
    snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", image);
    if (!proc_files::proc_mounted() || modload(module) != 0) {
        printf("routelab: cannot load %s\n", module);
        return false;
    }
    if (!iface_up_24("routelab", "eth0", ip(10, 78, 1, 2)) || !iface_up_24("routelab", "eth1", ip(10, 78, 2, 2)))
        return false;
    ifreq ifr = {};
    ifr.ifr_ivalue = OUTSIDE_MTU;
    if (iface_ioctl("eth1", IOC_IF_SET_MTU, &ifr) != 0) {
        printf("routelab: eth1 MTU: errno %d\n", errno);
        return false;
    }
    return write_setting("/proc/sys/net/ipv4/ip_forward", "1\n") &&
           write_setting("/proc/sys/net/ipv4/conf/all/log_martians", "1\n") && add_back_route();
}

// The error routing netlink answers a route request for dst with (0 when
// it gives a route).
int route_get(u32 dst)
{
    int fd = rtnl::open_socket();
    if (fd < 0)
        return -errno;
    route_msg m = {};
    m.family = AF_INET;
    m.dst_len = 32;
    rtnl::request r(RTMSG_GET_ROUTE, NETLINK_F_REQUEST, &m, sizeof(m), 7);
    r.attr(RTA_DST, &dst, 4);
    int result = 1;
    if (r.send(fd) == 0) {
        static char buf[4096];
        long n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            rtnl::each_message(buf, n, [&](netlink_header* h) {
                if (h->seq != 7)
                    return true;
                if (h->type == NETLINK_MSG_ERROR)
                    result = static_cast<netlink_error*>(netlink_data(h))->error;
                else if (h->type == RTMSG_NEW_ROUTE)
                    result = 0;
                return false;
            });
    }
    close(fd);
    return result;
}

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc != 2) {
        printf("routelab: usage: routelab IMAGE\n");
    } else if (!set_up(argv[1])) {
        printf("routelab: set-up failed\n");
    } else {
        printf("routelab: route-get 10.78.2.1: %d\n", route_get(ip(10, 78, 2, 1)));
        printf("routelab: route-get 192.0.2.1: %d\n", route_get(ip(192, 0, 2, 1)));
        // The host's checks draw on a full bucket of ICMP errors.
        proc_files::wait_for_uptime(6);
        printf("routelab: ready\n");
    }
    // The first program stays: the host stops the emulator.
    for (;;)
        sleep_ms(60000);
}
