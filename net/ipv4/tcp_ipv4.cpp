// TCP over IPv4: the address-family operations a TCP socket sends,
// checksums, answers requests and makes children through.
#include <vemox/tcp.h>
#include <vemox/ip.h>

// IP-level options of TCP sockets are not served through this record yet:
// its option slots stay empty and callers answer them as unknown.
extern const tcp_af_ops ipv4_specific = {
    ip_queue_xmit,
    tcp_v4_send_check,
    tcp_v4_rebuild_header,
    tcp_v4_conn_request,
    tcp_v4_syn_recv_sock,
    tcp_v4_get_sock,
    20,
    nullptr,
    nullptr,
    v4_addr2sockaddr,
    16,
};
