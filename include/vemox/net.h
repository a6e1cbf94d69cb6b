// The socket layer: the socket record that lives in a socket inode, the
// operation table through which every socket call reaches its family, the
// family table, and the layer's kernel interface.
//
// Locking: every sub-call of socketcall runs under the big kernel lock;
// net_families changes only at start-up and module loading under it;
// async_list changes under the protocol socket's user lock and is walked
// without a lock from interrupt context (see sock_fasync).
#pragma once
#include <vemox/types.h>
#include <vemox/wait.h>
#include <uapi/socket.h>

struct inode;
struct file;
struct sock;
struct fasync_struct;
struct poll_table_struct;
struct scm_cookie;
struct socket;

// Socket states.
enum socket_state {
    SS_FREE = 0,
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
};

// Socket flags.
constexpr unsigned SO_ACCEPTCON = 0x10000;   // accepting connections
constexpr unsigned SO_WAITDATA = 0x20000;    // a reader waits for data
constexpr unsigned SO_NOSPACE = 0x40000;     // a writer ran out of send space

struct socket_ops {
    int family;
    int (*dup)(socket* newsock, socket* oldsock);
    int (*release)(socket* sock, socket* peer);
    int (*bind)(socket* sock, sockaddr* umyaddr, int sockaddr_len);
    int (*connect)(socket* sock, sockaddr* uservaddr, int sockaddr_len, int flags);
    int (*socketpair)(socket* sock1, socket* sock2);
    int (*accept)(socket* sock, socket* newsock, int flags);
    int (*getname)(socket* sock, sockaddr* uaddr, int* usockaddr_len, int peer);
    unsigned int (*poll)(file* f, socket* sock, poll_table_struct* wait);
    int (*ioctl)(socket* sock, unsigned int cmd, unsigned long arg);
    int (*listen)(socket* sock, int len);
    int (*shutdown)(socket* sock, int flags);
    int (*setsockopt)(socket* sock, int level, int optname, char* optval, int optlen);
    int (*getsockopt)(socket* sock, int level, int optname, char* optval, int* optlen);
    int (*fcntl)(socket* sock, unsigned int cmd, unsigned long arg);
    int (*sendmsg)(socket* sock, msghdr* m, int total_len, scm_cookie* scm);
    int (*recvmsg)(socket* sock, msghdr* m, int total_len, int flags, scm_cookie* scm);
};
static_assert(sizeof(socket_ops) == 17 * 4 || sizeof(void*) != 4);

struct family_ops {
    int family;
    int (*create)(socket* sock, int protocol);
};

// One socket; embedded in the private area of its inode.
struct socket {
    int state;                  // socket_state
    unsigned int flags;         // SO_ACCEPTCON, SO_WAITDATA, SO_NOSPACE
    socket_ops* ops;
    struct inode* inode;
    fasync_struct* async_list;  // (u) the user lock of sock
    struct file* file;          // back pointer, null until a descriptor exists
    struct sock* sock;          // the protocol socket, null until the family made one
    waitqueue* wait;
    short type;
    unsigned char pass_creds;
};
static_assert(sizeof(socket) == 36 || sizeof(void*) != 4);

// A start-up entry of the families: name and init function.
struct net_proto {
    const char* name;
    void (*init_func)(net_proto* pro);
};

extern "C" {
extern family_ops* net_families[NPROTO];
extern int sockets_in_use;

int sys_socketcall(int call, unsigned long* args);

int sock_create(int family, int type, int protocol, socket** res);
socket* sock_alloc();
void sock_release(socket* sock);
int sock_sendmsg(socket* sock, msghdr* msg, int size);
// Whether a message being sent carries an address. sendto keeps the length
// it was given with a null address, and an address of length 0 is none.
inline bool msg_has_name(const msghdr* msg) { return msg->msg_name && msg->msg_namelen; }
int sock_recvmsg(socket* sock, msghdr* msg, int size, int flags);
// A length of one buffer or vector as the families count it: anything past
// what an int holds moves no more than that, where a cast would make it
// negative.
inline int sock_length(unsigned long len) { return len > 0x7fffffffUL ? 0x7fffffff : int(len); }
int sock_register(family_ops* fam);
int sock_unregister(int family);
int sock_wake_async(socket* sock, int how, int band);
socket* sockfd_lookup(int fd, int* err);
int move_addr_to_kernel(void* uaddr, int ulen, void* kaddr);
int move_addr_to_user(void* kaddr, int klen, void* uaddr, int* ulen);
int socket_get_info(char* buffer, char** start, off_t offset, int length);
}

// The socket of a socket inode.
socket* socki_lookup(inode* i);

// What the file layer calls for socket files: fcntl, and readv/writev
// (type 1 reads into the vector, anything else writes from it).
int sock_fcntl(file* filp, unsigned int cmd, unsigned long arg);
int sock_readv_writev(int type, inode* i, file* f, const iovec* iov, int count, long size);

// The families' start-up functions, in the order sock_init runs them.
void netlink_proto_init(net_proto* pro);
void packet_proto_init(net_proto* pro);
void unix_proto_init(net_proto* pro);
void p8022_proto_init(net_proto* pro);
void snap_proto_init(net_proto* pro);
void rif_init(net_proto* pro);
