// Registration: adapter templates and upper drivers join the SCSI layer
// through scsi_register_module and leave through scsi_unregister_module;
// registration scans the new hosts, lets the upper drivers take the
// devices found, builds their command blocks and grows the DMA pool. The
// same sequence runs once at start-up, when the built-in upper drivers are
// linked and no adapter is present yet.
//
// Registration runs in process context and takes no lock of its own,
// except io_request_lock around detect of adapters with the new error
// handling.
#include <vemox/scsi.h>
#include <vemox/config.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/panic.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/semaphore.h>
#include <asm/softirq.h>
#include <asm/system.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

EXPORT_SYMBOL(scsi_register_module);
EXPORT_SYMBOL(scsi_unregister_module);
EXPORT_SYMBOL(scsi_register);
EXPORT_SYMBOL(scsi_unregister);

namespace {

bool module_busy(module* m) { return m && m->uc; }

// Membership is decided by the lists themselves: the oldest entry of each
// list has a null link although it is registered.
bool template_registered(Scsi_Host_Driver* t)
{
    for (Scsi_Host_Driver* p = scsi_hosts; p; p = p->next)
        if (p == t)
            return true;
    return false;
}

bool upper_registered(Scsi_Upper_Driver* u)
{
    for (Scsi_Upper_Driver* p = scsi_devicelist; p; p = p->next)
        if (p == u)
            return true;
    return false;
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

void print_host_line(Scsi_Host* h)
{
    Scsi_Host_Driver* t = h->hostt;
    printk("scsi%d : %s\n", h->host_no, t->info ? t->info(h) : t->name);
}

void free_commandblocks(Scsi_Device* d)
{
    for (Scsi_Cmnd* c = d->command_list; c;) {
        Scsi_Cmnd* n = c->next;
        scsi_init_free(c, sizeof(Scsi_Cmnd));
        c = n;
    }
    d->command_list = nullptr;
    d->has_cmdblocks = 0;
}

// A thread's start and end are synchronous with the caller through
// eh_notify.
void stop_error_handler_thread(Scsi_Host* h)
{
    semaphore sem;
    sema_init(&sem, 0);
    h->eh_notify = &sem;
    send_sig(SIGKILL, h->eh_task, 1);
    down(&sem);
    h->eh_notify = nullptr;
}

int scsi_register_host(Scsi_Host_Driver* t)
{
    if (template_registered(t) || !t->detect)
        return 1;
    int before = next_scsi_host;
    if (t->new_error_handling) {
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        t->present = u8(t->detect(t));
        spin_unlock_irqrestore(&io_request_lock, flags);
    } else {
        // Old adapters probe without any lock.
        t->present = u8(t->detect(t));
    }
    if (!t->present)
        return 0;
    if (next_scsi_host == before) {
        if (t->present > 1) {
            printk("Failure to register low-level scsi driver");
            scsi_unregister_module(MODULE_SCSI_HA, t);
            return 1;
        }
        scsi_register(t, 0);
    }

    t->next = scsi_hosts;
    scsi_hosts = t;
    build_proc_dir_entries(t);

    // Old adapters are recovered by the old path, without a thread.
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t && t->new_error_handling)
            launch_error_handler_thread(h);
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t)
            print_host_line(h);
    printk("scsi : %d host%s.\n", next_scsi_host, plural(next_scsi_host));
    scsi_make_blocked_list();

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        scan_scsis(h, 0, 0, 0, 0);
        if (h->set_queue_depths)
            h->set_queue_depths(h, h->devices);
    }
    scsi_init_upper_drivers();
    bool out_of_space = false;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        for (Scsi_Device* d = h->devices; d; d = d->next)
            if (!scsi_attach_device(d))
                out_of_space = true;
    }
    if (!out_of_space)
        resize_dma_pool();
    scsi_finish_upper_drivers();
    if (out_of_space) {
        scsi_unregister_module(MODULE_SCSI_HA, t);
        return 1;
    }
    return 0;
}

