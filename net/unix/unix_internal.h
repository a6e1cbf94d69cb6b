// What the files of the Unix family share among themselves.
#pragma once
#include <vemox/af_unix.h>

struct socket;

extern waitqueue* unix_ack_wqueue;
extern waitqueue* unix_dgram_wqueue;

// A Unix sock's reference count (lookups and connections hold one each).
static inline void unix_lock(sock* sk) { atomic_inc(&sk->user_count); }
static inline void unix_unlock(sock* sk) { atomic_dec(&sk->user_count); }

static inline bool unix_abstract(const sock* sk)
{
    const unix_address* a = sk->family_area.af_unix.addr;
    return a && a->hash != UNIX_HASH_SIZE;
}

// The caller's process id, effective user id and effective group id.
scm_creds unix_current_creds();

sock* unix_find_other(sockaddr_un* sunname, int len, int type, unsigned hash, int* error);
int unix_autobind(socket* sock);
int unix_release_sock(sock* sk);

int unix_stream_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm);
int unix_stream_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm);
int unix_dgram_sendmsg(socket* sock, msghdr* msg, int len, scm_cookie* scm);
int unix_dgram_recvmsg(socket* sock, msghdr* msg, int size, int flags, scm_cookie* scm);
