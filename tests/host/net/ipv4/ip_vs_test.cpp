// The virtual server's configuration: control records and their errors,
// the scheduler registry, service and real-server lookups (with the FTP and
// port-0 fall-backs), the trash of removed destinations and the listing.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <vemox/ip_vs.h>
#include <vemox/ip_fib.h>
#include <vemox/proc_fs.h>
#include <vemox/vmalloc.h>
#include <vemox/route.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>

namespace {

constexpr u32 VIP = 0x0A01A8C0;    // 192.168.1.10 as stored
constexpr u32 RS1 = 0x0B00000A;    // 10.0.0.11
constexpr u32 RS2 = 0x0C00000A;    // 10.0.0.12
constexpr u32 LOCAL = 0x0100007F;  // 127.0.0.1: one of ours

std::vector<std::string> module_requests;

ip_vs_ctl_record record(int cmd, u16 protocol = 6, u32 vaddr = VIP, u16 vport = 80, const char* sched = "tst")
{
    ip_vs_ctl_record u;
    memset(&u, 0, sizeof(u));
    u.m_target = 4;
    u.m_cmd = cmd;
    strncpy(u.sched_name, sched, sizeof(u.sched_name));
    u.protocol = protocol;
    u.vaddr = vaddr;
    u.vport = htons(vport);
    return u;
}

ip_vs_ctl_record dest_record(int cmd, u32 daddr, u16 dport, int weight = 1, unsigned method = 0, u16 vport = 80,
                             u16 protocol = 6)
{
    ip_vs_ctl_record u = record(cmd, protocol, VIP, vport);
    u.daddr = daddr;
    u.dport = htons(dport);
    u.weight = weight;
    u.masq_flags = method;
    return u;
}

int ctl(ip_vs_ctl_record u, int len = sizeof(ip_vs_ctl_record))
{
    return ip_vs_ctl(76, reinterpret_cast<ip_masq_ctl*>(&u), len);
}

// A scheduler that always picks the first destination.
int inits, dones, updates;
int init_result;
ip_vs_dest* first_dest(ip_vs_service* svc, iphdr*)
{
    return list_empty(&svc->destinations) ? nullptr : list_entry(svc->destinations.next, ip_vs_dest, n_list);
}
ip_vs_scheduler tst = {LIST_HEAD_INIT(tst.n_list), "tst", {0},
                       [](ip_vs_service*) { inits++; return init_result; },
                       [](ip_vs_service*) { dones++; return 0; },
                       [](ip_vs_service*) { updates++; }, first_dest};

std::string listing(off_t offset = 0, int length = 3072)
{
    static char page[4096];
    char* start = nullptr;
    int n = ip_vs_procinfo(page, &start, offset, length, 0);
    return std::string(start, n);
}

class IpVs : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        module_requests.clear();
        inits = dones = updates = init_result = 0;
        static bool started;
        if (!started) {
            ASSERT_EQ(ip_vs_init(), 0);
            started = true;
        }
        ASSERT_EQ(register_ip_vs_scheduler(&tst), 0);
    }
    void TearDown() override
    {
        ip_vs_flush();
        // Trashed destinations held by the test's references go with them.
        while (!list_empty(&ip_vs_dest_trash)) {
            ip_vs_dest* d = list_entry(ip_vs_dest_trash.next, ip_vs_dest, n_list);
            list_del(&d->n_list);
            kfree(d);
        }
        EXPECT_EQ(unregister_ip_vs_scheduler(&tst), 0);
    }
    ip_vs_service* tcp_service(u16 port = 80) { return ip_vs_lookup_service(0, 6, VIP, htons(port)); }
};

