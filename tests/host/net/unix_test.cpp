// Unix-domain name forms and hashes, and the collector of sockets in
// flight over graphs built by hand: socks with files, buffers carrying
// those files on other socks' queues, and connection requests.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>
#include "net_fakes.h"
#include <vemox/af_unix.h>

// The socket layer and the rest of the family are not linked: the table
// and the inode's socket come from here.
sock* unix_socket_table[UNIX_HASH_SIZE + 1];
socket* socki_lookup(inode* i) { return reinterpret_cast<socket*>(&i->u); }

namespace {

struct name_case {
    const char* what;
    const char* bytes;
    int len;
    int result;
};

TEST(UnixNames, FormsAndLengths)
{
    static char path108[109];
    memset(path108, 'p', 108);
    const name_case cases[] = {
        {"family alone", "", 2, -EINVAL},
        {"one path byte", "a", 3, 4},
        {"path cut at its first zero", "ab\0cd", 7, 5},
        {"one zero byte: abstract", "\0", 3, 3},
        {"abstract with zeros inside", "\0ab\0c", 7, 7},
        {"longest path", path108, 110, 111},
        {"longest abstract", "\0", 110, 110},
        {"one byte too long", path108, 111, -EINVAL},
    };
    for (const name_case& c : cases) {
        char buf[MAX_SOCK_ADDR] = {};
        auto* a = reinterpret_cast<sockaddr_un*>(buf);
        a->sun_family = AF_UNIX;
        memcpy(a->sun_path, c.bytes, c.len > 2 ? std::min(c.len - 2, 108) : 0);
        unsigned hash = 0xdead;
        EXPECT_EQ(unix_mkname(a, c.len, &hash), c.result) << c.what;
        if (c.result > 0 && !c.bytes[0]) {
            EXPECT_EQ(hash, unix_hash_name(a, c.len)) << c.what;
        }
        if (c.result > 0 && c.bytes[0]) {
            EXPECT_EQ(hash, 0xdeadu) << c.what << ": paths are not hashed";
        }
    }
    char buf[MAX_SOCK_ADDR] = {};
    auto* a = reinterpret_cast<sockaddr_un*>(buf);
    unsigned hash;
    a->sun_family = 2;
    a->sun_path[0] = 'x';
    EXPECT_EQ(unix_mkname(a, 4, &hash), -EINVAL);
    EXPECT_EQ(unix_mkname(nullptr, 4, &hash), -EINVAL);
}

TEST(UnixNames, HashesTakeEveryByte)
{
    char one[MAX_SOCK_ADDR] = {}, two[MAX_SOCK_ADDR] = {};
    auto* a = reinterpret_cast<sockaddr_un*>(one);
    auto* b = reinterpret_cast<sockaddr_un*>(two);
    a->sun_family = b->sun_family = AF_UNIX;
    memcpy(a->sun_path, "\0ab\0c", 5);
    memcpy(b->sun_path, "\0ab\0d", 5);
    unsigned ha, hb, ha2;
    unix_mkname(a, 7, &ha);
    unix_mkname(b, 7, &hb);
    unix_mkname(a, 7, &ha2);
    EXPECT_EQ(ha, ha2);
    EXPECT_NE(ha, hb);
    // The folded hash mixes the high half into the bucket bits.
    EXPECT_NE(unix_hash_bucket(ha, SOCK_STREAM), unix_hash_bucket(ha, SOCK_DGRAM));
    EXPECT_LT(unix_hash_bucket(ha, SOCK_STREAM), 16u);
}

// ---------------------------------------------------------------------------
// The collector.

socket_ops unix_like_ops = {AF_UNIX, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr};
std::set<sk_buff*> freed;

// What the family's destructor does for the collector: the files stop
// being in flight and their references go.
void record_destruct(sk_buff* skb)
{
    freed.insert(skb);
    if (scm_file_list* fpl = UNIXCB(skb)->fp) {
        for (int i = 0; i < fpl->count; i++) {
            unix_notinflight(fpl->fp[i]);
            fpl->fp[i]->f_count--;
        }
        delete fpl;
        UNIXCB(skb)->fp = nullptr;
    }
}

struct node {
    inode ino{};
    dentry d{};
    file f{};
    socket* s;
    sock* sk;
};

class Collector : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<node>> nodes;

    void SetUp() override
    {
        netfake::reset();
        skb_init();
        sk_init();
        freed.clear();
        memset(unix_socket_table, 0, sizeof(unix_socket_table));
    }
    void TearDown() override
    {
        for (auto& n : nodes) {
            skb_queue_purge(&n->sk->recv_queue);
            n->sk->dead = 1;
            n->sk->destruct = nullptr;
            sk_free(n->sk);
        }
    }

    void link(sock* sk)
    {
        sock** head = &unix_socket_table[UNIX_HASH_SIZE];
        sk->next = *head;
        sk->prev = nullptr;
        if (*head)
            (*head)->prev = sk;
        *head = sk;
        unix_sk(sk)->chain = head;
    }

