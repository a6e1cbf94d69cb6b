// Record and whole-file locks on one fake inode: building requests from
// the user's record, splitting and merging ranges, the lists staying in
// step, the deadlock walk, and a whole-file conversion that yields to a
// waiter which never takes itself off.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "../../../fs/locks_internal.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <uapi/errno.h>

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

namespace {
int live_records;
}
void* kmalloc(size_t size, int)
{
    live_records++;
    return malloc(size);
}
void kfree(const void* p)
{
    if (p)
        live_records--;
    free(const_cast<void*>(p));
}

namespace {

struct owner {
    files_table files{};
    task_struct task{};
};

struct seen {
    int owner;  // index into the fixture's owners
    int type;
    long start, end;
    bool operator==(const seen& o) const
    {
        return owner == o.owner && type == o.type && start == o.start && end == o.end;
    }
};

std::ostream& operator<<(std::ostream& os, const seen& s)
{
    return os << "{owner " << s.owner << " type " << s.type << " " << s.start << ".." << s.end << "}";
}

class Locks : public ::testing::Test {
protected:
    inode ino{};
    dentry den{};
    file f{};
    owner owners[4];

    void SetUp() override
    {
        fake::reset();
        file_lock_table = nullptr;
        den.d_inode = &ino;
        f.f_dentry = &den;
        f.f_mode = FMODE_READ | FMODE_WRITE;
        ino.i_size = 1000;
        for (int k = 0; k < 4; k++) {
            owners[k].task.pid = 100 + k;
            owners[k].task.files = &owners[k].files;
        }
        as(0);
    }

    void TearDown() override
    {
        for (int k = 0; k < 4; k++)
            locks_remove_posix(&f, &owners[k].files);
        locks_remove_flock(&f);
        EXPECT_EQ(ino.i_flock, nullptr);
        EXPECT_EQ(file_lock_table, nullptr);
        EXPECT_EQ(live_records, 0);  // spare records freed, nothing leaked
    }

    // The current task; a sleep here ends with a signal for it.
    void as(int k)
    {
        fake::current_task = &owners[k].task;
        owners[k].task.sigpending = 0;
        fake::on_sleep = [] { fake::current_task->sigpending = 1; };
    }

    int lock(int who, int type, long start, long len, unsigned wait = 0)
    {
        as(who);
        flock64 l{};
        l.l_type = static_cast<short>(type);
        l.l_start = start;
        l.l_len = len;
        file_lock req;
        int err = posix_make_lock(&f, &req, &l);
        return err ? err : posix_lock_file(&f, &req, wait);
    }

    int owner_of(const file_lock* fl)
    {
        for (int k = 0; k < 4; k++) {
            if (fl->fl_owner == &owners[k].files)
                return k;
        }
        return -1;
    }

