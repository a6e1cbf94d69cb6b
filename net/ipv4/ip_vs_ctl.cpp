// The virtual server's configuration: services, their destinations and the
// trash of removed destinations that connections still hold, the control
// commands that change them, and the lookups of the packet path.
//
// Locking: __ip_vs_lock guards every table here. Lookups of the packet path
// take it for reading; configuration changes take it for writing with
// bottom halves disabled, so that no packet sees a half-made change.
// Destination counters and reference counts are atomic.
#include <vemox/ip_vs.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/route.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/route.h>

rwlock_t __ip_vs_lock = RW_LOCK_UNLOCKED;
list_head ip_vs_svc_table[IP_VS_SVC_TAB_SIZE];
list_head ip_vs_svc_fwm_table[IP_VS_SVC_TAB_SIZE];
list_head ip_vs_rtable[IP_VS_RTAB_SIZE];
list_head ip_vs_dest_trash = LIST_HEAD_INIT(ip_vs_dest_trash);
atomic_t ip_vs_ftpsvc_counter;
atomic_t ip_vs_nullsvc_counter;

namespace {

constexpr u16 IPPROTO_TCP_ = 6;
constexpr u16 IPPROTO_UDP_ = 17;
constexpr u16 FTP_PORT = 21;

// Keys in host order, so that the low bytes that differ between services
// spread them over the buckets.
unsigned svc_hashkey(unsigned proto, u32 addr, u16 port)
{
    u32 a = ntohl(addr);
    u16 p = ntohs(port);
    return (proto ^ a ^ (p >> 8) ^ p) & (IP_VS_SVC_TAB_SIZE - 1);
}

unsigned svc_fwm_hashkey(u32 fwmark) { return fwmark & (IP_VS_SVC_TAB_SIZE - 1); }

unsigned rs_hashkey(u32 addr, u16 port)
{
    u32 a = ntohl(addr);
    u16 p = ntohs(port);
    return (a ^ (p >> 4) ^ p) & (IP_VS_RTAB_SIZE - 1);
}

// Configuration changes run from process context: bottom halves off first,
// so that a packet on this processor cannot spin on the held lock.
struct config_write_guard {
    config_write_guard()
    {
        start_bh_atomic();
        write_lock(&__ip_vs_lock);
    }
    ~config_write_guard()
    {
        write_unlock(&__ip_vs_lock);
        end_bh_atomic();
    }
    config_write_guard(const config_write_guard&) = delete;
    config_write_guard& operator=(const config_write_guard&) = delete;
};

// Caller holds __ip_vs_lock.
ip_vs_service* svc_get_locked(u16 protocol, u32 vaddr, u16 vport)
{
    list_head* h = &ip_vs_svc_table[svc_hashkey(protocol, vaddr, vport)];
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_vs_service* svc = list_entry(l, ip_vs_service, s_list);
        if (svc->addr == vaddr && svc->port == vport && svc->protocol == protocol)
            return svc;
    }
    return nullptr;
}

// Caller holds __ip_vs_lock.
ip_vs_service* svc_fwm_get_locked(u32 fwmark)
{
    list_head* h = &ip_vs_svc_fwm_table[svc_fwm_hashkey(fwmark)];
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_vs_service* svc = list_entry(l, ip_vs_service, f_list);
        if (svc->fwmark == fwmark)
            return svc;
    }
    return nullptr;
}

// The service a control record names. Caller holds __ip_vs_lock.
ip_vs_service* svc_of_record_locked(const ip_vs_ctl_record* u)
{
    if (u->vfwmark)
        return svc_fwm_get_locked(u->vfwmark);
    return svc_get_locked(u->protocol, u->vaddr, u->vport);
}

void count_special_port(u16 port, int delta)
{
    if (port == htons(FTP_PORT))
        atomic_add(delta, &ip_vs_ftpsvc_counter);
    else if (port == 0)
        atomic_add(delta, &ip_vs_nullsvc_counter);
}

// Caller holds __ip_vs_lock for writing.
int del_service_locked(ip_vs_service* svc)
{
    ip_vs_unbind_scheduler(svc);
    list_head* h = &svc->destinations;
    while (h->next != h)
        __ip_vs_del_dest(list_entry(h->next, ip_vs_dest, n_list));
    if (!ip_vs_svc_unhash(svc))
        return -EPERM;
    count_special_port(svc->port, -1);
    kfree(svc);
    return 0;
}

bool dest_weight_ok(const ip_vs_ctl_record* u, const char* who)
{
    if (u->weight >= 0)
        return true;
    printk("<3>IPVS: %s(): server weight less than zero\n", who);
    return false;
}

} // namespace

