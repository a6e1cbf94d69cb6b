// Masquerading modules (which may find, create or veto entries before the
// core does), protocol modules for other IP protocols, the user-control
// hook, and the control channel of socket option 76.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/proc_fs.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

ip_masq ms_not_found;
ip_masq ms_discard_pkt;
ip_masq_mod* ip_masq_mod_lkp_base;
ip_masq_mod* ip_masq_mod_reg_base;
ip_masq_proto_mod* ip_masq_proto_mod_base;
ip_masq_user_hook_ops* ip_masq_user_hook;
static spinlock_t masq_mod_lock;

int ip_masq_mod_init() { return 0; }

int ip_masq_mod_register_proc(ip_masq_mod* mmod)
{
    proc_entry* ent = mmod->mmod_proc_ent;
    if (!ent)
        return 0;
    if (!ent->name) {
        ent->name = mmod->mmod_name;
        ent->namelen = u16(strlen(mmod->mmod_name));
    }
    int ret = ip_masq_proc_register(ent);
    if (ret)
        mmod->mmod_proc_ent = nullptr;
    return ret;
}

void ip_masq_mod_unregister_proc(ip_masq_mod* mmod)
{
    if (mmod->mmod_proc_ent)
        ip_masq_proc_unregister(mmod->mmod_proc_ent);
}

int ip_masq_mod_lkp_link(ip_masq_mod* mmod)
{
    unsigned long flags;
    spin_lock_irqsave(&masq_mod_lock, flags);
    mmod->next = ip_masq_mod_lkp_base;
    ip_masq_mod_lkp_base = mmod;
    spin_unlock_irqrestore(&masq_mod_lock, flags);
    return 0;
}

int ip_masq_mod_lkp_unlink(ip_masq_mod* mmod)
{
    unsigned long flags;
    spin_lock_irqsave(&masq_mod_lock, flags);
    for (ip_masq_mod** p = &ip_masq_mod_lkp_base; *p; p = &(*p)->next)
        if (*p == mmod) {
            *p = mmod->next;
            mmod->next = nullptr;
            spin_unlock_irqrestore(&masq_mod_lock, flags);
            return 0;
        }
    spin_unlock_irqrestore(&masq_mod_lock, flags);
    return -EINVAL;
}

int register_ip_masq_mod(ip_masq_mod* mmod)
{
    if (!mmod) {
        printk("<3>IP_MASQ:register_ip_masq_mod(): NULL arg\n");
        return -EINVAL;
    }
    if (!mmod->mmod_name) {
        printk("<3>IP_MASQ:register_ip_masq_mod(): NULL mmod_name\n");
        return -EINVAL;
    }
    ip_masq_mod_register_proc(mmod);
    mmod->next_reg = ip_masq_mod_reg_base;
    ip_masq_mod_reg_base = mmod;
    return 0;
}

int unregister_ip_masq_mod(ip_masq_mod* mmod)
{
    if (!mmod) {
        printk("<3>IP_MASQ:unregister_ip_masq_mod(): NULL arg\n");
        return -EINVAL;
    }
    if (atomic_read(&mmod->refcnt)) {
        printk("<3>IP_MASQ:unregister_ip_masq_mod(): is in use by %d guys. failed\n", atomic_read(&mmod->refcnt));
        return -EINVAL;
    }
    if (ip_masq_mod_lkp_unlink(mmod) == 0)
        printk("<4>IP_MASQ:MASQ: unregistering \"%s\" while in lookup list.fixed.", mmod->mmod_name);
    for (ip_masq_mod** p = &ip_masq_mod_reg_base; *p; p = &(*p)->next_reg)
        if (*p == mmod) {
            ip_masq_mod_unregister_proc(mmod);
            *p = mmod->next_reg;
            return 0;
        }
    printk("<3>IP_MASQ:unregister_ip_masq_mod(%s): not linked \n", mmod->mmod_name);
    return -EINVAL;
}

// The rule and update iterators stop at the first 1 or -1.
template <typename Op, typename... A>
static int mod_iterate_int(Op op, A... args)
{
    int ret = 0;
    for (ip_masq_mod* m = ip_masq_mod_lkp_base; m; m = m->next) {
        auto fn = m->*op;
        if (!fn)
            continue;
        ret = fn(args...);
        if (ret == 1 || ret == -1)
            return ret;
    }
    return ret;
}

