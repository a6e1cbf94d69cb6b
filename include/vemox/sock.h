// The protocol socket (sock) behind every socket, and what all families
// share: allocation, initial values and default callbacks, socket-level
// options, memory accounting, the user lock with its backlog, simple
// socket lists, deferred destruction, the default operations, and the
// datagram and I/O-vector helpers.
//
// Field names: the IPv4 stack knows some fields by other names; this record
// uses one naming for all:
//     dead          = orphaned          err           = error
//     soft_err      = soft_error        shutdown_mask = shutdown
//     oob_inline    = urgent_inline     keepalive     = keepalive_on
//
// Locking: recv_alloc, send_alloc, opt_alloc and user_count change with
// locked instructions (destructors run in bottom halves and interrupt
// handlers). The user lock does not keep bottom halves out: while it is
// held they put buffers on backlog_queue, drained when the last holder
// leaves. List changes hold bottom halves off.
#pragma once
#include <vemox/net.h>
#include <vemox/skbuff.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>
#include <vemox/netlink.h>
#include <vemox/tcp_conn.h>
#include <uapi/socket.h>

struct prot;
struct socket_filter;
struct dst;
struct file;
struct poll_table_struct;
struct dentry;
struct unix_address;
struct tcp_bind_bucket;

// Transport states the core itself tests.
constexpr u8 TCP_ESTABLISHED = 1;
constexpr u8 TCP_SYN_SENT = 2;
constexpr u8 TCP_CLOSE = 7;
constexpr u8 TCP_LISTEN = 10;

// shutdown_mask bits.
constexpr u16 RCV_SHUTDOWN = 1;
constexpr u16 SEND_SHUTDOWN = 2;

// The Unix family's area of a sock.
struct unix_opt {
    int family;                 // 1
    unix_address* addr;         // null while unbound
    struct dentry* dentry;      // the socket file of a file-system name (held)
    semaphore read_sem;         // serialises stream readers
    struct sock** chain;        // the unix_socket_table head it is on
    struct sock* gc_link;       // collector: null unmarked, else marked / stack link
    int inflight;               // references to its file inside queued messages
};

// The IPv4 settings of a sock: what the level-0 options set and IPv4
// output reads when it builds headers.
struct ip_sock_settings {
    struct ip_options* opt;     // owned; null = no options
    u32 mc_addr;                // multicast interface address
    int mc_index;               // multicast interface index, 0 = any
    void* mc_list;              // joined groups
    u8 tos;
    u8 ttl;
    u8 mc_ttl;
    u8 mc_loop;
    u8 hdrincl;                 // raw: the caller writes the header
    u8 pmtudisc;                // IP_PMTUDISC_DONT, _WANT, _DO
    u8 localroute;              // 0 or 1, folded into route lookups
    u8 recverr;
    u8 cmsg_flags;
    u8 pad[3];
    u32 icmp_filter;            // raw ICMP: bit n set hides type n
};

// Path-MTU discovery modes.
constexpr u8 IP_PMTUDISC_DONT = 0;
constexpr u8 IP_PMTUDISC_WANT = 1;
constexpr u8 IP_PMTUDISC_DO = 2;

struct sock {
    void* ipv4_links[4];        // protocol list and port-binding hash links (IPv4)
    u32 daddr;                  // peer address (IPv4)
    u32 rcv_saddr;              // bound local address (IPv4)
    u16 dport;                  // peer port (IPv4)
    u16 local_port;             // IPv4 local port; packet sockets: bound protocol
    int bound_dev;              // device index bound to, 0 = any
    sock* next;                 // family list or hash chain
    sock** pprev;               // (IPv4)
    u8 state;                   // TCP_ESTABLISHED ...
    u8 ready;                   // 1 after sock_init_data; packet sockets clear it
    u16 sport;                  // (IPv4)
    u16 family;
    u8 reuse_addr;
    u8 nonagle;                 // (IPv4)
    atomic_t user_count;        // user-lock holders; Unix sockets: references
    int recv_buf;
    waitqueue** sleep;          // the owning socket's wait
    struct dst* dst_cache;
    atomic_t recv_alloc;
    skb_queue recv_queue;
    atomic_t send_alloc;
    skb_queue send_queue;
    atomic_t opt_alloc;
    u32 saddr;                  // (IPv4)
    unsigned int alloc_mask;
    int send_buf;
    sock* prev;                 // Unix hash chain
    u8 dead;                    // being destroyed: callbacks stay silent
    u8 done;                    // (IPv4)
    u8 oob_inline;
    u8 keepalive;
    u8 linger_on;
    u8 destroy;                 // (IPv4)
    u8 no_checksum;
    u8 broadcast;
    u8 bsd_style;
    u8 debug;
    int owner_pid;              // process, or minus a process group
    int linger_time;
    int hashent;                // (IPv4)
    sock* peer;
    skb_queue backlog_queue;
    skb_queue error_queue;
    struct prot* prot;
    u16 shutdown_mask;          // RCV_SHUTDOWN, SEND_SHUTDOWN
    u8 reset_seen;              // (IPv4) the connection was reset
    u8 ack_pending;             // (IPv4) delayed acknowledgements wait
    u16 timer_reason;           // (IPv4) why timer is armed: TIME_CLOSE ...
    tcp_conn tp_pinfo;          // TCP's connection record
    struct tcp_bind_bucket* bind_bucket;  // (TCP) the bucket of the port held
    int err;                    // pending error, positive
    int soft_err;
    u16 conn_pending;
    u16 conn_limit;
    u32 priority;
    u16 type;
    u8 dont_route;
    u8 protocol;
    scm_creds peer_cred;
    socket_filter* filter;
    union {
        void* destruct_ptr;     // freed by sock_def_destruct
        unix_opt af_unix;
        netlink_opt af_netlink;
    } family_area;
    ip_sock_settings ip;        // IPv4 settings (level 0 options)
    timer_list timer;           // destruction timer; IPv4: the general timer
    skb_stamp stamp;
    struct socket* socket;      // the owner, null after release
    void (*state_change)(struct sock* sk);
    void (*data_ready)(struct sock* sk, int bytes);
    void (*write_space)(struct sock* sk);
    void (*error_report)(struct sock* sk);
    int (*backlog_rcv)(struct sock* sk, sk_buff* skb);
    void (*destruct)(struct sock* sk);
};

