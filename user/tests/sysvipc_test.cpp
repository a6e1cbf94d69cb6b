// The System V IPC suite: message queues, semaphore sets and shared
// memory through the ipc multiplexer. It runs as root and then again as
// uid 500 in a child. Built with SYSVIPC_STANDARD_ONLY it keeps the cases
// whose answers the XSI standard gives, and runs on the build machine
// under the user-mode emulator too.
#include "syscall.h"
#include "test.h"
#include <uapi/ipc.h>

namespace {

constexpr int EPERM_ = 1, ENOENT_ = 2, EINTR_ = 4, E2BIG_ = 7, EAGAIN_ = 11, EACCES_ = 13, EEXIST_ = 17,
              EINVAL_ = 22, EFBIG_ = 27, ERANGE_ = 34, ENOMSG_ = 42, EIDRM_ = 43;
constexpr int SIGKILL_ = 9;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;

long ipc(unsigned call, long first, long second, long third, const void* ptr, long fifth = 0)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, long(ptr), fifth);
}

long msgget(int key, int flg) { return ipc(MSGGET, key, flg, 0, nullptr); }
long msgsnd(long id, const void* msg, size_t size, int flg) { return ipc(MSGSND, id, long(size), flg, msg); }
long msgrcv(long id, void* msg, size_t size, long type, int flg)
{
    return ipc(MSGRCV | 1 << 16, id, long(size), flg, msg, type);
}
long msgctl(long id, int cmd, void* buf) { return ipc(MSGCTL, id, cmd, 0, buf); }
long semget(int key, int n, int flg) { return ipc(SEMGET, key, n, flg, nullptr); }
long semop(long id, const sem_op* ops, unsigned n) { return ipc(SEMOP, id, long(n), 0, ops); }
long semctl(long id, int num, int cmd, unsigned long arg = 0) { return ipc(SEMCTL, id, num, cmd, &arg); }
long semctl_ptr(long id, int num, int cmd, void* p) { return semctl(id, num, cmd, (unsigned long)p); }
long shmget(int key, long size, int flg) { return ipc(SHMGET, key, size, flg, nullptr); }
long shmctl(long id, int cmd, void* buf) { return ipc(SHMCTL, id, cmd, 0, buf); }
long shmdt(const void* addr) { return ipc(SHMDT, 0, 0, 0, addr); }
// The attach address, or a negative error.
long shmat(long id, const void* addr, int flg)
{
    unsigned long where = 0;
    long r = ipc(SHMAT, id, flg, long(&where), addr);
    return r < 0 ? r : long(where);
}

// Keys of this process: the two passes and the build machine's other
// programs never meet.
int key(int n) { return 0x5600000 + (getpid() << 6) + n; }

void pause_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Waits (up to ten seconds) until the process sleeps: its state in
// /proc/<pid>/stat is S.
void wait_sleeping(pid_t pid)
{
    char path[32], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    for (int i = 0; i < 1000; i++) {
        if (read_file_text(path, buf, sizeof(buf)) > 0) {
            const char* paren = strrchr(buf, ')');
            if (paren && paren[1] == ' ' && paren[2] == 'S')
                return;
        }
        pause_ms(10);
    }
}

// Runs body in a child and gives its exit status (0..255), or -1 when it
// died of a signal.
template <typename F>
pid_t spawn(F body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}
int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR_)
        ;
    return (status & 0x7f) ? -1 : (status >> 8) & 0xff;
}
template <typename F>
int in_child(F body)
{
    return reap(spawn(body));
}

// A negative result as an exit status a parent can compare.
int code(long r) { return r < 0 ? int(-r) : r == 0 ? 0 : 200; }

bool root() { return geteuid() == 0; }

// In a child: drops to another user than the caller's (when root) so that
// the caller's objects are someone else's.
bool become_stranger()
{
    if (!root())
        return false;
    return __syscall(NR_sys_setgid, 501) == 0 && __syscall(NR_sys_setuid, 501) == 0;
}

struct message {
    int type;
    char text[8192];
};
message out_msg, in_msg;

long send(long id, int type, const char* text, size_t len, int flg = 0)
{
    out_msg.type = type;
    memcpy(out_msg.text, text, len);
    return msgsnd(id, &out_msg, len, flg);
}

// ---- message queues ------------------------------------------------------

