// System V IPC as user programs see it: the flags, commands and records
// exchanged through the ipc multiplexer (call numbers below).
#pragma once

#ifdef VEMOX_HOST_TEST
// The host's C library has names of these.
#define ipc_permissions vemox_ipc_permissions
#define sem_op vemox_sem_op
#endif

// Multiplexer calls (the low 16 bits of the first argument).
constexpr unsigned SEMOP = 1, SEMGET = 2, SEMCTL = 3;
constexpr unsigned MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14;
constexpr unsigned SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24;

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;

// Control commands shared by the three facilities.
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;

// Message queues.
constexpr int MSG_NOERROR = 0x1000;  // a long message is truncated
constexpr int MSG_EXCEPT = 0x2000;   // the first message of another type
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;

// Semaphores.
constexpr int SEM_UNDO = 0x1000;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15;
constexpr int SETVAL = 16, SETALL = 17, SEM_STAT = 18, SEM_INFO = 19;

// Shared memory.
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
constexpr unsigned short SHM_DEST = 0x200;    // destroyed at the last detach
constexpr unsigned short SHM_LOCKED = 0x400;  // never swapped

// Part of every IPC record and of every status record.
struct ipc_permissions {
    int key;
    unsigned short uid, gid;    // owner
    unsigned short cuid, cgid;  // creator
    unsigned short mode;        // bits 0-8: read/write for owner, group, others
    unsigned short seq;
};
static_assert(sizeof(ipc_permissions) == 16);

// The status record of a queue (IPC_STAT, IPC_SET, MSG_STAT): the queue's
// own layout with its list and wait-queue words shown as 0.
struct msg_status {
    ipc_permissions perm;
    unsigned int first, last;
    int stime, rtime, ctime;
    unsigned int wwait, rwait;
    unsigned short cbytes, qnum, qbytes;
    unsigned short lspid, lrpid;
    unsigned short pad;
};
static_assert(sizeof(msg_status) == 56);

struct msg_limits {
    int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    unsigned short msgseg;
};
static_assert(sizeof(msg_limits) == 32);

// One semaphore operation of semop.
struct sem_op {
    unsigned short sem_num;
    short sem_op;
    short sem_flg;
};
static_assert(sizeof(sem_op) == 6);

// The status record of a set (IPC_STAT, IPC_SET, SEM_STAT): the set's
// header with its pointer and list words shown as 0.
struct sem_status {
    ipc_permissions perm;
    int otime, ctime;
    unsigned int base, pending, pending_last, undo;
    unsigned short nsems;
    unsigned short pad;
};
static_assert(sizeof(sem_status) == 44);

struct sem_limits {
    int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(sem_limits) == 40);

// The status record of a segment (IPC_STAT, IPC_SET, SHM_STAT).
struct shm_status {
    ipc_permissions perm;
    int size;
    int atime, dtime, ctime;
    unsigned short cpid, lpid;
    unsigned short nattch;  // saturates at 0xffff
    unsigned short unused;
    unsigned int unused2, unused3;
};
static_assert(sizeof(shm_status) == 48);

struct shm_limits {
    int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shm_limits) == 20);

struct shm_usage {
    int used_ids;
    unsigned int shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage) == 24);