TEST_F(IpVs, ControlRecordErrors)
{
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD)), 0);
    struct {
        const char* what;
        ip_vs_ctl_record u;
        int len;
        int expect;
    } cases[] = {
        {"short record", record(IP_MASQ_CMD_ADD, 6, VIP, 81), 295, -EINVAL},
        {"long record", record(IP_MASQ_CMD_ADD, 6, VIP, 81), 297, -EINVAL},
        {"ICMP service", record(IP_MASQ_CMD_ADD, 1), 296, -EFAULT},
        {"second add", record(IP_MASQ_CMD_ADD), 296, -EEXIST},
        {"edit of nothing", record(IP_MASQ_CMD_SET, 6, VIP, 82), 296, -ESRCH},
        {"delete of nothing", record(IP_MASQ_CMD_DEL, 17), 296, -ESRCH},
        {"destination of nothing", dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80, 1, 0, 82), 296, -ESRCH},
        {"unknown command", record(7), 296, -EINVAL},
        {"negative weight", dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80, -1), 296, -ERANGE},
        {"edit of unknown destination", dest_record(IP_MASQ_CMD_SET_DEST, RS2, 80), 296, -ENOENT},
        {"delete of unknown destination", dest_record(IP_MASQ_CMD_DEL_DEST, RS2, 80), 296, -ENOENT},
        {"unknown scheduler", record(IP_MASQ_CMD_ADD, 6, VIP, 83, "nosuch"), 296, -ENOENT},
    };
    for (auto& c : cases)
        EXPECT_EQ(ctl(c.u, c.len), c.expect) << c.what;
    EXPECT_EQ(netfake::count("<6>IPVS: vs_ctl: invalid protocol: 1 192.168.1.10:80 tst"), 1);
    EXPECT_EQ(netfake::count("<3>IPVS: ip_vs_add_dest(): server weight less than zero\n"), 1);
    EXPECT_EQ(netfake::count("<6>IPVS: Scheduler module ip_vs_nosuch.o not found\n"), 1);
    ASSERT_EQ(module_requests, std::vector<std::string>{"ip_vs_nosuch"});
    // The same port under UDP is another service.
    EXPECT_EQ(ctl(record(IP_MASQ_CMD_ADD, 17)), 0);
    EXPECT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80)), 0);
    EXPECT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80)), -EEXIST);
}

TEST_F(IpVs, SchedulerNameIsTerminatedForEveryCommand)
{
    ip_vs_ctl_record u = record(IP_MASQ_CMD_ADD);
    memset(u.sched_name, 'x', sizeof(u.sched_name));
    memset(&u.protocol, 0xFF, 2);  // the bytes after the name are not text
    u.protocol = 6;
    EXPECT_EQ(ctl(u), -ENOENT);
    ASSERT_EQ(module_requests.size(), 1u);
    EXPECT_EQ(module_requests[0], "ip_vs_" + std::string(31, 'x'));
}

