// A small routing-netlink client for programs on Vemox: building requests
// with attributes, sending them to the kernel, reading acknowledgements,
// dumps and events. Used by the rtctl tool and the netlink tests.
#pragma once
#include "vemox.h"
#include <uapi/netlink.h>

namespace rtnl {

// A request being built: header, body, attributes.
struct request {
    alignas(4) char buf[2048];
    netlink_header* hdr() { return reinterpret_cast<netlink_header*>(buf); }

    request(u16 type, u16 flags, const void* body, u32 body_len, u32 seq)
    {
        memset(buf, 0, sizeof(buf));
        hdr()->type = type;
        hdr()->flags = flags;
        hdr()->seq = seq;
        hdr()->length = netlink_align(sizeof(netlink_header) + body_len);
        memcpy(buf + sizeof(netlink_header), body, body_len);
    }
    // Appends an attribute; len is the data length.
    void attr(u16 type, const void* data, u32 len)
    {
        auto* a = reinterpret_cast<rtattr*>(buf + hdr()->length);
        a->rta_type = type;
        a->rta_len = u16(rta_length(len));
        memcpy(rta_data(a), data, len);
        hdr()->length += rta_space(len);
    }
    void attr_str(u16 type, const char* s) { attr(type, s, u32(strlen(s)) + 1); }
    // Sends to the kernel (port 0): 0 or -1 with errno.
    int send(int fd)
    {
        netlink_addr to = {AF_NETLINK, 0, 0, 0};
        return sendto(fd, buf, hdr()->length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0 ? -1 : 0;
    }
};

// A routing socket subscribed to groups: the descriptor, or -1.
inline int open_socket(u32 groups = 0, int protocol = NETLINK_ROUTE)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, protocol);
    if (fd < 0)
        return -1;
    netlink_addr addr = {AF_NETLINK, 0, 0, groups};
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Calls fn for every message of the buffer; fn returns false to stop.
template <typename Fn>
bool each_message(char* buf, long len, Fn fn)
{
    auto* h = reinterpret_cast<netlink_header*>(buf);
    for (; netlink_ok(h, len); h = netlink_next(h, &len))
        if (!fn(h))
            return false;
    return true;
}

// The error of the acknowledgement of seq (0 for success), or 1 when
// none arrived.
inline int wait_ack(int fd, u32 seq)
{
    static char buf[8192];
    for (;;) {
        long n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return 1;
        int result = 1;
        each_message(buf, n, [&](netlink_header* h) {
            if (h->type == NETLINK_MSG_ERROR && h->seq == seq) {
                result = static_cast<netlink_error*>(netlink_data(h))->error;
                return false;
            }
            return true;
        });
        if (result != 1)
            return result;
    }
}

// Runs a dump: fn(header) for every message up to the end message.
// Returns the end message's result, or -1 on a receive error.
template <typename Fn>
int dump(int fd, u16 type, const void* body, u32 body_len, u32 seq, Fn fn)
{
    request r(type, NETLINK_F_REQUEST | NETLINK_F_DUMP, body, body_len, seq);
    if (r.send(fd) < 0)
        return -1;
    static char buf[8192];
    for (;;) {
        long n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return -1;
        int end = 1;
        each_message(buf, n, [&](netlink_header* h) {
            if (h->seq != seq)
                return true;
            if (h->type == NETLINK_MSG_DONE) {
                end = *static_cast<int*>(netlink_data(h));
                return false;
            }
            if (h->type == NETLINK_MSG_ERROR) {
                end = static_cast<netlink_error*>(netlink_data(h))->error;
                return false;
            }
            fn(h);
            return true;
        });
        if (end != 1)
            return end;
    }
}

// The attributes behind a body of body_len bytes, by type (1..max).
inline void parse(netlink_header* h, u32 body_len, rtattr** tb, int max)
{
    for (int i = 0; i < max; i++)
        tb[i] = nullptr;
    u32 off = netlink_align(sizeof(netlink_header) + body_len);
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + off);
    int len = int(h->length) - int(off);
    for (; rta_ok(a, len); a = rta_next(a, &len))
        if (a->rta_type >= 1 && a->rta_type <= max)
            tb[a->rta_type - 1] = a;
}

}  // namespace rtnl