TEST(msgget_creates_finds_and_refuses)
{
    long id = msgget(key(1), IPC_CREAT | 0600);
    EXPECT_TRUE(id >= 0);
    EXPECT_EQ(msgget(key(1), 0), id);
    EXPECT_EQ(msgget(key(1), IPC_CREAT | IPC_EXCL | 0600), -EEXIST_);
    EXPECT_EQ(msgget(key(2), 0600), -ENOENT_);
    long priv = msgget(IPC_PRIVATE, 0600);
    EXPECT_TRUE(priv >= 0 && priv != id);
    EXPECT_EQ(msgctl(priv, IPC_RMID, nullptr), 0);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(msgget(key(1), 0), -ENOENT_);
#ifndef SYSVIPC_STANDARD_ONLY
    // The slot is free: the old identifier names nothing; a new queue in
    // the same slot has another sequence.
    EXPECT_EQ(send(id, 1, "x", 1, IPC_NOWAIT), -EINVAL_);
    long again = msgget(key(1), IPC_CREAT | 0600);
    EXPECT_EQ(again % 512, id % 512);
    EXPECT_TRUE(again != id);
    EXPECT_EQ(send(id, 1, "x", 1, IPC_NOWAIT), -EIDRM_);
    EXPECT_EQ(msgrcv(id, &in_msg, 8, 0, IPC_NOWAIT), -EIDRM_);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), -EIDRM_);
    EXPECT_EQ(msgctl(again, IPC_RMID, nullptr), 0);
#endif
}

#ifndef SYSVIPC_STANDARD_ONLY
TEST(message_sizes_and_the_count_limit)
{
    long id = msgget(IPC_PRIVATE, 0600);
    EXPECT_EQ(send(id, 5, "", 0), 0);
    in_msg.type = 0;
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 0, IPC_NOWAIT), 0);
    EXPECT_EQ(in_msg.type, 5);
    static char big[4057];
    memset(big, 'b', sizeof(big));
    EXPECT_EQ(send(id, 1, big, 4056), 0);
    EXPECT_EQ(send(id, 1, big, 4057), -EINVAL_);
    EXPECT_EQ(msgrcv(id, &in_msg, 8192, 1, IPC_NOWAIT), 4056);
    EXPECT_EQ(send(id, 0, "x", 1), -EINVAL_);
    EXPECT_EQ(send(id, -3, "x", 1), -EINVAL_);
    // 1024 one-byte messages fill the queue long before its 16384 bytes.
    int sent = 0;
    for (int i = 0; i < 1024; i++)
        sent += send(id, 1 + i % 3, "m", 1, IPC_NOWAIT) == 0;
    EXPECT_EQ(sent, 1024);
    EXPECT_EQ(send(id, 1, "m", 1, IPC_NOWAIT), -EAGAIN_);
    msg_status st;
    EXPECT_EQ(msgctl(id, IPC_STAT, &st), 0);
    EXPECT_EQ(st.qnum, 1024);
    EXPECT_EQ(st.cbytes, 1024);
    EXPECT_EQ(st.qbytes, 16384);
    EXPECT_EQ(st.lspid, getpid());
    EXPECT_EQ(st.first | st.last | st.wwait | st.rwait, 0u);
    msg_limits l;
    EXPECT_TRUE(msgctl(0, MSG_INFO, &l) >= 0);
    EXPECT_TRUE(l.msgpool >= 1 && l.msgmap >= 1024 && l.msgtql >= 1024);
    EXPECT_TRUE(msgctl(0, IPC_INFO, &l) >= 0);
    EXPECT_EQ(l.msgmax, 4056);
    EXPECT_EQ(l.msgmnb, 16384);
    EXPECT_EQ(l.msgmni, 512);
    EXPECT_EQ(l.msgseg, 0xffff);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}
#endif

