// Stand-ins for the connection side of TCP (the record's state rule,
// hashes and ports, socket calls, SYN cookies, TIME-WAIT, the IPv4 entry
// and connection requests) until it is built. Each is declared through
// tcp.h; whoever builds one removes it here.
#include <vemox/tcp.h>
#include <vemox/transport.h>



[[gnu::weak]] int tcp_do_sendmsg(sock*, msghdr*) { return -95; }
[[gnu::weak]] int tcp_recvmsg(sock*, msghdr*, int, int, int, int*) { return -95; }
[[gnu::weak]] unsigned int tcp_poll(file*, socket*, poll_table_struct*) { return 0; }
[[gnu::weak]] void tcp_write_space(sock*) {}
[[gnu::weak]] int tcp_ioctl(sock*, int, unsigned long) { return -515; }
[[gnu::weak]] void tcp_close(sock*, long) {}
[[gnu::weak]] void tcp_shutdown(sock*, int) {}
[[gnu::weak]] int tcp_setsockopt(sock*, int, int, char*, int) { return -92; }
[[gnu::weak]] int tcp_getsockopt(sock*, int, int, char*, int*) { return -92; }
[[gnu::weak]] void tcp_read_wakeup(sock*) {}
[[gnu::weak]] int tcp_readable(sock*) { return 0; }



[[gnu::weak]] int tcp_v4_connect(sock*, sockaddr*, int) { return -95; }
[[gnu::weak]] int tcp_v4_sendmsg(sock*, msghdr*, int) { return -95; }
[[gnu::weak]] void tcp_v4_err(sk_buff*, u32) {}
[[gnu::weak]] int tcp_v4_rebuild_header(sock*) { return 0; }
[[gnu::weak]] void tcp_v4_init(family_ops*) {}