    // The inode's list, checked against the global table.
    std::vector<seen> list()
    {
        std::vector<seen> out;
        int on_inode = 0, on_table = 0;
        for (file_lock* fl = ino.i_flock; fl; fl = fl->fl_next, on_inode++)
            out.push_back({owner_of(fl), fl->fl_type, fl->fl_start, fl->fl_end});
        for (file_lock* fl = file_lock_table; fl; fl = fl->fl_nextlink, on_table++) {
            if (fl->fl_nextlink) {
                EXPECT_EQ(fl->fl_nextlink->fl_prevlink, fl);
            }
        }
        EXPECT_EQ(on_inode, on_table);
        return out;
    }
};

constexpr int R = F_RDLCK, W = F_WRLCK, U = F_UNLCK;
constexpr long MAX = OFFSET_MAX;

TEST_F(Locks, RequestsAreBuiltFromTheUsersRecord)
{
    struct {
        int type, whence;
        long start, len;
        long long pos;
        int err;
        long first, last;
    } cases[] = {
        {R, 0, 0, 0, 0, 0, 0, MAX},                 // length 0: to the end
        {W, 1, -5, 10, 10, 0, 5, 14},               // from the position
        {R, 2, -10, 5, 0, 0, 990, 994},             // from the end (size 1000)
        {U, 0, 7, 1, 0, 0, 7, 7},
        {R, 0, -1, 1, 0, -EINVAL, 0, 0},            // before the file
        {R, 1, -11, 1, 10, -EINVAL, 0, 0},
        {R, 0, 0, -1, 0, -EINVAL, 0, 0},            // negative length
        {R, 0, MAX, 2, 0, -EINVAL, 0, 0},           // end does not fit
        {R, 0, MAX, 1, 0, 0, MAX, MAX},             // the last byte itself
        {R, 1, 1, 1, MAX, -EINVAL, 0, 0},           // start beyond the last byte
        {3, 0, 0, 0, 0, -EINVAL, 0, 0},             // bad type
        {R, 3, 0, 0, 0, -EINVAL, 0, 0},             // bad whence
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " whence " << c.whence << " start " << c.start
                                        << " len " << c.len);
        f.f_pos = c.pos;
        flock64 l{};
        l.l_type = static_cast<short>(c.type);
        l.l_whence = static_cast<short>(c.whence);
        l.l_start = c.start;
        l.l_len = c.len;
        file_lock fl;
        EXPECT_EQ(posix_make_lock(&f, &fl, &l), c.err);
        if (c.err) {
            continue;
        }
        EXPECT_EQ(fl.fl_start, c.first);
        EXPECT_EQ(fl.fl_end, c.last);
        EXPECT_EQ(fl.fl_flags, FL_POSIX);
        EXPECT_EQ(fl.fl_owner, &owners[0].files);
        EXPECT_EQ(fl.fl_pid, 100u);
    }
}

struct step {
    int who, type;
    long start, len;
    int result;
};

struct split_case {
    const char* name;
    std::vector<step> steps;
    std::vector<seen> after;
};

TEST_F(Locks, RangesSplitAndMerge)
{
    const split_case cases[] = {
        {"a read inside a write of the same owner splits it",
         {{0, W, 0, 100, 0}, {0, R, 40, 20, 0}},
         {{0, W, 0, 39}, {0, R, 40, 59}, {0, W, 60, 99}}},
        {"adjacent reads become one", {{0, R, 0, 10, 0}, {0, R, 10, 10, 0}}, {{0, R, 0, 19}}},
        {"overlapping reads become one", {{0, R, 0, 10, 0}, {0, R, 5, 10, 0}}, {{0, R, 0, 14}}},
        {"a lock between two bridges them",
         {{0, R, 0, 10, 0}, {0, R, 20, 10, 0}, {0, R, 10, 10, 0}},
         {{0, R, 0, 29}}},
        {"unlocking everything removes every lock of the owner",
         {{0, W, 0, 100, 0}, {0, R, 40, 20, 0}, {0, R, 500, 1, 0}, {0, U, 0, 0, 0}},
         {}},
        {"unlocking the middle leaves both ends", {{0, W, 0, 100, 0}, {0, U, 10, 10, 0}},
         {{0, W, 0, 9}, {0, W, 20, 99}}},
        {"a write over a read replaces it", {{0, R, 10, 10, 0}, {0, W, 0, 30, 0}}, {{0, W, 0, 29}}},
        {"to the end of the file, then a read at its tail", {{0, W, 10, 0, 0}, {0, R, 100, 0, 0}},
         {{0, W, 10, 99}, {0, R, 100, MAX}}},
        {"two locks reaching the last byte merge", {{0, R, MAX, 1, 0}, {0, R, 0, 0, 0}}, {{0, R, 0, MAX}}},
        {"unlocking what is not locked changes nothing", {{0, R, 0, 10, 0}, {0, U, 20, 5, 0}},
         {{0, R, 0, 9}}},
        {"other owners: shared reads, a write refused without waiting",
         {{0, R, 0, 10, 0}, {1, R, 5, 10, 0}, {1, W, 9, 1, -EAGAIN}, {2, W, 20, 5, 0}, {1, W, 22, 1, -EAGAIN}},
         {{0, R, 0, 9}, {1, R, 5, 14}, {2, W, 20, 24}}},
        {"another owner's unlock leaves my lock", {{0, W, 0, 10, 0}, {1, U, 0, 0, 0}}, {{0, W, 0, 9}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& s : c.steps)
            EXPECT_EQ(lock(s.who, s.type, s.start, s.len), s.result);
        EXPECT_EQ(list(), c.after);
        for (int k = 0; k < 4; k++)
            locks_remove_posix(&f, &owners[k].files);
        EXPECT_EQ(list(), std::vector<seen>{});
    }
}

TEST_F(Locks, TestLockFindsTheConflictingLock)
{
    ASSERT_EQ(lock(0, W, 0, 100), 0);
    ASSERT_EQ(lock(0, R, 40, 20), 0);
    as(1);
    flock64 l{};
    l.l_type = W;
    l.l_start = 50;
    l.l_len = 0;
    file_lock req;
    ASSERT_EQ(posix_make_lock(&f, &req, &l), 0);
    file_lock* found = posix_test_lock(&f, &req);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->fl_start, 40);
    EXPECT_EQ(found->fl_type, R);
    l.l_type = R;
    ASSERT_EQ(posix_make_lock(&f, &req, &l), 0);
    found = posix_test_lock(&f, &req);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->fl_start, 60);
    // The owner's own locks never conflict with it.
    as(0);
    ASSERT_EQ(posix_make_lock(&f, &req, &l), 0);
    EXPECT_EQ(posix_test_lock(&f, &req), nullptr);
}

