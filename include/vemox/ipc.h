// System V IPC inside the kernel: the slot and identifier rule the three
// facilities share, the access check, the calls the multiplexer dispatches
// to, and the exit hook of the semaphores.
#pragma once
#include <uapi/ipc.h>
#include <vemox/types.h>

// A slot of a facility's table holds an object or one of these markers.
#define IPC_UNUSED (reinterpret_cast<void*>(-1))
#define IPC_NOID (reinterpret_cast<void*>(-2))  // being created

inline bool ipc_slot_empty(const void* p) { return p == IPC_UNUSED || p == IPC_NOID; }

// An identifier is sequence * table size + slot.
constexpr int ipc_buildid(unsigned short seq, int slot, int table) { return int(seq) * table + slot; }
constexpr int ipc_slot(int id, int table) { return int(unsigned(id) % unsigned(table)); }
// The object's 16-bit sequence is compared with the whole quotient, so an
// identifier whose quotient passes 0xffff never matches.
constexpr bool ipc_seq_matches(unsigned short seq, int id, int table) { return unsigned(seq) == unsigned(id) / unsigned(table); }

// The highest slot still in use after removing the one at max_id: the first
// non-free slot going down, or 0.
template <typename T>
int ipc_trim_max(T* const* slots, int max_id)
{
    while (max_id > 0 && slots[max_id - 1] == IPC_UNUSED)
        max_id--;
    return max_id;
}

// The read/write bits a mode grants: the owner's, the group's or others'.
// flag asks with any of its three triples (0444 read, 0222 write).
constexpr bool ipc_mode_allows(unsigned short mode, int flag, bool owner, bool group)
{
    unsigned requested = (unsigned(flag) | unsigned(flag) >> 3 | unsigned(flag) >> 6) & 0xffff & 7;
    unsigned granted = owner ? mode >> 6 : group ? mode >> 3 : mode;
    return (requested & ~granted & 7) == 0;
}

// 0 when the caller may use the object as flag asks, else -1; the IPC-owner
// capability overrides.
int ipcperms(ipc_permissions* ipcp, short flag);
// The caller's effective uid is the owner or the creator.
bool ipc_owner(const ipc_permissions* ipcp);

// Seconds of the wall clock, as the records store times.
int ipc_now();

void sem_init();
void msg_init();
void shm_init();

long sys_msgget(int key, int msgflg);
long sys_msgsnd(int msqid, const void* msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void* buf);

long sys_semget(int key, int nsems, int semflg);
long sys_semop(int semid, const sem_op* tsops, unsigned nsops);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
// Process exit: leaves a pending operation and applies the undo records.
void sem_exit();

long sys_shmget(int key, int size, int flags);
long sys_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr);
long sys_shmdt(char* shmaddr);
long sys_shmctl(int shmid, int cmd, void* buf);
