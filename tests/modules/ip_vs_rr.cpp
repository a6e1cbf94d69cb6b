// A round-robin scheduler for the virtual server, "rr": each new connection
// goes to the next available destination of positive weight, in list
// order. The module loader program loads it when the kernel asks for
// "ip_vs_rr". The installation image has no virtual server: there the
// module only refuses to start.
#include <vemox/ip_vs.h>
#include <vemox/module.h>
#include <uapi/errno.h>
#include "versions.h"

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

#if !CONFIG_INSTALL_BUILD
VERSIONED(register_ip_vs_scheduler);
VERSIONED(unregister_ip_vs_scheduler);

namespace {

// The service's private word is the list link of the last destination
// chosen (the list head at first).
int rr_init_service(ip_vs_service* svc)
{
    svc->sched_data = &svc->destinations;
    return 0;
}

int rr_done_service(ip_vs_service*) { return 0; }

// A destination was removed: start again from the head.
void rr_update_service(ip_vs_service* svc) { svc->sched_data = &svc->destinations; }

// Caller holds __ip_vs_lock for reading.
ip_vs_dest* rr_schedule(ip_vs_service* svc, iphdr*)
{
    list_head* head = &svc->destinations;
    auto* last = static_cast<list_head*>(svc->sched_data);
    list_head* p = last;
    do {
        p = p->next;
        if (p == head)
            continue;
        ip_vs_dest* dest = list_entry(p, ip_vs_dest, n_list);
        if ((dest->flags & IP_VS_DEST_F_AVAILABLE) && dest->weight > 0) {
            svc->sched_data = p;
            return dest;
        }
    } while (p != last);
    return nullptr;
}

ip_vs_scheduler rr_scheduler = {
    LIST_HEAD_INIT(rr_scheduler.n_list), "rr", {0}, rr_init_service, rr_done_service, rr_update_service,
    rr_schedule,
};

}  // namespace

int vemox_module_init() { return register_ip_vs_scheduler(&rr_scheduler); }

void vemox_module_cleanup() { unregister_ip_vs_scheduler(&rr_scheduler); }
#else
int vemox_module_init() { return -ENODEV; }

void vemox_module_cleanup() {}
#endif