file_lock* granted(inode* ino, files_table* owner)
{
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next)
        if (fl->fl_owner == owner)
            return fl;
    return nullptr;
}

TEST_F(Locks, DeadlockWalkFollowsChainsAndStopsOnRings)
{
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(lock(k, W, 10 * k, 10), 0);
    file_lock* held[4];
    for (int k = 0; k < 4; k++)
        held[k] = granted(&ino, &owners[k].files);

    // Owner 1 waits for owner 0, owner 2 for owner 1.
    file_lock waits[4] = {};
    auto wait_for = [&](int who, int on) {
        as(who);
        flock64 l{};
        l.l_type = W;
        l.l_start = 10 * on;
        l.l_len = 10;
        ASSERT_EQ(posix_make_lock(&f, &waits[who], &l), 0);
        posix_block_lock(held[on], &waits[who]);
    };
    wait_for(1, 0);
    wait_for(2, 1);

    file_lock req;
    auto request = [&](int who, int on) {
        as(who);
        flock64 l{};
        l.l_type = W;
        l.l_start = 10 * on;
        l.l_len = 1;
        EXPECT_EQ(posix_make_lock(&f, &req, &l), 0);
        return posix_locks_deadlock(&req, held[on]);
    };
    EXPECT_EQ(request(0, 2), 1);  // 0 -> 2 -> 1 -> 0
    EXPECT_EQ(request(0, 1), 1);  // 0 -> 1 -> 0
    EXPECT_EQ(request(3, 2), 0);  // 3 -> 2 -> 1 -> 0, and 0 waits for nobody
    EXPECT_EQ(request(1, 2), 1);  // 2 already waits for 1

    // Owner 0 waiting for owner 1 makes a ring 0 <-> 1 that owner 3 is
    // not on: the walk ends without an answer of deadlock.
    wait_for(0, 1);
    EXPECT_EQ(request(3, 0), 0);
    EXPECT_EQ(request(3, 1), 0);

    // Owner 3 is on no ring: its request sleeps (here the fake sleep
    // ends with a signal) and leaves the ring it joined.
    EXPECT_EQ(lock(3, W, 0, 1, 1), -ERESTARTSYS);
    EXPECT_EQ(fake::sleeps, 1);

    // Through posix_lock_file a two-owner ring gives -35 without sleeping.
    for (int k = 0; k < 4; k++)
        posix_unblock_lock(&waits[k]);
    wait_for(3, 0);
    EXPECT_EQ(lock(0, W, 30, 1, 1), -EDEADLK);
    EXPECT_EQ(fake::sleeps, 1);
    posix_unblock_lock(&waits[3]);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(held[k]->fl_nextblock, nullptr);
}

