// System V IPC inside the kernel: the slot and identifier rule the three
// facilities share, the access check, the calls the multiplexer dispatches
// to, and the exit hook of the semaphores.
#pragma once
#include <uapi/ipc.h>
#include <vemox/types.h>
#include <vemox/wait.h>
#include <uapi/errno.h>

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

// The slot of a facility's table holding the object with this key, or -1:
// a slot being created is waited for on wq (interruptibly or not).
template <typename T, int N>
int ipc_findkey(T* (&slots)[N], int max_id, int key, waitqueue** wq, bool interruptible)
{
    for (int id = 0; id <= max_id; id++) {
        while (slots[id] == IPC_NOID) {
            if (interruptible)
                interruptible_sleep_on(wq);
            else
                sleep_on(wq);
        }
        if (slots[id] != IPC_UNUSED && key == slots[id]->perm.key)
            return id;
    }
    return -1;
}

// The first free slot, marked as being created, or -1.
template <typename T, int N>
int ipc_reserve_slot(T* (&slots)[N])
{
    for (int id = 0; id < N; id++)
        if (slots[id] == IPC_UNUSED) {
            slots[id] = static_cast<T*>(IPC_NOID);
            return id;
        }
    return -1;
}

// The object an identifier names, or null with -EINVAL (the slot is free
// or being created) or -EIDRM (another sequence) in *err.
template <typename T, int N>
T* ipc_lookup(T* (&slots)[N], int id, int* err)
{
    T* p = slots[ipc_slot(id, N)];
    if (ipc_slot_empty(p)) {
        *err = -EINVAL;
        return nullptr;
    }
    if (!ipc_seq_matches(p->perm.seq, id, N)) {
        *err = -EIDRM;
        return nullptr;
    }
    return p;
}

// The object in a slot given by number (the status-by-slot commands), or
// null when the slot is past max_id, free or being created.
template <typename T, int N>
T* ipc_by_slot(T* (&slots)[N], int slot, int max_id)
{
    if (slot > max_id || ipc_slot_empty(slots[slot]))
        return nullptr;
    return slots[slot];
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

// The caller may change or remove the object: its owner or creator, or
// with the system-administration capability.
bool ipc_may_change(const ipc_permissions* ipcp);
// IPC_SET: owner, group and the permission bits from a user's record.
void ipc_set_perm(ipc_permissions* ipcp, const ipc_permissions* in);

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
