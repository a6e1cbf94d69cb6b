// The virtual server's scheduler registry: scheduling modules register a
// record of operations under a name, services bind one of them, and the
// control looks them up by name (asking for the module "ip_vs_<name>" when
// it is not registered yet).
//
// Locking: the list is changed and searched under __ip_vs_lock (writers
// and searchers from process context disable bottom halves first).
#include <vemox/ip_vs.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

list_head ip_vs_schedulers = LIST_HEAD_INIT(ip_vs_schedulers);

int register_ip_vs_scheduler(ip_vs_scheduler* scheduler)
{
    if (!scheduler) {
        printk("<3>IPVS: register_ip_vs_scheduler(): NULL arg\n");
        return -EINVAL;
    }
    if (!scheduler->scheduler_name) {
        printk("<3>IPVS: register_ip_vs_scheduler(): NULL scheduler_name\n");
        return -EINVAL;
    }
    if (scheduler->n_list.next != &scheduler->n_list) {
        printk("<3>IPVS: register_ip_vs_scheduler(): scheduler already linked\n");
        return -EINVAL;
    }
    start_bh_atomic();
    write_lock(&__ip_vs_lock);
    list_add(&scheduler->n_list, &ip_vs_schedulers);
    write_unlock(&__ip_vs_lock);
    end_bh_atomic();
    return 0;
}

int unregister_ip_vs_scheduler(ip_vs_scheduler* scheduler)
{
    if (!scheduler) {
        printk("<3>IPVS: unregister_ip_vs_scheduler(): NULL arg\n");
        return -EINVAL;
    }
    start_bh_atomic();
    write_lock(&__ip_vs_lock);
    int ret = 0;
    if (int users = atomic_read(&scheduler->refcnt)) {
        printk("<3>IPVS: unregister_ip_vs_scheduler(): is in use by %d guys. failed\n", users);
        ret = -EINVAL;
    } else if (scheduler->n_list.next == &scheduler->n_list) {
        printk("<3>IPVS: unregister_ip_vs_scheduler(): scheduler is not in the list. failed\n");
        ret = -EINVAL;
    } else {
        list_del_init(&scheduler->n_list);
    }
    write_unlock(&__ip_vs_lock);
    end_bh_atomic();
    return ret;
}

// The binding stays when init fails: the caller unbinds as for any service.
int ip_vs_bind_scheduler(ip_vs_service* svc, ip_vs_scheduler* scheduler)
{
    if (!svc) {
        printk("<3>IPVS: ip_vs_bind_scheduler(): svc arg NULL\n");
        return -EINVAL;
    }
    if (!scheduler) {
        printk("<3>IPVS: ip_vs_bind_scheduler(): scheduler arg NULL\n");
        return -EINVAL;
    }
    svc->scheduler = scheduler;
    atomic_inc(&scheduler->refcnt);
    if (scheduler->init_service && scheduler->init_service(svc) != 0) {
        printk("<3>IPVS: ip_vs_bind_scheduler(): init error\n");
        return -EINVAL;
    }
    return 0;
}

int ip_vs_unbind_scheduler(ip_vs_service* svc)
{
    if (!svc) {
        printk("<3>IPVS: ip_vs_unbind_scheduler(): svc arg NULL\n");
        return -EINVAL;
    }
    ip_vs_scheduler* sched = svc->scheduler;
    if (!sched) {
        printk("<3>IPVS: ip_vs_unbind_scheduler(): svc isn't bound\n");
        return -EINVAL;
    }
    if (sched->done_service && sched->done_service(svc) != 0) {
        printk("<3>IPVS: ip_vs_unbind_scheduler(): done error\n");
        return -EINVAL;
    }
    atomic_dec(&sched->refcnt);
    svc->scheduler = nullptr;
    return 0;
}

ip_vs_scheduler* ip_vs_sched_getbyname(const char* sched_name)
{
    ip_vs_scheduler* found = nullptr;
    start_bh_atomic();
    read_lock(&__ip_vs_lock);
    for (list_head* l = ip_vs_schedulers.next; l != &ip_vs_schedulers; l = l->next) {
        ip_vs_scheduler* s = list_entry(l, ip_vs_scheduler, n_list);
        if (strcmp(sched_name, s->scheduler_name) == 0) {
            found = s;
            break;
        }
    }
    read_unlock(&__ip_vs_lock);
    end_bh_atomic();
    return found;
}

// May sleep: the module request runs the loader. The caller passes a
// terminated name of at most IP_VS_SCHEDNAME_MAXLEN - 1 characters.
ip_vs_scheduler* ip_vs_lookup_scheduler(const char* sched_name)
{
    ip_vs_scheduler* sched = ip_vs_sched_getbyname(sched_name);
    if (!sched) {
        char module[6 + IP_VS_SCHEDNAME_MAXLEN];
        sprintf(module, "ip_vs_%s", sched_name);
        request_module(module);
        sched = ip_vs_sched_getbyname(sched_name);
    }
    return sched;
}

EXPORT_SYMBOL(register_ip_vs_scheduler);
EXPORT_SYMBOL(unregister_ip_vs_scheduler);