TEST(msgrcv_chooses_by_type)
{
    long id = msgget(IPC_PRIVATE, 0600);
    EXPECT_EQ(send(id, 7, "seven", 5), 0);
    EXPECT_EQ(send(id, 3, "three-a", 7), 0);
    EXPECT_EQ(send(id, 3, "three-b", 7), 0);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, -2, IPC_NOWAIT), -ENOMSG_);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, -5, IPC_NOWAIT), 7);
    EXPECT_EQ(in_msg.type, 3);
    EXPECT_TRUE(memcmp(in_msg.text, "three-a", 7) == 0);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 0, IPC_NOWAIT), 5);
    EXPECT_EQ(in_msg.type, 7);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 3, IPC_NOWAIT), 7);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 0, IPC_NOWAIT), -ENOMSG_);
    // MSG_EXCEPT takes the first message of another type.
    EXPECT_EQ(send(id, 4, "a", 1), 0);
    EXPECT_EQ(send(id, 4, "b", 1), 0);
    EXPECT_EQ(send(id, 9, "c", 1), 0);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 4, MSG_EXCEPT | IPC_NOWAIT), 1);
    EXPECT_EQ(in_msg.type, 9);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 4, MSG_EXCEPT | IPC_NOWAIT), -ENOMSG_);
    // Too small a buffer: refused and kept, or truncated and taken.
    EXPECT_EQ(send(id, 2, "0123456789", 10), 0);
    EXPECT_EQ(msgrcv(id, &in_msg, 4, 2, IPC_NOWAIT), -E2BIG_);
    EXPECT_EQ(msgrcv(id, &in_msg, 4, 2, IPC_NOWAIT | MSG_NOERROR), 4);
    EXPECT_TRUE(memcmp(in_msg.text, "0123", 4) == 0);
    EXPECT_EQ(msgrcv(id, &in_msg, 100, 2, IPC_NOWAIT), -ENOMSG_);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}

TEST(blocked_receiver_and_sender)
{
    long id = msgget(IPC_PRIVATE, 0600);
    // A receiver sleeps until the message comes.
    pid_t rx = spawn([&] {
        long r = msgrcv(id, &in_msg, 100, 6, 0);
        return r == 3 && in_msg.type == 6 && memcmp(in_msg.text, "hey", 3) == 0 ? 0 : code(r);
    });
    pause_ms(50);
    EXPECT_EQ(send(id, 6, "hey", 3), 0);
    EXPECT_EQ(reap(rx), 0);
    // A full queue: a sender sleeps; removing the queue wakes it with -43,
    // as it does a receiver waiting for a type that never comes.
    static char block[4056];
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(send(id, 1, block, sizeof(block), IPC_NOWAIT), 0);
    EXPECT_EQ(send(id, 1, block, 16384 - 4 * sizeof(block), IPC_NOWAIT), 0);
    EXPECT_EQ(send(id, 1, "x", 1, IPC_NOWAIT), -EAGAIN_);
    pid_t tx = spawn([&] { return code(send(id, 1, "x", 1)); });
    rx = spawn([&] { return code(msgrcv(id, &in_msg, 100, 77, 0)); });
    wait_sleeping(tx);
    wait_sleeping(rx);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(reap(tx), EIDRM_);
    EXPECT_EQ(reap(rx), EIDRM_);
}

TEST(a_stranger_is_refused)
{
    // The key is this process's: children use the parent's.
    int k = key(3);
    long id = msgget(k, IPC_CREAT | 0600);
    long sid = semget(k, 1, IPC_CREAT | 0600);
    long mid = shmget(k, 4096, IPC_CREAT | 0600);
    if (root()) {
        EXPECT_EQ(in_child([&] {
                      if (!become_stranger())
                          return 99;
                      sem_op up = {0, 1, 0};
                      // The number of the first answer that differs.
                      long got[] = {msgget(k, 0600), msgget(k, 0) - id,
                                    send(id, 1, "x", 1, IPC_NOWAIT), msgrcv(id, &in_msg, 8, 0, IPC_NOWAIT),
                                    msgctl(id, IPC_RMID, nullptr), semop(sid, &up, 1), semctl(sid, 0, GETVAL),
                                    semctl(sid, 0, IPC_RMID), shmat(mid, nullptr, 0),
                                    shmctl(mid, IPC_RMID, nullptr)};
                      long want[] = {-EACCES_, 0, -EACCES_, -EACCES_, -EPERM_, -EACCES_, -EACCES_, -EPERM_,
                                     -EACCES_, -EPERM_};
                      for (int i = 0; i < 10; i++)
                          if (got[i] != want[i]) {
                              printf("  answer %d: %ld\n", i, got[i]);
                              return 1 + i;
                          }
                      return 0;
                  }),
                  0);
    } else {
        // An owner holds only the rights its mode gives; no capability here.
        long ro = msgget(IPC_PRIVATE, 0400);
        EXPECT_EQ(send(ro, 1, "x", 1, IPC_NOWAIT), -EACCES_);
        EXPECT_EQ(msgrcv(ro, &in_msg, 8, 0, IPC_NOWAIT), -ENOMSG_);
        EXPECT_EQ(msgctl(ro, IPC_RMID, nullptr), 0);
    }
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(semctl(sid, 0, IPC_RMID), 0);
    EXPECT_EQ(shmctl(mid, IPC_RMID, nullptr), 0);
}

