// The protocol socket core on a fake socket: the socket-level options,
// memory accounting and its limits, the blocking send allocation, receive
// admission and deferred destruction.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/fasync.h>
#include <vemox/sock.h>

namespace {

class Sock : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        sk_init();
        skb_init();
        s = new netfake::fake_socket;
        sk = s->sk;
    }
    void TearDown() override { delete s; }

    int set(int opt, int value, int len = 4) { return sock_setsockopt(&s->sock, SOL_SOCKET, opt, (char*)&value, len); }
    int get(int opt, void* value, int* len) { return sock_getsockopt(&s->sock, SOL_SOCKET, opt, (char*)value, len); }
    int get_int(int opt)
    {
        int v = -12345, len = 4;
        EXPECT_EQ(get(opt, &v, &len), 0);
        EXPECT_EQ(len, 4);
        return v;
    }

    netfake::fake_socket* s;
    struct sock* sk;
};

TEST_F(Sock, InitialValues)
{
    EXPECT_EQ(sk->recv_buf, 65535);
    EXPECT_EQ(sk->send_buf, 65535);
    EXPECT_EQ(sk->alloc_mask, 0x15u);
    EXPECT_EQ(sk->state, TCP_CLOSE);
    EXPECT_EQ(sk->type, SOCK_DGRAM);
    EXPECT_EQ(s->sock.sock, sk);
    EXPECT_EQ(sk->sleep, &s->sock.wait);
    EXPECT_EQ(sk->peer_cred.pid, 0);
    EXPECT_EQ(sk->peer_cred.uid, -1);
    EXPECT_EQ(sk->peer_cred.gid, -1);
}

TEST_F(Sock, BufferSizesAreCappedDoubledAndFloored)
{
    struct { int opt, value, want; } cases[] = {
        {SO_SNDBUF, 100, 2048},   {SO_SNDBUF, 70000, 131070}, {SO_SNDBUF, -1, 131070},
        {SO_SNDBUF, 5000, 10000}, {SO_RCVBUF, 0, 256},        {SO_RCVBUF, -1, 131070},
        {SO_RCVBUF, 1000, 2000},
    };
    for (auto c : cases) {
        EXPECT_EQ(set(c.opt, c.value), 0);
        EXPECT_EQ(get_int(c.opt), c.want) << c.opt << " " << c.value;
    }
}

TEST_F(Sock, QueuePriorityAboveSixNeedsTheCapability)
{
    struct { int value; int privileged; int want; } cases[] = {
        {6, 0, 0}, {7, 0, -EPERM}, {-1, 0, -EPERM}, {7, 1, 0}, {-1, 1, 0},
    };
    for (auto c : cases) {
        fake::has_capability = c.privileged;
        sk->priority = 0;
        EXPECT_EQ(set(SO_QUEUEPRIO, c.value), c.want) << c.value;
        EXPECT_EQ(sk->priority, c.want ? 0u : (unsigned)c.value);
    }
}

TEST_F(Sock, LingerNeedsEightBytesAndReadsBackWhatFits)
{
    linger l = {1, 30};
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_LINGER, (char*)&l, 4), -EINVAL);
    EXPECT_EQ(sk->linger_on, 0);
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_LINGER, (char*)&l, 8), 0);
    EXPECT_EQ(sk->linger_on, 1);
    EXPECT_EQ(sk->linger_time, 30);

    int buf[2] = {-1, -1};
    int len = 4;
    EXPECT_EQ(get(SO_LINGER, buf, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], -1);
    len = 100;
    EXPECT_EQ(get(SO_LINGER, buf, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(buf[1], 30);
    l.l_onoff = 0;
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_LINGER, (char*)&l, 8), 0);
    EXPECT_EQ(sk->linger_on, 0);
}

