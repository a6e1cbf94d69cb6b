// The packet filter: the walk over chains (jumps, RETURN, loops, fragments,
// ports), the side effects of a match, the control commands and the two
// listings, driven through ip_fw_ctl as user space drives them.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <vemox/firewall.h>
#include <vemox/ip.h>
#include <vemox/ip_masq.h>
#include <vemox/netlink.h>
#include <vemox/proc_fs.h>
#include <vemox/skbuff.h>
#include <asm/byteorder.h>
#include <asm/hardirq.h>
#include <asm/smp.h>
#include <uapi/errno.h>
#include "../net_fakes.h"
#include "addr_text.h"

// ---------------------------------------------------------------------------
// Fakes of the processor map, /proc, netlink and the sysctl value.

extern "C" {
int smp_num_cpus = 2;
int __cpu_number_map[32] = {0, 1};
unsigned int local_irq_count[32];
unsigned int local_bh_count[32];
}
namespace fake {
extern int this_cpu;
}

namespace {
std::vector<std::vector<u8>> netlink_copies;
sock fw_sock;
}  // namespace

proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
sock* netlink_kernel_create(int protocol, void (*)(sock*, int)) { return protocol == 3 ? &fw_sock : nullptr; }
void netlink_broadcast(sock* ssk, sk_buff* skb, u32, u32 groups, int)
{
    EXPECT_EQ(ssk, &fw_sock);
    EXPECT_EQ(groups, ~0u);
    netlink_copies.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
}
int ip_fw_masq_timeouts(void*, int) { return 0; }

namespace {

// A datagram with room for its transport header.
struct datagram {
    alignas(4) u8 bytes[64] = {};
    iphdr* ip() { return reinterpret_cast<iphdr*>(bytes); }
    u8* th() { return bytes + ip()->ihl * 4; }
};

datagram make(u8 proto, const char* src, const char* dst, u16 sport = 0, u16 dport = 0, u16 len = 0)
{
    datagram d;
    iphdr* h = d.ip();
    h->version = 4;
    h->ihl = 5;
    h->protocol = proto;
    h->ttl = 64;
    h->id = htons(0x1234);
    h->saddr = ip(src);
    h->daddr = ip(dst);
    h->tot_len = htons(len ? len : 40);
    u8* t = d.th();
    if (proto == IPPROTO_ICMP) {
        t[0] = u8(sport);
        t[1] = u8(dport);
    } else {
        t[0] = u8(sport >> 8);
        t[1] = u8(sport);
        t[2] = u8(dport >> 8);
        t[3] = u8(dport);
    }
    if (proto == IPPROTO_TCP)
        t[13] = 0x10;  // ACK
    return d;
}

// A user rule that matches everything and jumps to target.
ip_fwuser rule(const char* target)
{
    ip_fwuser u{};
    u.ipfw.fw_spts[1] = 0xFFFF;
    u.ipfw.fw_dpts[1] = 0xFFFF;
    u.ipfw.fw_tosand = 0xFF;
    strncpy(u.label, target, sizeof(u.label));
    return u;
}

int append(const char* chain, const ip_fwuser& u)
{
    ip_fwchange c{};
    c.fwc_rule = u;
    strncpy(c.fwc_label, chain, sizeof(c.fwc_label));
    return ip_fw_ctl(IP_FW_APPEND, &c, sizeof(c));
}

int numbered(int cmd, const char* chain, u32 n, const ip_fwuser& u)
{
    ip_fwnew c{};
    c.fwn_rulenum = n;
    c.fwn_rule = u;
    strncpy(c.fwn_label, chain, sizeof(c.fwn_label));
    return ip_fw_ctl(cmd, &c, sizeof(c));
}

int delete_value(const char* chain, const ip_fwuser& u)
{
    ip_fwchange c{};
    c.fwc_rule = u;
    strncpy(c.fwc_label, chain, sizeof(c.fwc_label));
    return ip_fw_ctl(IP_FW_DELETE, &c, sizeof(c));
}

int delete_num(const char* chain, u32 n)
{
    ip_fwdelnum d{};
    d.fwd_rulenum = n;
    strncpy(d.fwd_label, chain, sizeof(d.fwd_label));
    return ip_fw_ctl(IP_FW_DELETE_NUM, &d, sizeof(d));
}

int label_cmd(int cmd, const char* chain)
{
    ip_chainlabel l{};
    strncpy(l, chain, sizeof(l));
    return ip_fw_ctl(cmd, l, sizeof(l));
}

int policy(const char* chain, const char* verdict)
{
    ip_fwpolicy p{};
    strncpy(p.fwp_policy, verdict, sizeof(p.fwp_policy));
    strncpy(p.fwp_label, chain, sizeof(p.fwp_label));
    return ip_fw_ctl(IP_FW_POLICY, &p, sizeof(p));
}

int test_cmd(const char* chain, datagram& d, const char* via = "eth0")
{
    ip_fwtest t{};
    memcpy(t.fwt_packet, d.bytes, sizeof(t.fwt_packet));
    strncpy(t.fwt_vianame, via, sizeof(t.fwt_vianame));
    strncpy(t.fwt_label, chain, sizeof(t.fwt_label));
    return ip_fw_ctl(IP_FW_CHECK, &t, sizeof(t));
}

ip_chain* chain(const char* label) { return find_label(label); }

ip_fwkernel* rule_at(const char* label, int n)
{
    ip_fwkernel* f = chain(label)->chain;
    while (f && --n)
        f = f->next;
    return f;
}

// Walks a built-in chain as the network core would, in process context.
int walk(const char* label, datagram& d, const char* via = "eth0", u16* rport = nullptr, sk_buff* skb = nullptr)
{
    return ip_fw_check(d.ip(), via, rport, chain(label), skb, ip_fw_slot(), 0);
}

std::string read_chains(off_t offset, int length, int reset, off_t* advance)
{
    static char page[4096];
    char* start = nullptr;
    int n = ip_chain_procinfo(page, &start, offset, length, reset);
    *advance = reinterpret_cast<off_t>(start);
    return std::string(page, n);
}

std::string read_names(off_t offset, int length)
{
    static char page[4096];
    char* start = nullptr;
    int n = ip_chain_name_procinfo(page, &start, offset, length, 0);
    return std::string(start, n);
}

class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started;
        if (!started) {
            skb_init();
            fwchain_init();
            ip_fw_init();
            started = true;
        }
        ASSERT_EQ(ip_fw_nslots, 4);
        // Every chain back to its start-up state.
        for (ip_chain* c = ip_fw_chains; c; c = c->next)
            ASSERT_EQ(label_cmd(IP_FW_FLUSH, c->label), 0);
        while (ip_fw_chains->next->next->next)
            ASSERT_EQ(label_cmd(IP_FW_DELETECHAIN, ip_fw_chains->next->next->next->label), 0);
        for (ip_chain* c = ip_fw_chains; c; c = c->next) {
            c->policy = FW_ACCEPT;
            memset(c->reent, 0, ip_fw_nslots * sizeof(ip_reent));
        }
        netfake::reset();
        netlink_copies.clear();
        fake::this_cpu = 0;
        local_irq_count[0] = local_bh_count[0] = 0;
    }

    // No walk leaves a back pointer behind.
    void TearDown() override
    {
        for (ip_chain* c = ip_fw_chains; c; c = c->next)
            for (int s = 0; s < ip_fw_nslots; s++)
                EXPECT_EQ(c->reent[s].prevchain, nullptr) << c->label << " slot " << s;
    }
};

