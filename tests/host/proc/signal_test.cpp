// Signal sets, the pending set and queue, dequeue order, the sending
// permission and the stop/continue interplay.
#include <gtest/gtest.h>
#include <cstring>
#include "proc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/string.h>
#include <asm/entry_deps.h>
#include <uapi/errno.h>

extern "C" {
int sys_kill(int pid, int sig);
int sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo);
int sys_rt_sigprocmask(int how, const sigset_t* set, sigset_t* oset, size_t sigsetsize);
int sys_sigprocmask(int how, const unsigned long* set, unsigned long* oset);
int sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const void* uts, size_t sigsetsize);
long sys_ssetmask(int newmask);
}

namespace {

struct Signals : ::testing::Test {
    task_struct* self;
    task_struct* other;
    void SetUp() override
    {
        proctest::reset();
        self = proctest::make_task(10, 100);
        other = proctest::make_task(11, 100);
        fake::current_task = self;
    }
    void TearDown() override
    {
        flush_signals(self);
        flush_signals(other);
    }
    int dequeue(siginfo* info) { return dequeue_signal(&self->blocked, info); }
};

TEST(SignalSets, WordsAndBits)
{
    struct {
        int sig;
        int word;
        unsigned long bit;
    } cases[] = {{1, 0, 1ul}, {31, 0, 1ul << 30}, {32, 0, 1ul << 31}, {33, 1, 1ul}, {64, 1, 1ul << 31}};
    for (auto& c : cases) {
        sigset_t s{};
        sigaddset(&s, c.sig);
        EXPECT_EQ(s.sig[c.word], c.bit) << c.sig;
        EXPECT_EQ(s.sig[1 - c.word], 0ul) << c.sig;
        EXPECT_TRUE(sigismember(&s, c.sig));
        EXPECT_EQ(first_signal(&s), c.sig);
        sigdelset(&s, c.sig);
        EXPECT_EQ(s.sig[0] | s.sig[1], 0ul);
    }
    sigset_t a{{0x5, 0x1}}, b{{0x4, 0x3}}, r;
    signandsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0x1ul);
    EXPECT_EQ(r.sig[1], 0x0ul);
    sigorsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0x5ul);
    EXPECT_EQ(r.sig[1], 0x3ul);
    EXPECT_EQ(UNBLOCKABLE, 0x00040100ul);
}

TEST_F(Signals, DequeueTakesTheLowestUnmaskedFirst)
{
    for (int sig : {40, 5, 2, 33})
        ASSERT_EQ(send_sig(sig, self, 1), 0);
    sigaddset(&self->blocked, 2);
    recalc_sigpending(self);
    siginfo info;
    EXPECT_EQ(dequeue(&info), 5);
    EXPECT_EQ(dequeue(&info), 33);
    EXPECT_EQ(info.si_code, SI_KERNEL);
    EXPECT_EQ(dequeue(&info), 40);
    EXPECT_EQ(dequeue(&info), 0);
    EXPECT_EQ(self->sigpending, 0);
    EXPECT_TRUE(sigismember(&self->signal, 2));  // blocked, still pending
}

TEST_F(Signals, RealTimeSignalsQueueEachSendingClassicOnesDoNot)
{
    fake::current_task = other;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(send_sig_info(SIGRTMIN + 1, SEND_SIG_USER, self), 0);
        ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_USER, self), 0);
    }
    fake::current_task = self;
    EXPECT_EQ(nr_queued_signals, 3);
    siginfo info;
    EXPECT_EQ(dequeue(&info), SIGUSR1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dequeue(&info), SIGRTMIN + 1);
        EXPECT_EQ(info.si_code, SI_USER);
        EXPECT_EQ(info.fields.kill.pid, 11);
        EXPECT_EQ(info.fields.kill.uid, 100);
    }
    EXPECT_EQ(dequeue(&info), 0);
    EXPECT_EQ(nr_queued_signals, 0);
    EXPECT_EQ(self->sigqueue_tail, &self->sigqueue);
}

TEST_F(Signals, AFullQueueKeepsKernelAndKillSignalsButRefusesQueuedOnes)
{
    max_queued_signals = 0;
    siginfo queued{};
    queued.si_signo = 40;
    queued.si_code = SI_QUEUE;
    EXPECT_EQ(send_sig_info(40, &queued, self), -EAGAIN);
    EXPECT_FALSE(sigismember(&self->signal, 40));

    EXPECT_EQ(send_sig_info(40, SEND_SIG_USER, self), 0);
    siginfo info;
    memset(&info, 0xff, sizeof(info));
    EXPECT_EQ(dequeue(&info), 40);
    EXPECT_EQ(info.si_code, 0);
    EXPECT_EQ(info.fields.kill.pid, 0);

    max_queued_signals = 1024;
    proctest::fail_allocations = 1;  // no memory: the same as full
    EXPECT_EQ(send_sig_info(41, &queued, self), -EAGAIN);
}

