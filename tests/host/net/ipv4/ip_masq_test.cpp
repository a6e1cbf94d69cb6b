// Masquerading's table, states, slow timers, defence, helpers and control
// channel over the real code: lookups with unknown peers, the port range
// and its wrap, the failure messages' limit, both TCP state tables, the
// wheel's levels and cascade, expiry, the defence modes, the sequence
// corrections after a helper changed a payload's size, and option 76.
#include <gtest/gtest.h>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/skbuff.h>
#include <vemox/sysctl.h>
#include <vemox/proc_fs.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <uapi/mode.h>
#include <vemox/kernel.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <vemox/netdevice.h>

namespace {

std::vector<std::string> requested;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u32 INSIDE = addr(10, 0, 0, 2);
constexpr u32 PEER = addr(192, 0, 2, 9);
constexpr u32 OTHER_PEER = addr(198, 51, 100, 4);
constexpr u32 MADDR = addr(203, 0, 113, 1);

struct MasqTest : ::testing::Test {
    void SetUp() override
    {
        netfake::reset();
        requested.clear();
        static bool started = false;
        if (!started) {
            skb_init();
            ip_masq_init();
            started = true;
        }
        sysctl_ip_masq_udp_dloose = 0;
    }
    // Expires everything still hashed so that every test starts empty.
    void TearDown() override
    {
        for (int i = 0; i < IP_MASQ_TAB_SIZE; i++)
            while (!list_empty(&ip_masq_m_table[i])) {
                ip_masq* ms = list_entry(ip_masq_m_table[i].next, ip_masq, m_list);
                while (atomic_read(&ms->refcnt) > 3)
                    atomic_dec(&ms->refcnt);
                del_sltimer(&ms->timer);
                atomic_set(&ms->n_control, 0);
                ms->control = nullptr;
                masq_expire((unsigned long)ms);
            }
        for (auto& c : ip_masq_free_ports)
            atomic_set(&c, 40960);
        ip_masq_secure_tcp_set(0);
    }
};

ip_masq* new_udp(u16 sport, u32 daddr = PEER, u16 dport = 53, unsigned flags = 0, u16 mport = 0)
{
    return ip_masq_new(IPPROTO_UDP, MADDR, htons(mport), INSIDE, htons(sport), daddr, htons(dport), flags);
}

} // namespace

extern "C" int request_module(const char* name)
{
    requested.push_back(name);
    return 0;
}
// Integer settings written as text, as the sysctl layer would.
int proc_dointvec(ctl_table* t, int write, file*, void* buffer, size_t*)
{
    if (write)
        *(int*)t->data = atoi((const char*)buffer);
    return 0;
}
unsigned long page_cache_size;
int nr_free_pages;
long buffermem;
[[gnu::weak]] void mod_timer(timer_list* t, unsigned long expires) { t->expires = expires; }
unsigned long net_random() { return 7; }

TEST_F(MasqTest, CreationHashesWithThreeReferencesPlusTheCaller)
{
    ip_masq* ms = new_udp(1024);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(atomic_read(&ms->refcnt), 4);
    EXPECT_TRUE(ms->flags & IP_MASQ_F_HASHED);
    EXPECT_TRUE(ms->flags & IP_MASQ_F_NO_REPLY);
    EXPECT_FALSE(timer_pending(&ms->timer));
    EXPECT_EQ(ms->timeout, 180000u);   // state NONE
    EXPECT_EQ(atomic_read(&ip_masq_free_ports[0]), 40959);
    ip_masq_put(ms);
    EXPECT_TRUE(timer_pending(&ms->timer));
    EXPECT_EQ(ms->timer.expires, jiffies + 180000);
    // A lookup stops the timer again while the entry is in use.
    ip_masq* again = ip_masq_out_get(IPPROTO_UDP, INSIDE, htons(1024), PEER, htons(53));
    EXPECT_EQ(again, ms);
    EXPECT_FALSE(timer_pending(&ms->timer));
    ip_masq_put(again);
}

TEST_F(MasqTest, InboundLookupHonoursUnknownPeers)
{
    struct {
        const char* what;
        unsigned flags;
        u32 from;
        u16 from_port;
        bool found;
    } cases[] = {
        {"exact peer", 0, PEER, 53, true},
        {"other address, exact entry", 0, OTHER_PEER, 53, false},
        {"other port, exact entry", 0, PEER, 54, false},
        {"other address, address unknown", IP_MASQ_F_NO_DADDR, OTHER_PEER, 53, true},
        {"other port, address unknown", IP_MASQ_F_NO_DADDR, OTHER_PEER, 54, false},
        {"other port, port unknown", IP_MASQ_F_NO_DPORT, PEER, 54, true},
        {"anything, loose", IP_MASQ_F_DLOOSE, OTHER_PEER, 4000, true},
    };
    for (auto& c : cases) {
        ip_masq* ms = ip_masq_new(IPPROTO_TCP, MADDR, 0, INSIDE, htons(2000), PEER, htons(53), c.flags);
        ASSERT_NE(ms, nullptr) << c.what;
        ip_masq* got = ip_masq_in_get(IPPROTO_TCP, c.from, htons(c.from_port), MADDR, ms->mport);
        EXPECT_EQ(got != nullptr, c.found) << c.what;
        if (got)
            ip_masq_put(got);
        ip_masq_put(ms);
        TearDown();
    }
}