TEST_F(FirewallTest, StartUpChainsInOrderWithAcceptPolicy)
{
    EXPECT_EQ(read_names(0, 3072), "input ACCEPT 1 0 0 0 0\nforward ACCEPT 1 0 0 0 0\noutput ACCEPT 1 0 0 0 0\n");
    EXPECT_EQ(ipfw_ops.fw_family, 2);
    EXPECT_EQ(ipfw_ops.fw_priority, 0);
}

TEST_F(FirewallTest, JumpsReturnsAndPoliciesWalkTheRightPath)
{
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "empty"), 0);
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "udp"), 0);
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "inner"), 0);
    ip_fwuser to_empty = rule("empty");
    ASSERT_EQ(append("input", to_empty), 0);
    ip_fwuser to_udp = rule("udp");
    to_udp.ipfw.fw_proto = IPPROTO_UDP;
    ASSERT_EQ(append("input", to_udp), 0);
    // In "udp": port 53 is accepted through "inner", port 7 returns early,
    // port 9 is denied; everything else falls off the end.
    ip_fwuser to_inner = rule("inner");
    to_inner.ipfw.fw_proto = IPPROTO_UDP;
    to_inner.ipfw.fw_dpts[0] = to_inner.ipfw.fw_dpts[1] = 53;
    ASSERT_EQ(append("udp", to_inner), 0);
    ip_fwuser ret7 = rule("RETURN");
    ret7.ipfw.fw_proto = IPPROTO_UDP;
    ret7.ipfw.fw_dpts[0] = ret7.ipfw.fw_dpts[1] = 7;
    ASSERT_EQ(append("udp", ret7), 0);
    ip_fwuser deny9 = rule("DENY");
    deny9.ipfw.fw_proto = IPPROTO_UDP;
    deny9.ipfw.fw_dpts[0] = deny9.ipfw.fw_dpts[1] = 9;
    ASSERT_EQ(append("udp", deny9), 0);
    ASSERT_EQ(append("inner", rule("")), 0);  // no verdict: go on
    ASSERT_EQ(append("inner", rule("ACCEPT")), 0);
    // Back in "input" after the user chains: REJECT for UDP.
    ip_fwuser reject = rule("REJECT");
    reject.ipfw.fw_proto = IPPROTO_UDP;
    ASSERT_EQ(append("input", reject), 0);
    ASSERT_EQ(policy("input", "DENY"), 0);

    struct {
        const char* what;
        u8 proto;
        u16 dport;
        int verdict;
    } cases[] = {
        {"two levels down to ACCEPT", IPPROTO_UDP, 53, FW_ACCEPT},
        {"RETURN resumes after the jump", IPPROTO_UDP, 7, FW_REJECT},
        {"verdict inside a user chain", IPPROTO_UDP, 9, FW_DENY},
        {"off the end of a user chain", IPPROTO_UDP, 1000, FW_REJECT},
        {"empty user chain, then the policy", IPPROTO_TCP, 80, FW_DENY},
    };
    for (auto& c : cases) {
        datagram d = make(c.proto, "10.0.0.1", "10.0.0.2", 1024, c.dport);
        EXPECT_EQ(walk("input", d), c.verdict) << c.what;
        EXPECT_EQ(test_cmd("input", d) == 0, c.verdict == FW_ACCEPT) << c.what;
    }
    // Every datagram passed the first jump; the UDP ones the second.
    EXPECT_EQ(rule_at("input", 1)->counters[ip_fw_slot()].pcnt, 5u);
    EXPECT_EQ(rule_at("input", 2)->counters[ip_fw_slot()].pcnt, 4u);
    EXPECT_EQ(rule_at("inner", 1)->counters[ip_fw_slot()].pcnt, 1u);
}