void remove_host_file(Scsi_Host_Driver* t, Scsi_Host* h)
{
    if (!t->proc_dir)
        return;
    int ino = h->host_no + 321;
    proc_entry* e = nullptr;
    for (proc_entry* p = t->proc_dir->subdir; p; p = p->next)
        if (p->low_ino == ino)
            e = p;
    proc_unregister(t->proc_dir, ino);
    if (e)
        kfree(e);
}

void scsi_unregister_host(Scsi_Host_Driver* t)
{
    bool any_device = false;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t && h->devices)
            any_device = true;
    if (any_device && module_busy(t->module))
        return;

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t)
            for (Scsi_Device* d = h->devices; d; d = d->next)
                d->online = 0;

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
                if (c->request.rq_status == RQ_CMD_DETACHING)
                    continue;
                if (c->request.rq_status != RQ_INACTIVE) {
                    printk("SCSI device not inactive - rq_status=%d, target=%d, pid=%ld, "
                           "state=%d, owner=%d.\n",
                           c->request.rq_status, c->target, c->pid, c->state, c->owner);
                    for (Scsi_Device* d2 = h->devices; d2; d2 = d2->next)
                        for (Scsi_Cmnd* c2 = d2->command_list; c2; c2 = c2->next)
                            if (c2->request.rq_status == RQ_CMD_DETACHING) {
                                c2->request.rq_status = RQ_INACTIVE;
                                c2->state = CMD_UNUSED;
                            }
                    printk("Device busy???\n");
                    return;
                }
                c->state = CMD_DETACHING;
                c->request.rq_status = RQ_CMD_DETACHING;
            }
        }
    }

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
                if (u->detach)
                    u->detach(d);
            if (d->attached) {
                printk("Attached usage count = %d\n", d->attached);
                return;
            }
        }
    }

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t && h->eh_wait && h->eh_task)
            stop_error_handler_thread(h);

    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        for (Scsi_Device* d = h->devices; d;) {
            Scsi_Device* n = d->next;
            free_commandblocks(d);
            scsi_init_free(d, sizeof(Scsi_Device));
            d = n;
        }
        h->devices = nullptr;
    }

    for (Scsi_Host* h = scsi_hostlist; h;) {
        Scsi_Host* n = h->next;
        if (h->hostt == t && h->loaded_as_module) {
            remove_host_file(t, h);
            int before = next_scsi_host;
            if (t->release) {
                t->release(h);
            } else {
                if (h->irq)
                    free_irq(h->irq, nullptr);
                if (h->dma_channel != 0xff)
                    free_dma(h->dma_channel);
                if (h->io_port && h->n_io_port)
                    release_region(h->io_port, h->n_io_port);
            }
            if (next_scsi_host == before)
                scsi_unregister(h);
            t->present--;
        }
        h = n;
    }

    printk("scsi : %d host%s.\n", next_scsi_host, plural(next_scsi_host));
    scsi_make_blocked_list();
    if (t->present)
        return;
    for (Scsi_Host_Driver** p = &scsi_hosts; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            break;
        }
    }
    t->next = nullptr;
    if (t->proc_dir)
        proc_unregister(proc_scsi, t->proc_dir->low_ino);
    if (!scsi_hosts)
        resize_dma_pool();
}

int scsi_register_device_module(Scsi_Upper_Driver* u)
{
    if (upper_registered(u))
        return 1;
    scsi_register_device(u);
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        for (Scsi_Device* d = h->devices; d; d = d->next)
            if (u->detect)
                d->attached += u->detect(d);
    if (u->init && u->dev_noticed && u->init())
        return 1;
    bool out_of_space = false;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            if (u->attach)
                u->attach(d);
            if (d->attached && !d->has_cmdblocks) {
                d->online = 1;
                scsi_build_commandblocks(d);
                if (!d->has_cmdblocks)
                    out_of_space = true;
            }
        }
    }
    if (u->finish && u->nr_dev)
        u->finish();
    if (!out_of_space) {
        resize_dma_pool();
        return 0;
    }
    scsi_unregister_module(MODULE_SCSI_DEV, u);
    return 1;
}

