// Unix-domain sockets: names, the socket table, the buffers' control block
// and what the collector of sockets in flight shares with the family.
//
// Locking: the socket calls hold the big kernel lock, which guards the
// table, peers, counters and the collector; it is dropped only around
// copies between user memory and buffers. Queues use skb_queue_lock.
#pragma once
#include <vemox/sock.h>
#include <vemox/scm.h>

struct unix_address {
    atomic_t refcnt;
    int len;
    unsigned hash;              // abstract names; UNIX_HASH_SIZE for paths
    sockaddr_un name[];         // len bytes are used
};

constexpr int UNIX_HASH_SIZE = 16;

// The control block of every Unix buffer.
struct unix_skb_parms {
    scm_creds creds;
    scm_file_list* fp;
    unsigned attr;              // the send's flags; MSG_SYN marks a connection request
};
static_assert(sizeof(unix_skb_parms) <= SKB_CONTROL_BLOCK);

constexpr unsigned MSG_SYN = 0x400;

static inline unix_skb_parms* UNIXCB(sk_buff* skb) { return reinterpret_cast<unix_skb_parms*>(skb->control_block); }
static inline unix_opt* unix_sk(sock* sk) { return &sk->family_area.af_unix; }

// Buckets 0-15 hold bound socks, the last one every unbound sock.
extern sock* unix_socket_table[UNIX_HASH_SIZE + 1];
extern int unix_nr_socks;

// Settings of net/unix, in ticks except the queue length.
extern int sysctl_unix_destroy_delay;
extern int sysctl_unix_delete_delay;
extern int sysctl_unix_max_dgram_qlen;

// The collector's marker for a marked sock at the bottom of its stack.
static inline sock* unix_gc_end() { return reinterpret_cast<sock*>(-1L); }

// In-flight counting and the collector.
void unix_inflight(file* fp);
void unix_notinflight(file* fp);
void unix_gc();
// A descriptor of fp is being closed (its reference not yet dropped): when
// only references in flight stay behind, collect now, since no release
// may follow for a long time.
void unix_descriptor_closing(file* fp);

// The sock of a file when that file is a Unix socket, else null.
sock* unix_get_socket(file* fp);

// A name's stored length (and hash for abstract names), or -EINVAL. The
// address must be a kernel copy of MAX_SOCK_ADDR bytes: a path gets its
// terminating zero written behind the given length.
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp);
unsigned unix_hash_name(const sockaddr_un* sunaddr, int len);
// The bucket of an abstract name for a socket type.
static inline unsigned unix_hash_bucket(unsigned hash, int type) { return (hash ^ type) & (UNIX_HASH_SIZE - 1); }

int unix_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void* data);