TEST_F(FirewallTest, ReturnInBuiltInChainGivesItsPolicyCountedPerSlot)
{
    ASSERT_EQ(append("output", rule("RETURN")), 0);
    ASSERT_EQ(policy("output", "REJECT"), 0);
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1, 2, 100);
    ip_chain* out = chain("output");
    // Process context on processor 1, then a bottom half on processor 0.
    fake::this_cpu = 1;
    EXPECT_EQ(ip_fw_slot(), 3);
    EXPECT_EQ(walk("output", d), FW_REJECT);
    fake::this_cpu = 0;
    local_bh_count[0] = 1;
    EXPECT_EQ(ip_fw_slot(), 0);
    EXPECT_EQ(walk("output", d), FW_REJECT);
    EXPECT_EQ(walk("output", d), FW_REJECT);
    local_bh_count[0] = 0;
    EXPECT_EQ(out->reent[3].pcnt, 1u);
    EXPECT_EQ(out->reent[3].bcnt, 100u);
    EXPECT_EQ(out->reent[0].pcnt, 2u);
    EXPECT_EQ(out->reent[1].pcnt + out->reent[2].pcnt, 0u);
    EXPECT_EQ(read_names(0, 3072).substr(read_names(0, 3072).find("output")), "output REJECT 1 0 3 0 300\n");
    // An empty input chain counts in its own policy counters too.
    EXPECT_EQ(walk("input", d), FW_ACCEPT);
    EXPECT_EQ(chain("input")->reent[1].pcnt, 1u);
}

TEST_F(FirewallTest, LoopIsDeniedWithBacktraceOrSixWhenTesting)
{
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "a"), 0);
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "b"), 0);
    ASSERT_EQ(append("input", rule("a")), 0);
    ASSERT_EQ(append("a", rule("b")), 0);
    ASSERT_EQ(append("b", rule("a")), 0);
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1, 2);
    EXPECT_EQ(walk("input", d), FW_DENY);
    EXPECT_NE(netfake::log.find("IP firewall: Loop detected at `a'.\n"), std::string::npos) << netfake::log;
    EXPECT_NE(netfake::log.find("Chain backtrace: b<-a<-input\n"), std::string::npos) << netfake::log;
    netfake::log.clear();
    EXPECT_EQ(ip_fw_check(d.ip(), "eth0", nullptr, chain("input"), nullptr, ip_fw_slot(), 1), FW_RETURN);
    EXPECT_EQ(test_cmd("input", d), ELOOP);
    EXPECT_EQ(netfake::log, "");
    // The path was cleared: a second walk finds the loop the same way.
    EXPECT_EQ(walk("input", d), FW_DENY);
}

TEST_F(FirewallTest, FragmentsAndShortHeaders)
{
    // 1: TCP to ports 0-1000, logged; 2: TCP that is no connection request;
    // 3: TCP fragments only.
    ip_fwuser ports = rule("ACCEPT");
    ports.ipfw.fw_proto = IPPROTO_TCP;
    ports.ipfw.fw_dpts[1] = 1000;
    ports.ipfw.fw_flg = IP_FW_F_PRN;
    ASSERT_EQ(append("input", ports), 0);
    ip_fwuser nosyn = rule("REJECT");
    nosyn.ipfw.fw_proto = IPPROTO_TCP;
    nosyn.ipfw.fw_flg = IP_FW_F_TCPSYN;
    nosyn.ipfw.fw_invflg = IP_FW_INV_SYN;
    ASSERT_EQ(append("input", nosyn), 0);
    ip_fwuser frags = rule("MASQ");
    frags.ipfw.fw_proto = IPPROTO_TCP;
    frags.ipfw.fw_flg = IP_FW_F_FRAG;
    ASSERT_EQ(append("input", frags), 0);

    struct {
        const char* what;
        u16 frag_off;  // host order
        u16 len;
        u8 tcp_flags;
        u16 dport;
        int verdict;
        const char* message;
    } cases[] = {
        {"offset 1 is denied before any rule", 1, 40, 0x10, 80, FW_DENY, "Suspect TCP fragment.\n"},
        {"later fragment: only full-range rules", 2, 40, 0x10, 80, FW_MASQUERADE, nullptr},
        {"short first fragment", IP_MF, 30, 0x10, 80, FW_DENY, "Suspect short first fragment.\n"},
        {"short whole datagram is a fragment", 0, 30, 0x10, 80, FW_MASQUERADE, nullptr},
        {"whole datagram, port in range", 0, 40, 0x10, 80, FW_ACCEPT, nullptr},
        {"not a connection request", 0, 40, 0x10, 2000, FW_REJECT, nullptr},
        {"connection request", 0, 40, 0x02, 2000, FW_ACCEPT, nullptr},
        {"SYN with ACK is no request", 0, 40, 0x12, 2000, FW_REJECT, nullptr},
    };
    for (auto& c : cases) {
        netfake::log.clear();
        datagram d = make(IPPROTO_TCP, "10.0.0.1", "10.0.0.2", 1024, c.dport, c.len);
        d.ip()->frag_off = htons(c.frag_off);
        d.th()[13] = c.tcp_flags;
        u64 before = rule_at("input", 1)->counters[1].pcnt + rule_at("input", 3)->counters[1].pcnt;
        EXPECT_EQ(ip_fw_check(d.ip(), "eth0", nullptr, chain("input"), nullptr, 1, 1), c.verdict) << c.what;
        EXPECT_EQ(netfake::log, "") << c.what << ": testing prints nothing";
        EXPECT_EQ(walk("input", d), c.verdict) << c.what;
        if (c.message) {
            EXPECT_EQ(netfake::log.rfind(c.message, 0), 0u) << c.what << ": " << netfake::log;
            EXPECT_NE(netfake::log.find("eth0 PROTO=6 10.0.0.1:0 10.0.0.2:0"), std::string::npos) << netfake::log;
            EXPECT_EQ(rule_at("input", 1)->counters[1].pcnt + rule_at("input", 3)->counters[1].pcnt, before);
        }
    }
}