TEST_F(MasqTest, DynamicPortsRunThroughTheRangeAndWrap)
{
    masq_port = 65095;
    ip_masq* a = new_udp(1100);
    ip_masq* b = new_udp(1101);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ntohs(a->mport), 65095);
    EXPECT_EQ(ntohs(b->mport), 61000);
    // The same port towards another peer port is no clash (an unknown
    // remote address still matches any address).
    masq_port = 61000;
    ip_masq* c = new_udp(1102, OTHER_PEER, 54);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ntohs(c->mport), 61000);
    for (ip_masq* ms : {a, b, c})
        ip_masq_put(ms);
}

TEST_F(MasqTest, FailureMessagesStopAfterFourInARow)
{
    atomic_set(&ip_masq_free_ports[1], 0);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(ip_masq_new(IPPROTO_TCP, MADDR, 0, INSIDE, htons(3000), PEER, htons(80), 0), nullptr);
    EXPECT_EQ(netfake::count("no free ports"), 4);
    // A successful search re-arms the messages.
    atomic_set(&ip_masq_free_ports[1], 5);
    ip_masq* ms = ip_masq_new(IPPROTO_TCP, MADDR, 0, INSIDE, htons(3000), PEER, htons(80), 0);
    ASSERT_NE(ms, nullptr);
    atomic_set(&ip_masq_free_ports[1], 0);
    EXPECT_EQ(ip_masq_new(IPPROTO_TCP, MADDR, 0, INSIDE, htons(3001), PEER, htons(80), 0), nullptr);
    EXPECT_EQ(netfake::count("no free ports"), 5);
    ip_masq_put(ms);
}

TEST_F(MasqTest, ChosenPortClashNeedsPermission)
{
    ip_masq* a = new_udp(1200, PEER, 53, 0, 7000);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->flags & IP_MASQ_F_MPORT);
    EXPECT_EQ(atomic_read(&mport_count), 1);
    EXPECT_EQ(new_udp(1201, PEER, 53, 0, 7000), nullptr);
    EXPECT_EQ(netfake::count("Already used connection: UDP, 203.0.113.1:7000 => 192.0.2.9:53"), 1);
    ip_masq* b = new_udp(1201, PEER, 53, IP_MASQ_F_DUP_OK, 7000);
    EXPECT_NE(b, nullptr);
    ip_masq_put(a);
    ip_masq_put(b);
    TearDown();
    EXPECT_EQ(atomic_read(&mport_count), 0);
}

TEST_F(MasqTest, ExpiryFreesUnlessItControlsOthers)
{
    int live = netfake::kmalloc_live;
    int defrag = sysctl_ip_always_defrag;
    ip_masq* ctl = new_udp(1300);
    ip_masq* child = new_udp(1301);
    ip_masq_control_add(child, ctl);
    EXPECT_EQ(ip_masq_control_get(ctl), 1);
    ip_masq_put(ctl);
    ip_masq_put(child);
    EXPECT_EQ(sysctl_ip_always_defrag, defrag + 2);

    del_sltimer(&ctl->timer);
    masq_expire((unsigned long)ctl);   // still controls: stays, waits TIME_WAIT
    EXPECT_TRUE(ctl->flags & IP_MASQ_F_HASHED);
    EXPECT_TRUE(timer_pending(&ctl->timer));
    EXPECT_EQ(ctl->timer.expires, jiffies + 12000);

    del_sltimer(&child->timer);
    masq_expire((unsigned long)child);
    EXPECT_EQ(ip_masq_control_get(ctl), 0);
    del_sltimer(&ctl->timer);
    masq_expire((unsigned long)ctl);
    EXPECT_EQ(netfake::kmalloc_live, live);
    EXPECT_EQ(sysctl_ip_always_defrag, defrag);
    EXPECT_EQ(atomic_read(&ip_masq_free_ports[0]), 40960);
}

TEST_F(MasqTest, ListingHasFixedLinesAndTheHeaderOnlyAtTheStart)
{
    ip_masq* ms = new_udp(0x0405, PEER, 53);
    ip_masq_put(ms);
    std::vector<char> page(4096);
    char* start = nullptr;
    proc_entry* ent = nullptr;
    for (proc_entry* de = proc_net->subdir; de; de = de->next)
        if (!strcmp(de->name, "ip_masquerade"))
            ent = de;
    ASSERT_NE(ent, nullptr);
    int n = ent->get_info(page.data(), &start, 0, 4096, 0);
    ASSERT_EQ(n, 256);
    std::string text(start, n);
    EXPECT_EQ(text.substr(0, 20), "Prc FromIP   FPrt To");
    EXPECT_NE(text.find("(free=40959,40960,40960)"), std::string::npos);
    EXPECT_EQ(text[127], '\n');
    char line[64];
    sprintf(line, "UDP 0A000002:0405 C0000209:0035 %04X 00000000", ntohs(ms->mport));
    EXPECT_EQ(text.substr(128, strlen(line)), line);
    n = ent->get_info(page.data(), &start, 128, 4096, 0);
    ASSERT_EQ(n, 128);
    EXPECT_EQ(std::string(start, 3), "UDP");
}

