// The life of a released Unix sock that still has buffers charged to it:
// its deferred destruction, run by a timer outside the big kernel lock; an
// empty datagram that must hold its sender as any other buffer does; and a
// connect whose listener is released while the connector sleeps.
#include <gtest/gtest.h>
#include "net_fakes.h"
#include <vemox/af_unix.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/smp_lock.h>

// What the family calls of the file, name and socket layers, and the big
// kernel lock's word, which a test sets to stand for another processor.
extern "C" {
spinlock_t kernel_flag = SPIN_LOCK_UNLOCKED;
}
files_stat_struct files_stat = {0, 0, 64};
family_ops* unix_ops;
int sock_register(family_ops* ops)
{
    unix_ops = ops;
    return 0;
}
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
dentry* do_mknod(const char*, int, kdev_t) { return ERR_PTR<dentry>(-EPERM); }
dentry* open_namei(const char*, int, int) { return ERR_PTR<dentry>(-ENOENT); }
void dput(dentry*) {}
socket* socki_lookup(inode* i) { return reinterpret_cast<socket*>(&i->u); }
int send_sig(unsigned long, task_struct*, int) { return 0; }
void lock_kernel() {}
void unlock_kernel() {}

namespace {

// The fakes made fresh; the family registered once.
void fresh_family()
{
    netfake::fresh();
    static bool registered = (sk_init(), unix_proto_init(nullptr), true);
    (void)registered;
}

// An abstract name: a zero byte, then the text.
struct abstract_name {
    explicit abstract_name(const char* text)
    {
        auto* a = reinterpret_cast<sockaddr_un*>(buf);
        a->sun_family = AF_UNIX;
        size_t n = strlen(text);
        memcpy(a->sun_path + 1, text, n);
        len = int(2 + 1 + n);
    }
    sockaddr* addr() { return reinterpret_cast<sockaddr*>(buf); }
    char buf[MAX_SOCK_ADDR] = {};
    int len;
};

struct held_case {
    const char* what;
    bool other_processor;  // the lock's word is taken
    int interrupted_depth;  // the lock depth of the task the timer interrupted
};

// A stream sock released while a buffer it sent is still charged to it,
// then uncharged: the timer must not free the sock while anyone may still
// be inside that buffer's destructor, that is while the kernel lock is held.
TEST(UnixDestroy, TimerFreesOnlyWhileNobodyHoldsTheKernelLock)
{
    fresh_family();
    const held_case cases[] = {
        {"another processor holds the lock", true, -1},
        {"the interrupted task holds the lock", false, 0},
    };
    for (const held_case& c : cases) {
        socket sock{};
        sock.type = SOCK_STREAM;
        ASSERT_EQ(unix_ops->create(&sock, 0), 0) << c.what;
        struct sock* sk = sock.sock;
        int socks = unix_nr_socks;
        sk_buff* skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
        ASSERT_NE(skb, nullptr) << c.what;
        sock.ops->release(&sock, nullptr);
        ASSERT_EQ(unix_nr_socks, socks) << c.what << ": charged, kept";
        timer_list* t = netfake::last_timer;
        ASSERT_EQ(t, &sk->timer) << c.what;
        kfree_skb(skb);

        kernel_flag.lock = c.other_processor;
        netfake::task.lock_depth = c.interrupted_depth;
        unsigned long armed = netfake::timers_added;
        t->function(t->data);
        EXPECT_EQ(unix_nr_socks, socks) << c.what << ": freed under the lock";
        EXPECT_EQ(netfake::timers_added, armed + 1) << c.what;
        EXPECT_EQ(t->expires, jiffies + 1) << c.what << ": looked at again next tick";
        EXPECT_EQ(kernel_flag.lock, c.other_processor ? 1u : 0u) << c.what;

        kernel_flag.lock = 0;
        netfake::task.lock_depth = -1;
        t->function(t->data);
        EXPECT_EQ(unix_nr_socks, socks - 1) << c.what << ": freed once the lock is free";
        EXPECT_EQ(kernel_flag.lock, 0u) << c.what << ": given back";
    }
}

// An empty datagram waiting on its receiver's queue names its sender, whose
// write_space its destructor calls: released meanwhile, the sender must wait
// for it as for any buffer charged to it.
TEST(UnixDestroy, AnEmptyDatagramHoldsItsSender)
{
    fresh_family();
    abstract_name name("receiver");

    int socks = unix_nr_socks;
    socket rsock{}, ssock{};
    rsock.type = ssock.type = SOCK_DGRAM;
    ASSERT_EQ(unix_ops->create(&rsock, 0), 0);
    ASSERT_EQ(unix_ops->create(&ssock, 0), 0);
    ASSERT_EQ(rsock.ops->bind(&rsock, name.addr(), name.len), 0);
    ASSERT_EQ(ssock.ops->connect(&ssock, name.addr(), name.len, 0), 0);
    char byte = 0;
    iovec iov = {&byte, 0};
    msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    scm_cookie scm{};
    ASSERT_EQ(ssock.ops->sendmsg(&ssock, &msg, 0, &scm), 0);
    struct sock* sender = ssock.sock;
    ASSERT_EQ(skb_queue_len(&rsock.sock->recv_queue), 1u);
    EXPECT_GT(atomic_read(&sender->send_alloc), 0) << "the empty datagram is charged to its sender";

    netfake::last_timer = nullptr;
    ssock.ops->release(&ssock, nullptr);
    EXPECT_EQ(unix_nr_socks, socks + 2) << "the sender was freed under its waiting datagram";
    ASSERT_EQ(netfake::last_timer, &sender->timer);

    // The receiver goes, and the datagram with it; then the sender's timer.
    rsock.ops->release(&rsock, nullptr);
    EXPECT_EQ(atomic_read(&sender->send_alloc), 0);
    netfake::task.lock_depth = -1;
    sender->timer.function(sender->timer.data);
    netfake::task.lock_depth = 0;
    EXPECT_EQ(unix_nr_socks, socks);
}

// Each allocation of a connect that may sleep lets another task release
// the listener: the connect must then be refused, and no connection request
// may be left on the dead listener's queue, where nothing would ever free
// it or the server side it carries.
int sleeps_left;
socket* listener_to_release;

void release_listener_at_the_chosen_sleep()
{
    if (listener_to_release && --sleeps_left == 0) {
        listener_to_release->ops->release(listener_to_release, nullptr);
        listener_to_release = nullptr;
    }
}

TEST(UnixConnect, AListenerReleasedWhileTheConnectorSleepsRefusesIt)
{
    fresh_family();
    abstract_name name("listener");

    int cases = 0;
    for (int at = 1;; at++) {
        int socks = unix_nr_socks;
        socket lsock{}, csock{};
        lsock.type = csock.type = SOCK_STREAM;
        ASSERT_EQ(unix_ops->create(&lsock, 0), 0);
        ASSERT_EQ(unix_ops->create(&csock, 0), 0);
        ASSERT_EQ(lsock.ops->bind(&lsock, name.addr(), name.len), 0);
        ASSERT_EQ(lsock.ops->listen(&lsock, 5), 0);
        struct sock* lsk = lsock.sock;

        netfake::last_timer = nullptr;
        sleeps_left = at;
        listener_to_release = &lsock;
        netfake::on_sleeping_kmalloc = release_listener_at_the_chosen_sleep;
        int ret = csock.ops->connect(&csock, name.addr(), name.len, 0);
        netfake::on_sleeping_kmalloc = nullptr;
        bool released = !listener_to_release;
        if (!released) {
            // The connect ended before this many sleeps: every one was tried.
            EXPECT_EQ(ret, 0);
            csock.ops->release(&csock, nullptr);
            lsock.ops->release(&lsock, nullptr);
            break;
        }
        cases++;
        EXPECT_EQ(ret, -ECONNREFUSED) << "listener released at sleep " << at;
        // Released before the lookup, the listener went at once; released
        // after it, the connect's hold kept it for its timer.
        bool deferred = netfake::last_timer == &lsk->timer;
        if (deferred) {
            EXPECT_TRUE(skb_queue_empty(&lsk->recv_queue)) << "a request queued on the dead listener at sleep " << at;
        }

        csock.ops->release(&csock, nullptr);
        if (deferred) {
            skb_queue_purge(&lsk->recv_queue);
            netfake::task.lock_depth = -1;
            lsk->timer.function(lsk->timer.data);
            netfake::task.lock_depth = 0;
        }
        EXPECT_EQ(unix_nr_socks, socks) << "sleep " << at;
    }
    EXPECT_GE(cases, 2) << "the name and the request are both made where the connect may sleep";
}

}  // namespace
