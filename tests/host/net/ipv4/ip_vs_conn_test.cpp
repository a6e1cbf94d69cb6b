// The virtual server's connections over masquerading's real entry table:
// the scheduler's choice reaching the entry (round robin, weights, least
// connections), the active and inactive counts through state changes,
// persistence keeping a client network on one server, the refusals of
// port-0 and FTP fall-backs, and the entries' lookups both ways.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <vector>
#include "../net_fakes.h"
#include <vemox/ip.h>
#include <vemox/ip_vs.h>
#include <vemox/proc_fs.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>

namespace {

constexpr u32 VIP = 0x0A01A8C0;  // 192.168.1.10 as stored
constexpr u32 RS1 = 0x0B00000A;  // 10.0.0.11
constexpr u32 RS2 = 0x0C00000A;  // 10.0.0.12
constexpr u32 RS3 = 0x0D00000A;  // 10.0.0.13

u32 client(int net, int host) { return u32(172) | u32(16) << 8 | u32(net) << 16 | u32(host) << 24; }

// A datagram's IP header followed by its ports.
struct datagram {
    iphdr iph;
    u16 ports[2];
};

datagram to_vip(u32 saddr, u16 sport, u16 dport = 80, u8 protocol = 6)
{
    datagram d;
    memset(&d, 0, sizeof(d));
    d.iph.version = 4;
    d.iph.ihl = 5;
    d.iph.protocol = protocol;
    d.iph.saddr = saddr;
    d.iph.daddr = VIP;
    d.ports[0] = htons(sport);
    d.ports[1] = htons(dport);
    return d;
}

std::vector<ip_vs_dest*> usable(ip_vs_service* svc)
{
    std::vector<ip_vs_dest*> v;
    for (list_head* l = svc->destinations.next; l != &svc->destinations; l = l->next) {
        ip_vs_dest* d = list_entry(l, ip_vs_dest, n_list);
        if ((d->flags & IP_VS_DEST_F_AVAILABLE) && d->weight > 0)
            v.push_back(d);
    }
    return v;
}

// Round robin over the list, from the oldest destination.
std::map<ip_vs_service*, size_t> rr_next;
ip_vs_dest* rr(ip_vs_service* svc, iphdr*)
{
    auto v = usable(svc);
    if (v.empty())
        return nullptr;
    return v[v.size() - 1 - rr_next[svc]++ % v.size()];
}

// Weighted: each destination in proportion to its weight (smooth).
std::map<ip_vs_dest*, int> wrr_credit;
ip_vs_dest* wrr(ip_vs_service* svc, iphdr*)
{
    ip_vs_dest* best = nullptr;
    int total = 0;
    for (ip_vs_dest* d : usable(svc)) {
        wrr_credit[d] += d->weight;
        total += d->weight;
        if (!best || wrr_credit[d] > wrr_credit[best])
            best = d;
    }
    if (best)
        wrr_credit[best] -= total;
    return best;
}

// Least connections: fewest active, then fewest inactive, per weight.
ip_vs_dest* lc(ip_vs_service* svc, iphdr*)
{
    ip_vs_dest* best = nullptr;
    long best_load = 0;
    for (ip_vs_dest* d : usable(svc)) {
        long load = (atomic_read(&d->activeconns) * 1000L + atomic_read(&d->inactconns)) * 1000 / d->weight;
        if (!best || load < best_load) {
            best = d;
            best_load = load;
        }
    }
    return best;
}

#define SCHED(name, fn) ip_vs_scheduler name = {LIST_HEAD_INIT(name.n_list), #name, {0}, nullptr, nullptr, nullptr, fn}
SCHED(rr_sched, rr);
SCHED(wrr_sched, wrr);
SCHED(lc_sched, lc);

int ctl(ip_vs_ctl_record u) { return ip_vs_ctl(76, reinterpret_cast<ip_masq_ctl*>(&u), sizeof(u)); }

ip_vs_ctl_record service(const char* sched, u16 port = 80, unsigned flags = 0, u32 netmask = 0)
{
    ip_vs_ctl_record u;
    memset(&u, 0, sizeof(u));
    u.m_target = 4;
    u.m_cmd = IP_MASQ_CMD_ADD;
    strcpy(u.sched_name, sched);
    u.protocol = 6;
    u.vaddr = VIP;
    u.vport = htons(port);
    u.vs_flags = flags;
    u.timeout = 36000;
    u.netmask = htonl(netmask);
    return u;
}

ip_vs_ctl_record dest(u32 addr, u16 port, int weight = 1, int cmd = IP_MASQ_CMD_ADD_DEST, u16 vport = 80)
{
    ip_vs_ctl_record u = service("", vport);
    u.m_cmd = cmd;
    u.daddr = addr;
    u.dport = htons(port);
    u.weight = weight;
    return u;
}

class IpVsConn : public ::testing::Test {
protected:
    std::vector<ip_masq*> made;

