// IPv4 reassembly on hand-made fragments: arrival orders, overlaps and
// duplicates, a fragment without payload, an unfragmented copy, the
// timeout's ICMP error, oversized datagrams and eviction under memory
// pressure.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/timer.h>

namespace {

struct icmp_record {
    int type, code;
    int frag_offset;  // of the datagram it is about, in bytes
};
std::vector<icmp_record> icmp_sent;
timer_list* armed;  // the timer last (re)armed

u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }

}  // namespace

void icmp_send(sk_buff* skb, int type, int code, u32)
{
    icmp_sent.push_back({type, code, (ntohs(ip_hdr(skb)->frag_off) & IP_OFFSET) * 8});
}

void mod_timer(timer_list* t, unsigned long expires)
{
    t->expires = expires;
    armed = t;
}

namespace {

constexpr u32 SRC = 0x0100000A;  // 10.0.0.1 as stored
constexpr u32 DST = 0x0200000A;

// One fragment: payload bytes [offset, offset + len) of datagram id, each
// byte being mark (or, with mark 0, a pattern of its datagram position).
sk_buff* fragment(u16 id, int offset, int len, bool more, char mark = 0, u32 saddr = SRC)
{
    sk_buff* skb = alloc_skb(len + 20 + 16, GFP_ATOMIC);
    skb_reserve(skb, 16);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20 + len));
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(20 + len));
    iph->id = htons(id);
    iph->frag_off = htons((u16)((offset / 8) | (more ? IP_MF : 0)));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = saddr;
    iph->daddr = DST;
    ip_send_check(iph);
    u8* p = reinterpret_cast<u8*>(iph + 1);
    for (int i = 0; i < len; i++)
        p[i] = mark ? (u8)mark : (u8)((offset + i) * 7 + 3);
    skb->network_hdr = skb->data;
    skb->pkt_type = PACKET_HOST;
    return skb;
}

// The payload of a reassembled datagram, after checking its header.
std::string payload_of(sk_buff* skb)
{
    const u8* h = skb->data;
    EXPECT_EQ(skb->network_hdr, skb->data);
    EXPECT_EQ(be16(h + 2), skb->len);
    EXPECT_EQ(be16(h + 6), 0) << "fragment field cleared";
    EXPECT_EQ(h[9], 17);
    return std::string(reinterpret_cast<const char*>(h + 20), skb->len - 20);
}

std::string pattern(int len)
{
    std::string s;
    for (int i = 0; i < len; i++)
        s += (char)(u8)(i * 7 + 3);
    return s;
}

class IpDefrag : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::fresh();
        icmp_sent.clear();
        armed = nullptr;
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        live = netfake::kmalloc_live;
    }
    void TearDown() override
    {
        // Whatever a test leaves queued is dropped, which must give back
        // every counted byte.
        sysctl_ipfrag_low_thresh = -1;
        ip_evictor();
        sysctl_ipfrag_low_thresh = 192 * 1024;
        sysctl_ipfrag_high_thresh = 256 * 1024;
        EXPECT_EQ(atomic_read(&ip_frag_mem), 0);
        EXPECT_EQ(netfake::kmalloc_live, live);
    }
    int live = 0;
};

struct piece {
    int offset, len;
    bool more;
    char mark;
};

}  // namespace

// Three 1480-byte cuts of a 4000-byte datagram in every arrival order, and
// overlapping pieces where the old data keeps the end of an earlier piece
// and the new data wins at the front of later ones.
TEST_F(IpDefrag, ArrivalOrdersAndOverlaps)
{
    struct {
        const char* name;
        std::vector<piece> pieces;
        std::string expect;
    } cases[] = {
        {"in order", {{0, 1480, true, 0}, {1480, 1480, true, 0}, {2960, 1040, false, 0}}, pattern(4000)},
        {"reversed", {{2960, 1040, false, 0}, {1480, 1480, true, 0}, {0, 1480, true, 0}}, pattern(4000)},
        {"last in the middle", {{1480, 1480, true, 0}, {2960, 1040, false, 0}, {0, 1480, true, 0}}, pattern(4000)},
        {"new overlaps the end of an earlier one", {{0, 16, true, 'a'}, {8, 16, false, 'b'}},
         std::string(16, 'a') + std::string(8, 'b')},
        {"new overlaps the front of a later one", {{16, 16, false, 'c'}, {0, 24, true, 'b'}},
         std::string(24, 'b') + std::string(8, 'c')},
        {"new covers a later one whole", {{8, 8, true, 'c'}, {24, 8, false, 'd'}, {0, 24, true, 'b'}},
         std::string(24, 'b') + std::string(8, 'd')},
        {"duplicate replaces the queued copy", {{0, 8, true, 'a'}, {0, 8, true, 'b'}, {8, 8, false, 'c'}},
         std::string(8, 'b') + std::string(8, 'c')},
    };
    u16 id = 100;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        sk_buff* whole = nullptr;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            const piece& p = c.pieces[i];
            whole = ip_defrag(fragment(id, p.offset, p.len, p.more, p.mark));
            if (i + 1 < c.pieces.size()) {
                ASSERT_EQ(whole, nullptr) << "complete after piece " << i;
            }
        }
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(payload_of(whole), c.expect);
        kfree_skb(whole);
        EXPECT_EQ(ip_statistics.IpReasmReqds, c.pieces.size());
        EXPECT_EQ(ip_statistics.IpReasmOKs, 1u);
        EXPECT_EQ(ip_statistics.IpReasmFails, 0u);
        EXPECT_EQ(atomic_read(&ip_frag_mem), 0) << "queue freed";
        id++;
    }
}

