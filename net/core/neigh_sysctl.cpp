// The neighbour parameters as sysctl variables: net/<protocol>/neigh/
// <device or "default">/<variable>, one tree per parameter copy.
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/sysctl.h>
#include <uapi/errno.h>

namespace {
constexpr int CTL_NET_ROOT = 3;
constexpr int NET_PROTO_NEIGH_DEFAULT = -3;
constexpr int NVARS = 16;          // the last four only in the default directory
constexpr int NVARS_DEVICE = 12;

struct neigh_sysctl_table {
    ctl_table_header* header;
    ctl_table vars[NVARS + 1];
    ctl_table dev[2];
    ctl_table neigh_dir[2];
    ctl_table proto_dir[2];
    ctl_table root[2];
};

struct var_row {
    const char* name;
    bool seconds;  // written in seconds, kept in ticks
};
constexpr var_row rows[NVARS] = {
    {"mcast_solicit", false}, {"ucast_solicit", false}, {"app_solicit", false},
    {"retrans_time", false}, {"base_reachable_time", true}, {"delay_first_probe_time", true},
    {"gc_stale_time", true}, {"unres_qlen", false}, {"proxy_qlen", false},
    {"anycast_delay", false}, {"proxy_delay", false}, {"locktime", false},
    {"gc_interval", true}, {"gc_thresh1", false}, {"gc_thresh2", false}, {"gc_thresh3", false},
};

void dir(ctl_table* t, int id, const char* name, ctl_table* child)
{
    t->ctl_name = id;
    t->procname = name;
    t->mode = 0555;
    t->child = child;
}

// Where each variable lives in the parameter copy; the last four follow
// the default parameters inside the table.
int* var_slot(neigh_parms* p, int i)
{
    int* vals[NVARS - 4] = {&p->mcast_solicit, &p->ucast_solicit, &p->app_solicit, &p->retrans_time,
                            &p->base_reachable_time, &p->delay_first_probe_time, &p->gc_stale_time,
                            &p->unres_qlen, &p->proxy_qlen, &p->anycast_delay, &p->proxy_delay,
                            &p->locktime};
    if (i < NVARS - 4)
        return vals[i];
    return reinterpret_cast<int*>(p + 1) + (i - (NVARS - 4));
}
}  // namespace

int neigh_sysctl_register(netdevice* dev, neigh_parms* p, int p_id, int pdev_id, char* p_name)
{
    auto* t = static_cast<neigh_sysctl_table*>(kmalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    memset(t, 0, sizeof(*t));
    int nvars = dev ? NVARS_DEVICE : NVARS;
    for (int i = 0; i < nvars; i++) {
        ctl_table* v = &t->vars[i];
        v->ctl_name = i + 1;
        v->procname = rows[i].name;
        v->data = var_slot(p, i);
        v->maxlen = sizeof(int);
        v->mode = 0644;
        v->proc_handler = rows[i].seconds ? proc_dointvec_jiffies : proc_dointvec;
        if (rows[i].seconds)
            v->strategy = sysctl_jiffies;
    }
    if (dev)
        dir(&t->dev[0], dev->ifindex, dev->name, t->vars);
    else
        dir(&t->dev[0], NET_PROTO_NEIGH_DEFAULT, "default", t->vars);
    dir(&t->neigh_dir[0], pdev_id, "neigh", t->dev);
    dir(&t->proto_dir[0], p_id, p_name, t->neigh_dir);
    dir(&t->root[0], CTL_NET_ROOT, "net", t->proto_dir);
    t->header = register_sysctl_table(t->root, 0);
    if (!t->header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = t;
    return 0;
}

void neigh_sysctl_unregister(neigh_parms* p)
{
    if (auto* t = static_cast<neigh_sysctl_table*>(p->sysctl_table)) {
        p->sysctl_table = nullptr;
        unregister_sysctl_table(t->header);
        kfree(t);
    }
}