    void SetUp() override
    {
        netfake::reset();
        static bool started;
        if (!started) {
            ASSERT_EQ(ip_masq_init(), 0);
            for (ip_vs_scheduler* s : {&rr_sched, &wrr_sched, &lc_sched})
                ASSERT_EQ(register_ip_vs_scheduler(s), 0);
            started = true;
        }
        rr_next.clear();
        wrr_credit.clear();
    }
    void TearDown() override
    {
        // Users let go, then every entry expires at once.
        for (ip_masq* ms : made)
            ip_masq_put(ms);
        expire_all();
        ip_vs_flush();
        // Removed servers stay in the trash until the next search of it;
        // by now only the trash holds them.
        while (!list_empty(&ip_vs_dest_trash)) {
            ip_vs_dest* d = list_entry(ip_vs_dest_trash.next, ip_vs_dest, n_list);
            EXPECT_EQ(atomic_read(&d->refcnt), 1);
            list_del(&d->n_list);
            kfree(d);
        }
    }
    static void expire_all()
    {
        for (int round = 0; round < 2; round++)
            for (int i = 0; i < IP_VS_TAB_SIZE; i++)
                while (!list_empty(&ip_vs_table[i])) {
                    ip_masq* ms = list_entry(ip_vs_table[i].next, ip_masq, m_list);
                    // Controllers wait for the entries they control.
                    if (ip_masq_control_get(ms) && round == 0)
                        break;
                    del_sltimer(&ms->timer);
                    masq_expire(reinterpret_cast<unsigned long>(ms));
                }
    }
    ip_vs_service* svc(u16 port = 80) { return ip_vs_lookup_service(0, 6, VIP, htons(port)); }
    ip_masq* connect(u32 saddr, u16 sport, u16 dport = 80)
    {
        datagram d = to_vip(saddr, sport, dport);
        ip_vs_service* s = ip_vs_lookup_service(0, 6, VIP, htons(dport));
        ip_masq* ms = s ? ip_vs_schedule(s, &d.iph) : nullptr;
        if (ms)
            made.push_back(ms);
        return ms;
    }
    ip_vs_dest* rs(u32 addr, u16 port = 80, u16 vport = 80) { return ip_vs_lookup_dest(svc(vport), addr, htons(port)); }
};

TEST_F(IpVsConn, SchedulerChoiceReachesTheEntry)
{
    struct {
        const char* sched;
        int w1, w2, w3;
        int want1, want2, want3;  // connections of 12
    } cases[] = {
        {"rr_sched", 1, 1, 1, 4, 4, 4},
        {"rr_sched", 5, 1, 0, 6, 6, 0},  // weight 0: never chosen
        {"wrr_sched", 3, 2, 1, 6, 4, 2},
        {"lc_sched", 1, 1, 2, 3, 3, 6},
    };
    for (auto& c : cases) {
        ASSERT_EQ(ctl(service(c.sched)), 0);
        ASSERT_EQ(ctl(dest(RS1, 8080, c.w1)), 0);
        ASSERT_EQ(ctl(dest(RS2, 8080, c.w2)), 0);
        ASSERT_EQ(ctl(dest(RS3, 8080, c.w3)), 0);
        std::map<u32, int> got;
        for (int i = 0; i < 12; i++) {
            ip_masq* ms = connect(client(0, 1), u16(2000 + i));
            ASSERT_NE(ms, nullptr) << c.sched;
            got[ms->saddr]++;
            EXPECT_EQ(ms->sport, htons(8080));
            EXPECT_EQ(ms->maddr, VIP);
            EXPECT_EQ(ms->mport, htons(80));
            EXPECT_EQ(ms->daddr, client(0, 1));
            EXPECT_EQ(ms->dport, htons(2000 + i));
            EXPECT_EQ(ms->flags & 0x770000u, 0x50000u);
        }
        EXPECT_EQ(got[RS1], c.want1) << c.sched;
        EXPECT_EQ(got[RS2], c.want2) << c.sched;
        EXPECT_EQ(got[RS3], c.want3) << c.sched;
        EXPECT_EQ(atomic_read(&rs(RS1, 8080)->inactconns), c.want1) << c.sched;
        EXPECT_EQ(atomic_read(&rs(RS1, 8080)->refcnt), 1 + c.want1) << c.sched;
        for (ip_masq* ms : made)
            ip_masq_put(ms);
        made.clear();
        expire_all();
        EXPECT_EQ(atomic_read(&rs(RS1, 8080)->inactconns), 0);
        EXPECT_EQ(atomic_read(&rs(RS1, 8080)->refcnt), 1);
        ip_vs_flush();
    }
}

TEST_F(IpVsConn, EntriesAreFoundFromBothSides)
{
    ASSERT_EQ(ctl(service("rr_sched")), 0);
    ASSERT_EQ(ctl(dest(RS1, 0)), 0);  // port 0: the client's destination port
    ip_masq* ms = connect(client(3, 7), 40000);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->sport, htons(80));
    read_lock(&__ip_masq_lock);
    ip_masq* in = __ip_vs_in_get(6, client(3, 7), htons(40000), VIP, htons(80));
    ip_masq* out = __ip_vs_out_get(6, RS1, htons(80), client(3, 7), htons(40000));
    ip_masq* wrong = __ip_vs_in_get(17, client(3, 7), htons(40000), VIP, htons(80));
    read_unlock(&__ip_masq_lock);
    EXPECT_EQ(in, ms);
    EXPECT_EQ(out, ms);
    EXPECT_EQ(wrong, nullptr);
    // Hashed: three table references, plus the creator's and the two lookups'.
    EXPECT_EQ(atomic_read(&ms->refcnt), 6);
    ip_masq_put(in);
    ip_masq_put(out);
}

