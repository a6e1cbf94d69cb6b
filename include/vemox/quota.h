// Disk quotas: the cached quota entries, the quota file record and the
// operation table a super block carries while quotas are on.
#pragma once
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/types.h>
#include <vemox/wait.h>
#include <uapi/quota.h>

// Entries made and entries free: read as one pair (sysctl fs/dquot-nr), so
// they are kept together in this order. The limit of entries made
// (sysctl fs/dquot-max).
extern int nr_dquots[2];
extern int max_dquots;

struct tty_struct;

constexpr int NR_DQHASH = 43;

// dquot::dq_flags
constexpr unsigned short DQ_LOCKED = 0x01;
constexpr unsigned short DQ_MOD = 0x04;
constexpr unsigned short DQ_BLKS = 0x10;    // block hard-limit warning given
constexpr unsigned short DQ_INODES = 0x20;  // inode hard-limit warning given
constexpr unsigned short DQ_FAKE = 0x40;    // no limits: every charge passes

// Locking key: (k) the big kernel lock; (l) the entry's lock bit DQ_LOCKED,
// taken and released under (k), waiters on dq_wait.
struct dquot {
    dquot* dq_next;         // (k) inuse_list
    dquot** dq_pprev;
    list_head dq_free;      // (k) free_dquots
    dquot* dq_hash_next;    // (k) bucket chain
    dquot** dq_hash_pprev;  // null while not hashed
    waitqueue* dq_wait;
    int dq_count;           // (k) 0 exactly while on the free list
    vfsmnt* dq_mnt;         // null when empty or invalidated
    unsigned int dq_id;
    kdev_t dq_dev;
    short dq_type;          // USRQUOTA, GRPQUOTA
    unsigned short dq_flags;
    unsigned int dq_referenced;
    dqblk dq_dqb;           // (l)
};

// The quota hooks of a super block, slot by slot.
struct quota_operations {
    void (*initialize)(inode* i, short type);
    void (*drop)(inode* i);
    int (*alloc_block)(const inode* i, unsigned long number, uid_t initiator, char warn);
    int (*alloc_inode)(const inode* i, unsigned long number, uid_t initiator);
    void (*free_block)(const inode* i, unsigned long number);
    void (*free_inode)(const inode* i, unsigned long number);
    int (*transfer)(dentry* d, inode_attr* attr, uid_t initiator);
};
static_assert(sizeof(quota_operations) == 7 * sizeof(void*));
extern quota_operations dquot_operations;

// Hands an inode to its file system's quota code, for every quota type,
// before a change that may charge it.
static inline void dquot_init(inode* i)
{
    if constexpr (config::quota) {
        if (i->i_sb && i->i_sb->dq_op && i->i_sb->dq_op->initialize)
            i->i_sb->dq_op->initialize(i, -1);
    }
}

// All under the big kernel lock; they may sleep.
dquot* dqget(kdev_t dev, unsigned int id, short type);
void dqput(dquot* dquot);
int sync_dquots(kdev_t dev, short type);
int quota_off(kdev_t dev, short type);

// Host-testable pieces of the quota code (fs/dquot_limits.cpp).
unsigned int dquot_hashfn(kdev_t dev, unsigned int id, short type);
unsigned long isize_to_blocks(long isize, unsigned long blksize);
// Limit checks: 0 allowed, 1 refused. Warnings go to tty through
// tty_write_message.
int check_idq(dquot* dquot, short type, unsigned long inodes, uid_t initiator, tty_struct* tty);
int check_bdq(dquot* dquot, short type, unsigned long blocks, uid_t initiator, tty_struct* tty, char warn);