// ---- States --------------------------------------------------------------

TEST_F(MasqTest, TcpStatesFollowBothTables)
{
    constexpr u8 SYN = 0x02, FIN = 0x01, ACK = 0x10, RST = 0x04;
    struct {
        bool secure;
        int dir;
        u8 flags;
        int from, to;
        unsigned timeout;
    } cases[] = {
        {false, MASQ_DIR_OUTPUT, SYN, IP_MASQ_S_NONE, IP_MASQ_S_SYN_SENT, 12000},
        {false, MASQ_DIR_INPUT, SYN | ACK, IP_MASQ_S_SYN_SENT, IP_MASQ_S_ESTABLISHED, 90000},
        {false, MASQ_DIR_INPUT, RST | ACK, IP_MASQ_S_ESTABLISHED, IP_MASQ_S_CLOSE, 1000},
        {false, MASQ_DIR_OUTPUT, FIN | ACK, IP_MASQ_S_ESTABLISHED, IP_MASQ_S_FIN_WAIT, 12000},
        {false, MASQ_DIR_INPUT, 0, IP_MASQ_S_ESTABLISHED, IP_MASQ_S_CLOSE, 1000},
        {false, MASQ_DIR_INPUT, SYN, IP_MASQ_S_SYNACK, IP_MASQ_S_SYN_RECV, 6000},
        {true, MASQ_DIR_INPUT, SYN, IP_MASQ_S_SYNACK, IP_MASQ_S_SYNACK, 12000},
        {true, MASQ_DIR_INPUT, ACK, IP_MASQ_S_SYN_RECV, IP_MASQ_S_SYN_RECV, 6000},
        {true, MASQ_DIR_INPUT_ONLY, SYN, IP_MASQ_S_NONE, IP_MASQ_S_SYNACK, 12000},
        {false, MASQ_DIR_INPUT_ONLY, SYN, IP_MASQ_S_NONE, IP_MASQ_S_SYN_RECV, 6000},
    };
    for (auto& c : cases) {
        ip_masq_secure_tcp_set(c.secure);
        ip_masq ms{};
        ms.state = c.from;
        u8 th[20] = {};
        th[13] = c.flags;
        EXPECT_EQ(masq_tcp_state(&ms, c.dir, th), c.to) << c.from << "->" << c.to;
        EXPECT_EQ(ms.timeout, c.timeout) << c.from << "->" << c.to;
    }
    ip_masq_secure_tcp_set(0);
    EXPECT_STREQ(ip_masq_state_name(13), "ERR!");
    EXPECT_STREQ(ip_masq_state_name(10), "SYNACK");
}

TEST_F(MasqTest, VirtualServerEntryWithoutOutputUsesTheInputOnlyRows)
{
    ip_masq_secure_tcp_set(1);
    ip_masq ms{};
    ms.flags = IP_MASQ_F_VS | IP_MASQ_F_VS_NO_OUTPUT;
    ms.timeout_table = &masq_timeout_table_dos;
    u8 th[20] = {};
    th[13] = 0x02;
    EXPECT_EQ(masq_tcp_state(&ms, MASQ_DIR_INPUT, th), IP_MASQ_S_SYNACK);
    EXPECT_EQ(ms.timeout, 10000u);
    EXPECT_EQ(masq_tcp_state(&ms, MASQ_DIR_OUTPUT, th), IP_MASQ_S_SYNACK);
    EXPECT_FALSE(ms.flags & IP_MASQ_F_VS_NO_OUTPUT);
}

TEST_F(MasqTest, TimeoutOptionChangesOnlyNonZeroValuesInBothTables)
{
    u32 bad[2] = {};
    EXPECT_EQ(ip_fw_masq_timeouts(bad, 8), 22);
    u32 t[3] = {0, 0, 600};
    EXPECT_EQ(ip_fw_masq_timeouts(t, 12), 0);
    EXPECT_EQ(masq_timeout_table.timeout[IP_MASQ_S_UDP], 600);
    EXPECT_EQ(masq_timeout_table_dos.timeout[IP_MASQ_S_UDP], 600);
    EXPECT_EQ(masq_timeout_table.timeout[IP_MASQ_S_ESTABLISHED], 90000);
    EXPECT_EQ(masq_timeout_table_dos.timeout[IP_MASQ_S_FIN_WAIT], 6000);
    masq_timeout_table.timeout[IP_MASQ_S_UDP] = 30000;
    masq_timeout_table_dos.timeout[IP_MASQ_S_UDP] = 18000;
}

// ---- Slow timers ---------------------------------------------------------

namespace {
std::vector<unsigned long> fired;
void record_fire(unsigned long data) { fired.push_back(data); }

int level_of(timer_list* t)
{
    for (auto& s : sltv1.vec)
        for (timer_list* p = s; p; p = p->next)
            if (p == t)
                return 1;
    for (auto& s : sltv2.vec)
        for (timer_list* p = s; p; p = p->next)
            if (p == t)
                return 2;
    for (auto& s : sltv3.vec)
        for (timer_list* p = s; p; p = p->next)
            if (p == t)
                return 3;
    return 0;
}
} // namespace

