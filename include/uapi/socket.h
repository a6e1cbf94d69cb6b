// The socket interface as user programs see it: the socketcall numbers, the
// message records handed to sendmsg and recvmsg, control messages, the
// socket-level options and the message flags. Shared by the kernel, the
// user runtime and the tests.
#pragma once
#include <vemox/types.h>

// One piece of a scattered buffer.
struct iovec {
    void* iov_base;
    long iov_len;  // signed: negative lengths are refused
};
static_assert(sizeof(iovec) == 8 || sizeof(void*) != 4);

constexpr int UIO_FASTIOV = 8;    // vectors up to this many elements stay on the stack
constexpr int UIO_MAXIOV = 1024;  // the most elements a call takes

// A message of sendmsg and recvmsg. Inside the kernel the name is a kernel
// buffer; the control buffer is a kernel copy on sending and stays a user
// pointer on receiving.
struct msghdr {
    void* msg_name;
    int msg_namelen;
    iovec* msg_iov;
    unsigned int msg_iovlen;
    void* msg_control;
    unsigned int msg_controllen;
    unsigned int msg_flags;
};
static_assert(sizeof(msghdr) == 28 || sizeof(void*) != 4);

// A control message: the header, then the data; messages follow each other
// at lengths rounded up to 4.
struct cmsghdr {
    unsigned int cmsg_len;  // header included
    int cmsg_level;
    int cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

constexpr unsigned CMSG_ALIGN(unsigned len) { return (len + 3) & ~3u; }
constexpr unsigned CMSG_LEN(unsigned data) { return sizeof(cmsghdr) + data; }
constexpr unsigned CMSG_SPACE(unsigned data) { return sizeof(cmsghdr) + CMSG_ALIGN(data); }
static inline unsigned char* CMSG_DATA(cmsghdr* c) { return reinterpret_cast<unsigned char*>(c + 1); }

// Credentials as passed in control messages and as a peer's identity.
struct scm_creds {
    int pid;
    int uid;
    int gid;
};
static_assert(sizeof(scm_creds) == 12);

struct linger {
    int l_onoff;
    int l_linger;
};
static_assert(sizeof(linger) == 8);

// A generic socket address: the family, then the family's own bytes.
struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

// A Unix-domain address: a path (first byte non-zero), an abstract name
// (first byte zero, every given byte counts), or the family alone.
constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

constexpr int MAX_SOCK_ADDR = 128;  // the largest address a family may use

// The sub-calls of socketcall (system call 102).
enum socketcall_number {
    SYS_SOCKET = 1,
    SYS_BIND,
    SYS_CONNECT,
    SYS_LISTEN,
    SYS_ACCEPT,
    SYS_GETSOCKNAME,
    SYS_GETPEERNAME,
    SYS_SOCKETPAIR,
    SYS_SEND,
    SYS_RECV,
    SYS_SENDTO,
    SYS_RECVFROM,
    SYS_SHUTDOWN,
    SYS_SETSOCKOPT,
    SYS_GETSOCKOPT,
    SYS_SENDMSG,
    SYS_RECVMSG,
};
static_assert(SYS_RECVMSG == 17);

// Address families.
constexpr int AF_UNSPEC = 0;
constexpr int AF_UNIX = 1;
constexpr int AF_INET = 2;
constexpr int AF_NETLINK = 16;
constexpr int AF_PACKET = 17;
constexpr int NPROTO = 32;  // family numbers are below this

// Socket types.
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int SOCK_RDM = 4;
constexpr int SOCK_SEQPACKET = 5;
constexpr int SOCK_PACKET = 10;

// Socket-level options (level SOL_SOCKET).
constexpr int SOL_SOCKET = 1;
constexpr int SO_DEBUG = 1;
constexpr int SO_REUSEADDR = 2;
constexpr int SO_TYPE = 3;
constexpr int SO_ERROR = 4;
constexpr int SO_DONTROUTE = 5;
constexpr int SO_BROADCAST = 6;
constexpr int SO_SNDBUF = 7;
constexpr int SO_RCVBUF = 8;
constexpr int SO_KEEPALIVE = 9;
constexpr int SO_OOBINLINE = 10;
constexpr int SO_NOCHECKSUM = 11;
constexpr int SO_QUEUEPRIO = 12;
constexpr int SO_LINGER = 13;
constexpr int SO_BSDSTYLE = 14;
constexpr int SO_RECVCREDS = 16;
constexpr int SO_PEERIDENT = 17;
constexpr int SO_RCVLOWAT = 18;
constexpr int SO_SNDLOWAT = 19;
constexpr int SO_RCVTIMEO = 20;
constexpr int SO_SNDTIMEO = 21;
constexpr int SO_DEVICEBIND = 25;
constexpr int SO_FILTERATTACH = 26;
constexpr int SO_FILTERDETACH = 27;

// Control message types of level SOL_SOCKET.
constexpr int SCM_RIGHTS = 1;
constexpr int SCM_IDENTITY = 2;

// Message flags.
constexpr unsigned MSG_OOB = 0x01;
constexpr unsigned MSG_PEEK = 0x02;
constexpr unsigned MSG_DONTROUTE = 0x04;
constexpr unsigned MSG_CTRUNC = 0x08;
constexpr unsigned MSG_PROXY = 0x10;
constexpr unsigned MSG_TRUNC = 0x20;
constexpr unsigned MSG_NOWAIT = 0x40;
constexpr unsigned MSG_WAITALL = 0x100;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr unsigned MSG_NOSIGNAL = 0x4000;
// Transport-internal flags, refused with MSG_OOB when control data is sent.
constexpr unsigned MSG_CTLIGNORE = 0x1e01;