int scsi_unregister_device(Scsi_Upper_Driver* u)
{
    if (module_busy(u->module))
        return 0;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            if (u->detach)
                u->detach(d);
            if (!d->attached) {
                d->online = 0;
                free_commandblocks(d);
            }
        }
    }
    for (Scsi_Upper_Driver** p = &scsi_devicelist; *p; p = &(*p)->next) {
        if (*p == u) {
            *p = u->next;
            break;
        }
    }
    return 0;
}

}  // namespace

void scsi_init_upper_drivers()
{
    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->init && u->dev_noticed)
            u->init();
}

bool scsi_attach_device(Scsi_Device* d)
{
    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->attach)
            u->attach(d);
    if (!d->attached)
        return true;
    if (!d->has_cmdblocks)
        scsi_build_commandblocks(d);
    return d->has_cmdblocks;
}

void scsi_finish_upper_drivers()
{
    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->finish && u->nr_dev)
            u->finish();
}

int scsi_register_module(int type, void* ptr)
{
    switch (type) {
    case MODULE_SCSI_HA:
        return scsi_register_host(static_cast<Scsi_Host_Driver*>(ptr));
    case MODULE_SCSI_DEV:
        if constexpr (config::kmod) {
            if (!scsi_hosts)
                request_module("scsi_hostadapter");
        }
        return scsi_register_device_module(static_cast<Scsi_Upper_Driver*>(ptr));
    default:
        return 1;
    }
}

void scsi_unregister_module(int type, void* ptr)
{
    if (type == MODULE_SCSI_HA)
        scsi_unregister_host(static_cast<Scsi_Host_Driver*>(ptr));
    else if (type == MODULE_SCSI_DEV)
        scsi_unregister_device(static_cast<Scsi_Upper_Driver*>(ptr));
}

Scsi_Host* scsi_register(Scsi_Host_Driver* t, int j)
{
    if (j > 65535)
        panic("Too many extra bytes requested\n");
    int gfp = GFP_ATOMIC | (t->isa_dma_only && j ? GFP_DMA : 0);
    auto* h = static_cast<Scsi_Host*>(scsi_init_malloc(sizeof(Scsi_Host) + unsigned(j), gfp));
    if (!h) {
        printk("scsi: no memory for a host of %s\n", t->name ? t->name : "?");
        return nullptr;
    }
    atomic_set(&h->active_count, 0);
    h->busy_count = 0;
    h->failed_count = 0;
    h->block_next = nullptr;
    h->wish_block = 0;
    h->extra_bytes = u16(j);
    h->loaded_as_module = scsi_loadable_module_flag != 0;
    h->host_no = u16(max_scsi_hosts);
    max_scsi_hosts++;
    next_scsi_host++;
    h->devices = nullptr;
    init_waitqueue(&h->host_wait);
    h->resetting = 0;
    h->last_reset = 0;
    h->irq = 0;
    h->dma_channel = 0xff;
    h->max_channel = 0;
    h->max_id = 8;
    h->max_lun = 8;
    h->unique_id = 0;
    h->io_port = 0;
    h->hostt = t;
    h->next = nullptr;
    h->in_recovery = 0;
    h->eh_task = nullptr;
    h->eh_notify = nullptr;
    h->pending = nullptr;
    h->own_id = t->own_id;
    h->queue_limit = t->queue_limit;
    h->sg_limit = t->sg_limit;
    h->cmds_per_lun = t->cmds_per_lun;
    h->isa_dma_only = t->isa_dma_only;
    h->clustering = t->clustering;
    h->set_queue_depths = nullptr;
    Scsi_Host** p = &scsi_hostlist;
    while (*p)
        p = &(*p)->next;
    *p = h;
    return h;
}

void scsi_unregister(Scsi_Host* h)
{
    for (Scsi_Host** p = &scsi_hostlist; *p; p = &(*p)->next) {
        if (*p == h) {
            *p = h->next;
            break;
        }
    }
    // The next number becomes one more than the highest still in use.
    if (h->host_no == max_scsi_hosts - 1) {
        int floor = next_scsi_host - 1;
        max_scsi_hosts = h->host_no;
        while (max_scsi_hosts > floor) {
            bool used = false;
            for (Scsi_Host* o = scsi_hostlist; o; o = o->next)
                if (o->host_no == max_scsi_hosts - 1)
                    used = true;
            if (used)
                break;
            max_scsi_hosts--;
        }
    }
    next_scsi_host--;
    scsi_init_free(h, sizeof(Scsi_Host) + h->extra_bytes);
}