TEST_F(MasqTest, WheelLevelsByDistance)
{
    sltimer_init();
    struct {
        unsigned long ahead;
        int level;
    } cases[] = {{0, 1}, {64 * 1023, 1}, {65536, 2}, {(1ul << 24) - 64, 2}, {1ul << 24, 3}};
    for (auto& c : cases) {
        timer_list t{};
        t.function = record_fire;
        t.expires = sltimer_jiffies + c.ahead;
        add_sltimer(&t);
        EXPECT_EQ(level_of(&t), c.level) << c.ahead;
        EXPECT_EQ(del_sltimer(&t), 1);
        EXPECT_EQ(del_sltimer(&t), 0);
    }
    timer_list t{};
    t.expires = sltimer_jiffies + 100;
    add_sltimer(&t);
    add_sltimer(&t);
    EXPECT_EQ(netfake::count("bug: kernel sltimer added twice at"), 1);
    del_sltimer(&t);
}

TEST_F(MasqTest, WheelCascadesAndFiresOnTime)
{
    sltimer_init();
    fired.clear();
    timer_list near{}, mid{}, past{};
    for (timer_list* t : {&near, &mid, &past})
        t->function = record_fire;
    near.data = 1;
    near.expires = jiffies + 640;
    mid.data = 2;
    mid.expires = jiffies + 70000;   // level 2: cascades down first
    past.data = 3;
    past.expires = jiffies - 10;     // already due
    for (timer_list* t : {&near, &mid, &past})
        add_sltimer(t);
    unsigned long start = jiffies;
    while (jiffies - start < 72000 && fired.size() < 3) {
        jiffies = jiffies + 100;
        sltimer_handler(0);
        for (unsigned long d : fired)
            if (d == 2) {
                EXPECT_GE(jiffies + 64, mid.expires);
            }
    }
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], 3u);
    EXPECT_EQ(fired[1], 1u);
    EXPECT_EQ(fired[2], 2u);
    EXPECT_FALSE(timer_pending(&mid));
}

TEST_F(MasqTest, EntriesExpireThroughTheWheel)
{
    sltimer_init();
    int live = netfake::kmalloc_live;
    u32 t[3] = {0, 0, 600};
    ip_fw_masq_timeouts(t, 12);
    ip_masq* ms = new_udp(1400);
    masq_set_state_timeout(ms, IP_MASQ_S_UDP);
    ip_masq_put(ms);
    for (int i = 0; i < 7; i++) {
        jiffies = jiffies + 100;
        sltimer_handler(0);
    }
    EXPECT_EQ(ip_masq_out_get(IPPROTO_UDP, INSIDE, htons(1400), PEER, htons(53)), nullptr);
    EXPECT_EQ(netfake::kmalloc_live, live);
    masq_timeout_table.timeout[IP_MASQ_S_UDP] = 30000;
    masq_timeout_table_dos.timeout[IP_MASQ_S_UDP] = 18000;
}

// ---- Defence -------------------------------------------------------------

TEST_F(MasqTest, DefenceModesMoveWithMemory)
{
    struct {
        int mode;
        unsigned long avail;
        int mode_after;
        bool on;
    } cases[] = {
        {0, 10, 0, false}, {1, 10, 2, true},  {1, 5000, 1, false}, {2, 5000, 1, false},
        {2, 10, 2, true},  {3, 5000, 3, true},
    };
    for (auto& c : cases) {
        sysctl_ip_vs = {1024, 10, c.mode, c.mode, c.mode};
        update_defense_level(c.avail);
        EXPECT_EQ(sysctl_ip_vs.drop_entry, c.mode_after) << c.mode << " " << c.avail;
        EXPECT_EQ(sysctl_ip_vs.drop_packet, c.mode_after);
        EXPECT_EQ(sysctl_ip_vs.secure_tcp, c.mode_after);
        EXPECT_EQ(ip_vs_dropentry, c.on ? 1 : 0);
        EXPECT_EQ(ip_vs_state_table == masq_tcp_states_dos, c.on);
        EXPECT_EQ(ip_masq_drop_rate != 0, c.on);
    }
    // Half the threshold: one new connection in two is refused.
    sysctl_ip_vs = {1024, 10, 0, 1, 0};
    update_defense_level(512);
    EXPECT_EQ(ip_masq_drop_rate, 2);
    EXPECT_EQ(ip_masq_drop_counter, 2);
    EXPECT_EQ(sysctl_ip_vs.drop_packet, 2);
    sysctl_ip_vs = {1024, 10, 0, 3, 0};
    update_defense_level(5000);
    EXPECT_EQ(ip_masq_drop_rate, 10);
    sysctl_ip_vs = {1024, 10, 0, 0, 0};
    update_defense_level(5000);
}

TEST_F(MasqTest, ModeWritesOutsideTheRangeAreUndone)
{
    nr_free_pages = 1 << 20;
    ctl_table* drop_entry = &ipv4_vs_table[2];
    ASSERT_STREQ(drop_entry->procname, "drop_entry");
    struct {
        const char* text;
        int after;
    } cases[] = {{"4\n", 0}, {"3\n", 3}, {"-1\n", 3}, {"1\n", 1}};
    for (auto& c : cases) {
        size_t len = strlen(c.text);
        char buf[8];
        memcpy(buf, c.text, len);
        drop_entry->proc_handler(drop_entry, 1, nullptr, buf, &len);
        EXPECT_EQ(sysctl_ip_vs.drop_entry, c.after) << c.text;
    }
    sysctl_ip_vs.drop_entry = 0;
    update_defense_level(1u << 30);
    nr_free_pages = 0;
}

