// The life of a released Unix sock that still has buffers charged to it:
// its deferred destruction, run by a timer outside the big kernel lock.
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
    netfake::fresh();
    static bool registered = (sk_init(), unix_proto_init(nullptr), true);
    (void)registered;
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

}  // namespace