TEST_F(FirewallTest, IcmpTypeAndCodeAreThePorts)
{
    ip_fwuser echo = rule("ACCEPT");
    echo.ipfw.fw_proto = IPPROTO_ICMP;
    echo.ipfw.fw_spts[0] = echo.ipfw.fw_spts[1] = 8;
    echo.ipfw.fw_dpts[0] = echo.ipfw.fw_dpts[1] = 0;
    ASSERT_EQ(append("input", echo), 0);
    ip_fwuser not_unreach = rule("REJECT");
    not_unreach.ipfw.fw_proto = IPPROTO_ICMP;
    not_unreach.ipfw.fw_spts[0] = not_unreach.ipfw.fw_spts[1] = 3;
    not_unreach.ipfw.fw_invflg = IP_FW_INV_SRCPT;
    ASSERT_EQ(append("input", not_unreach), 0);
    ASSERT_EQ(policy("input", "DENY"), 0);
    struct {
        u8 type, code;
        int verdict;
    } cases[] = {{8, 0, FW_ACCEPT}, {8, 1, FW_REJECT}, {0, 0, FW_REJECT}, {3, 3, FW_DENY}};
    for (auto& c : cases) {
        datagram d = make(IPPROTO_ICMP, "10.0.0.1", "10.0.0.2", c.type, c.code);
        EXPECT_EQ(walk("input", d), c.verdict) << int(c.type) << "/" << int(c.code);
    }
}

TEST_F(FirewallTest, AddressesInterfacesAndInversions)
{
    ip_fwuser net = rule("REJECT");
    net.ipfw.fw_src = ip("192.168.0.0");
    net.ipfw.fw_smsk = ip("255.255.0.0");
    strcpy(net.ipfw.fw_vianame, "eth1");
    ASSERT_EQ(append("input", net), 0);
    ip_fwuser not_to = rule("DENY");
    not_to.ipfw.fw_dst = ip("10.0.0.2");
    not_to.ipfw.fw_dmsk = ip("255.255.255.255");
    not_to.ipfw.fw_invflg = IP_FW_INV_DSTIP | IP_FW_INV_VIA;
    strcpy(not_to.ipfw.fw_vianame, "lo");
    ASSERT_EQ(append("input", not_to), 0);
    struct {
        const char *src, *dst, *via;
        int verdict;
    } cases[] = {
        {"192.168.7.1", "10.0.0.2", "eth1", FW_REJECT},
        {"192.168.7.1", "10.0.0.2", "eth10", FW_ACCEPT},  // whole names compared
        {"192.169.7.1", "10.0.0.9", "eth1", FW_DENY},
        {"192.169.7.1", "10.0.0.9", "lo", FW_ACCEPT},
        {"192.169.7.1", "10.0.0.2", "eth1", FW_ACCEPT},
    };
    for (auto& c : cases) {
        datagram d = make(IPPROTO_UDP, c.src, c.dst, 1, 2);
        EXPECT_EQ(walk("input", d, c.via), c.verdict) << c.src << " " << c.dst << " " << c.via;
    }
}

TEST_F(FirewallTest, RuleMatchTable)
{
    auto base = [] {
        ip_fwkernel* f = static_cast<ip_fwkernel*>(calloc(1, sizeof(ip_fwkernel)));
        f->ipfw.fw_spts[1] = f->ipfw.fw_dpts[1] = 0xFFFF;
        f->ipfw.fw_flg = IP_FW_F_WILDIF;
        return f;
    };
    struct {
        const char* what;
        void (*rule)(ip_fw&);
        bool frag, syn;
        const char* via;
        int match;
    } cases[] = {
        {"empty rule, any interface", [](ip_fw&) {}, false, false, "ppp0", 1},
        {"prefix interface", [](ip_fw& r) { strcpy(r.fw_vianame, "eth"); }, false, false, "eth3", 1},
        {"prefix elsewhere", [](ip_fw& r) { strcpy(r.fw_vianame, "eth"); }, false, false, "lo", 0},
        {"whole name", [](ip_fw& r) { strcpy(r.fw_vianame, "eth"); r.fw_flg = 0; }, false, false, "eth3", 0},
        {"fragment inversion alone matches nothing", [](ip_fw& r) { r.fw_invflg = IP_FW_INV_FRAG; }, false, false, "lo", 0},
        {"not a later fragment", [](ip_fw& r) { r.fw_flg |= IP_FW_F_FRAG; r.fw_invflg = IP_FW_INV_FRAG; }, false, false, "lo", 1},
        {"later fragments only", [](ip_fw& r) { r.fw_flg |= IP_FW_F_FRAG; }, false, false, "lo", 0},
        {"fragment against SYN rule", [](ip_fw& r) { r.fw_flg |= IP_FW_F_TCPSYN; r.fw_invflg = IP_FW_INV_SYN; }, true, false, "lo", 0},
        {"protocol 0 ignores its inversion", [](ip_fw& r) { r.fw_invflg = IP_FW_INV_PROTO; }, false, false, "lo", 1},
        {"inverted protocol", [](ip_fw& r) { r.fw_proto = IPPROTO_TCP; r.fw_invflg = IP_FW_INV_PROTO; }, false, false, "lo", 1},
        {"inverted destination ports", [](ip_fw& r) { r.fw_proto = IPPROTO_UDP; r.fw_dpts[0] = r.fw_dpts[1] = 53; r.fw_invflg = IP_FW_INV_DSTPT; }, false, false, "lo", 0},
        {"fragment, partial range, inverted", [](ip_fw& r) { r.fw_proto = IPPROTO_UDP; r.fw_dpts[1] = 100; r.fw_invflg = IP_FW_INV_DSTPT; }, true, false, "lo", 0},
    };
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1024, 53);
    for (auto& c : cases) {
        ip_fwkernel* f = base();
        c.rule(f->ipfw);
        EXPECT_EQ(ip_rule_match(f, c.via, d.ip(), c.syn, 1024, 53, c.frag), c.match) << c.what;
        free(f);
    }
}

