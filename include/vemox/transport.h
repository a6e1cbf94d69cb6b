// The transport record of IPv4 sockets: what the IPv4 socket family calls
// of TCP, UDP and raw sockets, and what it gives them back (the generic
// binding, the socket lists, destruction and the general socket timer).
//
// Locking: socket calls run under the big kernel lock; the protocol lists
// change with bottom halves excluded; destruction and the timer serialise
// with the bottom half through the sock's user lock.
#pragma once
#include <vemox/types.h>
#include <uapi/socket.h>

struct sock;
struct socket;
struct sk_buff;
struct file;
struct poll_table_struct;
struct family_ops;
struct scm_cookie;
struct socket_ops;

// An empty slot means the family's generic operation applies, or the
// call is not supported.
struct prot {
    sock* sklist_next;           // the protocol's socket list (head)
    sock* sklist_prev;           // (tail)
    void (*close)(sock* sk, long timeout);
    int (*connect)(sock* sk, sockaddr* uaddr, int addr_len);
    sock* (*accept)(sock* sk, int flags);
    void* unused;
    void (*write_wakeup)(sock* sk);
    void (*read_wakeup)(sock* sk);
    unsigned int (*poll)(file* f, socket* sock, poll_table_struct* wait);
    int (*ioctl)(sock* sk, int cmd, unsigned long arg);
    int (*init)(sock* sk);
    int (*destroy)(sock* sk);
    void (*shutdown)(sock* sk, int how);
    int (*setsockopt)(sock* sk, int level, int optname, char* optval, int optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char* optval, int* optlen);
    int (*sendmsg)(sock* sk, msghdr* msg, int len);
    int (*recvmsg)(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len);
    int (*bind)(sock* sk, sockaddr* uaddr, int addr_len);
    int (*backlog_rcv)(sock* sk, sk_buff* skb);
    void (*hash)(sock* sk);
    void (*unhash)(sock* sk);
    int (*get_port)(sock* sk, unsigned short snum);  // 0 = the port is the sock's now
    unsigned short max_header;
    unsigned long retransmits;
    char name[32];
    int inuse;
    int highestinuse;
};
static_assert(sizeof(prot) == 22 * 4 + 4 + 4 + 32 + 8 || sizeof(void*) != 4);

extern prot tcp_prot;
extern prot udp_prot;
extern prot raw_prot;

// Reasons of the general socket timer.
constexpr int TIME_CLOSE = 4;
constexpr int TIME_DESTROY = 6;
constexpr int TIME_DONE = 7;

// TCP states the family tests (the core names the others).
constexpr u8 TCP_SYN_RECV = 3;
constexpr u8 TCP_FIN_WAIT1 = 4;
constexpr u8 TCP_FIN_WAIT2 = 5;
constexpr u8 TCP_CLOSE_WAIT = 8;

// Ports kept for masquerading; nothing else may bind them.
constexpr unsigned PORT_MASQ_BEGIN = 61000;
constexpr unsigned PORT_MASQ_END = 65096;

extern family_ops inet_family_ops;
extern socket_ops inet_stream_ops;
extern socket_ops inet_dgram_ops;

int inet_create(socket* sock, int protocol);
int inet_release(socket* sock, socket* peer);
int inet_bind(socket* sock, sockaddr* uaddr, int addr_len);
int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_accept(socket* sock, socket* newsock, int flags);
int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer);
unsigned int inet_poll(file* f, socket* sock, poll_table_struct* wait);
int inet_listen(socket* sock, int backlog);
int inet_shutdown(socket* sock, int how);
int inet_setsockopt(socket* sock, int level, int optname, char* optval, int optlen);
int inet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int inet_sendmsg(socket* sock, msghdr* msg, int size, scm_cookie* scm);
int inet_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm);

// The protocol's socket list: a sock is on it at most once (a second add
// is refused with a message), and taking off one that is not there does
// nothing.
void add_to_prot_sklist(sock* sk);
void del_from_prot_sklist(sock* sk);
// Gives an unbound sock a port: 0, or -11 when none is free.
int inet_autobind(sock* sk);
// Frees the sock once nothing references it, else retries in 10 s.
void destroy_sock(sock* sk);

// The general socket timer: (re)arm it for ticks from now with a reason,
// stop it, and its function.
void net_reset_timer(sock* sk, int reason, unsigned long ticks);
void net_delete_timer(sock* sk);
void net_timer(unsigned long data);