TEST_F(IpVs, ServicesAndDestinationsThroughTheControl)
{
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD)), 0);
    EXPECT_EQ(inits, 1);
    ip_vs_service* svc = tcp_service();
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->flags, IP_VS_SVC_F_HASHED);
    EXPECT_EQ(svc->scheduler, &tst);
    EXPECT_EQ(atomic_read(&tst.refcnt), 1);

    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 8080, 3)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS2, 8080, 1, IP_MASQ_F_VS_DROUTE)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, LOCAL, 80, 1, IP_MASQ_F_VS_TUNNEL)), 0);
    ip_vs_dest* rs1 = ip_vs_lookup_dest(svc, RS1, htons(8080));
    ip_vs_dest* rs2 = ip_vs_lookup_dest(svc, RS2, htons(8080));
    ip_vs_dest* local = ip_vs_lookup_dest(svc, LOCAL, htons(80));
    ASSERT_TRUE(rs1 && rs2 && local);
    // Newest first.
    EXPECT_EQ(first_dest(svc, nullptr), local);
    struct {
        ip_vs_dest* d;
        unsigned flags;
        bool in_rtable;
    } want[] = {
        {rs1, 0x50000, true},
        {rs2, 0x470000, false},
        {local, 0x170000, false},
    };
    for (auto& w : want) {
        EXPECT_EQ(w.d->masq_flags, w.flags);
        EXPECT_EQ(w.d->flags, IP_VS_DEST_F_AVAILABLE);
        EXPECT_EQ(atomic_read(&w.d->refcnt), 1);
        EXPECT_EQ(__ip_vs_lookup_real_service(6, w.d->addr, w.d->port) == w.d, w.in_rtable);
    }
    // Replies of a masqueraded server are known only for the service's protocol.
    EXPECT_EQ(__ip_vs_lookup_real_service(17, RS1, htons(8080)), nullptr);

    // Editing a destination to direct routing takes it out of the reply table.
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_SET_DEST, RS1, 8080, 5, IP_MASQ_F_VS_DROUTE)), 0);
    EXPECT_EQ(rs1->weight, 5);
    EXPECT_EQ(__ip_vs_lookup_real_service(6, RS1, htons(8080)), nullptr);
    // Only the method comes from the caller.
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_SET_DEST, RS2, 8080, 1, 0x100 | IP_MASQ_F_VS_TUNNEL)), 0);
    EXPECT_EQ(rs2->masq_flags, 0x270000u);

    ip_vs_ctl_record edit = record(IP_MASQ_CMD_SET);
    edit.vs_flags = IP_VS_SVC_F_PERSISTENT;
    edit.timeout = 30000;
    edit.netmask = htonl(0xFFFFFF00);
    ASSERT_EQ(ctl(edit), 0);
    EXPECT_EQ(svc->flags, IP_VS_SVC_F_PERSISTENT | IP_VS_SVC_F_HASHED);
    EXPECT_EQ(svc->timeout, 30000u);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(inits, 2);

    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_DEL_DEST, RS2, 8080)), 0);
    EXPECT_EQ(updates, 1);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_DEL)), 0);
    EXPECT_EQ(tcp_service(), nullptr);
    EXPECT_EQ(atomic_read(&tst.refcnt), 0);
    EXPECT_EQ(netfake::kmalloc_live, 0);
}

TEST_F(IpVs, ServiceLookupFallBacks)
{
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 6, VIP, 21)), 0);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 17, VIP, 21)), 0);
    ip_vs_service* ftp = tcp_service(21);
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(atomic_read(&ip_vs_ftpsvc_counter), 2);
    struct {
        u16 protocol;
        u16 port;
        bool to_ftp;
    } cases[] = {
        {6, 3000, true}, {6, 20, true}, {6, 1024, true}, {6, 1000, false}, {6, 1023, false}, {17, 3000, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(ip_vs_lookup_service(0, c.protocol, VIP, htons(c.port)) == ftp, c.to_ftp) << c.port;

    // A port-0 service catches every other port of its address.
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 6, VIP, 0)), 0);
    ip_vs_service* all = tcp_service(0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(ip_vs_lookup_service(0, 6, VIP, htons(1000)), all);
    EXPECT_EQ(ip_vs_lookup_service(0, 6, VIP, htons(3000)), ftp);
    EXPECT_EQ(ip_vs_lookup_service(0, 6, RS1, htons(1000)), nullptr);

    // A mark selects its service alone.
    ip_vs_ctl_record fwm = record(IP_MASQ_CMD_ADD, 0, 0, 0);
    fwm.vfwmark = 0x101;
    ASSERT_EQ(ctl(fwm), 0);
    ip_vs_service* marked = ip_vs_lookup_service(0x101, 17, RS2, htons(9));
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->fwmark, 0x101u);
    EXPECT_EQ(ip_vs_lookup_service(0x102, 17, RS2, htons(9)), nullptr);

    ASSERT_EQ(ctl(record(IP_MASQ_CMD_FLUSH)), 0);
    EXPECT_EQ(atomic_read(&ip_vs_ftpsvc_counter), 0);
    EXPECT_EQ(atomic_read(&ip_vs_nullsvc_counter), 0);
    EXPECT_EQ(ip_vs_lookup_service(0x101, 17, RS2, htons(9)), nullptr);
}