template <typename Op, typename... A>
static ip_masq* mod_iterate_ptr(Op op, A... args)
{
    for (ip_masq_mod* m = ip_masq_mod_lkp_base; m; m = m->next) {
        auto fn = m->*op;
        if (fn)
            if (ip_masq* ms = fn(args...))
                return ms;
    }
    return nullptr;
}

int ip_masq_mod_in_rule(const sk_buff* skb, const iphdr* iph)
{
    return mod_iterate_int(&ip_masq_mod::mmod_in_rule, skb, iph);
}
int ip_masq_mod_out_rule(const sk_buff* skb, const iphdr* iph)
{
    return mod_iterate_int(&ip_masq_mod::mmod_out_rule, skb, iph);
}
int ip_masq_mod_in_update(const sk_buff* skb, const iphdr* iph, ip_masq* ms)
{
    return mod_iterate_int(&ip_masq_mod::mmod_in_update, skb, iph, ms);
}
int ip_masq_mod_out_update(const sk_buff* skb, const iphdr* iph, ip_masq* ms)
{
    return mod_iterate_int(&ip_masq_mod::mmod_out_update, skb, iph, ms);
}
ip_masq* ip_masq_mod_in_create(const sk_buff* skb, const iphdr* iph, u32 maddr)
{
    return mod_iterate_ptr(&ip_masq_mod::mmod_in_create, skb, iph, maddr);
}
ip_masq* ip_masq_mod_out_create(const sk_buff* skb, const iphdr* iph, u32 maddr)
{
    return mod_iterate_ptr(&ip_masq_mod::mmod_out_create, skb, iph, maddr);
}

// Asks the modules under the read lock; their answer, or the core's.
static ip_masq* mod_get(ip_masq* (*ip_masq_mod::*op)(const sk_buff*, const iphdr*), const sk_buff* skb,
                        const iphdr* iph, bool in)
{
    ip_masq* ms = nullptr;
    read_lock(&__ip_masq_lock);
    for (ip_masq_mod* m = ip_masq_mod_lkp_base; m && !ms; m = m->next)
        if (m->*op)
            ms = (m->*op)(skb, iph);
    read_unlock(&__ip_masq_lock);
    if (ms == &ms_not_found)
        return nullptr;
    if (ms == &ms_discard_pkt)
        return ms;
    if (ms) {
        __ip_masq_set_expire(ms, 0);
        return ms;
    }
    const u16* ports = (const u16*)((const u8*)iph + iph->ihl * 4);
    if (in)
        return ip_masq_in_get(iph->protocol, iph->saddr, ports[0], iph->daddr, ports[1]);
    return ip_masq_out_get(iph->protocol, iph->saddr, ports[0], iph->daddr, ports[1]);
}

ip_masq* ip_masq_mod_in_get(const sk_buff* skb, const iphdr* iph)
{
    return mod_get(&ip_masq_mod::mmod_in_get, skb, iph, true);
}
ip_masq* ip_masq_mod_out_get(const sk_buff* skb, const iphdr* iph)
{
    return mod_get(&ip_masq_mod::mmod_out_get, skb, iph, false);
}

ip_masq_mod* ip_masq_mod_getbyname(const char* name)
{
    for (ip_masq_mod* m = ip_masq_mod_reg_base; m; m = m->next_reg)
        if (m->mmod_ctl && name[0] && !strcmp(name, m->mmod_name))
            return m;
    return nullptr;
}

int ip_masq_mod_ctl(int optname, ip_masq_ctl* mctl, int optlen)
{
    mctl->m_tname[IP_MASQ_TNAME_MAX - 1] = 0;
    ip_masq_mod* m = ip_masq_mod_getbyname(mctl->m_tname);
    if (!m) {
        char kmod_name[IP_MASQ_TNAME_MAX + 9];
        sprintf(kmod_name, "ip_masq_%s", mctl->m_tname);
        request_module(kmod_name);
        m = ip_masq_mod_getbyname(mctl->m_tname);
    }
    if (!m)
        return -ESRCH;
    return m->mmod_ctl(optname, mctl, optlen);
}