TEST_F(FirewallTest, RedirectGivesRulePortOrDatagramPort)
{
    ip_fwuser own = rule("REDIRECT");
    own.ipfw.fw_proto = IPPROTO_UDP;
    own.ipfw.fw_dpts[0] = own.ipfw.fw_dpts[1] = 53;
    ASSERT_EQ(append("input", own), 0);
    ip_fwuser proxy = rule("REDIRECT");
    proxy.ipfw.fw_proto = IPPROTO_TCP;
    proxy.ipfw.fw_redirpt = 3128;
    ASSERT_EQ(append("input", proxy), 0);
    // Redirected datagrams are reassembled first, asked for once only.
    EXPECT_EQ(sysctl_ip_always_defrag, 1);

    u16 rport = 0;
    datagram dns = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1024, 53);
    EXPECT_EQ(walk("input", dns, "eth0", &rport), FW_REDIRECT);
    EXPECT_EQ(rport, htons(53));
    datagram web = make(IPPROTO_TCP, "10.0.0.1", "10.0.0.2", 1024, 80);
    EXPECT_EQ(walk("input", web, "eth0", &rport), FW_REDIRECT);
    EXPECT_EQ(rport, htons(3128));
    EXPECT_EQ(test_cmd("input", web), ECONNABORTED);
}

TEST_F(FirewallTest, MatchRewritesTosMarksLogsAndCopies)
{
    ip_fwuser r = rule("ACCEPT");
    r.ipfw.fw_flg = IP_FW_F_PRN | IP_FW_F_NETLINK;
    r.ipfw.fw_mark = 5;
    r.ipfw.fw_outputsize = 28;
    r.ipfw.fw_tosand = 0x01;
    r.ipfw.fw_tosxor = 0x10;
    r.ipfw.fw_proto = IPPROTO_UDP;
    ASSERT_EQ(append("output", r), 0);
    ip_fwuser absolute = rule("DENY");
    absolute.ipfw.fw_flg = IP_FW_F_MARKABS;
    absolute.ipfw.fw_mark = 99;
    absolute.ipfw.fw_tosxor = 0x08;
    absolute.ipfw.fw_proto = IPPROTO_TCP;
    ASSERT_EQ(append("output", absolute), 0);

    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb->fw_mark = 10;
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1024, 53);
    d.ip()->tos = 0x03;
    ip_send_check(d.ip());
    EXPECT_EQ(walk("output", d, "eth0", nullptr, skb), FW_ACCEPT);
    EXPECT_EQ(d.ip()->tos, 0x11);
    EXPECT_EQ(ip_fast_csum(reinterpret_cast<u8*>(d.ip()), 5), 0) << "checksum follows the TOS";
    EXPECT_EQ(skb->fw_mark, 15u);
    // The line shows the datagram as it came, before the rewrite.
    EXPECT_EQ(netfake::log, "<6>Packet log: output ACCEPT eth0 PROTO=17 10.0.0.1:1024 10.0.0.2:53 L=40 S=0x03 "
                            "I=4660 F=0x0000 T=64 (#1)\n");
    ASSERT_EQ(netlink_copies.size(), 1u);
    const std::vector<u8>& copy = netlink_copies[0];
    ASSERT_EQ(copy.size(), 52u);
    u32 len, mark;
    memcpy(&len, &copy[0], 4);
    memcpy(&mark, &copy[4], 4);
    EXPECT_EQ(len, 52u);
    EXPECT_EQ(mark, 15u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&copy[8]), "eth0");
    // The copy is taken after the TOS rewrite, before the new checksum.
    EXPECT_EQ(copy[24 + 1], 0x11);
    EXPECT_EQ(memcmp(&copy[24 + 12], d.bytes + 12, 16), 0);

    // The mark set outright; a dropped datagram keeps its stale checksum.
    datagram t = make(IPPROTO_TCP, "10.0.0.1", "10.0.0.2", 1024, 80);
    t.ip()->tos = 0x01;
    ip_send_check(t.ip());
    u16 check = t.ip()->check;
    EXPECT_EQ(walk("output", t, "eth0", nullptr, skb), FW_DENY);
    EXPECT_EQ(skb->fw_mark, 99u);
    EXPECT_EQ(t.ip()->tos, 0x09);
    EXPECT_EQ(t.ip()->check, check);

    // A copy that cannot be allocated drops the datagram.
    netfake::log.clear();
    netfake::kmalloc_fail = 1;
    EXPECT_EQ(walk("output", d, "eth0", nullptr, skb), FW_DENY);
    netfake::kmalloc_fail = 0;
    EXPECT_NE(netfake::log.find("<4>ip_fw: packet drop due to netlink failure\n"), std::string::npos);
    kfree_skb(skb);
}