// ---- Helpers -------------------------------------------------------------

namespace {
int grow_by;
int helper_out(ip_masq_app*, ip_masq*, sk_buff**, u32) { return grow_by; }

sk_buff* tcp_segment(u32 seq, u32 ack)
{
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    u8* d = skb_put(skb, 40);
    memset(d, 0, 40);
    iphdr* iph = (iphdr*)d;
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(40);
    iph->protocol = IPPROTO_TCP;
    skb->network_hdr = d;
    skb->transport_hdr = d + 20;
    u32* th = (u32*)(d + 20);
    th[1] = htonl(seq);
    th[2] = htonl(ack);
    d[32] = 5 << 4;
    return skb;
}
u32 seq_of(sk_buff* skb) { return ntohl(((u32*)skb->transport_hdr)[1]); }
u32 ack_of(sk_buff* skb) { return ntohl(((u32*)skb->transport_hdr)[2]); }
} // namespace

TEST_F(MasqTest, HelperSizeChangesCorrectLaterSequenceNumbers)
{
    ip_masq_app app{};
    app.name = "grow";
    app.pkt_out = helper_out;
    ASSERT_EQ(register_ip_masq_app(&app, IPPROTO_TCP, 2121), 0);
    ip_masq* ms = ip_masq_new(IPPROTO_TCP, MADDR, 0, INSIDE, htons(4000), PEER, htons(2121), 0);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->app, &app);
    EXPECT_EQ(app.n_attach, 1);
    EXPECT_EQ(unregister_ip_masq_app(&app), -22);
    EXPECT_EQ(netfake::count("has 1 attachments. failed"), 1);

    // The first outbound segment grows by 10 at sequence 1000.
    grow_by = 10;
    sk_buff* skb = tcp_segment(1000, 0);
    EXPECT_EQ(ip_masq_app_pkt_out(ms, &skb, MADDR), 10);
    EXPECT_EQ(seq_of(skb), 1000u);
    EXPECT_TRUE(ms->flags & IP_MASQ_F_OUT_SEQ);
    kfree_skb(skb);

    grow_by = 0;
    struct {
        u32 seq;
        u32 expect;
    } outs[] = {{1050, 1060}, {1000, 1000}, {999, 999}};
    for (auto& c : outs) {
        skb = tcp_segment(c.seq, 0);
        ip_masq_app_pkt_out(ms, &skb, MADDR);
        EXPECT_EQ(seq_of(skb), c.expect) << c.seq;
        kfree_skb(skb);
    }
    // Acknowledgements from outside come down by 10 past the point.
    struct {
        u32 ack;
        u32 expect;
    } ins[] = {{1070, 1060}, {1000, 1000}};
    for (auto& c : ins) {
        skb = tcp_segment(5000, c.ack);
        ip_masq_app_pkt_in(ms, &skb, MADDR);
        EXPECT_EQ(ack_of(skb), c.expect) << c.ack;
        kfree_skb(skb);
    }
    ip_masq_put(ms);
    TearDown();
    EXPECT_EQ(app.n_attach, 0);
    EXPECT_EQ(unregister_ip_masq_app(&app), 0);
}

// ---- Option 76 -----------------------------------------------------------

namespace {
int ctl_result;
std::string ctl_seen_name;
int fake_ctl(int, ip_masq_ctl* ctl, int)
{
    ctl_seen_name = ctl->m_tname;
    ctl->m_tdata[0] = 0x55;
    return ctl_result;
}
} // namespace

TEST_F(MasqTest, ControlRecordIsZeroedAndNamesEndAt39)
{
    char name[] = "fakemod";
    ip_masq_mod mod{};
    mod.mmod_name = name;
    mod.mmod_ctl = fake_ctl;
    ASSERT_EQ(register_ip_masq_mod(&mod), 0);

    // 60 bytes in, 296 back: everything past the caller's 60 is zero.
    std::vector<u8> user(296, 0xAA);
    ip_masq_ctl req{};
    req.m_target = IP_MASQ_TARGET_MOD;
    strcpy(req.m_tname, "fakemod");
    memcpy(user.data(), &req, 60);
    ctl_result = 296;
    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 60), 0);
    EXPECT_EQ(user[40], 0x55);
    for (int i = 60; i < 296; i++)
        ASSERT_EQ(user[i], 0) << i;

    ctl_result = 297;
    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 60), 297);

    // A name filling all 32 bytes is cut at offset 39.
    memset(req.m_tname, 'x', sizeof(req.m_tname));
    memcpy(user.data(), &req, 60);
    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 60), -3);
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0], "ip_masq_" + std::string(31, 'x'));

    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 297), -22);
    req.m_target = 9;
    memcpy(user.data(), &req, 60);
    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 60), -22);
    // Without the user-control module the hook answers -65.
    req.m_target = IP_MASQ_TARGET_USER;
    memcpy(user.data(), &req, 60);
    EXPECT_EQ(ip_masq_uctl(76, (char*)user.data(), 60), -65);
    EXPECT_EQ(requested.back(), "ip_masq_user");
    EXPECT_EQ(unregister_ip_masq_mod(&mod), 0);
}