// ---- semaphores ----------------------------------------------------------

TEST(semget_sizes)
{
#ifndef SYSVIPC_STANDARD_ONLY
    EXPECT_EQ(semget(IPC_PRIVATE, 251, 0600), -EINVAL_);
#endif
    EXPECT_EQ(semget(IPC_PRIVATE, 0, 0600), -EINVAL_);
    long id = semget(key(4), 5, IPC_CREAT | 0600);
    EXPECT_TRUE(id >= 0);
    EXPECT_EQ(semget(key(4), 6, 0600), -EINVAL_);
    EXPECT_EQ(semget(key(4), 3, 0600), id);
    EXPECT_EQ(semget(key(4), 5, IPC_CREAT | IPC_EXCL | 0600), -EEXIST_);
    sem_op bad = {5, 1, 0};
    EXPECT_EQ(semop(id, &bad, 1), -EFBIG_);
#ifndef SYSVIPC_STANDARD_ONLY
    sem_op many[33] = {};
    EXPECT_EQ(semop(id, many, 33), -E2BIG_);
    sem_status st;
    EXPECT_EQ(semctl_ptr(id, 0, IPC_STAT, &st), 0);
    EXPECT_EQ(st.nsems, 5);
    EXPECT_EQ(st.base | st.pending | st.pending_last | st.undo, 0u);
    sem_limits l;
    EXPECT_TRUE(semctl_ptr(0, 0, IPC_INFO, &l) >= 0);
    EXPECT_EQ(l.semmsl, 250);
    EXPECT_EQ(l.semopm, 32);
    EXPECT_EQ(l.semvmx, 32767);
#endif
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), -EINVAL_);
}

TEST(values_stay_in_range)
{
    long id = semget(IPC_PRIVATE, 2, 0600);
    EXPECT_EQ(semctl(id, 0, SETVAL, 32768), -ERANGE_);
    unsigned short vals[2] = {7, 0x8000};
    EXPECT_EQ(semctl_ptr(id, 0, SETALL, vals), -ERANGE_);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    EXPECT_EQ(semctl(id, 0, SETVAL, 32767), 0);
    sem_op ops[2] = {{1, 1, 0}, {0, 1, 0}};
    EXPECT_EQ(semop(id, ops, 2), -ERANGE_);
    EXPECT_EQ(semctl(id, 0, GETVAL), 32767);
    EXPECT_EQ(semctl(id, 1, GETVAL), 0);
    vals[0] = 3;
    vals[1] = 4;
    EXPECT_EQ(semctl_ptr(id, 0, SETALL, vals), 0);
    unsigned short back[2] = {};
    EXPECT_EQ(semctl_ptr(id, 0, GETALL, back), 0);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[1], 4);
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

TEST(a_blocked_pair_is_rewound)
{
    long id = semget(IPC_PRIVATE, 2, 0600);
    EXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
    long pid_before = semctl(id, 0, GETPID);
    // +1 on 0 would apply, -1 on 1 cannot: nothing shows.
    sem_op pair[2] = {{0, 1, 0}, {1, -1, IPC_NOWAIT}};
    EXPECT_EQ(semop(id, pair, 2), -EAGAIN_);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    EXPECT_EQ(semctl(id, 0, GETPID), pid_before);
    // A wait for zero that blocks changes nothing either.
    long pid1_before = semctl(id, 1, GETPID);
    sem_op zero[2] = {{1, 1, 0}, {0, 0, IPC_NOWAIT}};
    EXPECT_EQ(semop(id, zero, 2), -EAGAIN_);
    EXPECT_EQ(semctl(id, 1, GETVAL), 0);
    EXPECT_EQ(semctl(id, 1, GETPID), pid1_before);
    // The sleeping pair: nothing visible until both can apply.
    pair[1].sem_flg = 0;
    pid_t child = spawn([&] { return code(semop(id, pair, 2)); });
    wait_sleeping(child);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    EXPECT_EQ(semctl(id, 0, GETPID), pid_before);
    EXPECT_EQ(semctl(id, 1, GETNCNT), 1);
    EXPECT_EQ(semctl(id, 1, SETVAL, 1), 0);
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 2);
    EXPECT_EQ(semctl(id, 1, GETVAL), 0);
    EXPECT_EQ(semctl(id, 0, GETPID), child);
    EXPECT_EQ(semctl(id, 1, GETNCNT), 0);
    // A waiter for zero wakes when the value reaches 0.
    sem_op wait_zero = {0, 0, 0};
    child = spawn([&] { return code(semop(id, &wait_zero, 1)); });
    wait_sleeping(child);
    EXPECT_EQ(semctl(id, 0, GETZCNT), 1);
    EXPECT_EQ(semctl(id, 0, SETVAL, 0), 0);
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

