// The per-device IPv4 settings as sysctl directories net.ipv4.conf.<name>:
// "all", "default" (the template of new devices) and one per IPv4 device,
// each made from one row template pointed at its own copy of the settings.
#include <vemox/inetdevice.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/sysctl.h>
#include <uapi/errno.h>

namespace {

constexpr int CTL_NET = 3;
constexpr int NET_IPV4 = 5;
constexpr int NET_IPV4_CONF = 16;
constexpr int NET_PROTO_CONF_ALL = -2;
constexpr int NET_PROTO_CONF_DEFAULT = -3;

struct conf_row {
    int id;
    const char* name;
    int ipv4_devconf_t::*field;
    mode_t mode;
};

// In id order, as sysctl lists them.
constexpr conf_row rows[] = {
    {1, "forwarding", &ipv4_devconf_t::forwarding, 0644},
    {2, "mc_forwarding", &ipv4_devconf_t::mc_forwarding, 0444},
    {4, "accept_redirects", &ipv4_devconf_t::accept_redirects, 0644},
    {5, "secure_redirects", &ipv4_devconf_t::secure_redirects, 0644},
    {7, "shared_media", &ipv4_devconf_t::shared_media, 0644},
    {8, "rp_filter", &ipv4_devconf_t::rp_filter, 0644},
    {6, "send_redirects", &ipv4_devconf_t::send_redirects, 0644},
    {9, "accept_source_route", &ipv4_devconf_t::accept_source_route, 0644},
    {3, "proxy_arp", &ipv4_devconf_t::proxy_arp, 0644},
    {10, "bootp_relay", &ipv4_devconf_t::bootp_relay, 0644},
    {11, "log_martians", &ipv4_devconf_t::log_martians, 0644},
    {12, "hidden", &ipv4_devconf_t::hidden, 0644},
};
constexpr int NROWS = sizeof(rows) / sizeof(rows[0]);
static_assert(NROWS == 12);

struct devinet_sysctl_table {
    ctl_table_header* header;
    ctl_table vars[NROWS + 1];
    ctl_table dev[2];
    ctl_table conf_dir[2];
    ctl_table proto_dir[2];
    ctl_table root[2];
};

void dir(ctl_table* t, int id, const char* name, ctl_table* child)
{
    t->ctl_name = id;
    t->procname = name;
    t->mode = 0555;
    t->child = child;
}

// Registers one directory for a copy of the settings; without memory or
// registration nothing is published.
void register_conf(int id, const char* name, ipv4_devconf_t* p)
{
    auto* t = static_cast<devinet_sysctl_table*>(kmalloc(sizeof(devinet_sysctl_table), GFP_KERNEL));
    if (!t)
        return;
    memset(t, 0, sizeof(*t));
    for (int i = 0; i < NROWS; i++) {
        ctl_table* v = &t->vars[i];
        v->ctl_name = rows[i].id;
        v->procname = rows[i].name;
        v->data = &(p->*rows[i].field);
        v->maxlen = sizeof(int);
        v->mode = rows[i].mode;
        v->proc_handler = rows[i].field == &ipv4_devconf_t::forwarding ? devinet_sysctl_forward : proc_dointvec;
    }
    dir(&t->dev[0], id, name, t->vars);
    dir(&t->conf_dir[0], NET_IPV4_CONF, "conf", t->dev);
    dir(&t->proto_dir[0], NET_IPV4, "ipv4", t->conf_dir);
    dir(&t->root[0], CTL_NET, "net", t->proto_dir);
    t->header = register_sysctl_table(t->root, 0);
    if (!t->header) {
        kfree(t);
        return;
    }
    p->sysctl = t;
}

}  // namespace

int devinet_sysctl_forward(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    int* valp = static_cast<int*>(table->data);
    int old = *valp;
    int ret = proc_dointvec(table, write, filp, buffer, lenp);
    if (write && *valp != old) {
        if (valp == &ipv4_devconf.forwarding)
            inet_forward_change();
        else if (valp != &ipv4_devconf_dflt.forwarding)
            rt_cache_flush(0);
    }
    return ret;
}

void devinet_sysctl_register(inetdev* in_dev, ipv4_devconf_t* p)
{
    if (in_dev)
        register_conf(in_dev->dev->ifindex, in_dev->dev->name, p);
    else if (p == &ipv4_devconf)
        register_conf(NET_PROTO_CONF_ALL, "all", p);
    else
        register_conf(NET_PROTO_CONF_DEFAULT, "default", p);
}

void devinet_sysctl_unregister(ipv4_devconf_t* p)
{
    if (auto* t = static_cast<devinet_sysctl_table*>(p->sysctl)) {
        p->sysctl = nullptr;
        unregister_sysctl_table(t->header);
        kfree(t);
    }
}