// ---- Translation ---------------------------------------------------------

namespace {

netdevice outside_dev{};

// A datagram as received from a device: IP header, then the transport
// bytes given, with a valid transport checksum unless told otherwise.
sk_buff* datagram(u8 proto, u32 src, u32 dst, std::vector<u8> t, bool good_sum = true)
{
    sk_buff* skb = alloc_skb(256, GFP_ATOMIC);
    skb_reserve(skb, 16);
    u8* d = skb_put(skb, 20 + t.size());
    memset(d, 0, 20);
    iphdr* iph = (iphdr*)d;
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->tot_len = htons(u16(20 + t.size()));
    iph->protocol = proto;
    iph->saddr = src;
    iph->daddr = dst;
    memcpy(d + 20, t.data(), t.size());
    skb->network_hdr = d;
    skb->transport_hdr = d + 20;
    skb->dev = &outside_dev;
    skb->pkt_type = PACKET_HOST;
    u8* h = d + 20;
    int len = int(t.size());
    if (proto == IPPROTO_ICMP) {
        h[2] = h[3] = 0;
        u16 c = csum_fold(csum_partial(h, len, 0));
        memcpy(h + 2, &c, 2);
    } else {
        int off = proto == IPPROTO_TCP ? 16 : 6;
        bool zero_udp = proto == IPPROTO_UDP && h[off] == 0xEE && h[off + 1] == 0xEE;
        h[off] = h[off + 1] = 0;
        if (!zero_udp) {
            u16 c = csum_tcpudp_magic(src, dst, u16(len), proto, csum_partial(h, len, 0));
            if (!good_sum)
                c ^= 0x0101;
            memcpy(h + off, &c, 2);
        }
    }
    ip_send_check(iph);
    return skb;
}

std::vector<u8> udp(u16 sport, u16 dport, const char* payload, bool no_sum = false)
{
    size_t n = strlen(payload);
    std::vector<u8> t(8 + n);
    t[0] = u8(sport >> 8), t[1] = u8(sport);
    t[2] = u8(dport >> 8), t[3] = u8(dport);
    t[4] = u8((8 + n) >> 8), t[5] = u8(8 + n);
    if (no_sum)
        t[6] = t[7] = 0xEE;   // marker: leave the checksum 0
    memcpy(t.data() + 8, payload, n);
    return t;
}

std::vector<u8> tcp(u16 sport, u16 dport, u8 flags)
{
    std::vector<u8> t(20);
    t[0] = u8(sport >> 8), t[1] = u8(sport);
    t[2] = u8(dport >> 8), t[3] = u8(dport);
    t[7] = 1;
    t[12] = 5 << 4;
    t[13] = flags;
    return t;
}

std::vector<u8> echo(u8 type, u16 id)
{
    return {type, 0, 0, 0, u8(id >> 8), u8(id), 0, 1, 'p', 'i', 'n', 'g'};
}

iphdr* ip_of(sk_buff* skb) { return (iphdr*)skb->network_hdr; }
u8* t_of(sk_buff* skb) { return skb->network_hdr + ip_of(skb)->ihl * 4; }
u16 port_at(sk_buff* skb, int i) { return u16(t_of(skb)[2 * i] << 8 | t_of(skb)[2 * i + 1]); }
int t_len(sk_buff* skb) { return ntohs(ip_of(skb)->tot_len) - ip_of(skb)->ihl * 4; }

bool ip_sum_ok(sk_buff* skb) { return csum_fold(csum_partial(ip_of(skb), 20, 0)) == 0; }
bool transport_sum_ok(sk_buff* skb)
{
    iphdr* iph = ip_of(skb);
    if (iph->protocol == IPPROTO_ICMP)
        return csum_fold(csum_partial(t_of(skb), t_len(skb), 0)) == 0;
    return csum_tcpudp_magic(iph->saddr, iph->daddr, u16(t_len(skb)), iph->protocol,
                             csum_partial(t_of(skb), t_len(skb), 0)) == 0;
}

int grow_helper(ip_masq_app*, ip_masq*, sk_buff** skb_p, u32)
{
    sk_buff* skb = *skb_p;
    char* end = (char*)skb->data + skb->len;
    sk_buff* n = ip_masq_skb_replace(skb, GFP_ATOMIC, end, 0, "+grown", 6);
    *skb_p = n;
    u8* uh = t_of(n);
    u16 ulen = u16((uh[4] << 8 | uh[5]) + 6);
    uh[4] = u8(ulen >> 8), uh[5] = u8(ulen);
    return 6;
}

} // namespace