// ---- Protocol modules ----------------------------------------------------

int register_ip_masq_proto_mod(ip_masq_proto_mod* mod)
{
    if (!mod) {
        printk("<3>IP_MASQ:register_ip_masq_mod(): NULL arg\n");
        return -EINVAL;
    }
    mod->next = ip_masq_proto_mod_base;
    ip_masq_proto_mod_base = mod;
    return 0;
}

int unregister_ip_masq_proto_mod(ip_masq_proto_mod* mod)
{
    if (!mod) {
        printk("<3>IP_MASQ:unregister_ip_masq_mod(): NULL arg\n");
        return -EINVAL;
    }
    if (atomic_read(&mod->refcnt)) {
        printk("<3>IP_MASQ:unregister_ip_masq_mod(): is in use by %d guys. failed\n", atomic_read(&mod->refcnt));
        return -EINVAL;
    }
    for (ip_masq_proto_mod** p = &ip_masq_proto_mod_base; *p; p = &(*p)->next)
        if (*p == mod) {
            *p = mod->next;
            return 0;
        }
    return -EINVAL;
}

static ip_masq_proto_mod* proto_mod_get(int protocol)
{
    for (ip_masq_proto_mod* m = ip_masq_proto_mod_base; m; m = m->next)
        if (m->protocol == protocol)
            return m;
    return nullptr;
}

int ip_masquerade_proto(int protocol, sk_buff** skb_p, u32 maddr)
{
    ip_masq_proto_mod* m = proto_mod_get(protocol);
    if (!m || !m->masquerade)
        return 0;
    atomic_inc(&m->refcnt);
    int ret = m->masquerade(skb_p, maddr);
    atomic_dec(&m->refcnt);
    return ret == 1 ? 1 : 0;
}

int ip_demasquerade_proto(int protocol, sk_buff** skb_p)
{
    ip_masq_proto_mod* m = proto_mod_get(protocol);
    if (!m || !m->demasquerade)
        return 0;
    atomic_inc(&m->refcnt);
    int ret = m->demasquerade(skb_p);
    atomic_dec(&m->refcnt);
    return ret == 1 ? 1 : 0;
}

// ---- User-control hook ---------------------------------------------------

int ip_masq_user_check_hook()
{
    if (!ip_masq_user_hook)
        request_module("ip_masq_user");
    return ip_masq_user_hook != nullptr;
}

int ip_masq_user_ctl(int optname, ip_masq_ctl* ctl, int optlen)
{
    if (!ip_masq_user_check_hook() || !ip_masq_user_hook->ctl)
        return -ENOPKG;
    return ip_masq_user_hook->ctl(optname, ctl, optlen);
}

int ip_masq_user_info(char* buffer, char** start, off_t offset, int len, int* eof, void* data)
{
    if (!ip_masq_user_check_hook() || !ip_masq_user_hook->info)
        return -ENOPKG;
    return ip_masq_user_hook->info(buffer, start, offset, len, eof, data);
}

// ---- Option 76 -----------------------------------------------------------

int ip_masq_uctl(int optname, char* optval, int optlen)
{
    if (optlen > (int)sizeof(ip_masq_ctl) || optlen < 0)
        return -EINVAL;
    // Zeroed first: the caller's record may be short, and up to the whole
    // record is copied back.
    ip_masq_ctl mctl;
    memset(&mctl, 0, sizeof(mctl));
    if (copy_from_user(&mctl, optval, optlen))
        return -EFAULT;
    // Every target reads the name as a string.
    mctl.m_tname[IP_MASQ_TNAME_MAX - 1] = 0;
    int ret;
    switch (mctl.m_target) {
    case IP_MASQ_TARGET_MOD:
        ret = ip_masq_mod_ctl(optname, &mctl, optlen);
        break;
    case IP_MASQ_TARGET_USER:
        ret = ip_masq_user_ctl(optname, &mctl, optlen);
        break;
    case IP_MASQ_TARGET_VS:
        ret = ip_vs_ctl(optname, &mctl, optlen);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret > 0 && ret <= (int)sizeof(ip_masq_ctl)) {
        if (copy_to_user(optval, &mctl, ret))
            return -EFAULT;
        ret = 0;
    }
    return ret;
}