int ip_vs_svc_hash(ip_vs_service* svc)
{
    if (svc->flags & IP_VS_SVC_F_HASHED) {
        printk("<3>IPVS: ip_vs_svc_hash(): request for already hashed, called from %p\n",
               __builtin_return_address(0));
        return 0;
    }
    if (svc->fwmark)
        list_add(&svc->f_list, &ip_vs_svc_fwm_table[svc_fwm_hashkey(svc->fwmark)]);
    else
        list_add(&svc->s_list, &ip_vs_svc_table[svc_hashkey(svc->protocol, svc->addr, svc->port)]);
    svc->flags |= IP_VS_SVC_F_HASHED;
    return 1;
}

int ip_vs_svc_unhash(ip_vs_service* svc)
{
    if (!(svc->flags & IP_VS_SVC_F_HASHED)) {
        printk("<3>IPVS: ip_vs_svc_unhash(): request for unhash flagged, called from %p\n",
               __builtin_return_address(0));
        return 0;
    }
    if (svc->fwmark)
        list_del_init(&svc->f_list);
    else
        list_del_init(&svc->s_list);
    svc->flags &= ~IP_VS_SVC_F_HASHED;
    return 1;
}

int ip_vs_rs_hash(ip_vs_dest* dest)
{
    if (dest->d_list.next != &dest->d_list)
        return 0;
    list_add(&dest->d_list, &ip_vs_rtable[rs_hashkey(dest->addr, dest->port)]);
    return 1;
}

int ip_vs_rs_unhash(ip_vs_dest* dest)
{
    if (dest->d_list.next == &dest->d_list)
        return 0;
    list_del_init(&dest->d_list);
    return 1;
}

ip_vs_service* ip_vs_lookup_service(u32 fwmark, u16 protocol, u32 vaddr, u16 vport)
{
    read_lock(&__ip_vs_lock);
    ip_vs_service* svc = nullptr;
    if (fwmark)
        svc = svc_fwm_get_locked(fwmark);
    if (!svc)
        svc = svc_get_locked(protocol, vaddr, vport);
    // Data connections of an FTP service follow its control connection.
    if (!svc && protocol == IPPROTO_TCP_ && atomic_read(&ip_vs_ftpsvc_counter) &&
        (vport == htons(20) || ntohs(vport) >= 1024))
        svc = svc_get_locked(protocol, vaddr, htons(FTP_PORT));
    if (!svc && atomic_read(&ip_vs_nullsvc_counter))
        svc = svc_get_locked(protocol, vaddr, 0);
    read_unlock(&__ip_vs_lock);
    return svc;
}

ip_vs_dest* __ip_vs_lookup_real_service(u16 protocol, u32 daddr, u16 dport)
{
    list_head* h = &ip_vs_rtable[rs_hashkey(daddr, dport)];
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_vs_dest* dest = list_entry(l, ip_vs_dest, d_list);
        if (dest->addr == daddr && dest->port == dport && (dest->protocol == protocol || dest->vfwmark))
            return dest;
    }
    return nullptr;
}

ip_vs_dest* ip_vs_lookup_dest(ip_vs_service* svc, u32 daddr, u16 dport)
{
    list_head* h = &svc->destinations;
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_vs_dest* dest = list_entry(l, ip_vs_dest, n_list);
        if (dest->addr == daddr && dest->port == dport)
            return dest;
    }
    return nullptr;
}

int ip_vs_add_service(ip_vs_ctl_record* u)
{
    ip_vs_scheduler* sched = ip_vs_lookup_scheduler(u->sched_name);
    if (!sched) {
        printk("<6>IPVS: Scheduler module ip_vs_%s.o not found\n", u->sched_name);
        return -ENOENT;
    }
    config_write_guard guard;
    if (svc_of_record_locked(u))
        return -EEXIST;
    auto* svc = static_cast<ip_vs_service*>(kmalloc(sizeof(ip_vs_service), GFP_ATOMIC));
    if (!svc)
        return -ENOMEM;
    memset(svc, 0, sizeof(*svc));
    INIT_LIST_HEAD(&svc->s_list);
    INIT_LIST_HEAD(&svc->f_list);
    svc->protocol = u->protocol;
    svc->addr = u->vaddr;
    svc->port = u->vport;
    svc->fwmark = u->vfwmark;
    svc->flags = u->vs_flags & ~IP_VS_SVC_F_HASHED;
    svc->timeout = u->timeout;
    svc->netmask = u->netmask;
    INIT_LIST_HEAD(&svc->destinations);
    ip_vs_bind_scheduler(svc, sched);
    ip_vs_svc_hash(svc);
    count_special_port(svc->port, 1);
    return 0;
}