    // An open Unix socket with one descriptor.
    node* open_socket()
    {
        nodes.push_back(std::make_unique<node>());
        node* n = nodes.back().get();
        n->ino.i_sock = 1;
        n->d.d_inode = &n->ino;
        n->f.f_dentry = &n->d;
        n->f.f_count = 1;
        n->s = socki_lookup(&n->ino);
        n->s->ops = &unix_like_ops;
        n->s->type = SOCK_DGRAM;
        n->s->file = &n->f;
        n->sk = sk_alloc(AF_UNIX, GFP_KERNEL, 1);
        sock_init_data(n->s, n->sk);
        link(n->sk);
        return n;
    }

    // A server side made by a connector: no socket of its own yet.
    sock* server_side()
    {
        sock* sk = sk_alloc(AF_UNIX, GFP_KERNEL, 1);
        sock_init_data(nullptr, sk);
        link(sk);
        extra.push_back(sk);
        return sk;
    }
    std::vector<sock*> extra;

    // A message on to's queue carrying what's file.
    sk_buff* send_file(node* what, sock* to)
    {
        sk_buff* skb = alloc_skb(1, GFP_KERNEL);
        auto* fpl = new scm_file_list;
        fpl->count = 1;
        fpl->fp[0] = &what->f;
        what->f.f_count++;
        unix_inflight(&what->f);
        UNIXCB(skb)->fp = fpl;
        UNIXCB(skb)->attr = 0;
        skb->destructor = record_destruct;
        skb_queue_tail(&to->recv_queue, skb);
        return skb;
    }

    sk_buff* connection_request(sock* server, sock* listener)
    {
        sk_buff* skb = alloc_skb(1, GFP_KERNEL);
        UNIXCB(skb)->fp = nullptr;
        UNIXCB(skb)->attr = MSG_SYN;
        skb->sk = server;
        skb->destructor = record_destruct;
        skb_queue_tail(&listener->recv_queue, skb);
        return skb;
    }
};

TEST_F(Collector, ATwoSocketCycleIsFreed)
{
    node* a = open_socket();
    node* b = open_socket();
    sk_buff* to_b = send_file(a, b->sk);
    sk_buff* to_a = send_file(b, a->sk);
    unix_gc();
    EXPECT_TRUE(freed.empty());  // both still open
    a->f.f_count--;
    b->f.f_count--;
    unix_gc();
    EXPECT_EQ(freed, (std::set<sk_buff*>{to_a, to_b}));
    EXPECT_EQ(unix_sk(a->sk)->inflight, 0);
    EXPECT_TRUE(skb_queue_empty(&a->sk->recv_queue));
}

TEST_F(Collector, ASocketSentToItselfIsFreed)
{
    node* a = open_socket();
    sk_buff* self = send_file(a, a->sk);
    a->f.f_count--;
    unix_gc();
    EXPECT_EQ(freed, std::set<sk_buff*>{self});
}

TEST_F(Collector, AnOpenSocketInFlightIsARootAndKeepsWhatItHolds)
{
    node* a = open_socket();
    node* b = open_socket();
    send_file(a, a->sk);           // a: use count 2, one in flight
    send_file(b, a->sk);           // b reachable only through a's queue
    b->f.f_count--;
    EXPECT_EQ(a->f.f_count, 2u);
    unix_gc();
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(skb_queue_len(&a->sk->recv_queue), 2u);
}

TEST_F(Collector, AConnectionRequestKeepsItsServerSideReachable)
{
    node* listener = open_socket();
    node* c = open_socket();
    sock* server = server_side();
    connection_request(server, listener->sk);
    // The server side holds the only reference to c.
    send_file(c, server);
    c->f.f_count--;
    unix_gc();
    EXPECT_TRUE(freed.empty());
    // Once the server side is dead its request no longer counts.
    server->dead = 1;
    unix_gc();
    EXPECT_EQ(freed.size(), 1u);
    skb_queue_purge(&server->recv_queue);
    skb_queue_purge(&listener->sk->recv_queue);
    sk_free(server);
    extra.clear();
}

// The listener's own file waiting on a connection it has not accepted:
// closing the connector first and the listener's descriptor last releases
// no sock at that last close, so the close itself has to collect. The
// descriptor being closed still counts in the file's use count.
TEST_F(Collector, ClosingTheLastDescriptorOutsideMessagesCollects)
{
    node* listener = open_socket();
    sock* server = server_side();
    connection_request(server, listener->sk);
    sk_buff* held = send_file(listener, server);
    unix_gc();  // the connector's release: the listener is still open
    EXPECT_TRUE(freed.empty());
    // A close that leaves another descriptor open collects nothing.
    listener->f.f_count++;
    unix_descriptor_closing(&listener->f);
    EXPECT_TRUE(freed.empty());
    listener->f.f_count--;
    unix_descriptor_closing(&listener->f);
    EXPECT_EQ(freed, std::set<sk_buff*>{held});
    EXPECT_EQ(unix_sk(listener->sk)->inflight, 0);
    EXPECT_EQ(listener->f.f_count, 1u);  // the closing descriptor's own
    // A socket with nothing in flight costs its closes no collection.
    node* plain = open_socket();
    send_file(listener, plain->sk);
    unix_descriptor_closing(&plain->f);
    EXPECT_EQ(freed.size(), 1u);
    skb_queue_purge(&server->recv_queue);
    skb_queue_purge(&listener->sk->recv_queue);
    sk_free(server);
    extra.clear();
}

}  // namespace