TEST_F(Signals, SendingPermission)
{
    struct {
        const char* what;
        int sender_uid, sender_euid, target_uid, target_suid, sig, cap;
        bool same_session;
        int expected;
    } cases[] = {
        {"same real uid", 100, 100, 100, 100, SIGTERM, 0, false, 0},
        {"effective uid matches target's saved", 200, 300, 400, 300, SIGTERM, 0, false, 0},
        {"real uid matches target's saved", 300, 200, 400, 300, SIGTERM, 0, false, 0},
        {"no id in common", 200, 200, 300, 300, SIGTERM, 0, false, -EPERM},
        {"kill capability", 200, 200, 300, 300, SIGTERM, 1, false, 0},
        {"continue within the session", 200, 200, 300, 300, SIGCONT, 0, true, 0},
        {"continue to another session", 200, 200, 300, 300, SIGCONT, 0, false, -EPERM},
    };
    for (auto& c : cases) {
        self->uid = c.sender_uid;
        self->euid = c.sender_euid;
        other->uid = c.target_uid;
        other->suid = c.target_suid;
        other->session = c.same_session ? self->session : 99;
        fake::has_capability = c.cap;
        EXPECT_EQ(send_sig_info(c.sig, SEND_SIG_USER, other), c.expected) << c.what;
        // The kernel and records with a positive code skip the test.
        EXPECT_EQ(send_sig_info(c.sig, SEND_SIG_KERNEL, other), 0) << c.what;
        siginfo k{};
        k.si_code = SI_KERNEL;
        EXPECT_EQ(send_sig_info(c.sig, &k, other), 0) << c.what;
        flush_signals(other);
    }
    EXPECT_EQ(send_sig_info(65, SEND_SIG_KERNEL, other), -EINVAL);
}

TEST_F(Signals, SignalZeroOnlyTestsAndATaskWithoutHandlersTakesNothing)
{
    EXPECT_EQ(send_sig_info(0, SEND_SIG_USER, other), 0);
    EXPECT_EQ(other->signal.sig[0], 0ul);
    other->sig = nullptr;
    EXPECT_EQ(send_sig_info(SIGTERM, SEND_SIG_KERNEL, other), 0);
    EXPECT_EQ(other->signal.sig[0], 0ul);
    EXPECT_EQ(force_sig_info(SIGSEGV, SEND_SIG_KERNEL, other), -ESRCH);
}

TEST_F(Signals, StopAndContinueCancelEachOther)
{
    send_sig(SIGTSTP, other, 1);
    send_sig(SIGTTIN, other, 1);
    other->state = TASK_STOPPED;
    other->exit_code = SIGTSTP;
    send_sig(SIGCONT, other, 1);
    EXPECT_FALSE(sigismember(&other->signal, SIGTSTP));
    EXPECT_FALSE(sigismember(&other->signal, SIGTTIN));
    EXPECT_EQ(other->state, TASK_RUNNING);
    EXPECT_EQ(other->exit_code, 0);
    ASSERT_FALSE(proctest::woken.empty());
    EXPECT_EQ(proctest::woken.front(), other);

    sigaddset(&other->blocked, SIGCONT);  // keeps it pending
    send_sig(SIGCONT, other, 1);
    EXPECT_TRUE(sigismember(&other->signal, SIGCONT));
    send_sig(SIGSTOP, other, 1);
    EXPECT_FALSE(sigismember(&other->signal, SIGCONT));
}

TEST_F(Signals, DefaultIgnoredSignalsAreDroppedUnlessBlockedOrTraced)
{
    send_sig(SIGURG, other, 1);
    EXPECT_FALSE(sigismember(&other->signal, SIGURG));
    sigaddset(&other->blocked, SIGURG);
    send_sig(SIGURG, other, 1);
    EXPECT_TRUE(sigismember(&other->signal, SIGURG));
    sigemptyset(&other->blocked);
    flush_signals(other);
    other->flags |= PF_PTRACED;
    send_sig(SIGWINCH, other, 1);
    EXPECT_TRUE(sigismember(&other->signal, SIGWINCH));
    other->flags = 0;
    // Ignoring SIGCHLD is a request to reap: it is still sent.
    other->sig->action[SIGCHLD - 1].sa_handler = SIG_IGN_VALUE;
    send_sig(SIGCHLD, other, 1);
    EXPECT_TRUE(sigismember(&other->signal, SIGCHLD));
}

TEST_F(Signals, ForceUnblocksAndUnignores)
{
    self->sig->action[SIGSEGV - 1].sa_handler = SIG_IGN_VALUE;
    sigaddset(&self->blocked, SIGSEGV);
    force_sig(SIGSEGV, self);
    EXPECT_EQ(self->sig->action[SIGSEGV - 1].sa_handler, SIG_DFL_VALUE);
    EXPECT_FALSE(sigismember(&self->blocked, SIGSEGV));
    EXPECT_EQ(self->sigpending, 1);
}