// The header of the offset-0 fragment is kept, whichever came first; its
// options make the reassembled header longer.
TEST_F(IpDefrag, FirstFragmentsHeaderIsKept)
{
    ASSERT_EQ(ip_defrag(fragment(7, 8, 8, false, 'z')), nullptr);
    sk_buff* first = alloc_skb(24 + 8 + 16, GFP_ATOMIC);
    skb_reserve(first, 16);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(first, 24 + 8));
    sk_buff* model = fragment(7, 0, 8, true, 'y');
    memcpy(iph, model->data, 20);
    kfree_skb(model);
    iph->ihl = 6;
    iph->tot_len = htons(32);
    memcpy(reinterpret_cast<u8*>(iph) + 20, "\x01\x01\x01\x00", 4);
    memset(reinterpret_cast<u8*>(iph) + 24, 'y', 8);
    first->network_hdr = first->data;
    sk_buff* whole = ip_defrag(first);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->len, 24u + 16);
    EXPECT_EQ(whole->data[0], 0x46);
    EXPECT_EQ(be16(whole->data + 2), 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(whole->data + 24), 16), std::string(8, 'y') + std::string(8, 'z'));
    kfree_skb(whole);
}

// A fragment without payload spoils its datagram; an unfragmented copy
// with the same identification replaces an incomplete one.
TEST_F(IpDefrag, EmptyFragmentFailsAndWholeCopyWins)
{
    ASSERT_EQ(ip_defrag(fragment(1, 0, 8, true)), nullptr);
    ASSERT_EQ(ip_defrag(fragment(1, 8, 8, true)), nullptr);
    EXPECT_EQ(ip_defrag(fragment(1, 16, 0, false)), nullptr);
    EXPECT_EQ(ip_statistics.IpReasmFails, 1u);
    EXPECT_EQ(ip_statistics.IpReasmOKs, 0u);
    EXPECT_EQ(atomic_read(&ip_frag_mem), 0) << "the datagram is dropped";

    ASSERT_EQ(ip_defrag(fragment(2, 8, 8, false)), nullptr);
    sk_buff* copy = fragment(2, 0, 16, false);
    EXPECT_EQ(ip_defrag(copy), copy);
    EXPECT_EQ(atomic_read(&ip_frag_mem), 0);
    kfree_skb(copy);

    // Not a fragment, no queue: returned as it is.
    sk_buff* plain = fragment(3, 0, 40, false);
    EXPECT_EQ(ip_defrag(plain), plain);
    kfree_skb(plain);
}

// A datagram missing its middle times out with one time-exceeded error
// about its first queued fragment, which ICMP sends only for offset 0.
TEST_F(IpDefrag, TimeoutReportsAboutFirstQueuedFragment)
{
    for (bool first_held : {true, false}) {
        SCOPED_TRACE(first_held ? "first fragment held" : "first fragment lost");
        icmp_sent.clear();
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        if (first_held) {
            ASSERT_EQ(ip_defrag(fragment(9, 0, 16, true)), nullptr);
        }
        ASSERT_EQ(ip_defrag(fragment(9, 32, 16, false)), nullptr);
        ASSERT_NE(armed, nullptr);
        EXPECT_EQ(armed->expires, jiffies + 3000);
        armed->function(armed->data);
        ASSERT_EQ(icmp_sent.size(), 1u);
        EXPECT_EQ(icmp_sent[0].type, ICMP_TIME_EXCEEDED);
        EXPECT_EQ(icmp_sent[0].code, ICMP_EXC_FRAGTIME);
        EXPECT_EQ(icmp_sent[0].frag_offset, first_held ? 0 : 32);
        EXPECT_EQ(ip_statistics.IpReasmTimeout, 1u);
        EXPECT_EQ(ip_statistics.IpReasmFails, 1u);
        EXPECT_EQ(atomic_read(&ip_frag_mem), 0);
        armed = nullptr;
    }
}