TEST_F(IpVsConn, ActiveAndInactiveCountsFollowTheState)
{
    ASSERT_EQ(ctl(service("lc_sched")), 0);
    ASSERT_EQ(ctl(dest(RS1, 80)), 0);
    ASSERT_EQ(ctl(dest(RS2, 80)), 0);
    ip_masq* a = connect(client(0, 1), 1000);
    ip_masq* b = connect(client(0, 1), 1001);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->dest, b->dest);
    ip_vs_dest* da = a->dest;
    struct {
        int state;
        int active, inactive;
    } steps[] = {
        {IP_MASQ_S_SYN_RECV, 0, 1},    {IP_MASQ_S_ESTABLISHED, 1, 0}, {IP_MASQ_S_ESTABLISHED, 1, 0},
        {IP_MASQ_S_FIN_WAIT, 0, 1},    {IP_MASQ_S_CLOSE, 0, 1},       {IP_MASQ_S_ESTABLISHED, 1, 0},
    };
    for (auto& s : steps) {
        ip_vs_set_state(a, s.state);
        masq_set_state_timeout(a, s.state);
        EXPECT_EQ(atomic_read(&da->activeconns), s.active) << s.state;
        EXPECT_EQ(atomic_read(&da->inactconns), s.inactive) << s.state;
    }
    // One active connection on a's server: the next two go to b's.
    EXPECT_EQ(connect(client(0, 2), 1)->dest, b->dest);
    EXPECT_EQ(connect(client(0, 2), 2)->dest, b->dest);
    // The active one ends while established: its count goes with it.
    ip_masq_put(a);
    made.erase(made.begin());
    del_sltimer(&a->timer);
    masq_expire(reinterpret_cast<unsigned long>(a));
    EXPECT_EQ(atomic_read(&da->activeconns), 0);
}