int scsi_register_device(Scsi_Upper_Driver* u)
{
    if (upper_registered(u))
        panic("Device already registered");
    u->next = scsi_devicelist;
    scsi_devicelist = u;
    return 0;
}

void scsi_build_commandblocks(Scsi_Device* d)
{
    Scsi_Host* h = d->host;
    if (d->queue_depth == 0)
        d->queue_depth = u8(h->cmds_per_lun);
    d->command_list = nullptr;
    int want = d->queue_depth;
    int built = 0;
    for (; built < want; built++) {
        auto* c = static_cast<Scsi_Cmnd*>(scsi_init_malloc(
            sizeof(Scsi_Cmnd), GFP_ATOMIC | (h->isa_dma_only ? GFP_DMA : 0)));
        if (!c)
            break;
        init_timer(&c->eh_timeout);
        c->host = h;
        c->device = d;
        c->target = d->id;
        c->lun = d->lun;
        c->channel = d->channel;
        c->request.rq_status = RQ_INACTIVE;
        c->parked_for_host = 0;
        c->parked_for_device = 0;
        c->use_sg = 0;
        c->old_use_sg = 0;
        c->old_cmd_len = 0;
        c->underflow = 0;
        c->transfersize = 0;
        c->serial_number = 0;
        c->serial_number_at_timeout = 0;
        c->host_scribble = nullptr;
        c->state = CMD_UNUSED;
        c->owner = OWNER_NOBODY;
        c->next = d->command_list;
        d->command_list = c;
    }
    if (built < want) {
        printk("scsi_build_commandblocks: want=%d, space for=%d blocks\n", want, built);
        d->queue_depth = u8(built);
        d->has_cmdblocks = built != 0;
    } else {
        d->has_cmdblocks = 1;
    }
}

void launch_error_handler_thread(Scsi_Host* h)
{
    semaphore sem;
    sema_init(&sem, 0);
    h->eh_notify = &sem;
    if (kernel_thread(scsi_error_handler, h, 0) >= 0)
        down(&sem);
    h->eh_notify = nullptr;
}

int scsi_init()
{
    static bool called;
    if (called)
        return 0;
    called = true;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        print_host_line(h);
        if (h->hostt->new_error_handling)
            launch_error_handler_thread(h);
    }
    printk("scsi : %d host%s.\n", next_scsi_host, plural(next_scsi_host));
    scsi_make_blocked_list();
    scsi_register_device(&sd_template);
    scsi_register_device(&sr_template);
    return 0;
}

namespace {
proc_entry proc_scsi_scsi = {
    256, 4, "scsi", S_IFREG | 0644, 1, 0, 0, 0, &proc_scsi_inode_operations,
};
}

int scsi_dev_init()
{
    dispatch_scsi_info_ptr = dispatch_scsi_info;
    scsi_loadable_module_flag = 0;
    if (proc_scsi)
        proc_register(proc_scsi, &proc_scsi_scsi);
    scsi_init();
    init_bh(SCSI_BH, scsi_bottom_half_handler);
    enable_bh(SCSI_BH);
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        scan_scsis(h, 0, 0, 0, 0);
        if (h->set_queue_depths)
            h->set_queue_depths(h, h->devices);
    }
    printk("scsi : detected ");
    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->dev_noticed && u->name)
            printk("%d SCSI %s%s ", u->dev_noticed, u->name, plural(u->dev_noticed));
    printk("total.\n");
    scsi_init_upper_drivers();
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        for (Scsi_Device* d = h->devices; d; d = d->next)
            if (!scsi_attach_device(d))
                printk("scsi_dev_init: DANGER, no command blocks\n");
    }
    resize_dma_pool();
    scsi_finish_upper_drivers();
    scsi_loadable_module_flag = 1;
    return 0;
}
