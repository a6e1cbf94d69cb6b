// The scoped lock holders and the user name holder: every exit of a scope
// gives back exactly what was taken, in the reverse order of the takes, and
// unlock()/relock() leave the destructor with only what is held.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vemox/guards.h>

namespace {

// A record of the calls the guards make that the fakes do not observe.
std::string calls;
int kernel_depth = -1;

char name_page[64];
int name_error;  // getname's error for the next call, 0 for a copy

}  // namespace

void lock_kernel()
{
    ++kernel_depth;
    calls += "lock_kernel ";
}
void unlock_kernel()
{
    --kernel_depth;
    calls += "unlock_kernel ";
}
extern "C" char* getname(const char* filename)
{
    calls += "getname ";
    if (name_error)
        return ERR_PTR<char>(name_error);
    snprintf(name_page, sizeof(name_page), "%s", filename);
    return name_page;
}
void putname(char* name)
{
    calls += name == name_page ? "putname " : "putname(wrong) ";
}
extern "C" {
void __down(semaphore*) { calls += "__down "; }
void __up(semaphore*) { calls += "__up "; }
}

namespace {

bool interrupts_on()
{
    unsigned long flags;
    __save_flags(flags);
    return flags & EFLAGS_IF;
}

class Guards : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        kernel_depth = -1;
        name_error = 0;
        __sti();
    }
    void TearDown() override { __sti(); }
    spinlock_t lock = SPIN_LOCK_UNLOCKED;
    rwlock_t rw = RW_LOCK_UNLOCKED;
};

// A function with one exit per way out: early return, fall-through, and a
// return from inside a nested scope. Each returns what it saw while held.
template <class Guard, class Lock>
int exits(Lock& l, int way, unsigned* seen)
{
    Guard g(l);
    *seen = l.lock;
    if (way == 0)
        return 10;
    for (int i = 0; i < 3; i++) {
        if (way == 1 && i == 1)
            return 11;
    }
    return 12;
}

TEST_F(Guards, SpinGuardsGiveBackOnEveryExit)
{
    for (int way = 0; way < 3; way++) {
        SCOPED_TRACE(way);
        unsigned seen = 0;
        EXPECT_EQ(exits<spin_guard>(lock, way, &seen), 10 + way);
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(lock.lock, 0u);
        EXPECT_TRUE(interrupts_on());

        EXPECT_EQ(exits<spin_irq_guard>(lock, way, &seen), 10 + way);
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(lock.lock, 0u);
        EXPECT_TRUE(interrupts_on());  // spin_unlock_irq turns them on

        EXPECT_EQ(exits<irq_spin_guard>(lock, way, &seen), 10 + way);
        EXPECT_EQ(lock.lock, 0u);
        EXPECT_TRUE(interrupts_on());

        EXPECT_EQ(exits<read_guard>(rw, way, &seen), 10 + way);
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(exits<write_guard>(rw, way, &seen), 10 + way);
        EXPECT_EQ(seen, 0x80000000u);
        EXPECT_EQ(exits<write_irq_guard>(rw, way, &seen), 10 + way);
        EXPECT_EQ(exits<irq_write_guard>(rw, way, &seen), 10 + way);
        EXPECT_EQ(rw.lock, 0u);
        EXPECT_TRUE(interrupts_on());
    }
}

// The irqsave guards give back the flags they found, not "on".
TEST_F(Guards, IrqsaveGuardsRestoreTheSavedFlags)
{
    __cli();
    {
        irq_spin_guard g(lock);
        EXPECT_FALSE(interrupts_on());
        g.unlock();
        EXPECT_FALSE(interrupts_on());
        g.relock();
    }
    EXPECT_FALSE(interrupts_on());
    {
        irq_write_guard g(rw);
    }
    EXPECT_FALSE(interrupts_on());
    __sti();
    {
        irq_spin_guard g(lock);
        EXPECT_FALSE(interrupts_on());
    }
    EXPECT_TRUE(interrupts_on());
}