TEST_F(Sock, ErrorIsTakenOnceThenTheSoftErrorThenZero)
{
    sk->err = 111;
    sk->soft_err = 113;
    EXPECT_EQ(get_int(SO_ERROR), 111);
    EXPECT_EQ(get_int(SO_ERROR), 113);
    EXPECT_EQ(get_int(SO_ERROR), 0);
}

TEST_F(Sock, ShortValuesBadLengthsAndUnknownOptions)
{
    for (int opt : {SO_DEBUG, SO_SNDBUF, SO_LINGER, SO_DEVICEBIND, 99})
        EXPECT_EQ(set(opt, 1, 3), -EINVAL) << opt;
    for (int opt : {SO_TYPE, SO_ERROR, 15, SO_PEERIDENT, SO_RCVLOWAT, SO_RCVTIMEO, 22, 24, 99})
        EXPECT_EQ(set(opt, 1), -ENOPROTOOPT) << opt;
    int v, len = 4;
    for (int opt : {15, 22, SO_DEVICEBIND, SO_FILTERATTACH, SO_FILTERDETACH, 99})
        EXPECT_EQ(get(opt, &v, &len), -ENOPROTOOPT) << opt;
    len = -1;
    EXPECT_EQ(get(SO_TYPE, &v, &len), -EFAULT);
    EXPECT_EQ(get_int(SO_RCVLOWAT), 1);
    long tv[2] = {5, 5};
    len = 8;
    EXPECT_EQ(get(SO_SNDTIMEO, tv, &len), 0);
    EXPECT_EQ(tv[0], 0);
    EXPECT_EQ(tv[1], 0);
}

TEST_F(Sock, FlagsAndCredentialPassing)
{
    EXPECT_EQ(set(SO_REUSEADDR, 5), 0);
    EXPECT_EQ(sk->reuse_addr, 1);
    EXPECT_EQ(get_int(SO_REUSEADDR), 1);
    EXPECT_EQ(set(SO_RECVCREDS, 1), 0);
    EXPECT_EQ(s->sock.pass_creds, 1);
    EXPECT_EQ(get_int(SO_RECVCREDS), 1);
    fake::has_capability = 0;
    EXPECT_EQ(set(SO_DEBUG, 1), -EACCES);
    EXPECT_EQ(set(SO_DEBUG, 0), 0);
    scm_creds c;
    int len = 12;
    EXPECT_EQ(get(SO_PEERIDENT, &c, &len), 0);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(c.uid, -1);
}

TEST_F(Sock, DeviceBindingWithAZeroWordOrAFullLengthName)
{
    sk->bound_dev = 4;
    int zero[4] = {0, 1, 2, 3};
    for (int len : {4, 16}) {
        EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_DEVICEBIND, (char*)zero, len), 0);
        EXPECT_EQ(sk->bound_dev, 0);
        sk->bound_dev = 4;
    }
    // Sixteen name bytes and nothing behind them that may be read: the name
    // is looked up terminated (no device of that name exists yet).
    char* page = static_cast<char*>(malloc(32));
    memcpy(page, "abcdefghijklmnop", 16);
    fake::fault_begin = page + 16;
    fake::fault_end = page + 32;
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_DEVICEBIND, page, 16), -EINVAL);
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_DEVICEBIND, page, 100), -EINVAL);
    fake::fault_begin = fake::fault_end = nullptr;
    free(page);
    fake::has_capability = 0;
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_DEVICEBIND, (char*)zero, 4), -EPERM);
}

TEST_F(Sock, FilterOptions)
{
    char prog[16] = {};
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_FILTERATTACH, prog, 16), -EINVAL);
    EXPECT_EQ(set(SO_FILTERDETACH, 0), -ENOENT);
}