// A fragment reaching past 65535 bytes is refused; its queue then holds
// nothing and times out without an error.
TEST_F(IpDefrag, OversizedFragmentIsRefused)
{
    EXPECT_EQ(ip_defrag(fragment(4, 65528, 16, true, 'x', 0x0501A8C0)), nullptr);
    EXPECT_EQ(netfake::count("<6>Oversized packet received from 192.168.1.5\n"), 1);
    EXPECT_EQ(ip_statistics.IpReasmFails, 1u);
    ASSERT_NE(armed, nullptr);
    armed->function(armed->data);
    EXPECT_TRUE(icmp_sent.empty());
    EXPECT_EQ(ip_statistics.IpReasmTimeout, 0u);
}

// Filling to the high threshold evicts; so, with 300 KB of incomplete
// datagrams (queued under a raised threshold), does the next fragment once
// the threshold is back: the oldest queues go down to 192 KB and newer
// datagrams still complete.
TEST_F(IpDefrag, EvictionDownToLowThreshold)
{
    for (u16 id = 1; id < 400; id++)
        ASSERT_EQ(ip_defrag(fragment(id, 0, 1000, true, 0, SRC ^ (id & 63u))), nullptr);
    EXPECT_LE(atomic_read(&ip_frag_mem), 256 * 1024 + 2000);
    sysctl_ipfrag_low_thresh = -1;
    ip_evictor();
    sysctl_ipfrag_low_thresh = 192 * 1024;
    netfake::log.clear();

    sysctl_ipfrag_high_thresh = 512 * 1024;
    // Sources spread the datagrams over the hash chains.
    auto src = [](u16 id) { return SRC ^ (id & 63u); };
    u16 id = 0;
    while (atomic_read(&ip_frag_mem) < 300 * 1024) {
        id++;
        ASSERT_EQ(ip_defrag(fragment(id, 0, 1000, true, 0, src(id))), nullptr);
    }
    const u16 newest = id;
    sysctl_ipfrag_high_thresh = 256 * 1024;
    id++;
    ASSERT_EQ(ip_defrag(fragment(id, 0, 1000, true, 0, src(id))), nullptr);
    int one = 0;
    {
        sk_buff* probe = fragment(0, 0, 1000, true);
        one = probe->true_size;
        kfree_skb(probe);
    }
    EXPECT_LE(atomic_read(&ip_frag_mem), 192 * 1024 + one + 200);
    EXPECT_GT(atomic_read(&ip_frag_mem), 192 * 1024 - 2 * (one + 200));
    EXPECT_EQ(netfake::count("ip_evictor: memcount"), 0);

    // The oldest is gone: its last fragment opens a new, incomplete queue.
    EXPECT_EQ(ip_defrag(fragment(1, 1000, 8, false, 0, src(1))), nullptr);
    sk_buff* whole = ip_defrag(fragment(newest, 1000, 8, false, 0, src(newest)));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->len, 20u + 1008);
    kfree_skb(whole);
}

// A count that stays above the low threshold with no queue left is
// reported, and reassembly carries on.
TEST_F(IpDefrag, BrokenCountIsReportedNotFatal)
{
    ASSERT_EQ(ip_defrag(fragment(5, 0, 8, true)), nullptr);
    sysctl_ipfrag_high_thresh = 0;
    sysctl_ipfrag_low_thresh = -1;
    ASSERT_EQ(ip_defrag(fragment(6, 0, 8, true)), nullptr);
    EXPECT_EQ(netfake::count("<3>ip_evictor: memcount\n"), 1);
    sysctl_ipfrag_high_thresh = 256 * 1024;
    sysctl_ipfrag_low_thresh = 192 * 1024;
    sk_buff* whole = ip_defrag(fragment(6, 8, 8, false));
    ASSERT_NE(whole, nullptr);
    kfree_skb(whole);
}