// unlock() gives the lock back at once and the destructor gives back
// nothing more; relock() takes it again for the destructor to give back.
// The fake spin lock traps on a double take or a release of a free lock.
TEST_F(Guards, UnlockAndRelock)
{
    {
        spin_guard g(lock);
        g.unlock();
        EXPECT_EQ(lock.lock, 0u);
        {
            spin_guard other(lock);  // someone else may take it meanwhile
        }
        g.relock();
        EXPECT_EQ(lock.lock, 1u);
        g.unlock();
    }
    EXPECT_EQ(lock.lock, 0u);
    {
        irq_spin_guard g(lock);
        g.unlock();
        EXPECT_TRUE(interrupts_on());
        g.relock();
        EXPECT_FALSE(interrupts_on());
    }
    EXPECT_EQ(lock.lock, 0u);
    EXPECT_TRUE(interrupts_on());
    {
        write_guard g(rw);
        g.unlock();
        read_guard r(rw);
        EXPECT_EQ(rw.lock, 1u);
    }
    EXPECT_EQ(rw.lock, 0u);
}

TEST_F(Guards, KernelLockNestsAndDropsForASleep)
{
    {
        kernel_lock_guard outer;
        EXPECT_EQ(kernel_depth, 0);
        {
            kernel_lock_guard inner;
            EXPECT_EQ(kernel_depth, 1);
            inner.unlock();
            EXPECT_EQ(kernel_depth, 0);
            inner.relock();
        }
        EXPECT_EQ(kernel_depth, 0);
        outer.unlock();
    }
    EXPECT_EQ(kernel_depth, -1);
    EXPECT_EQ(calls, "lock_kernel lock_kernel unlock_kernel lock_kernel unlock_kernel unlock_kernel ");
}

TEST_F(Guards, SemaphoreGuard)
{
    semaphore sem;
    sema_init(&sem, 1);
    {
        sem_guard g(sem);
        EXPECT_EQ(sem.count, 0);
        g.unlock();
        EXPECT_EQ(sem.count, 1);
        g.relock();
    }
    EXPECT_EQ(sem.count, 1);
    // A held semaphore: the guard waits, and its release wakes a waiter.
    sema_init(&sem, 0);
    {
        sem_guard g(sem);
    }
    EXPECT_EQ(calls, "__down __up ");
}

// The name is given back exactly when it was copied; the error is getname's.
TEST_F(Guards, UserName)
{
    {
        user_name n("/tmp/x");
        ASSERT_EQ(n.error(), 0);
        EXPECT_STREQ(n.get(), "/tmp/x");
    }
    EXPECT_EQ(calls, "getname putname ");
    calls.clear();
    name_error = -14;
    {
        user_name n("/tmp/x");
        EXPECT_EQ(n.error(), -14);
    }
    EXPECT_EQ(calls, "getname ");
}

// The system-call shape: lock, name, worker, name back, unlock; a name that
// cannot be copied is the result and the worker does not run.
TEST_F(Guards, SyscallWithUserName)
{
    auto worker = [](const char* name) {
        calls += std::string("worker(") + name + ") ";
        EXPECT_EQ(kernel_depth, 0);
        return 7;
    };
    EXPECT_EQ(syscall_with_user_name("/a", worker), 7);
    EXPECT_EQ(calls, "lock_kernel getname worker(/a) putname unlock_kernel ");
    EXPECT_EQ(kernel_depth, -1);

    calls.clear();
    for (int err : {-2, -14, -36}) {
        name_error = err;
        EXPECT_EQ(syscall_with_user_name("/a", worker), err);
    }
    EXPECT_EQ(calls, "lock_kernel getname unlock_kernel lock_kernel getname unlock_kernel "
                     "lock_kernel getname unlock_kernel ");
    EXPECT_EQ(kernel_depth, -1);
}

}  // namespace