TEST_F(Sock, OptionMemoryStaysBelowTheLimit)
{
    void* p = sock_kmalloc(sk, 10240, GFP_KERNEL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(atomic_read(&sk->opt_alloc), 0);
    p = sock_kmalloc(sk, 10239, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(atomic_read(&sk->opt_alloc), 10239);
    EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
    sock_kfree_s(sk, p, 10239);
    EXPECT_EQ(atomic_read(&sk->opt_alloc), 0);
    netfake::kmalloc_fail = 1;
    EXPECT_EQ(sock_kmalloc(sk, 10, GFP_KERNEL), nullptr);
    EXPECT_EQ(atomic_read(&sk->opt_alloc), 0);
}

TEST_F(Sock, SendBuffersAreChargedAndUnchargedWithSpaceCallbacks)
{
    static int write_spaces;
    write_spaces = 0;
    sk->write_space = [](struct sock*) { write_spaces++; };
    sk->send_buf = 2048;
    sk_buff* a = sock_wmalloc(sk, 1000, 0, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(atomic_read(&sk->send_alloc), 1008);
    sk_buff* b = sock_wmalloc(sk, 1500, 0, GFP_KERNEL);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sock_wmalloc(sk, 10, 0, GFP_KERNEL), nullptr);  // charged past the limit
    sk_buff* forced = sock_wmalloc(sk, 10, 1, GFP_KERNEL);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(sock_wspace(sk), 0u);
    for (sk_buff* skb : {a, b, forced})
        kfree_skb(skb);
    EXPECT_EQ(atomic_read(&sk->send_alloc), 0);
    EXPECT_EQ(write_spaces, 3);
    sk->shutdown_mask = SEND_SHUTDOWN;
    EXPECT_EQ(sock_wspace(sk), 0u);
}

// The default callbacks wake the socket's queue only when someone sleeps
// on it, and send signals only when someone asked for them.
TEST_F(Sock, DefaultCallbacksWakeOnlyWhenSomeoneSleeps)
{
    ASSERT_NE(sk->sleep, nullptr);
    struct {
        const char* what;
        void (*call)(struct sock*);
    } calls[] = {
        {"data ready", [](struct sock* k) { k->data_ready(k, 1); }},
        {"write space", [](struct sock* k) { k->write_space(k); }},
        {"error report", [](struct sock* k) { k->error_report(k); }},
    };
    waitqueue sleeper = {nullptr, nullptr};
    fasync_struct signals{};
    for (auto& c : calls) {
        for (int state = 0; state < 3; state++) {
            for (bool async : {false, true}) {
                *sk->sleep = nullptr;  // 0: never used
                if (state >= 1)
                    init_waitqueue(sk->sleep);  // 1: emptied
                if (state == 2)
                    __add_wait_queue(sk->sleep, &sleeper);  // 2: a sleeper
                s->sock.async_list = async ? &signals : nullptr;
                int wakeups = fake::wakeups, asyncs = netfake::wake_asyncs;
                c.call(sk);
                EXPECT_EQ(fake::wakeups - wakeups, state == 2 ? 1 : 0) << c.what << ", queue state " << state;
                EXPECT_EQ(netfake::wake_asyncs - asyncs, async ? 1 : 0) << c.what << ", async " << async;
            }
        }
    }
    *sk->sleep = nullptr;
    s->sock.async_list = nullptr;
}

TEST_F(Sock, NonBlockingSendAllocationWithoutSpace)
{
    sk->send_buf = 2048;
    sk_buff* hog = sock_wmalloc(sk, 4000, 1, GFP_KERNEL);
    int err = 0;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_TRUE(s->sock.flags & SO_NOSPACE);
    // Blocking with a signal pending.
    netfake::task.sigpending = 1;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -ERESTARTSYS);
    netfake::task.sigpending = 0;
    // A pending error comes first and is taken.
    sk->err = 32;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -32);
    EXPECT_EQ(sk->err, 0);
    kfree_skb(hog);
    sk_buff* skb = sock_alloc_send_skb(sk, 100, 0, 1, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->sk, sk);
    kfree_skb(skb);
    sk->shutdown_mask = SEND_SHUTDOWN;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 0, 1, &err), nullptr);
    EXPECT_EQ(err, -EPIPE);
}