TEST_F(Signals, MaskCallsRefuseBadHowAndNeverBlockKillOrStop)
{
    sigset_t set{{~0ul, ~0ul}}, old;
    self->blocked.sig[0] = 0x10;
    EXPECT_EQ(sys_rt_sigprocmask(3, &set, &old, 8), -EINVAL);
    EXPECT_EQ(self->blocked.sig[0], 0x10ul);
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 4), -EINVAL);
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 8), 0);
    EXPECT_EQ(old.sig[0], 0x10ul);
    EXPECT_FALSE(sigismember(&self->blocked, SIGKILL));
    EXPECT_FALSE(sigismember(&self->blocked, SIGSTOP));
    EXPECT_TRUE(sigismember(&self->blocked, 64));

    unsigned long one = 0, oldw = 0;
    EXPECT_EQ(sys_sigprocmask(SIG_SETMASK, &one, &oldw), 0);
    EXPECT_EQ(self->blocked.sig[0], 0ul);
    EXPECT_EQ(self->blocked.sig[1], ~0ul);  // the classic call keeps word 1
    EXPECT_EQ(sys_ssetmask(~0), 0);
    EXPECT_EQ(self->blocked.sig[0], ~UNBLOCKABLE);
    EXPECT_EQ(self->blocked.sig[1], 0ul);
}

TEST_F(Signals, ActionsForKillAndStopAreRefusedAndIgnoringDropsWhatIsQueued)
{
    signal_action act{};
    act.sa_handler = SIG_IGN_VALUE;
    EXPECT_EQ(do_sigaction(SIGKILL, &act, nullptr), -EINVAL);
    EXPECT_EQ(do_sigaction(SIGSTOP, &act, nullptr), -EINVAL);
    EXPECT_EQ(do_sigaction(0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(do_sigaction(65, nullptr, nullptr), -EINVAL);
    signal_action old;
    EXPECT_EQ(do_sigaction(SIGKILL, nullptr, &old), 0);

    sigaddset(&self->blocked, 40);
    send_sig(40, self, 1);
    send_sig(41, self, 1);
    send_sig(40, self, 1);
    EXPECT_EQ(nr_queued_signals, 3);
    act.sa_mask.sig[0] = ~0ul;
    EXPECT_EQ(do_sigaction(40, &act, nullptr), 0);
    EXPECT_EQ(nr_queued_signals, 1);
    EXPECT_FALSE(sigismember(&self->signal, 40));
    EXPECT_EQ(self->sig->action[39].sa_mask.sig[0], ~UNBLOCKABLE);
    siginfo info;
    EXPECT_EQ(dequeue(&info), 41);
    EXPECT_EQ(self->sigqueue_tail, &self->sigqueue);
}

TEST_F(Signals, BroadcastResults)
{
    // Everyone else refuses: the broadcast still returns 0.
    self->uid = self->euid = self->suid = 500;
    EXPECT_EQ(sys_kill(-1, SIGTERM), 0);
    EXPECT_EQ(other->signal.sig[0], 0ul);
    // Nobody else at all: no such process.
    proctest::reset();
    self = proctest::make_task(10);
    fake::current_task = self;
    EXPECT_EQ(sys_kill(-1, SIGTERM), -ESRCH);
    EXPECT_EQ(sys_kill(-77, SIGTERM), -ESRCH);
    EXPECT_EQ(kill_pg_info(SIGTERM, SEND_SIG_KERNEL, 0), -EINVAL);
}

TEST_F(Signals, QueueingCallMayNotClaimKernelOrKillCodes)
{
    siginfo info{};
    for (int code : {0, SI_KERNEL, 1}) {
        info.si_code = code;
        EXPECT_EQ(sys_rt_sigqueueinfo(11, 40, &info), -EPERM) << code;
    }
    info.si_code = SI_QUEUE;
    info.fields._pad[5] = 1234;
    EXPECT_EQ(sys_rt_sigqueueinfo(11, 40, &info), 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(999, 40, &info), -ESRCH);
    fake::current_task = other;
    siginfo got;
    EXPECT_EQ(dequeue_signal(&other->blocked, &got), 40);
    EXPECT_EQ(got.si_signo, 40);
    EXPECT_EQ(got.fields._pad[5], 1234);
}

TEST_F(Signals, TimedWaitArguments)
{
    sigset_t these{{1ul << (SIGUSR1 - 1), 0}};
    struct {
        long sec, nsec;
    } ts = {0, 1000000000};
    EXPECT_EQ(sys_rt_sigtimedwait(&these, nullptr, &ts, 8), -EINVAL);
    ts = {-1, 0};
    EXPECT_EQ(sys_rt_sigtimedwait(&these, nullptr, &ts, 8), -EINVAL);
    ts = {0, 0};
    EXPECT_EQ(sys_rt_sigtimedwait(&these, nullptr, &ts, 8), -EAGAIN);
    sigaddset(&self->blocked, SIGUSR1);
    send_sig(SIGUSR1, self, 1);
    siginfo info;
    EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &ts, 8), SIGUSR1);
    EXPECT_EQ(info.si_signo, SIGUSR1);
    // Woken early with nothing for it.
    proctest::timeout_left = 5;
    ts = {1, 0};
    EXPECT_EQ(sys_rt_sigtimedwait(&these, nullptr, &ts, 8), -EINTR);
    EXPECT_TRUE(sigismember(&self->blocked, SIGUSR1));  // restored
}

}  // namespace
