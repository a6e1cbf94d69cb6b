// The packet filter's control commands (socket options 64 to 75): rules
// appended, inserted, replaced and deleted, chains created, flushed, zeroed
// and deleted, built-in policies set and datagrams tested; and start-up.
//
// A rule is converted (checked and allocated, which may sleep) before the
// write lock is taken; its target is resolved under the lock, so that the
// chain it names cannot vanish in between.
#include <vemox/firewall.h>
#include <vemox/ip.h>
#include <vemox/ip_masq.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netlink.h>
#include <vemox/panic.h>
#include <vemox/proc_fs.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/system.h>
#include <asm/smp.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

extern sock* ipfwsk;

namespace {

constexpr int FW_LABEL_BYTES = sizeof(ip_chainlabel);

// A 9-byte name from a record, terminated even when the record's is not.
struct label_copy {
    char s[FW_LABEL_BYTES + 1];
    explicit label_copy(const char* from)
    {
        memcpy(s, from, FW_LABEL_BYTES);
        s[FW_LABEL_BYTES] = 0;
    }
};

bool is_builtin(const ip_chain* c)
{
    return c == ip_fw_chains || c == ip_fw_chains->next || c == ip_fw_chains->next->next;
}

unsigned rule_size() { return sizeof(ip_fwkernel) + ip_fw_nslots * sizeof(ip_counters); }

void zero_counters(ip_fwkernel* f) { memset(f->counters, 0, ip_fw_nslots * sizeof(ip_counters)); }

// Checks a user rule and allocates its kernel record; the target is left
// to resolve_target. 0 or an error number.
int convert_ipfw(const ip_fwuser* u, ip_fwkernel** out)
{
    const ip_fw& r = u->ipfw;
    if (r.fw_flg & ~IP_FW_F_MASK)
        return EINVAL;
    bool full = r.fw_spts[0] == 0 && r.fw_spts[1] == 0xFFFF && r.fw_dpts[0] == 0 && r.fw_dpts[1] == 0xFFFF;
    if (!full && ((r.fw_proto != IPPROTO_TCP && r.fw_proto != IPPROTO_UDP && r.fw_proto != IPPROTO_ICMP) ||
                  (r.fw_invflg & IP_FW_INV_PROTO)))
        return EINVAL;
    auto* f = static_cast<ip_fwkernel*>(kmalloc(rule_size(), GFP_KERNEL));
    if (!f)
        return ENOMEM;
    memcpy(&f->ipfw, &r, sizeof(ip_fw));
    zero_counters(f);
    if (!f->ipfw.fw_vianame[0])
        f->ipfw.fw_flg |= IP_FW_F_WILDIF;
    f->next = nullptr;
    f->branch = nullptr;
    f->simplebranch = FW_SKIP;
    *out = f;
    return 0;
}

// Under the write lock: the rule's verdict or target chain.
int resolve_target(ip_fwkernel* f, const ip_fwuser* u)
{
    label_copy name(u->label);
    if (find_special(name.s, &f->simplebranch))
        return 0;
    ip_chain* c = find_label(name.s);
    if (!c || is_builtin(c))
        return ENOENT;
    f->branch = c;
    return 0;
}

void drop_ref(ip_fwkernel* f)
{
    if (f->branch)
        f->branch->refcount--;
}

// Rule n (from 1) and the link that points at it.
ip_fwkernel** rule_link(ip_chain* c, u32 n)
{
    ip_fwkernel** p = &c->chain;
    for (u32 i = 1; i < n && *p; i++)
        p = &(*p)->next;
    return p;
}

int append_rule(ip_chain* c, ip_fwkernel* f)
{
    ip_fwkernel** p = &c->chain;
    while (*p)
        p = &(*p)->next;
    *p = f;
    if (f->branch)
        f->branch->refcount++;
    return 0;
}

int insert_rule(ip_chain* c, ip_fwkernel* f, u32 n)
{
    if (n == 0)
        return EINVAL;
    ip_fwkernel** p = &c->chain;
    if (n > 1) {
        ip_fwkernel* prev = *rule_link(c, n - 1);
        if (!prev)
            return EINVAL;
        p = &prev->next;
    }
    f->next = *p;
    *p = f;
    if (f->branch)
        f->branch->refcount++;
    return 0;
}

// The old record keeps its place and counters; the new one is consumed.
int replace_rule(ip_chain* c, ip_fwkernel* f, u32 n)
{
    ip_fwkernel* old = n ? *rule_link(c, n) : nullptr;
    if (!old)
        return EINVAL;
    drop_ref(old);
    if (f->branch)
        f->branch->refcount++;
    old->ipfw = f->ipfw;
    old->branch = f->branch;
    old->simplebranch = f->simplebranch;
    kfree(f);
    return 0;
}

int delete_rule_num(ip_chain* c, u32 n)
{
    if (!c->chain || n == 0)
        return ENOENT;
    ip_fwkernel** p = rule_link(c, n);
    ip_fwkernel* f = *p;
    if (!f)
        return ENOENT;
    *p = f->next;
    drop_ref(f);
    kfree(f);
    return 0;
}

bool same_rule(const ip_fwkernel* a, const ip_fwkernel* b)
{
    const ip_fw& x = a->ipfw;
    const ip_fw& y = b->ipfw;
    if (x.fw_src != y.fw_src || x.fw_dst != y.fw_dst || x.fw_smsk != y.fw_smsk || x.fw_dmsk != y.fw_dmsk)
        return false;
    if ((x.fw_flg & ~IP_FW_F_MARKABS) != (y.fw_flg & ~IP_FW_F_MARKABS) || x.fw_invflg != y.fw_invflg)
        return false;
    if (x.fw_proto != y.fw_proto || x.fw_redirpt != y.fw_redirpt || x.fw_outputsize != y.fw_outputsize)
        return false;
    if (memcmp(x.fw_spts, y.fw_spts, sizeof(x.fw_spts)) || memcmp(x.fw_dpts, y.fw_dpts, sizeof(x.fw_dpts)))
        return false;
    if (strncmp(x.fw_vianame, y.fw_vianame, sizeof(x.fw_vianame)) || a->branch != b->branch)
        return false;
    return a->branch || a->simplebranch == b->simplebranch;
}

int delete_rule_value(ip_chain* c, const ip_fwkernel* probe)
{
    for (ip_fwkernel** p = &c->chain; *p; p = &(*p)->next) {
        if (same_rule(*p, probe)) {
            ip_fwkernel* f = *p;
            *p = f->next;
            drop_ref(f);
            kfree(f);
            return 0;
        }
    }
    return EINVAL;
}

void flush_chain(ip_chain* c)
{
    ip_fwkernel* f = c->chain;
    c->chain = nullptr;
    while (f) {
        ip_fwkernel* next = f->next;
        drop_ref(f);
        kfree(f);
        f = next;
    }
}

int create_chain(const char* label)
{
    if (!check_label(label))
        return EINVAL;
    if (find_label(label))
        return EEXIST;
    ip_chain* c = ip_init_chain(label, 0, FW_SKIP, GFP_ATOMIC);
    if (!c)
        return ENOMEM;
    ip_chain** p = &ip_fw_chains;
    while (*p)
        p = &(*p)->next;
    *p = c;
    return 0;
}

int delete_chain(const char* label)
{
    if (!check_label(label))
        return EINVAL;
    if (strcmp(label, ip_fw_chains->label) == 0)
        return EBUSY;
    ip_chain** p = &ip_fw_chains;
    while (*p && strcmp((*p)->label, label) != 0)
        p = &(*p)->next;
    ip_chain* c = *p;
    if (!c)
        return ENOENT;
    if (c->refcount)
        return EBUSY;
    if (c->chain)
        return ENOTEMPTY;
    *p = c->next;
    kfree(c);
    return 0;
}

int set_policy(const ip_fwpolicy* pol)
{
    if (!check_label(pol->fwp_label))
        return EINVAL;
    ip_chain* c = find_label(pol->fwp_label);
    if (!c)
        return ENOENT;
    if (!is_builtin(c))
        return EINVAL;
    int v = FW_SKIP;
    label_copy name(pol->fwp_policy);
    find_special(name.s, &v);
    bool ok = v == FW_REJECT || v == FW_DENY || v == FW_ACCEPT || (v == FW_MASQUERADE && c == ip_fw_chains->next);
    if (!ok)
        return EINVAL;
    c->policy = v;
    return 0;
}

int test_result(int verdict)
{
    switch (verdict) {
    case FW_ACCEPT:
        return 0;
    case FW_REJECT:
        return ECONNREFUSED;
    case FW_REDIRECT:
        return ECONNABORTED;
    case FW_MASQUERADE:
        return ECONNRESET;
    case FW_SKIP:
        return ENFILE;
    case FW_RETURN:
        return ELOOP;
    default:
        return ETIMEDOUT;
    }
}

// Option 71: the walk in testing mode, under the read lock.
int test_datagram(ip_fwtest* t)
{
    if (!check_label(t->fwt_label))
        return EINVAL;
    read_lock(&ip_fw_lock);
    int ret;
    ip_chain* c = find_label(t->fwt_label);
    auto* ip = reinterpret_cast<iphdr*>(t->fwt_packet);
    if (!c) {
        ret = ENOENT;
    } else if (ip->ihl != 5) {
        ret = EINVAL;
    } else {
        char ifname[17];
        memcpy(ifname, t->fwt_vianame, 16);
        ifname[16] = 0;
        ret = test_result(ip_fw_check(ip, ifname, nullptr, c, nullptr, ip_fw_slot(), 1));
    }
    read_unlock(&ip_fw_lock);
    return ret;
}

// The record length each command requires.
int command_length(int cmd)
{
    switch (cmd) {
    case IP_FW_APPEND:
    case IP_FW_DELETE:
        return sizeof(ip_fwchange);
    case IP_FW_REPLACE:
    case IP_FW_INSERT:
        return sizeof(ip_fwnew);
    case IP_FW_DELETE_NUM:
        return sizeof(ip_fwdelnum);
    case IP_FW_FLUSH:
    case IP_FW_ZERO:
    case IP_FW_CREATECHAIN:
    case IP_FW_DELETECHAIN:
        return sizeof(ip_chainlabel);
    case IP_FW_CHECK:
        return sizeof(ip_fwtest);
    case IP_FW_MASQ_TIMEOUTS:
        return 12;
    case IP_FW_POLICY:
        return sizeof(ip_fwpolicy);
    default:
        return -1;
    }
}

// The commands that carry a rule: converted outside the lock, then
// applied to the named chain.
int rule_command(int cmd, const ip_fwuser* u, const char* label, u32 n)
{
    if (!check_label(label))
        return EINVAL;
    ip_fwkernel* f;
    if (int err = convert_ipfw(u, &f))
        return err;
    unsigned long flags;
    write_lock_irqsave(&ip_fw_lock, flags);
    int ret;
    ip_chain* c = find_label(label);
    if (!c)
        ret = ENOENT;
    else
        ret = resolve_target(f, u);
    bool consumed = false;
    if (!ret) {
        switch (cmd) {
        case IP_FW_APPEND:
            ret = append_rule(c, f);
            consumed = !ret;
            break;
        case IP_FW_INSERT:
            ret = insert_rule(c, f, n);
            consumed = !ret;
            break;
        case IP_FW_REPLACE:
            ret = replace_rule(c, f, n);
            consumed = !ret;
            break;
        case IP_FW_DELETE:
            ret = delete_rule_value(c, f);
            break;
        }
    }
    write_unlock_irqrestore(&ip_fw_lock, flags);
    if (!consumed)
        kfree(f);
    return ret;
}

}  // namespace