TEST_F(MasqTest, UdpGoesOutUnderTheMasqueradeAddressAndComesBack)
{
    masq_port = 61000;
    struct {
        const char* what;
        bool no_sum;
    } cases[] = {{"with checksum", false}, {"without checksum", true}};
    for (auto& c : cases) {
        sk_buff* skb = datagram(IPPROTO_UDP, INSIDE, PEER, udp(1500, 53, "query", c.no_sum));
        ASSERT_EQ(ip_fw_masquerade(&skb, MADDR), 0) << c.what;
        EXPECT_EQ(ip_of(skb)->saddr, MADDR);
        u16 mport = port_at(skb, 0);
        EXPECT_GE(mport, 61000) << c.what;
        EXPECT_LE(mport, 65095) << c.what;
        EXPECT_TRUE(ip_sum_ok(skb)) << c.what;
        EXPECT_TRUE(transport_sum_ok(skb)) << c.what;
        EXPECT_NE(t_of(skb)[6] | t_of(skb)[7], 0) << c.what;
        kfree_skb(skb);

        sk_buff* reply = datagram(IPPROTO_UDP, PEER, MADDR, udp(53, mport, "answer"));
        ASSERT_EQ(ip_fw_demasquerade(&reply), 1) << c.what;
        EXPECT_EQ(ip_of(reply)->daddr, INSIDE);
        EXPECT_EQ(port_at(reply, 1), 1500);
        EXPECT_TRUE(ip_sum_ok(reply));
        EXPECT_TRUE(transport_sum_ok(reply));
        kfree_skb(reply);
        TearDown();
    }
}

TEST_F(MasqTest, BadChecksumsAreDroppedAndNothingIsCreated)
{
    int live = netfake::kmalloc_live;
    sk_buff* skb = datagram(IPPROTO_TCP, INSIDE, PEER, tcp(3000, 80, 0x02), false);
    EXPECT_EQ(ip_fw_masquerade(&skb, MADDR), -1);
    EXPECT_EQ(ip_masq_out_get(IPPROTO_TCP, INSIDE, htons(3000), PEER, htons(80)), nullptr);
    kfree_skb(skb);
    // Not a masquerade port and nothing chosen by hand: local delivery.
    sk_buff* local = datagram(IPPROTO_UDP, PEER, MADDR, udp(53, 5000, "x"));
    EXPECT_EQ(ip_fw_demasquerade(&local), 0);
    kfree_skb(local);
    EXPECT_EQ(netfake::kmalloc_live, live);
}

TEST_F(MasqTest, EchoIdentifiersAreRewrittenAndRestored)
{
    sk_buff* skb = datagram(IPPROTO_ICMP, INSIDE, PEER, echo(8, 0x1234));
    ASSERT_EQ(ip_fw_masquerade(&skb, MADDR), 1);
    u16 id = port_at(skb, 2);
    EXPECT_GE(id, 61000);
    EXPECT_LE(id, 65095);
    EXPECT_EQ(ip_of(skb)->saddr, MADDR);
    EXPECT_TRUE(ip_sum_ok(skb));
    EXPECT_TRUE(transport_sum_ok(skb));
    kfree_skb(skb);

    sk_buff* reply = datagram(IPPROTO_ICMP, PEER, MADDR, echo(0, id));
    ASSERT_EQ(ip_fw_demasquerade(&reply), 1);
    EXPECT_EQ(ip_of(reply)->daddr, INSIDE);
    EXPECT_EQ(port_at(reply, 2), 0x1234);
    EXPECT_TRUE(ip_sum_ok(reply));
    EXPECT_TRUE(transport_sum_ok(reply));
    kfree_skb(reply);
}

TEST_F(MasqTest, ErrorsFromOutsideReachTheInsideHostWithTheQuotedHeaderRestored)
{
    sk_buff* skb = datagram(IPPROTO_TCP, INSIDE, PEER, tcp(3100, 80, 0x02));
    ASSERT_EQ(ip_fw_masquerade(&skb, MADDR), 0);
    std::vector<u8> quoted(skb->network_hdr, skb->network_hdr + 28);
    u16 mport = port_at(skb, 0);
    kfree_skb(skb);

    // Fragmentation needed, quoting the datagram as it left.
    std::vector<u8> err = {3, 4, 0, 0, 0, 0, 0x05, 0xDC};
    err.insert(err.end(), quoted.begin(), quoted.end());
    sk_buff* icmp = datagram(IPPROTO_ICMP, addr(192, 0, 2, 1), MADDR, err);
    ASSERT_EQ(ip_fw_demasquerade(&icmp), 1);
    EXPECT_EQ(ip_of(icmp)->daddr, INSIDE);
    iphdr* inner = (iphdr*)(t_of(icmp) + 8);
    EXPECT_EQ(inner->saddr, INSIDE);
    u8* inner_t = (u8*)inner + 20;
    EXPECT_EQ(u16(inner_t[0] << 8 | inner_t[1]), 3100);
    EXPECT_EQ(csum_fold(csum_partial(inner, 20, 0)), 0);
    EXPECT_TRUE(ip_sum_ok(icmp));
    EXPECT_TRUE(transport_sum_ok(icmp));
    kfree_skb(icmp);

    // An error this host makes about a demasqueraded reply quotes the
    // reply as its sender wrote it.
    sk_buff* reply = datagram(IPPROTO_TCP, PEER, MADDR, tcp(80, mport, 0x12));
    ASSERT_EQ(ip_fw_demasquerade(&reply), 1);
    EXPECT_EQ(ip_fw_unmasq_icmp(reply), 1);
    EXPECT_EQ(ip_of(reply)->daddr, MADDR);
    EXPECT_EQ(port_at(reply, 1), mport);
    kfree_skb(reply);
}