TEST_F(IpVs, RemovedDestinationStillInUseComesBackWithItsCounters)
{
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS2, 80)), 0);
    ip_vs_service* svc = tcp_service();
    ip_vs_dest* rs1 = ip_vs_lookup_dest(svc, RS1, htons(80));
    ip_vs_dest* rs2 = ip_vs_lookup_dest(svc, RS2, htons(80));
    // Connections hold both.
    atomic_inc(&rs1->refcnt);
    atomic_set(&rs1->activeconns, 4);
    atomic_inc(&rs2->refcnt);

    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_DEL_DEST, RS1, 80)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_DEL_DEST, RS2, 80)), 0);
    EXPECT_EQ(rs1->flags & IP_VS_DEST_F_AVAILABLE, 0u);
    EXPECT_EQ(atomic_read(&rs1->refcnt), 2);
    EXPECT_EQ(ip_vs_lookup_dest(svc, RS1, htons(80)), nullptr);
    EXPECT_EQ(__ip_vs_lookup_real_service(6, RS1, htons(80)), nullptr);

    // RS2's connection ends: only the trash holds it, and the next search
    // of the trash frees it.
    atomic_dec(&rs2->refcnt);
    int live = netfake::kmalloc_live;
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80, 7)), 0);
    EXPECT_EQ(netfake::kmalloc_live, live - 1);
    EXPECT_EQ(ip_vs_lookup_dest(svc, RS1, htons(80)), rs1);
    EXPECT_EQ(rs1->weight, 7);
    EXPECT_EQ(atomic_read(&rs1->activeconns), 4);
    EXPECT_EQ(atomic_read(&rs1->refcnt), 2);
    EXPECT_TRUE(list_empty(&ip_vs_dest_trash));
    atomic_dec(&rs1->refcnt);
}

TEST_F(IpVs, DestinationOfAnotherServiceIsNotRevived)
{
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD)), 0);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 6, VIP, 443)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80)), 0);
    ip_vs_dest* old = ip_vs_lookup_dest(tcp_service(), RS1, htons(80));
    atomic_inc(&old->refcnt);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_DEL_DEST, RS1, 80)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80, 1, 0, 443)), 0);
    EXPECT_NE(ip_vs_lookup_dest(tcp_service(443), RS1, htons(80)), old);
    EXPECT_FALSE(list_empty(&ip_vs_dest_trash));
    atomic_dec(&old->refcnt);
}

TEST_F(IpVs, SchedulerRegistry)
{
    ip_vs_scheduler unnamed = {LIST_HEAD_INIT(unnamed.n_list), nullptr, {0}, nullptr, nullptr, nullptr, nullptr};
    ip_vs_scheduler other = {LIST_HEAD_INIT(other.n_list), "other", {0}, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(register_ip_vs_scheduler(nullptr), -EINVAL);
    EXPECT_EQ(register_ip_vs_scheduler(&unnamed), -EINVAL);
    EXPECT_EQ(register_ip_vs_scheduler(&tst), -EINVAL);
    EXPECT_EQ(unregister_ip_vs_scheduler(nullptr), -EINVAL);
    EXPECT_EQ(unregister_ip_vs_scheduler(&other), -EINVAL);
    EXPECT_EQ(netfake::count("<3>IPVS: register_ip_vs_scheduler(): NULL arg\n"), 1);
    EXPECT_EQ(netfake::count("<3>IPVS: register_ip_vs_scheduler(): NULL scheduler_name\n"), 1);
    EXPECT_EQ(netfake::count("<3>IPVS: register_ip_vs_scheduler(): scheduler already linked\n"), 1);
    EXPECT_EQ(netfake::count("<3>IPVS: unregister_ip_vs_scheduler(): scheduler is not in the list. failed\n"), 1);

    ASSERT_EQ(register_ip_vs_scheduler(&other), 0);
    EXPECT_EQ(ip_vs_sched_getbyname("other"), &other);
    EXPECT_EQ(ip_vs_sched_getbyname("othe"), nullptr);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 6, VIP, 80, "other")), 0);
    EXPECT_EQ(module_requests.size(), 0u);
    EXPECT_EQ(unregister_ip_vs_scheduler(&other), -EINVAL);
    EXPECT_EQ(netfake::count("<3>IPVS: unregister_ip_vs_scheduler(): is in use by 1 guys. failed\n"), 1);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_DEL)), 0);
    EXPECT_EQ(unregister_ip_vs_scheduler(&other), 0);

    // A failing init leaves the service bound, with its message.
    init_result = 1;
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD)), 0);
    EXPECT_EQ(netfake::count("<3>IPVS: ip_vs_bind_scheduler(): init error\n"), 1);
    EXPECT_EQ(tcp_service()->scheduler, &tst);
    EXPECT_EQ(ip_vs_unbind_scheduler(tcp_service()), 0);
    EXPECT_EQ(ip_vs_unbind_scheduler(tcp_service()), -EINVAL);
    EXPECT_EQ(netfake::count("<3>IPVS: ip_vs_unbind_scheduler(): svc isn't bound\n"), 1);
}

