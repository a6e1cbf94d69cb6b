#include <gtest/gtest.h>
#include "msg.h"
#include "sem.h"
#include <uapi/errno.h>

int ipc_now() { return 1000; }

namespace fake {
extern int wakeups;
}

namespace {

TEST(Ipcperms, OwnerGroupOthersAndTheRequestedTriples)
{
    struct {
        unsigned short mode;
        int flag;
        bool owner, group, allowed;
    } cases[] = {
        {0600, 0444, true, false, true},    // owner reads
        {0600, 0222, true, false, true},
        {0600, 0444, false, true, false},   // group has nothing
        {0640, 0444, false, true, true},
        {0640, 0222, false, true, false},
        {0604, 0444, false, false, true},   // others read
        {0604, 0666, false, false, false},  // read and write asked
        {0066, 0444, true, true, false},    // the owner's bits only, though group may
        {0400, 0x200 | 0400, true, false, true},  // IPC_CREAT's bit is not a right
        {0400, 0x200 | 0200, true, false, false},
        {0000, 0, false, false, true},      // nothing asked
        {0006, 004, false, false, true},    // the low triple alone asks too
        {0006, 040, false, false, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(ipc_mode_allows(c.mode, c.flag, c.owner, c.group), c.allowed)
            << std::oct << c.mode << " " << c.flag << " " << c.owner << c.group;
    // Flags arrive sign-extended from 16 bits.
    EXPECT_TRUE(ipc_mode_allows(0777, short(0xffff), false, false));
    EXPECT_FALSE(ipc_mode_allows(0770, short(0xffff), false, false));
}

TEST(Identifiers, SequenceAndSlotAcrossTheWrap)
{
    EXPECT_EQ(ipc_buildid(3, 7, 512), 3 * 512 + 7);
    EXPECT_EQ(ipc_slot(3 * 512 + 7, 512), 7);
    EXPECT_TRUE(ipc_seq_matches(3, 3 * 512 + 7, 512));
    EXPECT_FALSE(ipc_seq_matches(4, 3 * 512 + 7, 512));
    // The last sequence before the wrap and the first after it.
    int last = ipc_buildid(0xffff, 511, 512);
    EXPECT_EQ(last, 0xffff * 512 + 511);
    EXPECT_EQ(ipc_slot(last, 512), 511);
    EXPECT_TRUE(ipc_seq_matches(0xffff, last, 512));
    unsigned short next = 0xffff;
    next++;
    EXPECT_EQ(next, 0);
    EXPECT_FALSE(ipc_seq_matches(next, last, 512));
    EXPECT_TRUE(ipc_seq_matches(next, ipc_buildid(next, 511, 512), 512));
    // A quotient past 16 bits never matches a 16-bit sequence.
    EXPECT_FALSE(ipc_seq_matches(0, 0x10000 * 1024 + 5, 1024));
    EXPECT_EQ(ipc_slot(0xffff * 1024 + 1023, 1024), 1023);
    // Trimming the highest slot.
    void* o = reinterpret_cast<void*>(0x1000);
    void* slots[6] = {o, IPC_UNUSED, o, IPC_UNUSED, IPC_UNUSED, IPC_UNUSED};
    EXPECT_EQ(ipc_trim_max(slots, 5), 3);
    EXPECT_EQ(ipc_trim_max(slots, 2), 1);
    slots[0] = IPC_UNUSED;
    EXPECT_EQ(ipc_trim_max(slots, 2), 0);
}

struct Queue {
    msg_header m[8];
    int n = 0;
    msg_header* first = nullptr;
    Queue(std::initializer_list<int> types)
    {
        for (int t : types) {
            m[n] = {};
            m[n].type = t;
            if (n)
                m[n - 1].next = &m[n];
            n++;
        }
        first = n ? &m[0] : nullptr;
    }
    int index(const msg_header* h) const { return h ? int(h - m) : -1; }
};

TEST(Msgrcv, ChoosesByType)
{
    struct {
        std::initializer_list<int> types;
        long wanted;
        int flags;
        int chosen;
    } cases[] = {
        {{7, 3, 3}, -5, 0, 1},        // the earliest of the lowest
        {{7, 3, 3}, -2, 0, -1},       // lowest above -wanted
        {{7, 3, 3}, -3, 0, 1},
        {{7, 3, 3}, 0, 0, 0},
        {{7, 3, 3}, 3, 0, 1},
        {{7, 3, 3}, 4, 0, -1},
        {{4, 4, 9}, 4, MSG_EXCEPT, 2},
        {{4, 4}, 4, MSG_EXCEPT, -1},
        {{}, 0, 0, -1},
        {{}, -5, 0, -1},
        {{5}, -2147483647 - 1, 0, 0},  // the most negative type takes anything
    };
    for (auto& c : cases) {
        Queue q(c.types);
        EXPECT_EQ(q.index(msg_choose(q.first, c.wanted, c.flags)), c.chosen) << c.wanted;
    }
}

// A set of n semaphores with the given values.
struct Set {
    sem_set sma = {};
    sem_value v[4] = {};
    sem_undo_record un = {};
    short adj[4] = {};
    Set(std::initializer_list<int> vals)
    {
        int i = 0;
        for (int x : vals)
            v[i++].semval = x;
        sma.sem_base = v;
        sma.sem_nsems = static_cast<unsigned short>(i);
        sma.sem_pending_last = &sma.sem_pending;
        un.semadj = adj;
    }
};

TEST(TryAtomicSemop, AppliesAllOrRewindsAll)
{
    Set s({1, 0, 5});
    s.v[0].sempid = 11;
    // Applies: values, pid history and the undo adjustments.
    sem_op ok[2] = {{0, -1, SEM_UNDO}, {2, 3, 0}};
    EXPECT_EQ(try_atomic_semop(&s.sma, ok, 2, &s.un, 42, 0), 0);
    EXPECT_EQ(s.v[0].semval, 0);
    EXPECT_EQ(s.v[2].semval, 8);
    EXPECT_EQ(s.v[0].sempid & 0xffff, 42);
    EXPECT_EQ(s.v[0].sempid >> 16, 11);
    EXPECT_EQ(s.adj[0], 1);
    EXPECT_EQ(s.adj[2], 0);
    EXPECT_EQ(s.sma.otime, 1000);

    struct {
        std::vector<sem_op> ops;
        int result;
    } blocked[] = {
        {{{2, 1, SEM_UNDO}, {1, -1, 0}}, 1},               // the second would go below 0
        {{{2, 1, 0}, {1, -1, IPC_NOWAIT}}, -EAGAIN},       // the same without waiting
        {{{2, 1, 0}, {2, 0, 0}}, 1},                       // waits for zero on 9
        {{{2, 1, 0}, {2, 0, IPC_NOWAIT}}, -EAGAIN},
        {{{0, 1, SEM_UNDO}, {2, 32760, 0}}, -ERANGE},      // above 32767
        {{{0, 0, 0}, {1, 0, 0}, {2, -9, 0}}, 1},           // late block after a zero wait
    };
    for (auto& c : blocked) {
        Set before = s;
        EXPECT_EQ(try_atomic_semop(&s.sma, c.ops.data(), int(c.ops.size()), &s.un, 77, 0), c.result);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(s.v[i].semval, before.v[i].semval);
            EXPECT_EQ(s.v[i].sempid & 0xffff, before.v[i].sempid & 0xffff);
            EXPECT_EQ(s.adj[i], before.adj[i]);
        }
    }
    // Test only: 0, nothing changed.
    sem_op fine = {1, 4, SEM_UNDO};
    EXPECT_EQ(try_atomic_semop(&s.sma, &fine, 1, &s.un, 77, 1), 0);
    EXPECT_EQ(s.v[1].semval, 0);
    EXPECT_EQ(s.adj[1], 0);
}

TEST(TryAtomicSemop, AdjustmentsSaturate)
{
    Set s({0});
    s.adj[0] = -32760;
    sem_op up = {0, 100, SEM_UNDO};
    EXPECT_EQ(try_atomic_semop(&s.sma, &up, 1, &s.un, 1, 0), 0);
    EXPECT_EQ(s.adj[0], -32767);
    EXPECT_EQ(sem_adj_saturate(40000), 32767);
    EXPECT_EQ(sem_adj_saturate(-5), -5);
}

TEST(UpdateQueue, ServesInOrderAndStopsAtAGrantedAlterer)
{
    Set s({0, 0});
    sem_op take0 = {0, -1, 0}, take1 = {1, -1, 0}, zero1 = {1, 0, 0};
    sem_waiter a = {}, b = {}, c = {};
    a.sops = &take0, a.nsops = 1, a.alter = 1, a.status = -EINTR;
    b.sops = &zero1, b.nsops = 1, b.alter = 0, b.status = -EINTR;
    c.sops = &take1, c.nsops = 1, c.alter = 1, c.status = -EINTR;
    append_to_queue(&s.sma, &a);
    prepend_to_queue(&s.sma, &b);  // a waiter for zero goes first
    append_to_queue(&s.sma, &c);
    EXPECT_EQ(s.sma.sem_pending, &b);
    EXPECT_EQ(s.sma.sem_pending_last, &c.next);

    // Semaphore 1 is 0: the waiter for zero is done and leaves the list;
    // the others still block.
    fake::wakeups = 0;
    update_queue(&s.sma);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(s.sma.sem_pending, &a);
    EXPECT_EQ(a.status, -EINTR);
    EXPECT_EQ(fake::wakeups, 1);

    // Both could go now: the first alterer is granted (status 1, still
    // queued, values untouched) and the service stops there.
    s.v[0].semval = 1;
    s.v[1].semval = 1;
    update_queue(&s.sma);
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.prev, nullptr);
    EXPECT_EQ(c.status, -EINTR);
    EXPECT_EQ(s.v[0].semval, 1);
    // A granted entry is passed over: the next one is served.
    update_queue(&s.sma);
    EXPECT_EQ(c.status, 1);
    remove_from_queue(&s.sma, &a);
    remove_from_queue(&s.sma, &c);
    EXPECT_EQ(s.sma.sem_pending, nullptr);
    EXPECT_EQ(s.sma.sem_pending_last, &s.sma.sem_pending);
}

}  // namespace
