// IPv4 addresses in text, and the interface and route requests shared by
// ifconfig, route, ping, nc and the first program.
#include "netif.h"
#include "syscall.h"
#include <uapi/fcntl.h>

namespace {

// One part of a dotted address: digits only, at most 255. Advances *p.
bool address_part(const char** p, u32* value)
{
    const char* s = *p;
    if (!isdigit(*s))
        return false;
    u32 v = 0;
    int digits = 0;
    while (isdigit(*s)) {
        v = v * 10 + u32(*s++ - '0');
        if (++digits > 3 || v > 255)
            return false;
    }
    *value = v;
    *p = s;
    return true;
}

u32 mask_of_length(int len) { return len == 0 ? 0 : net32(0xffffffffu << (32 - len)); }

// Kept open for the program's life, but not handed on: the first program
// starts everything else.
int inet_socket()
{
    static int fd = -1;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

}  // namespace

bool parse_ipv4(const char* text, u32* addr)
{
    const char* p = text;
    u32 bytes[4];
    for (int i = 0; i < 4; i++) {
        if (i && *p++ != '.')
            return false;
        if (!address_part(&p, &bytes[i]))
            return false;
    }
    if (*p)
        return false;
    *addr = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
    return true;
}

bool parse_ipv4_prefix(const char* text, u32* addr, u32* mask)
{
    char copy[32];
    if (strlen(text) >= sizeof(copy))
        return false;
    strcpy(copy, text);
    int len = 32;
    if (char* slash = strchr(copy, '/')) {
        *slash = 0;
        char* end;
        if (!isdigit(slash[1]))
            return false;
        long l = strtol(slash + 1, &end, 10);
        if (*end || l > 32)
            return false;
        len = int(l);
    }
    if (!parse_ipv4(copy, addr))
        return false;
    *mask = mask_of_length(len);
    return true;
}

int mask_length(u32 mask)
{
    u32 host = net32(mask);
    int n = 0;
    while (n < 32 && (host & (0x80000000u >> n)))
        n++;
    return n;
}

bool parse_ipv4_mask(const char* text, u32* mask)
{
    if (!parse_ipv4(text, mask))
        return false;
    return *mask == mask_of_length(mask_length(*mask));
}

char* format_ipv4(u32 addr, char* buf)
{
    snprintf(buf, 16, "%u.%u.%u.%u", addr & 0xff, (addr >> 8) & 0xff, (addr >> 16) & 0xff, addr >> 24);
    return buf;
}

bool parse_port(const char* text, u16* port, bool zero_ok)
{
    if (!isdigit(*text))
        return false;
    char* end;
    long v = strtol(text, &end, 10);
    if (*end || v > 65535 || (v == 0 && !zero_ok) || end - text > 5)
        return false;
    *port = net16(u16(v));
    return true;
}

sockaddr_in inet_at(u32 addr, u16 port_net)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port_net;
    a.sin_addr = addr;
    return a;
}

int if_ioctl(unsigned cmd, const char* name, ifreq* ifr)
{
    if (strlen(name) >= IFNAMSIZ) {
        errno = ENODEV;
        return -1;
    }
    strcpy(ifr->ifr_name, name);
    int fd = inet_socket();
    return fd < 0 ? -1 : ioctl(fd, cmd, reinterpret_cast<unsigned long>(ifr));
}

int if_get_ipv4(unsigned cmd, const char* name, u32* addr)
{
    ifreq ifr = {};
    if (if_ioctl(cmd, name, &ifr) < 0)
        return -1;
    *addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr)->sin_addr;
    return 0;
}

int if_set_ipv4(unsigned cmd, const char* name, u32 addr)
{
    ifreq ifr = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    a->sin_family = AF_INET;
    a->sin_addr = addr;
    return if_ioctl(cmd, name, &ifr);
}

int if_change_flags(const char* name, unsigned set, unsigned clear)
{
    ifreq ifr = {};
    if (if_ioctl(IOC_IF_GET_FLAGS, name, &ifr) < 0)
        return -1;
    ifr.ifr_flags = u16((ifr.ifr_flags | set) & ~clear);
    return if_ioctl(IOC_IF_SET_FLAGS, name, &ifr);
}

int route_change(unsigned cmd, u32 dst, u32 mask, u32 gateway, const char* dev, int metric)
{
    route_ioctl_entry r = {};
    sockaddr_in d = inet_at(dst, 0), g = inet_at(gateway, 0), m = inet_at(mask, 0);
    memcpy(r.dst, &d, sizeof(d));
    memcpy(r.gateway, &g, sizeof(g));
    memcpy(r.genmask, &m, sizeof(m));
    r.flags = u16(RTF_UP | (gateway ? RTF_GATEWAY : 0) | (mask == 0xffffffffu ? RTF_HOST : 0));
    // The record carries the metric plus one, as the kernel takes it.
    r.metric = s16(metric + 1);
    r.dev = u32(reinterpret_cast<unsigned long>(dev));
    int fd = inet_socket();
    return fd < 0 ? -1 : ioctl(fd, cmd, reinterpret_cast<unsigned long>(&r));
}

int if_configure(const char* name, u32 addr, u32 mask, const char** what)
{
    // The address first: it sets a mask of its class, which the given one
    // then replaces; the broadcast address follows the given mask.
    *what = "address";
    if (if_set_ipv4(IOC_IF_SET_ADDR, name, addr) < 0)
        return -1;
    *what = "netmask";
    if (if_set_ipv4(IOC_IF_SET_NETMASK, name, mask) < 0)
        return -1;
    ifreq ifr = {};
    *what = "flags";
    if (if_ioctl(IOC_IF_GET_FLAGS, name, &ifr) < 0)
        return -1;
    *what = "broadcast";
    if ((ifr.ifr_flags & IFF_BROADCAST) && mask_length(mask) <= 30 &&
        if_set_ipv4(IOC_IF_SET_BRDADDR, name, addr | ~mask) < 0)
        return -1;
    return 0;
}

extern "C" int poll(pollfd* fds, unsigned count, int timeout_ms)
{
    long r = __syscall(NR_sys_poll, long(fds), long(count), long(timeout_ms));
    if (r < 0 && r >= -4095) {
        errno = int(-r);
        return -1;
    }
    return int(r);
}
