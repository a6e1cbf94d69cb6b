// The firewall chain registry: per family a chain of records ordered by
// priority (highest first, equal priorities in registration order) and a
// default policy.
#include <vemox/firewall.h>
#include <asm/semaphore.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

semaphore firewall_sem = MUTEX;
firewall_ops* firewall_chain[NPROTO_FW];
int firewall_policy[NPROTO_FW];

int call_chain(int pf, firewall_check firewall_ops::*check, netdevice* dev, void* phdr, void* arg,
               sk_buff** pskb)
{
    for (firewall_ops* fw = firewall_chain[pf]; fw; fw = fw->next) {
        int verdict = (fw->*check)(fw, pf, dev, phdr, arg, pskb);
        if (verdict != FW_SKIP)
            return verdict;
    }
    return firewall_policy[pf];
}

}  // namespace

int register_firewall(int pf, firewall_ops* fw)
{
    if ((unsigned)pf >= (unsigned)NPROTO_FW)
        return -EINVAL;
    down(&firewall_sem);
    firewall_ops** p = &firewall_chain[pf];
    while (*p && (*p)->fw_priority >= fw->fw_priority)
        p = &(*p)->next;
    // A walker running meanwhile sees the old chain or the whole new one:
    // the record points onwards before it becomes reachable.
    fw->next = *p;
    __asm__ __volatile__("" ::: "memory");
    *p = fw;
    up(&firewall_sem);
    return 0;
}

int unregister_firewall(int pf, firewall_ops* fw)
{
    if ((unsigned)pf >= (unsigned)NPROTO_FW)
        return -EINVAL;
    down(&firewall_sem);
    for (firewall_ops** p = &firewall_chain[pf]; *p; p = &(*p)->next) {
        if (*p == fw) {
            *p = fw->next;
            up(&firewall_sem);
            // No walker may still hold the record when the caller frees it.
            synchronize_bh();
            return 0;
        }
    }
    up(&firewall_sem);
    return -ENOENT;
}

int call_fw_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    return call_chain(pf, &firewall_ops::fw_forward, dev, phdr, arg, pskb);
}

int call_in_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    return call_chain(pf, &firewall_ops::fw_input, dev, phdr, arg, pskb);
}

int call_out_firewall(int pf, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    return call_chain(pf, &firewall_ops::fw_output, dev, phdr, arg, pskb);
}

void fwchain_init()
{
    for (int& policy : firewall_policy)
        policy = FW_ACCEPT;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(register_firewall);
EXPORT_SYMBOL(unregister_firewall);
EXPORT_SYMBOL(call_fw_firewall);
EXPORT_SYMBOL(call_in_firewall);
EXPORT_SYMBOL(call_out_firewall);
}  // namespace