TEST_F(Sock, ReceiveAdmissionChargesQueuesAndRefusesAtTheLimit)
{
    static int ready;
    ready = 0;
    sk->data_ready = [](struct sock*, int) { ready++; };
    sk->recv_buf = 300;
    sk_buff* a = alloc_skb(200, GFP_KERNEL);
    EXPECT_EQ(sock_queue_recv(sk, a), 0);
    EXPECT_EQ(atomic_read(&sk->recv_alloc), 208);
    EXPECT_EQ(sock_rspace(sk), 92u);
    sk_buff* b = alloc_skb(92, GFP_KERNEL);  // 96 charged: 304 >= 300
    EXPECT_LT(sock_queue_recv(sk, b), 0);
    kfree_skb(b);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(skb_queue_len(&sk->recv_queue), 1u);
    kfree_skb(skb_dequeue(&sk->recv_queue));
    EXPECT_EQ(atomic_read(&sk->recv_alloc), 0);
}

TEST_F(Sock, DestructionWaitsForChargedBuffersOnTheTimer)
{
    netfake::fake_socket* other = new netfake::fake_socket;
    struct sock* osk = other->sk;
    sk_buff* skb = sock_wmalloc(osk, 100, 0, GFP_KERNEL);
    osk->dead = 1;
    other->sock.sock = nullptr;
    sklist_destroy_socket(nullptr, osk);
    EXPECT_EQ(netfake::timers_added, 1);
    EXPECT_EQ(netfake::last_timer, &osk->timer);
    EXPECT_EQ(osk->timer.expires, 1000u + 1000u);
    // The buffer is freed: the next expiry frees the sock.
    osk->write_space = [](struct sock*) {};
    kfree_skb(skb);
    netfake::last_timer = nullptr;
    osk->timer.function(osk->timer.data);
    EXPECT_EQ(netfake::timers_added, 1);
    // other->sk was freed with the timer; the fake socket is gone too.
    operator delete(other);
}

TEST_F(Sock, SocketListsInsertAtTheHeadAndRemoveTheFirstOccurrence)
{
    struct sock a {}, b {}, c {};
    struct sock* list = nullptr;
    sklist_insert_socket(&list, &a);
    sklist_insert_socket(&list, &b);
    sklist_insert_socket(&list, &c);
    EXPECT_EQ(list, &c);
    sklist_remove_socket(&list, &b);
    EXPECT_EQ(list, &c);
    EXPECT_EQ(c.next, &a);
    sklist_remove_socket(&list, &c);
    EXPECT_EQ(list, &a);
}

TEST_F(Sock, OwnerOfSignalsThroughFcntl)
{
    fake::has_capability = 0;
    EXPECT_EQ(sock_no_fcntl(&s->sock, F_SETOWN, 100), 0);
    EXPECT_EQ(sock_no_fcntl(&s->sock, F_SETOWN, (unsigned long)-100), 0);
    EXPECT_EQ(sock_no_fcntl(&s->sock, F_GETOWN, 0), -100);
    EXPECT_EQ(sock_no_fcntl(&s->sock, F_SETOWN, 5), -EPERM);
    fake::has_capability = 1;
    EXPECT_EQ(sock_no_fcntl(&s->sock, F_SETOWN, 5), 0);
    EXPECT_EQ(sock_no_fcntl(&s->sock, 1, 0), -EINVAL);
}

TEST_F(Sock, OptionMemoryStillChargedAtFreeIsReported)
{
    netfake::fake_socket* other = new netfake::fake_socket;
    void* p = sock_kmalloc(other->sk, 40, GFP_KERNEL);
    delete other;
    EXPECT_EQ(netfake::count("<7>sk_free: optmem leakage (40 bytes) detected.\n"), 1);
    kfree(p);
}

}  // namespace