TEST_F(IpVsConn, PersistenceKeepsAClientNetworkOnOneServer)
{
    ASSERT_EQ(ctl(service("rr_sched", 80, IP_VS_SVC_F_PERSISTENT, 0xFFFFFF00)), 0);
    ASSERT_EQ(ctl(dest(RS1, 80)), 0);
    ASSERT_EQ(ctl(dest(RS2, 80)), 0);
    ip_masq* first = connect(client(5, 5), 1000);
    ASSERT_NE(first, nullptr);
    ip_vs_dest* chosen = first->dest;
    // Same /24, other hosts and ports: the same server.
    for (int host : {9, 200, 5})
        EXPECT_EQ(connect(client(5, host), u16(1100 + host))->dest, chosen) << host;
    // Another network goes on with the scheduler.
    ip_masq* other = connect(client(6, 5), 1000);
    EXPECT_NE(other->dest, chosen);

    // The template: client network, port 0, controlling the connections.
    read_lock(&__ip_masq_lock);
    ip_masq* ct = __ip_vs_in_get(6, client(5, 0), 0, VIP, htons(80));
    read_unlock(&__ip_masq_lock);
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->dest, chosen);
    EXPECT_EQ(ct->timeout, 36000u);
    EXPECT_EQ(first->control, ct);
    EXPECT_EQ(ip_masq_control_get(ct), 4);
    ip_masq_put(ct);
    // Templates are not connections.
    EXPECT_EQ(atomic_read(&chosen->inactconns), 4);

    // Its server leaves: the next connection from that network gets a new
    // template, and a server that is still there.
    u32 gone = chosen->addr;
    ASSERT_EQ(ctl(dest(gone, 80, 1, IP_MASQ_CMD_DEL_DEST)), 0);
    ip_masq* after = connect(client(5, 9), 3000);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after->saddr, gone);
    EXPECT_EQ(connect(client(5, 10), 3001)->saddr, after->saddr);
}

TEST_F(IpVsConn, FallBackServices)
{
    // A persistent FTP service: data connections to any port of the address
    // reach the control connection's server, on the port asked for.
    ASSERT_EQ(ctl(service("rr_sched", 21, IP_VS_SVC_F_PERSISTENT, 0xFFFFFFFF)), 0);
    ASSERT_EQ(ctl(dest(RS1, 21, 1, IP_MASQ_CMD_ADD_DEST, 21)), 0);
    ASSERT_EQ(ctl(dest(RS2, 21, 1, IP_MASQ_CMD_ADD_DEST, 21)), 0);
    ip_masq* control = connect(client(1, 1), 1500, 21);
    ASSERT_NE(control, nullptr);
    ip_masq* data = connect(client(1, 1), 1501, 3000);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->saddr, control->saddr);
    EXPECT_EQ(data->sport, htons(3000));
    // Without a control connection first, a data connection gets nothing.
    EXPECT_EQ(connect(client(1, 2), 1501, 3000), nullptr);

    // A port-0 service must be persistent.
    ASSERT_EQ(ctl(service("rr_sched", 0)), 0);
    ASSERT_EQ(ctl(dest(RS3, 0, 1, IP_MASQ_CMD_ADD_DEST, 0)), 0);
    EXPECT_EQ(connect(client(1, 3), 1000, 1000), nullptr);
    EXPECT_EQ(netfake::count("<3>IPVS: Schedule: port zero only supported in persistent services, check your "
                             "ipvs configuration\n"),
              1);
}

}  // namespace

// The memory counters of masquerading's start-up.
unsigned long page_cache_size;
int nr_free_pages = 1 << 20;
long buffermem;