int ip_vs_edit_service(ip_vs_service* svc, ip_vs_ctl_record* u)
{
    ip_vs_scheduler* sched = ip_vs_lookup_scheduler(u->sched_name);
    if (!sched) {
        printk("<6>IPVS: Scheduler module ip_vs_%s.o not found\n", u->sched_name);
        return -ENOENT;
    }
    config_write_guard guard;
    svc->flags = u->vs_flags | IP_VS_SVC_F_HASHED;
    svc->timeout = u->timeout;
    svc->netmask = u->netmask;
    ip_vs_unbind_scheduler(svc);
    ip_vs_bind_scheduler(svc, sched);
    return 0;
}

int ip_vs_del_service(ip_vs_service* svc)
{
    config_write_guard guard;
    return del_service_locked(svc);
}

int ip_vs_flush()
{
    config_write_guard guard;
    list_head* const tables_of[] = {ip_vs_svc_table, ip_vs_svc_fwm_table};
    for (list_head* tables : tables_of) {
        bool by_mark = tables == ip_vs_svc_fwm_table;
        for (int i = 0; i < IP_VS_SVC_TAB_SIZE; i++) {
            list_head* h = &tables[i];
            while (h->next != h) {
                ip_vs_service* svc = by_mark ? list_entry(h->next, ip_vs_service, f_list)
                                             : list_entry(h->next, ip_vs_service, s_list);
                if (del_service_locked(svc) != 0)
                    return 0;
            }
        }
    }
    return 0;
}

void __ip_vs_update_dest(ip_vs_service*, ip_vs_dest* dest, ip_vs_ctl_record* u)
{
    dest->weight = u->weight;
    // Only the forwarding method comes from the caller: the other bits of
    // an entry's flags are the tables' own bookkeeping.
    unsigned flags = (u->masq_flags & IP_MASQ_F_VS_FWD_MASK) | IP_MASQ_F_VS | IP_MASQ_F_VS_INACTIVE;
    if (inet_addr_type(dest->addr) == RTN_LOCAL)
        flags = (flags & ~IP_MASQ_F_VS_FWD_MASK) | IP_MASQ_F_VS_LOCALNODE;
    if (flags & IP_MASQ_F_VS_FWD_MASK) {
        flags |= IP_MASQ_F_VS_NO_OUTPUT;
        // Replies of a real server reached directly never pass here.
        ip_vs_rs_unhash(dest);
    } else {
        ip_vs_rs_hash(dest);
    }
    dest->masq_flags = flags;
    dest->flags |= IP_VS_DEST_F_AVAILABLE;
}

// Caller holds __ip_vs_lock for writing.
ip_vs_dest* __ip_vs_get_trash_dest(ip_vs_service* svc, u32 daddr, u16 dport)
{
    list_head* l = ip_vs_dest_trash.next;
    while (l != &ip_vs_dest_trash) {
        ip_vs_dest* dest = list_entry(l, ip_vs_dest, n_list);
        l = l->next;
        bool same_svc = svc->fwmark ? dest->vfwmark == svc->fwmark
                                    : (dest->vfwmark == 0 && dest->protocol == svc->protocol &&
                                       dest->vaddr == svc->addr && dest->vport == svc->port);
        if (dest->addr == daddr && dest->port == dport && same_svc)
            return dest;
        // Held by the trash alone: no connection needs it any more.
        if (atomic_read(&dest->refcnt) == 1) {
            list_del(&dest->n_list);
            kfree(dest);
        }
    }
    return nullptr;
}

int ip_vs_new_dest(ip_vs_service* svc, ip_vs_ctl_record* u, ip_vs_dest** destp)
{
    auto* dest = static_cast<ip_vs_dest*>(kmalloc(sizeof(ip_vs_dest), GFP_ATOMIC));
    if (!dest) {
        printk("<3>IPVS: ip_vs_new_dest: kmalloc failed.\n");
        return -ENOMEM;
    }
    memset(dest, 0, sizeof(*dest));
    INIT_LIST_HEAD(&dest->n_list);
    INIT_LIST_HEAD(&dest->d_list);
    dest->protocol = svc->protocol;
    dest->vaddr = svc->addr;
    dest->vport = svc->port;
    dest->vfwmark = svc->fwmark;
    dest->addr = u->daddr;
    dest->port = u->dport;
    __ip_vs_update_dest(svc, dest, u);
    *destp = dest;
    return 0;
}