TEST_F(FirewallTest, OutputCheckPassesBadHeadersWithoutWalk)
{
    ASSERT_EQ(policy("output", "DENY"), 0);
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1, 2);
    EXPECT_EQ(ipfw_output_check(&ipfw_ops, 2, nullptr, d.ip(), nullptr, nullptr), FW_DENY);
    d.ip()->ihl = 4;
    EXPECT_EQ(ipfw_output_check(&ipfw_ops, 2, nullptr, d.ip(), nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(call_out_firewall(2, nullptr, d.ip(), nullptr, nullptr), FW_ACCEPT);
    d.ip()->ihl = 5;
    EXPECT_EQ(call_out_firewall(2, nullptr, d.ip(), nullptr, nullptr), FW_DENY);
    // The forward check walks the second chain, the input check the first.
    ASSERT_EQ(policy("forward", "MASQ"), 0);
    EXPECT_EQ(call_fw_firewall(2, nullptr, d.ip(), nullptr, nullptr), FW_MASQUERADE);
    EXPECT_EQ(call_in_firewall(2, nullptr, d.ip(), nullptr, nullptr), FW_ACCEPT);
}

// The core's entry points answer for a chain without rules from its policy
// alone; what the walk refuses before any rule is still refused and logged.
TEST_F(FirewallTest, EntryPointsOnEmptyChainsCountPolicyAndStillRefuseSuspects)
{
    ASSERT_EQ(policy("input", "REJECT"), 0);
    ASSERT_EQ(policy("forward", "MASQ"), 0);
    ASSERT_EQ(policy("output", "DENY"), 0);
    struct {
        const char* label;
        firewall_check check;
        int policy;
    } points[] = {
        {"input", ipfw_input_check, FW_REJECT},
        {"forward", ipfw_forward_check, FW_MASQUERADE},
        {"output", ipfw_output_check, FW_DENY},
    };
    struct {
        const char* what;
        u8 proto;
        u16 frag_off;  // host order
        u16 len;
        bool suspect;
    } cases[] = {
        {"whole UDP datagram", IPPROTO_UDP, 0, 1500, false},
        {"whole TCP segment", IPPROTO_TCP, IP_DF, 40, false},
        {"TCP at offset 1", IPPROTO_TCP, 1, 40, true},
        {"short first fragment", IPPROTO_UDP, IP_MF, 24, true},
        {"short whole datagram", IPPROTO_UDP, 0, 24, false},
        {"later fragment", IPPROTO_TCP, 2, 40, false},
    };
    for (auto& p : points) {
        ip_reent& r = chain(p.label)->reent[ip_fw_slot()];
        for (auto& c : cases) {
            netfake::log.clear();
            datagram d = make(c.proto, "10.0.0.1", "10.0.0.2", 1024, 53, c.len);
            d.ip()->frag_off = htons(c.frag_off);
            u64 packets = r.pcnt, bytes = r.bcnt;
            EXPECT_EQ(p.check(&ipfw_ops, 2, nullptr, d.ip(), nullptr, nullptr), c.suspect ? FW_DENY : p.policy)
                << p.label << ": " << c.what;
            EXPECT_EQ(r.pcnt - packets, c.suspect ? 0u : 1u) << p.label << ": " << c.what;
            EXPECT_EQ(r.bcnt - bytes, c.suspect ? 0u : c.len) << p.label << ": " << c.what;
            EXPECT_EQ(netfake::log.find("Suspect") == 0, c.suspect) << p.label << ": " << c.what << netfake::log;
        }
    }
    // A rule in the chain is walked again: the rule answers, not the policy.
    ASSERT_EQ(append("output", rule("ACCEPT")), 0);
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1024, 53, 100);
    EXPECT_EQ(ipfw_output_check(&ipfw_ops, 2, nullptr, d.ip(), nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(rule_at("output", 1)->counters[ip_fw_slot()].pcnt, 1u);
}

TEST_F(FirewallTest, InsertReplaceAndDeleteByNumber)
{
    int live = netfake::kmalloc_live;
    ip_fwuser a = rule("ACCEPT"), b = rule("DENY"), c = rule("REJECT");
    ASSERT_EQ(append("forward", a), 0);
    EXPECT_EQ(numbered(IP_FW_INSERT, "forward", 3, b), EINVAL);  // two past the last
    EXPECT_EQ(numbered(IP_FW_INSERT, "forward", 0, b), EINVAL);
    EXPECT_EQ(numbered(IP_FW_INSERT, "forward", 2, b), 0);       // one past: appended
    EXPECT_EQ(numbered(IP_FW_INSERT, "forward", 1, c), 0);
    EXPECT_EQ(rule_at("forward", 1)->simplebranch, FW_REJECT);
    EXPECT_EQ(rule_at("forward", 2)->simplebranch, FW_ACCEPT);
    EXPECT_EQ(rule_at("forward", 3)->simplebranch, FW_DENY);

    rule_at("forward", 2)->counters[0].pcnt = 7;
    ip_fwuser masq = rule("MASQ");
    masq.ipfw.fw_proto = IPPROTO_UDP;
    EXPECT_EQ(numbered(IP_FW_REPLACE, "forward", 4, masq), EINVAL);
    EXPECT_EQ(numbered(IP_FW_REPLACE, "forward", 2, masq), 0);
    EXPECT_EQ(rule_at("forward", 2)->simplebranch, FW_MASQUERADE);
    EXPECT_EQ(rule_at("forward", 2)->ipfw.fw_proto, IPPROTO_UDP);
    EXPECT_EQ(rule_at("forward", 2)->counters[0].pcnt, 7u) << "replacing keeps the counters";

    EXPECT_EQ(delete_num("forward", 4), ENOENT);
    EXPECT_EQ(delete_num("forward", 2), 0);
    EXPECT_EQ(rule_at("forward", 2)->simplebranch, FW_DENY);
    EXPECT_EQ(append("forward", masq), 0);
    EXPECT_EQ(rule_at("forward", 3)->counters[0].pcnt, 0u) << "re-appended: counters start at zero";
    EXPECT_EQ(label_cmd(IP_FW_FLUSH, "forward"), 0);
    EXPECT_EQ(delete_num("forward", 1), ENOENT);
    EXPECT_EQ(netfake::kmalloc_live, live) << "every rule freed";
}

TEST_F(FirewallTest, DeleteByValueIgnoresMarkTosAndMarkMode)
{
    ip_fwuser stored = rule("DENY");
    stored.ipfw.fw_proto = IPPROTO_TCP;
    stored.ipfw.fw_dpts[0] = stored.ipfw.fw_dpts[1] = 25;
    stored.ipfw.fw_mark = 7;
    stored.ipfw.fw_tosand = 0x0F;
    stored.ipfw.fw_tosxor = 0x10;
    stored.ipfw.fw_flg = IP_FW_F_MARKABS | IP_FW_F_PRN;
    ASSERT_EQ(append("input", stored), 0);
    ASSERT_EQ(append("input", stored), 0);

    ip_fwuser probe = stored;
    probe.ipfw.fw_mark = 0;
    probe.ipfw.fw_tosand = 0xFF;
    probe.ipfw.fw_tosxor = 0;
    probe.ipfw.fw_flg = IP_FW_F_PRN;
    struct {
        const char* what;
        void (*change)(ip_fwuser&);
    } misses[] = {
        {"other port", [](ip_fwuser& u) { u.ipfw.fw_dpts[1] = 26; }},
        {"other verdict", [](ip_fwuser& u) { strcpy(u.label, "REJECT"); }},
        {"other flags", [](ip_fwuser& u) { u.ipfw.fw_flg = 0; }},
        {"other interface", [](ip_fwuser& u) { strcpy(u.ipfw.fw_vianame, "eth0"); }},
    };
    for (auto& m : misses) {
        ip_fwuser u = probe;
        m.change(u);
        EXPECT_EQ(delete_value("input", u), EINVAL) << m.what;
    }
    int live = netfake::kmalloc_live;
    EXPECT_EQ(delete_value("input", probe), 0);
    EXPECT_EQ(netfake::kmalloc_live, live - 1) << "the rule and the probe are freed";
    ASSERT_NE(rule_at("input", 1), nullptr);
    EXPECT_EQ(rule_at("input", 2), nullptr);
}

TEST_F(FirewallTest, ChainCommandsAndTheirErrors)
{
    EXPECT_EQ(label_cmd(IP_FW_CREATECHAIN, "user"), 0);
    EXPECT_EQ(label_cmd(IP_FW_CREATECHAIN, "user"), EEXIST);
    EXPECT_EQ(label_cmd(IP_FW_CREATECHAIN, "input"), EEXIST);
    char long_label[9];
    memset(long_label, 'x', sizeof(long_label));
    EXPECT_EQ(ip_fw_ctl(IP_FW_CREATECHAIN, long_label, 9), EINVAL);
    EXPECT_EQ(ip_fw_ctl(IP_FW_FLUSH, long_label, 9), EINVAL);

    // Targets: a user chain gains a reference, built-ins and unknowns are refused.
    EXPECT_EQ(append("input", rule("forward")), ENOENT);
    EXPECT_EQ(append("input", rule("nosuch")), ENOENT);
    EXPECT_EQ(append("nosuch", rule("ACCEPT")), ENOENT);
    ip_fwuser unterminated = rule("");
    memset(unterminated.label, 'u', sizeof(unterminated.label));
    EXPECT_EQ(append("input", unterminated), ENOENT);
    EXPECT_EQ(append("input", rule("user")), 0);
    EXPECT_EQ(chain("user")->refcount, 1);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "user"), EBUSY);
    EXPECT_EQ(label_cmd(IP_FW_FLUSH, "input"), 0);
    EXPECT_EQ(chain("user")->refcount, 0);
    EXPECT_EQ(append("user", rule("ACCEPT")), 0);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "user"), ENOTEMPTY);
    EXPECT_EQ(label_cmd(IP_FW_FLUSH, "user"), 0);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "user"), 0);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "user"), ENOENT);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "input"), EBUSY);
    EXPECT_EQ(label_cmd(IP_FW_DELETECHAIN, "output"), EBUSY);

    // Policies.
    EXPECT_EQ(policy("input", "MASQ"), EINVAL);
    EXPECT_EQ(policy("forward", "MASQ"), 0);
    EXPECT_EQ(policy("output", "RETURN"), EINVAL);
    EXPECT_EQ(policy("output", "bogus"), EINVAL);
    EXPECT_EQ(policy("nosuch", "DENY"), ENOENT);
    EXPECT_EQ(label_cmd(IP_FW_CREATECHAIN, "user"), 0);
    EXPECT_EQ(policy("user", "DENY"), EINVAL);
    EXPECT_EQ(read_names(0, 3072), "input ACCEPT 1 0 0 0 0\nforward MASQ 1 0 0 0 0\noutput ACCEPT 1 0 0 0 0\n"
                                   "user - 0 0 0 0 0\n");

    // Records: the length must be the command's, the rule sound.
    ip_fwchange ch{};
    EXPECT_EQ(ip_fw_ctl(IP_FW_APPEND, &ch, 79), EINVAL);
    EXPECT_EQ(ip_fw_ctl(IP_FW_FLUSH, &ch, 10), EINVAL);
    EXPECT_EQ(ip_fw_ctl(63, &ch, 80), EINVAL);
    EXPECT_EQ(ip_fw_ctl(IP_FW_MASQ_TIMEOUTS, &ch, 12), 0);
    ip_fwuser bad = rule("ACCEPT");
    bad.ipfw.fw_flg = 0x40;
    EXPECT_EQ(append("input", bad), EINVAL);
    bad = rule("ACCEPT");
    bad.ipfw.fw_dpts[1] = 80;
    EXPECT_EQ(append("input", bad), EINVAL) << "ports need TCP, UDP or ICMP";
    bad.ipfw.fw_proto = IPPROTO_UDP;
    bad.ipfw.fw_invflg = IP_FW_INV_PROTO;
    EXPECT_EQ(append("input", bad), EINVAL) << "ports with an inverted protocol";
    netfake::kmalloc_fail = 1;
    EXPECT_EQ(append("input", rule("ACCEPT")), ENOMEM);
    netfake::kmalloc_fail = 0;
    EXPECT_EQ(chain("input")->chain, nullptr);
}