TEST_F(IpVs, Listing)
{
    ip_vs_ctl_record web = record(IP_MASQ_CMD_ADD);
    web.vs_flags = IP_VS_SVC_F_PERSISTENT;
    web.timeout = 36000;
    web.netmask = htonl(0xFFFFFF00);
    ASSERT_EQ(ctl(web), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS1, 80, 2)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, LOCAL, 8080, 1, IP_MASQ_F_VS_DROUTE)), 0);
    ASSERT_EQ(ctl(record(IP_MASQ_CMD_ADD, 17, VIP, 53)), 0);
    ASSERT_EQ(ctl(dest_record(IP_MASQ_CMD_ADD_DEST, RS2, 53, 1, IP_MASQ_F_VS_TUNNEL, 53, 17)), 0);
    ip_vs_ctl_record fwm = record(IP_MASQ_CMD_ADD, 0, 0, 0);
    fwm.vfwmark = 7;
    ASSERT_EQ(ctl(fwm), 0);
    atomic_set(&ip_vs_lookup_dest(tcp_service(), RS1, htons(80))->activeconns, 3);
    atomic_set(&ip_vs_lookup_dest(tcp_service(), RS1, htons(80))->inactconns, 12);

    // UDP 192.168.1.10:53 hashes to bucket 0x35, TCP :80 to 0x06 ^ 0x0A ^ 0x50 = 0x5A.
    std::string want =
        "IP Virtual Server version 0.9.14 (size=4096)\n"
        "Prot LocalAddress:Port Scheduler Flags\n"
        "  -> RemoteAddress:Port Forward Weight ActiveConn InActConn\n"
        "UDP  C0A8010A:0035 tst\n"
        "  -> 0A00000C:0035      Tunnel  1      0          0         \n"
        "TCP  C0A8010A:0050 tst persistent 36000 FFFFFF00\n"
        "  -> 7F000001:1F90      Local   1      0          0         \n"
        "  -> 0A00000B:0050      Masq    2      3          12        \n"
        "FWM  00000007 tst\n";
    EXPECT_EQ(listing(), want);
    // Reading from any position gives the rest, at most what was asked.
    for (off_t pos : {1L, 100L, 150L, 200L, (off_t)want.size() - 1, (off_t)want.size(), (off_t)want.size() + 50})
        for (int len : {1, 17, 3072})
            EXPECT_EQ(listing(pos, len), want.substr(std::min<size_t>(pos, want.size()), len)) << pos << " " << len;
}

}  // namespace

// What the tests need of the rest of the kernel.
extern "C" int request_module(const char* name)
{
    module_requests.push_back(name);
    return 0;
}
unsigned inet_addr_type(u32 addr) { return addr == LOCAL ? RTN_LOCAL : RTN_UNICAST; }

// Masquerading's side of the start-up and the listing.
const char* masq_proto_name(unsigned proto) { return proto == 6 ? "TCP" : proto == 17 ? "UDP" : "IP_?"; }
int ip_masq_proc_register(proc_dir_entry*) { return 0; }
timer_list slow_timer;