// Settings of net/core.
extern "C" {
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
}

// A socket is writable while more than this is free to send.
constexpr int SOCK_MIN_WRITE_SPACE = 2048;
constexpr int SOCK_MIN_SNDBUF = 2048;
constexpr int SOCK_MIN_RCVBUF = 256;

// ---------------------------------------------------------------------------
// Allocation and set-up.

sock* sk_alloc(int family, int priority, int zero_it);
void sk_free(struct sock* sk);
void sock_init_data(socket* sock, struct sock* sk);
void sk_init();

// ---------------------------------------------------------------------------
// Options (level SOL_SOCKET).

int sock_setsockopt(socket* sock, int level, int optname, char* optval, int optlen);
int sock_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);

// ---------------------------------------------------------------------------
// Memory.

sk_buff* sock_wmalloc(struct sock* sk, unsigned long size, int force, int priority);
sk_buff* sock_rmalloc(struct sock* sk, unsigned long size, int force, int priority);
void sock_wfree(sk_buff* skb);
void sock_rfree(sk_buff* skb);
void* sock_kmalloc(struct sock* sk, int size, int priority);
void sock_kfree_s(struct sock* sk, void* mem, int size);
unsigned long sock_rspace(struct sock* sk);
unsigned long sock_wspace(struct sock* sk);
sk_buff* sock_alloc_send_skb(struct sock* sk, unsigned long size, unsigned long fallback, int noblock, int* errcode);

static inline bool sock_writeable(struct sock* sk) { return sock_wspace(sk) >= (unsigned long)SOCK_MIN_WRITE_SPACE; }

// Charges a received buffer to sk.
static inline void skb_set_owner_r(sk_buff* skb, struct sock* sk)
{
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(skb->true_size, &sk->recv_alloc);
}

// Queues a received buffer on sk; a negative result refuses it and the
// caller frees it.
int sock_queue_recv(struct sock* sk, sk_buff* skb);

// ---------------------------------------------------------------------------
// The user lock. May sleep (waits for running bottom halves).

void lock_sock(struct sock* sk);
void release_sock(struct sock* sk);
void __release_sock(struct sock* sk);

// ---------------------------------------------------------------------------
// Lists and deferred destruction.

void sklist_insert_socket(sock** list, struct sock* sk);
void sklist_remove_socket(sock** list, struct sock* sk);
void sklist_destroy_socket(sock** list, struct sock* sk);
void sklist_destroy_timer(unsigned long data);

// ---------------------------------------------------------------------------
// Defaults for the slots of socket_ops.

int sock_no_dup(socket* newsock, socket* oldsock);
int sock_no_release(socket* sock, socket* peer);
int sock_no_bind(socket* sock, sockaddr* saddr, int len);
int sock_no_connect(socket* sock, sockaddr* saddr, int len, int flags);
int sock_no_socketpair(socket* sock1, socket* sock2);
int sock_no_accept(socket* sock, socket* newsock, int flags);
int sock_no_getname(socket* sock, sockaddr* saddr, int* len, int peer);
unsigned int sock_no_poll(file* f, socket* sock, poll_table_struct* pt);
int sock_no_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket* sock, int backlog);
int sock_no_shutdown(socket* sock, int how);
int sock_no_setsockopt(socket* sock, int level, int optname, char* optval, int optlen);
int sock_no_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int sock_no_fcntl(socket* sock, unsigned int cmd, unsigned long arg);
int sock_no_sendmsg(socket* sock, msghdr* m, int len, scm_cookie* scm);
int sock_no_recvmsg(socket* sock, msghdr* m, int len, int flags, scm_cookie* scm);

// Default callbacks.
void sock_def_wakeup(struct sock* sk);
void sock_def_readable(struct sock* sk, int len);
void sock_def_write_space(struct sock* sk);
void sock_def_error_report(struct sock* sk);
void sock_def_destruct(struct sock* sk);

// ---------------------------------------------------------------------------
// Datagrams and I/O vectors.

sk_buff* skb_recv_datagram(struct sock* sk, unsigned flags, int noblock, int* err);
void skb_free_datagram(struct sock* sk, sk_buff* skb);
int skb_copy_datagram(sk_buff* from, int offset, char* to, int size);
int skb_copy_datagram_iovec(sk_buff* from, int offset, iovec* to, int size);
unsigned int datagram_poll(file* f, socket* sock, poll_table_struct* wait);

int verify_iovec(msghdr* m, iovec* iov, char* address, int mode);
int memcpy_toiovec(iovec* iov, unsigned char* kdata, int len);
int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len);
void memcpy_tokerneliovec(iovec* iov, unsigned char* kdata, int len);
int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len);
int csum_partial_copy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, unsigned int len,
                                   int* csump);
