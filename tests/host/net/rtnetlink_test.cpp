// Routing-netlink requests through real netlink sockets over a fake socket
// layer: acknowledgements, and requests deferred while the configuration
// lock is held, running once the last holder has left.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "net_fakes.h"
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/proc_fs.h>
#include <vemox/rtnetlink.h>
#include <vemox/scm.h>

extern "C" {
netdevice* dev_base;
}
int register_netdevice_notifier(notifier_block*) { return 0; }
// The neighbour rows of the link table; the neighbour code is not linked.
int neigh_add(sk_buff*, netlink_header*, rtattr**) { return -EINVAL; }
int neigh_delete(sk_buff*, netlink_header*, rtattr**) { return -EINVAL; }
int neigh_dump_info(sk_buff* skb, nl_dump_state*) { return int(skb->len); }
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
void sleep_on(waitqueue**) {}

namespace {
family_ops* netlink_family;
}
int sock_register(family_ops* ops)
{
    netlink_family = ops;
    return 0;
}
socket* sock_alloc() { return new socket{}; }
void sock_release(socket* sock)
{
    if (sock->ops)
        sock->ops->release(sock, nullptr);
    delete sock;
}

namespace {

class Rtnetlink : public ::testing::Test {
protected:
    socket user{};
    u32 seq = 1;

    void SetUp() override
    {
        netfake::reset();
        sk_init();
        skb_init();
        netfake::task.cap_effective = ~0u;
        static bool started;
        if (!started) {
            started = true;
            netlink_proto_init(nullptr);
            rtnetlink_init();
        }
        ASSERT_NE(netlink_family, nullptr);
        ASSERT_NE(rtnl, nullptr);
        user.type = SOCK_RAW;
        ASSERT_EQ(netlink_family->create(&user, NETLINK_ROUTE), 0);
        netlink_addr addr = {AF_NETLINK, 0, 0, 0};
        ASSERT_EQ(user.ops->bind(&user, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    void TearDown() override { user.ops->release(&user, nullptr); }

    // Sends a link request of the given type to the kernel.
    void send(u16 type, u16 flags)
    {
        struct {
            netlink_header h;
            link_msg body;
        } req = {};
        req.h.length = sizeof(req);
        req.h.type = type;
        req.h.flags = flags;
        req.h.seq = seq++;
        iovec iov = {&req, long(sizeof(req))};
        netlink_addr to = {AF_NETLINK, 0, 0, 0};
        msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        scm_cookie scm = {};
        ASSERT_EQ(user.ops->sendmsg(&user, &msg, sizeof(req), &scm), int(sizeof(req)));
    }
    // The error of the next acknowledgement queued for the user socket, or
    // 1 when none is queued.
    int ack()
    {
        sk_buff* skb = skb_dequeue(&user.sock->recv_queue);
        if (!skb)
            return 1;
        auto* h = reinterpret_cast<netlink_header*>(skb->data);
        int err = h->type == NETLINK_MSG_ERROR ? static_cast<netlink_error*>(netlink_data(h))->error : 2;
        EXPECT_EQ(h->length, 36u);
        kfree_skb(skb);
        return err;
    }
};

TEST_F(Rtnetlink, RequestsAreAcknowledgedAndCheckedForPrivilege)
{
    send(RTMSG_NEW_LINK, NETLINK_F_REQUEST);
    EXPECT_EQ(ack(), -EINVAL);  // no handler for type 16
    send(RTMSG_GET_LINK, 0);
    EXPECT_EQ(ack(), 1);  // no request flag: nothing
    send(RTMSG_GET_LINK, NETLINK_F_ACK);
    EXPECT_EQ(ack(), 0);
    netfake::task.cap_effective = 0;
    send(RTMSG_NEW_LINK, NETLINK_F_REQUEST);
    EXPECT_EQ(ack(), -EPERM);
}

TEST_F(Rtnetlink, RequestsWaitForTheExclusiveHolder)
{
    rtnl_lock();
    send(RTMSG_NEW_LINK, NETLINK_F_REQUEST);
    EXPECT_EQ(ack(), 1);
    rtnl_unlock();
    EXPECT_EQ(ack(), -EINVAL);
    EXPECT_EQ(atomic_read(&rtnl_rlockct), 0);
}

TEST_F(Rtnetlink, RequestsRunWhenTheLastSharedHolderLeaves)
{
    rtnl_shlock();
    rtnl_shlock();
    send(RTMSG_NEW_LINK, NETLINK_F_REQUEST);
    send(RTMSG_NEW_LINK, NETLINK_F_REQUEST | NETLINK_F_ACK);
    EXPECT_EQ(ack(), 1);
    rtnl_shunlock();
    EXPECT_EQ(ack(), 1);  // one holder left: still deferred
    rtnl_shunlock();
    EXPECT_EQ(ack(), -EINVAL);
    EXPECT_EQ(ack(), -EINVAL);
    EXPECT_EQ(ack(), 1);
    EXPECT_EQ(atomic_read(&rtnl_rlockct), 0);
    EXPECT_EQ(rtnl_wlockct, 0ul);
}

// A link dump larger than one part continues with the next device each
// time the reader takes a part, and ends with a multi-part end message
// whose body is the dump's final result.
TEST_F(Rtnetlink, ALinkDumpContinuesPartByPart)
{
    static netdevice devs[200];
    static char names[200][16];
    for (int i = 0; i < 200; i++) {
        std::string name = "dummy" + std::to_string(i);
        strcpy(names[i], name.c_str());
        devs[i] = netdevice{};
        devs[i].name = names[i];
        devs[i].ifindex = devs[i].iflink = i + 1;
        devs[i].mtu = 1500;
        devs[i].next = i + 1 < 200 ? &devs[i + 1] : nullptr;
    }
    dev_base = devs;
    send(RTMSG_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP);
    struct sock* sk = user.sock;
    EXPECT_EQ(skb_queue_len(&sk->recv_queue), 1u);
    int links = 0, parts = 0, last_index = 0;
    bool done = false;
    static char buf[4096];
    while (!done && parts < 10) {
        iovec iov = {buf, sizeof(buf)};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        scm_cookie scm = {};
        int n = user.ops->recvmsg(&user, &msg, sizeof(buf), MSG_NOWAIT, &scm);
        ASSERT_GT(n, 0);
        parts++;
        long len = n;
        for (auto* h = reinterpret_cast<netlink_header*>(buf); netlink_ok(h, len); h = netlink_next(h, &len)) {
            EXPECT_EQ(h->flags & NETLINK_F_MULTI, NETLINK_F_MULTI);
            if (h->type == NETLINK_MSG_DONE) {
                EXPECT_EQ(h->length, 20u);
                EXPECT_EQ(*static_cast<int*>(netlink_data(h)), 0);
                done = true;
                break;
            }
            ASSERT_EQ(h->type, RTMSG_NEW_LINK);
            int index = static_cast<link_msg*>(netlink_data(h))->index;
            EXPECT_EQ(index, last_index + 1);
            last_index = index;
            links++;
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(links, 200);
    EXPECT_GE(parts, 3);
    dev_base = nullptr;
}

}  // namespace