TEST(undo_at_exit)
{
    long id = semget(IPC_PRIVATE, 1, 0600);
    EXPECT_EQ(semctl(id, 0, SETVAL, 2), 0);
    sem_op up = {0, 1, SEM_UNDO};
    EXPECT_EQ(in_child([&] { return code(semop(id, &up, 1)); }), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 2);
    // The value fell meanwhile: the undo clamps at 0.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(semctl(id, 0, SETVAL, 0), 0);
    sem_op up2 = {0, 2, SEM_UNDO};
    pid_t child = spawn([&] {
        long r = semop(id, &up2, 1);
        char c;
        close(fds[1]);
        read(fds[0], &c, 1);
        return code(r);
    });
    wait_sleeping(child);
    EXPECT_EQ(semctl(id, 0, GETVAL), 2);
    sem_op down = {0, -2, 0};
    EXPECT_EQ(semop(id, &down, 1), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    EXPECT_EQ(semctl(id, 0, GETPID), child);
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

TEST(removal_wakes_sleepers)
{
    long id = semget(IPC_PRIVATE, 1, 0600);
    sem_op down = {0, -1, 0};
    pid_t a = spawn([&] { return code(semop(id, &down, 1)); });
    pid_t b = spawn([&] { return code(semop(id, &down, 1)); });
    wait_sleeping(a);
    wait_sleeping(b);
    EXPECT_EQ(semctl(id, 0, GETNCNT), 2);
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
    EXPECT_EQ(reap(a), EIDRM_);
    EXPECT_EQ(reap(b), EIDRM_);
    // A killed sleeper leaves the queue behind it in order.
    id = semget(IPC_PRIVATE, 1, 0600);
    a = spawn([&] { return code(semop(id, &down, 1)); });
    wait_sleeping(a);
    b = spawn([&] { return code(semop(id, &down, 1)); });
    wait_sleeping(b);
    kill(a, SIGKILL_);
    EXPECT_EQ(reap(a), -1);
    EXPECT_EQ(semctl(id, 0, GETNCNT), 1);
    EXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
    EXPECT_EQ(reap(b), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

// ---- shared memory -------------------------------------------------------

TEST(shmget_sizes)
{
    EXPECT_EQ(shmget(IPC_PRIVATE, 0, 0600), -EINVAL_);
#ifndef SYSVIPC_STANDARD_ONLY
    EXPECT_EQ(shmget(IPC_PRIVATE, 33554433, 0600), -EINVAL_);
    shm_limits l;
    EXPECT_TRUE(shmctl(0, IPC_INFO, &l) >= 0);
    EXPECT_EQ(l.shmmax, 33554432);
    EXPECT_EQ(l.shmmni, 1024);
#endif
    long id = shmget(key(5), 1, IPC_CREAT | 0600);
    EXPECT_TRUE(id >= 0);
    EXPECT_EQ(shmget(key(5), 2, 0600), -EINVAL_);
    EXPECT_EQ(shmget(key(5), 1, 0600), id);
    EXPECT_EQ(shmget(key(5), 1, IPC_CREAT | IPC_EXCL | 0600), -EEXIST_);
    // One byte takes a whole page.
    char* p = reinterpret_cast<char*>(shmat(id, nullptr, 0));
    EXPECT_TRUE(long(p) > 0);
    p[4095] = 1;
    EXPECT_EQ(shmdt(p), 0);
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}

TEST(shared_across_fork_and_counted)
{
    long id = shmget(IPC_PRIVATE, 3 * 4096, 0600);
    auto* words = reinterpret_cast<volatile unsigned*>(shmat(id, nullptr, 0));
    EXPECT_TRUE(long(words) > 0);
    words[0] = 0x1234;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = spawn([&] {
        bool ok = words[0] == 0x1234;
        words[1024] = 0xabcd;
        words[2 * 1024 + 5] = 0xbeef;
        char c;
        close(fds[1]);
        read(fds[0], &c, 1);
        return ok ? 0 : 1;
    });
    wait_sleeping(child);
#ifndef SYSVIPC_STANDARD_ONLY
    shm_status st;
    EXPECT_EQ(shmctl(id, IPC_STAT, &st), 0);
    EXPECT_EQ(st.nattch, 2);
    EXPECT_EQ(st.size, 3 * 4096);
    EXPECT_EQ(st.cpid, getpid());
#endif
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(words[1024], 0xabcdu);
    EXPECT_EQ(words[2 * 1024 + 5], 0xbeefu);
#ifndef SYSVIPC_STANDARD_ONLY
    EXPECT_EQ(shmctl(id, IPC_STAT, &st), 0);
    EXPECT_EQ(st.nattch, 1);
    EXPECT_EQ(st.lpid, child);
#endif
    // A second attach sees the same bytes.
    auto* again = reinterpret_cast<volatile unsigned*>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_TRUE(long(again) > 0 && again != words);
    EXPECT_EQ(again[1024], 0xabcdu);
    EXPECT_EQ(shmdt(const_cast<unsigned*>(again)), 0);
    EXPECT_EQ(shmdt(const_cast<unsigned*>(words)), 0);
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}

TEST(removed_while_attached)
{
    long id = shmget(key(6), 8192, IPC_CREAT | 0600);
    auto* p = reinterpret_cast<volatile char*>(shmat(id, nullptr, 0));
    EXPECT_TRUE(long(p) > 0);
    p[0] = 'a';
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    p[8191] = 'z';
    EXPECT_EQ(p[0], 'a');
#ifndef SYSVIPC_STANDARD_ONLY
    EXPECT_EQ(shmget(key(6), 8192, 0600), -EIDRM_);
    shm_status st;
    EXPECT_EQ(shmctl(id, IPC_STAT, &st), 0);
    EXPECT_EQ(st.perm.mode & SHM_DEST, SHM_DEST);
    // Still attachable by identifier.
    auto* q = reinterpret_cast<volatile char*>(shmat(id, nullptr, 0));
    EXPECT_EQ(q[8191], 'z');
    EXPECT_EQ(shmdt(const_cast<char*>(q)), 0);
    EXPECT_EQ(shmctl(id, IPC_STAT, &st), 0);
#endif
    EXPECT_EQ(shmdt(const_cast<char*>(p)), 0);
    // The last detach destroyed it and freed the key.
    EXPECT_EQ(shmget(key(6), 8192, 0600), -ENOENT_);
#ifndef SYSVIPC_STANDARD_ONLY
    long r = shmctl(id, IPC_STAT, nullptr);
    EXPECT_TRUE(r == -EINVAL_ || r == -EIDRM_);
#endif
}

TEST(attach_addresses_and_rights)
{
    long id = shmget(IPC_PRIVATE, 2 * 4096, 0600);
    char* base = reinterpret_cast<char*>(shmat(id, nullptr, 0));
    EXPECT_TRUE(long(base) > 0);
    base[0] = 'q';
    EXPECT_EQ(shmdt(base), 0);
    EXPECT_EQ(shmat(id, base + 100, 0), -EINVAL_);
    EXPECT_EQ(shmat(id, base + 100, SHM_RND), long(base));
    EXPECT_EQ(base[0], 'q');
    // Over an existing mapping only with the replace flag.
    void* anon = mmap(nullptr, 4 * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    EXPECT_EQ(shmat(id, anon, 0), -EINVAL_);
    EXPECT_EQ(shmat(id, anon, SHM_REMAP), long(anon));
    EXPECT_EQ(static_cast<char*>(anon)[0], 'q');
#ifndef SYSVIPC_STANDARD_ONLY
    EXPECT_EQ(shmat(id, nullptr, SHM_REMAP), -EINVAL_);
    // Not an attach address: nothing happens.
    EXPECT_EQ(shmdt(base + 4096), 0);
#endif
    EXPECT_EQ(base[0], 'q');
    EXPECT_EQ(shmdt(anon), 0);
    EXPECT_EQ(shmdt(base), 0);
    munmap(anon, 4 * 4096);
    // A segment its owner may only read: read-only attach only.
    long ro = shmget(IPC_PRIVATE, 4096, 0400);
    long at = shmat(ro, nullptr, SHM_RDONLY);
    if (root()) {
        EXPECT_EQ(in_child([&] {
                      if (!become_stranger())
                          return 99;
                      return code(shmat(ro, nullptr, 0));
                  }),
                  EACCES_);
    } else {
        EXPECT_EQ(shmat(ro, nullptr, 0), -EACCES_);
    }
    EXPECT_TRUE(at > 0);
    EXPECT_EQ(shmdt(reinterpret_cast<void*>(at)), 0);
    EXPECT_EQ(shmctl(ro, IPC_RMID, nullptr), 0);
#ifndef SYSVIPC_STANDARD_ONLY
    if (root()) {
        EXPECT_EQ(shmctl(id, SHM_LOCK, nullptr), 0);
        EXPECT_EQ(shmctl(id, SHM_LOCK, nullptr), -EINVAL_);
        EXPECT_EQ(shmctl(id, SHM_UNLOCK, nullptr), 0);
        EXPECT_EQ(shmctl(id, SHM_UNLOCK, nullptr), -EINVAL_);
    } else {
        EXPECT_EQ(shmctl(id, SHM_LOCK, nullptr), -EPERM_);
    }
    shm_usage u;
    EXPECT_TRUE(shmctl(0, SHM_INFO, &u) >= 0);
    EXPECT_TRUE(u.used_ids >= 1 && u.shm_tot >= 2);
#endif
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}

// Several processes work one set (as a lock around a shared counter) and
// one queue at once; on several processors they really race.
TEST(several_processes_one_set_and_one_queue)
{
    constexpr int WORKERS = 4, ROUNDS = 200;
    long sid = semget(IPC_PRIVATE, 1, 0600);
    long qid = msgget(IPC_PRIVATE, 0600);
    long mid = shmget(IPC_PRIVATE, 4096, 0600);
    auto* counter = reinterpret_cast<volatile int*>(shmat(mid, nullptr, 0));
    *counter = 0;
    EXPECT_EQ(semctl(sid, 0, SETVAL, 1), 0);
    pid_t kids[WORKERS];
    for (int w = 0; w < WORKERS; w++) {
        kids[w] = spawn([&] {
            sem_op down = {0, -1, SEM_UNDO}, up = {0, 1, SEM_UNDO};
            for (int i = 0; i < ROUNDS; i++) {
                if (semop(sid, &down, 1))
                    return 1;
                int v = *counter;
                if (i % 16 == 0)
                    pause_ms(0);
                *counter = v + 1;
                if (semop(sid, &up, 1))
                    return 2;
                if (i % 10 == 0 && send(qid, 1 + w, "w", 1))
                    return 3;
            }
            return 0;
        });
    }
    for (pid_t k : kids)
        EXPECT_EQ(reap(k), 0);
    int got = 0;
    while (msgrcv(qid, &in_msg, 8, 0, IPC_NOWAIT) == 1)
        got++;
    EXPECT_EQ(got, WORKERS * ROUNDS / 10);
    EXPECT_EQ(*counter, WORKERS * ROUNDS);
    EXPECT_EQ(semctl(sid, 0, GETVAL), 1);
    EXPECT_EQ(shmdt(const_cast<int*>(counter)), 0);
    EXPECT_EQ(semctl(sid, 0, IPC_RMID), 0);
    EXPECT_EQ(msgctl(qid, IPC_RMID, nullptr), 0);
    EXPECT_EQ(shmctl(mid, IPC_RMID, nullptr), 0);
}

}  // namespace

int main(int, char**, char**)
{
    int failed = run_tests();
    if (root()) {
        // The same cases for an ordinary user.
        pid_t pid = fork();
        if (pid == 0) {
            if (__syscall(NR_sys_setgid, 500) || __syscall(NR_sys_setuid, 500))
                _exit(1);
            printf("as uid 500:\n");
            _exit(run_tests() ? 1 : 0);
        }
        failed += reap(pid) != 0;
    }
    return failed;
}