TEST_F(Locks, WholeFileLocksShareConvertAndRefuse)
{
    file f2 = f;
    auto flock_on = [](file* fp, unsigned cmd) {
        file_lock req;
        int err = flock_make_lock(fp, &req, cmd);
        return err ? err : flock_lock_file(fp, &req, (cmd & (LOCK_UN | LOCK_NB)) ? 0 : 1);
    };
    EXPECT_EQ(flock_on(&f, LOCK_SH), 0);
    EXPECT_EQ(flock_on(&f2, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flock_on(&f2, LOCK_EX | LOCK_NB), -EAGAIN);
    // The failed conversion gave the shared lock up first.
    int n = 0;
    for (file_lock* fl = ino.i_flock; fl; fl = fl->fl_next)
        n++;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(flock_on(&f, LOCK_SH), 0);  // same type: nothing changes
    EXPECT_EQ(flock_on(&f, LOCK_EX | LOCK_NB), 0);
    ASSERT_NE(ino.i_flock, nullptr);
    EXPECT_EQ(ino.i_flock->fl_type, W);
    EXPECT_EQ(flock_on(&f, LOCK_UN), 0);
    EXPECT_EQ(ino.i_flock, nullptr);
    file_lock req;
    EXPECT_EQ(flock_make_lock(&f, &req, 3), -EINVAL);
    EXPECT_EQ(flock_make_lock(&f, &req, LOCK_UN | LOCK_NB), 0);
    // Record locks stand behind whole-file locks on the list.
    EXPECT_EQ(lock(0, R, 0, 10), 0);
    EXPECT_EQ(flock_on(&f, LOCK_SH), 0);
    ASSERT_NE(ino.i_flock, nullptr);
    EXPECT_EQ(ino.i_flock->fl_flags, FL_FLOCK);
}

// A conversion deletes the old lock and yields to its waiters; a waiter
// that has not run by then is still on the ring and must be taken off
// before the lock is freed (else: "active block list").
TEST_F(Locks, DeletingALockEmptiesItsRingEvenIfWaitersDidNotRun)
{
    file f2 = f, f3 = f;
    file_lock req;
    ASSERT_EQ(flock_make_lock(&f, &req, LOCK_SH), 0);
    ASSERT_EQ(flock_lock_file(&f, &req, 0), 0);
    file_lock* held = ino.i_flock;
    file_lock w2, w3;
    ASSERT_EQ(flock_make_lock(&f2, &w2, LOCK_EX), 0);
    ASSERT_EQ(flock_make_lock(&f3, &w3, LOCK_EX), 0);
    posix_block_lock(held, &w2);
    posix_block_lock(held, &w3);
    int yields = fake::yields, wakeups = fake::wakeups;
    ASSERT_EQ(flock_make_lock(&f, &req, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock_lock_file(&f, &req, 0), 0);
    EXPECT_EQ(fake::yields - yields, 2);
    EXPECT_EQ(fake::wakeups - wakeups, 2);
    EXPECT_EQ(w2.fl_nextblock, nullptr);
    EXPECT_EQ(w3.fl_prevblock, nullptr);
    ASSERT_NE(ino.i_flock, nullptr);
    EXPECT_EQ(ino.i_flock->fl_type, W);
}

TEST_F(Locks, MandatoryChecks)
{
    ASSERT_EQ(lock(1, R, 100, 10), 0);
    as(0);
    EXPECT_EQ(locks_mandatory_locked(&ino), -EAGAIN);
    as(1);
    EXPECT_EQ(locks_mandatory_locked(&ino), 0);
    as(0);
    f.f_flags = O_NONBLOCK;
    EXPECT_EQ(locks_mandatory_area(1, &ino, &f, 0, 200), 0);        // reads pass a read lock
    EXPECT_EQ(locks_mandatory_area(2, &ino, &f, 50, 50), 0);        // ends before it
    EXPECT_EQ(locks_mandatory_area(2, &ino, &f, 50, 51), -EAGAIN);  // touches it
    EXPECT_EQ(locks_mandatory_area(2, &ino, &f, 110, 0), 0);
    // Without O_NONBLOCK a conflict sleeps; the fake sleep leaves a signal.
    f.f_flags = 0;
    EXPECT_EQ(locks_mandatory_area(2, &ino, &f, 105, 1), -ERESTARTSYS);
    EXPECT_EQ(fake::sleeps, 1);
    EXPECT_EQ(ino.i_flock->fl_nextblock, nullptr);
}

}  // namespace