int ip_vs_add_dest(ip_vs_service* svc, ip_vs_ctl_record* u)
{
    if (!dest_weight_ok(u, "ip_vs_add_dest"))
        return -ERANGE;
    config_write_guard guard;
    if (ip_vs_lookup_dest(svc, u->daddr, u->dport))
        return -EEXIST;
    ip_vs_dest* dest = __ip_vs_get_trash_dest(svc, u->daddr, u->dport);
    if (dest) {
        // The trash's reference becomes the service list's.
        list_del(&dest->n_list);
        __ip_vs_update_dest(svc, dest, u);
        list_add(&dest->n_list, &svc->destinations);
        return 0;
    }
    if (ip_vs_new_dest(svc, u, &dest) != 0) {
        printk("<3>IPVS: ip_vs_add_dest(): out of memory\n");
        return -ENOMEM;
    }
    list_add(&dest->n_list, &svc->destinations);
    atomic_set(&dest->refcnt, 1);
    return 0;
}

int ip_vs_edit_dest(ip_vs_service* svc, ip_vs_ctl_record* u)
{
    if (!dest_weight_ok(u, "ip_vs_add_dest"))
        return -ERANGE;
    config_write_guard guard;
    ip_vs_dest* dest = ip_vs_lookup_dest(svc, u->daddr, u->dport);
    if (!dest)
        return -ENOENT;
    __ip_vs_update_dest(svc, dest, u);
    return 0;
}

// Caller holds __ip_vs_lock for writing.
void __ip_vs_del_dest(ip_vs_dest* dest)
{
    dest->flags &= ~IP_VS_DEST_F_AVAILABLE;
    list_del_init(&dest->n_list);
    ip_vs_rs_unhash(dest);
    if (atomic_dec_and_test(&dest->refcnt)) {
        kfree(dest);
        return;
    }
    // Connections still point at it: the trash keeps it findable, so that
    // adding it back revives it with its counters.
    list_add(&dest->n_list, &ip_vs_dest_trash);
    atomic_inc(&dest->refcnt);
}

int ip_vs_del_dest(ip_vs_service* svc, ip_vs_ctl_record* u)
{
    config_write_guard guard;
    ip_vs_dest* dest = ip_vs_lookup_dest(svc, u->daddr, u->dport);
    if (!dest)
        return -ENOENT;
    __ip_vs_del_dest(dest);
    if (svc->scheduler && svc->scheduler->update_service)
        svc->scheduler->update_service(svc);
    return 0;
}

int ip_vs_ctl(int, ip_masq_ctl* mctl, int optlen)
{
    if (optlen != sizeof(ip_vs_ctl_record))
        return -EINVAL;
    auto* u = reinterpret_cast<ip_vs_ctl_record*>(mctl);
    // The name reaches messages, lookups and a module request: never let
    // it run past its field.
    u->sched_name[IP_VS_SCHEDNAME_MAXLEN - 1] = 0;
    if (u->m_cmd == IP_MASQ_CMD_FLUSH)
        return ip_vs_flush();
    if (!u->vfwmark && u->protocol != IPPROTO_TCP_ && u->protocol != IPPROTO_UDP_) {
        u32 a = ntohl(u->vaddr);
        printk("<6>IPVS: vs_ctl: invalid protocol: %d %d.%d.%d.%d:%d %s", u->protocol, a >> 24,
               (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, ntohs(u->vport), u->sched_name);
        return -EFAULT;
    }
    read_lock(&__ip_vs_lock);
    ip_vs_service* svc = svc_of_record_locked(u);
    read_unlock(&__ip_vs_lock);

    switch (u->m_cmd) {
    case IP_MASQ_CMD_ADD:
        return svc ? -EEXIST : ip_vs_add_service(u);
    case IP_MASQ_CMD_SET:
    case IP_MASQ_CMD_DEL:
    case IP_MASQ_CMD_ADD_DEST:
    case IP_MASQ_CMD_DEL_DEST:
    case IP_MASQ_CMD_SET_DEST:
        break;
    default:
        return -EINVAL;
    }
    if (!svc)
        return -ESRCH;
    switch (u->m_cmd) {
    case IP_MASQ_CMD_SET:
        return ip_vs_edit_service(svc, u);
    case IP_MASQ_CMD_DEL:
        return ip_vs_del_service(svc);
    case IP_MASQ_CMD_ADD_DEST:
        return ip_vs_add_dest(svc, u);
    case IP_MASQ_CMD_DEL_DEST:
        return ip_vs_del_dest(svc, u);
    default:
        return ip_vs_edit_dest(svc, u);
    }
}

bool ip_vs_dest_available(const ip_vs_dest* dest) { return dest->flags & IP_VS_DEST_F_AVAILABLE; }