TEST_F(MasqTest, HelperGrowthKeepsLengthsAndChecksumsRight)
{
    ip_masq_app app{};
    app.name = "grow";
    app.pkt_out = grow_helper;
    ASSERT_EQ(register_ip_masq_app(&app, IPPROTO_UDP, 7777), 0);
    sk_buff* skb = datagram(IPPROTO_UDP, INSIDE, PEER, udp(1600, 7777, "hello"));
    ASSERT_EQ(ip_fw_masquerade(&skb, MADDR), 0);
    EXPECT_EQ(t_len(skb), 8 + 5 + 6);
    EXPECT_EQ(memcmp(t_of(skb) + 8, "hello+grown", 11), 0);
    EXPECT_TRUE(ip_sum_ok(skb));
    EXPECT_TRUE(transport_sum_ok(skb));
    kfree_skb(skb);
    TearDown();
    EXPECT_EQ(unregister_ip_masq_app(&app), 0);
}

// ---- Random dropping -----------------------------------------------------

TEST_F(MasqTest, RandomDroppingSparesTemplatesAndBusyConnections)
{
    sltimer_init();
    static list_head table[IP_VS_TAB_SIZE];
    for (auto& h : table)
        INIT_LIST_HEAD(&h);
    list_head* saved = ip_vs_table;
    ip_vs_table = table;
    // net_random() is 7 here: every round picks bucket 7.
    struct {
        const char* what;
        int state;
        u16 dport;
        bool dropped;
    } cases[] = {
        {"half-open", IP_MASQ_S_SYN_RECV, 80, true},
        {"syn-ack", IP_MASQ_S_SYNACK, 80, true},
        {"template", IP_MASQ_S_SYN_RECV, 0, false},
        {"established, just used", IP_MASQ_S_ESTABLISHED, 80, false},
        {"closing", IP_MASQ_S_FIN_WAIT, 80, false},
    };
    int live = netfake::kmalloc_live;
    for (auto& c : cases) {
        ip_masq* ms = ip_masq_new_vs(IPPROTO_TCP, MADDR, htons(80), INSIDE, htons(80), PEER, htons(c.dport), 0);
        ASSERT_NE(ms, nullptr);
        // Move it to the bucket every round picks.
        if (ms->flags & IP_MASQ_F_HASHED)
            ip_vs_unhash(ms);
        ms->flags |= IP_MASQ_F_VS | IP_MASQ_F_HASHED;
        atomic_add(3, &ms->refcnt);
        list_add(&ms->m_list, &table[7]);
        ms->state = c.state;
        ms->timeout = 6000;
        ip_masq_put(ms);   // only the table holds it: timer running
        sysctl_ip_vs = {1024, 10, 3, 0, 0};
        nr_free_pages = 1 << 20;
        sltimer_handler(0);
        EXPECT_EQ(list_empty(&table[7]), c.dropped) << c.what;
        if (!c.dropped) {
            del_sltimer(&ms->timer);
            ip_vs_unhash(ms);
            masq_expire((unsigned long)ms);
        }
        EXPECT_EQ(netfake::kmalloc_live, live) << c.what;
    }
    sysctl_ip_vs = {1024, 10, 0, 0, 0};
    update_defense_level(1u << 30);
    nr_free_pages = 0;
    ip_vs_table = saved;
}

TEST_F(MasqTest, RepliesFromANewPeerSettleAnUnknownAddress)
{
    masq_port = 61000;
    sk_buff* skb = datagram(IPPROTO_UDP, INSIDE, PEER, udp(1700, 53, "q"));
    ASSERT_EQ(ip_fw_masquerade(&skb, MADDR), 0);
    u16 mport = port_at(skb, 0);
    kfree_skb(skb);
    ip_masq* ms = ip_masq_out_get(IPPROTO_UDP, INSIDE, htons(1700), PEER, htons(53));
    ASSERT_NE(ms, nullptr);
    EXPECT_TRUE(ms->flags & IP_MASQ_F_NO_DADDR);
    ip_masq_put(ms);

    sk_buff* reply = datagram(IPPROTO_UDP, OTHER_PEER, MADDR, udp(53, mport, "a"));
    ASSERT_EQ(ip_fw_demasquerade(&reply), 1);
    kfree_skb(reply);
    EXPECT_FALSE(ms->flags & IP_MASQ_F_NO_DADDR);
    EXPECT_FALSE(ms->flags & IP_MASQ_F_NO_REPLY);
    EXPECT_EQ(ms->daddr, OTHER_PEER);
    // Now bound to that peer: the first one no longer matches.
    EXPECT_EQ(ip_masq_in_get(IPPROTO_UDP, PEER, htons(53), MADDR, htons(mport)), nullptr);

    // A masquerade port without an entry is ordinary local delivery.
    sk_buff* stray = datagram(IPPROTO_UDP, PEER, MADDR, udp(53, 61000 + 4000, "x"));
    EXPECT_EQ(ip_fw_demasquerade(&stray), 0);
    kfree_skb(stray);
}