TEST_F(FirewallTest, TestCommandResults)
{
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "user"), 0);
    ip_fwuser nomatch = rule("ACCEPT");
    nomatch.ipfw.fw_proto = IPPROTO_ICMP;
    ASSERT_EQ(append("user", nomatch), 0);
    datagram d = make(IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 1, 2);
    EXPECT_EQ(test_cmd("user", d), ENFILE);
    EXPECT_EQ(test_cmd("input", d), 0);
    EXPECT_EQ(test_cmd("nosuch", d), ENOENT);
    struct {
        const char* verdict;
        int result;
    } cases[] = {{"REJECT", ECONNREFUSED}, {"MASQ", ECONNRESET}, {"DENY", ETIMEDOUT}, {"RETURN", 0}};
    for (auto& c : cases) {
        ASSERT_EQ(label_cmd(IP_FW_FLUSH, "input"), 0);
        ASSERT_EQ(append("input", rule(c.verdict)), 0);
        EXPECT_EQ(test_cmd("input", d), c.result) << c.verdict;
    }
    EXPECT_EQ(rule_at("input", 1)->counters[1].pcnt, 0u) << "testing counts nothing";
    d.ip()->ihl = 6;
    EXPECT_EQ(test_cmd("input", d), EINVAL);
}

TEST_F(FirewallTest, RuleListingSumsSlotsAndReadsWholeLines)
{
    ip_fwuser dns = rule("ACCEPT");
    dns.ipfw.fw_src = ip("10.0.0.0");
    dns.ipfw.fw_smsk = ip("255.0.0.0");
    dns.ipfw.fw_proto = IPPROTO_UDP;
    dns.ipfw.fw_dpts[0] = dns.ipfw.fw_dpts[1] = 53;
    ASSERT_EQ(append("input", dns), 0);
    ip_fwuser proxy = rule("REDIRECT");
    proxy.ipfw.fw_proto = IPPROTO_TCP;
    proxy.ipfw.fw_redirpt = 3128;
    proxy.ipfw.fw_mark = 3;
    proxy.ipfw.fw_outputsize = 40;
    strcpy(proxy.ipfw.fw_vianame, "eth0");
    proxy.ipfw.fw_flg = IP_FW_F_NETLINK;
    ASSERT_EQ(append("input", proxy), 0);
    ASSERT_EQ(label_cmd(IP_FW_CREATECHAIN, "user"), 0);
    ASSERT_EQ(append("output", rule("user")), 0);

    ip_fwkernel* f = rule_at("input", 1);
    f->counters[0].pcnt = 0xFFFFFFFFu;
    f->counters[3].pcnt = 2;
    f->counters[1].bcnt = 0x80000000u;
    f->counters[2].bcnt = 0x80000000u;

    std::string first = "    input 0A000000/FF000000->00000000/00000000 - 10 0 17 1         1         1         "
                        "0         0-65535 53-53 AFF X00 00000000 0 0    ACCEPT\n";
    std::string second = "    input 00000000/00000000->00000000/00000000 eth0 20 0 6 0         0         0         "
                         "0         0-65535 0-65535 AFF X00 00000C38 3 40  REDIRECT\n";
    std::string third = "   output 00000000/00000000->00000000/00000000 - 10 0 0 0         0         0         "
                        "0         0-65535 0-65535 AFF X00 00000000 0 0      user\n";
    off_t lines;
    EXPECT_EQ(read_chains(0, 3072, 0, &lines), first + second + third);
    EXPECT_EQ(lines, 3);
    // A small read gets whole lines only and the next read goes on from there.
    EXPECT_EQ(read_chains(0, int(first.size() + 10), 0, &lines), first);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(read_chains(1, int(second.size()), 0, &lines), second);
    EXPECT_EQ(read_chains(3, 3072, 0, &lines), "");
    // Read and write: the listed counters are zeroed after their line.
    EXPECT_EQ(read_chains(0, int(first.size()), 1, &lines), first);
    std::string zeroed = first;
    zeroed.replace(zeroed.find("1         1         1         0"), 31, "0         0         0         0");
    EXPECT_EQ(read_chains(0, 3072, 0, &lines), zeroed + second + third);
    for (int s = 0; s < ip_fw_nslots; s++)
        EXPECT_EQ(f->counters[s].pcnt + f->counters[s].bcnt, 0u);
}

TEST_F(FirewallTest, ChainListingByBytePosition)
{
    std::string input = "input ACCEPT 1 0 0 0 0\n";
    std::string forward = "forward ACCEPT 1 0 0 0 0\n";
    ip_chain* out = chain("output");
    out->reent[0].pcnt = 0xFFFFFFFFu;
    out->reent[1].pcnt = 1;
    out->reent[2].bcnt = 5;
    EXPECT_EQ(read_names(0, 3072), input + forward + "output ACCEPT 1 1 0 0 5\n");
    EXPECT_EQ(read_names(0, 30), input) << "the line crossing the end is dropped";
    EXPECT_EQ(read_names(10, 20), input.substr(10));
    EXPECT_EQ(read_names(int(input.size()), int(forward.size())), forward);
}

}  // namespace
