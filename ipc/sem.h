// Semaphore sets: the records and the atomic attempt with its pending-queue
// service (sem_ops.cpp), which hold no lock of their own: callers hold the
// big kernel lock.
#pragma once
#include <vemox/ipc.h>
#include <vemox/wait.h>

constexpr int SEMMNI = 512;     // sets
constexpr int SEMMSL = 250;     // semaphores per set
constexpr int SEMMNS = 128000;  // semaphores in the system
constexpr int SEMOPM = 32;      // operations per call
constexpr int SEMVMX = 32767;   // largest value

struct sem_value {
    int semval;  // 0..SEMVMX
    int sempid;  // low 16 bits the last changer's pid, high 16 the one before
};
static_assert(sizeof(sem_value) == 8);

struct sem_undo_record;
struct sem_waiter;

struct sem_set {
    ipc_permissions perm;
    int otime, ctime;
    sem_value* sem_base;          // follows the header
    sem_waiter* sem_pending;
    sem_waiter** sem_pending_last;  // the link that ends the pending list
    sem_undo_record* undo;        // the set's undo records
    unsigned short sem_nsems;
    unsigned short pad;
};
static_assert(sizeof(sem_set) == 44 || sizeof(void*) != 4);
static_assert(sizeof(sem_set) == sizeof(sem_status) || sizeof(void*) != 4);

struct sem_undo_record {
    sem_undo_record* proc_next;  // the process's list
    sem_undo_record* id_next;    // the set's list
    int semid;                   // -1 once the set is removed
    short* semadj;               // one adjustment per semaphore, after the header
};
static_assert(sizeof(sem_undo_record) == 16 || sizeof(void*) != 4);

// A caller waiting in semop; lives on its stack.
struct sem_waiter {
    sem_waiter* next;
    sem_waiter** prev;  // the link pointing here; null once off the list
    waitqueue* sleeper;
    sem_undo_record* undo;
    int pid;
    int status;  // -EINTR waiting, 1 may retry, else the result
    sem_set* sma;
    sem_op* sops;
    int nsops;
    int alter;
};
static_assert(sizeof(sem_waiter) == 40 || sizeof(void*) != 4);

// Adjustments saturate rather than wrap; values never leave 0..SEMVMX, so
// a saturated adjustment still undoes to the same clamped value.
constexpr short sem_adj_saturate(int v) { return short(v > SEMVMX ? SEMVMX : v < -SEMVMX ? -SEMVMX : v); }

// Applies all operations or none: 0 applied (with test_only applied and
// rewound), 1 would block, -EAGAIN would block under IPC_NOWAIT, -ERANGE a
// value would pass SEMVMX.
int try_atomic_semop(sem_set* sma, const sem_op* sops, int nsops, sem_undo_record* un, int pid,
                     int test_only);
// Serves the pending list after a change of the set's values.
void update_queue(sem_set* sma);
void remove_from_queue(sem_set* sma, sem_waiter* q);
// Queues a waiter: at the tail when it alters, else at the head.
void append_to_queue(sem_set* sma, sem_waiter* q);
void prepend_to_queue(sem_set* sma, sem_waiter* q);