int find_special(const char* name, int* verdict)
{
    static bool redirect_seen;
    static const struct {
        const char* name;
        int verdict;
    } specials[] = {{"", FW_SKIP},           {"ACCEPT", FW_ACCEPT},        {"DENY", FW_DENY},
                    {"REJECT", FW_REJECT},   {"REDIRECT", FW_REDIRECT},    {"MASQ", FW_MASQUERADE},
                    {"RETURN", FW_RETURN}};
    for (const auto& s : specials) {
        if (strcmp(name, s.name) == 0) {
            // Redirected datagrams must be whole before the input chain
            // reads their ports.
            if (s.verdict == FW_REDIRECT && !redirect_seen) {
                redirect_seen = true;
                sysctl_ip_always_defrag++;
            }
            *verdict = s.verdict;
            return 1;
        }
    }
    return 0;
}

int ip_fw_ctl(int cmd, void* m, int len)
{
    if (command_length(cmd) != len)
        return EINVAL;
    auto* bytes = static_cast<char*>(m);
    switch (cmd) {
    case IP_FW_APPEND:
    case IP_FW_DELETE: {
        auto* c = static_cast<ip_fwchange*>(m);
        return rule_command(cmd, &c->fwc_rule, c->fwc_label, 0);
    }
    case IP_FW_REPLACE:
    case IP_FW_INSERT: {
        auto* c = static_cast<ip_fwnew*>(m);
        return rule_command(cmd, &c->fwn_rule, c->fwn_label, c->fwn_rulenum);
    }
    case IP_FW_CHECK:
        return test_datagram(static_cast<ip_fwtest*>(m));
    case IP_FW_MASQ_TIMEOUTS:
        return ip_fw_masq_timeouts(m, len);
    }

    unsigned long flags;
    write_lock_irqsave(&ip_fw_lock, flags);
    int ret = 0;
    switch (cmd) {
    case IP_FW_DELETE_NUM: {
        auto* d = static_cast<ip_fwdelnum*>(m);
        if (!check_label(d->fwd_label))
            ret = EINVAL;
        else if (ip_chain* c = find_label(d->fwd_label))
            ret = delete_rule_num(c, d->fwd_rulenum);
        else
            ret = ENOENT;
        break;
    }
    case IP_FW_FLUSH:
    case IP_FW_ZERO:
        if (!check_label(bytes)) {
            ret = EINVAL;
        } else if (ip_chain* c = find_label(bytes)) {
            if (cmd == IP_FW_FLUSH)
                flush_chain(c);
            else
                for (ip_fwkernel* f = c->chain; f; f = f->next)
                    zero_counters(f);
        } else {
            ret = ENOENT;
        }
        break;
    case IP_FW_CREATECHAIN:
        ret = create_chain(bytes);
        break;
    case IP_FW_DELETECHAIN:
        ret = delete_chain(bytes);
        break;
    case IP_FW_POLICY:
        ret = set_policy(static_cast<ip_fwpolicy*>(m));
        break;
    }
    write_unlock_irqrestore(&ip_fw_lock, flags);
    return ret;
}

void ip_fw_init()
{
    ip_fw_nslots = 2 * smp_num_cpus;
    static const char* const builtin[] = {"input", "forward", "output"};
    ip_chain** p = &ip_fw_chains;
    for (const char* label : builtin) {
        ip_chain* c = ip_init_chain(label, 1, FW_ACCEPT, GFP_KERNEL);
        if (!c)
            panic("Can't kmalloc for firewall chains.\n");
        *p = c;
        p = &c->next;
    }
    if (register_firewall(2, &ipfw_ops) < 0)
        panic("Unable to register IP firewall.\n");
    if (proc_entry* e = create_proc_entry("net/ip_fwchains", S_IFREG | 0600, nullptr))
        e->get_info = ip_chain_procinfo;
    if (proc_entry* e = create_proc_entry("net/ip_fwnames", S_IFREG | 0600, nullptr))
        e->get_info = ip_chain_name_procinfo;
    ipfwsk = netlink_kernel_create(3, nullptr);
    if (!ipfwsk)
        panic("ip_fw_init: cannot initialize netlink\n");
}
