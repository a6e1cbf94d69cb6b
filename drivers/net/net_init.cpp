// Device set-up helpers: records for drivers named by unit ("eth%d",
// "tr%d", "fc%d"), the media defaults, registration for drivers and the
// Ethernet module, interrupt auto-detection, the network pseudo-random
// generator, the log rate limiter and the "ether=" boot option.
#include <vemox/etherdevice.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <uapi/errno.h>

namespace {
constexpr int MAX_ETH_CARDS = 16;
constexpr int MAX_TR_CARDS = 16;
constexpr int MAX_FC_CARDS = 2;

netdevice* ethdev_index[MAX_ETH_CARDS];
netdevice* trdev_index[MAX_TR_CARDS];
netdevice* fcdev_index[MAX_FC_CARDS];

// One kind of unit-named device.
struct unit_kind {
    const char* prefix;
    netdevice** index;
    int units;
    int name_bytes;  // name storage made behind a new record
};
constexpr unit_kind eth_units = {"eth", ethdev_index, MAX_ETH_CARDS, 8};
constexpr unit_kind tr_units = {"tr", trdev_index, MAX_TR_CARDS, 7};
constexpr unit_kind fc_units = {"fc", fcdev_index, MAX_FC_CARDS, 7};

bool unnamed(const netdevice* dev) { return dev->name && (dev->name[0] == 0 || dev->name[0] == ' '); }

// The unit the name gives for this kind ("eth" followed by 0 to units-1),
// or -1.
int unit_of(const unit_kind& k, const char* name)
{
    size_t n = strlen(k.prefix);
    if (!name || strncmp(name, k.prefix, n) != 0)
        return -1;
    const char* p = name + n;
    if (*p < '0' || *p > '9')
        return -1;
    int unit = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unit = unit * 10 + (*p - '0');
        if (unit >= k.units)
            return -1;
    }
    return *p ? -1 : unit;
}

// Names the record with the lowest free unit and records it there.
void assign_unit(const unit_kind& k, netdevice* dev)
{
    for (int i = 0; i < k.units; i++) {
        if (!k.index[i]) {
            sprintf(dev->name, "%s%d", k.prefix, i);
            k.index[i] = dev;
            return;
        }
    }
}

// Records a device named for a unit of this kind.
void record_unit(const unit_kind& k, netdevice* dev, const char* who)
{
    int unit = unit_of(k, dev->name);
    if (unit < 0)
        return;
    if (!k.index[unit])
        k.index[unit] = dev;
    else if (k.index[unit] != dev)
        printk("%s: Ouch! Someone else took %s\n", who, dev->name);
}

int release_unit(const unit_kind& k, netdevice* dev)
{
    for (int i = 0; i < k.units; i++) {
        if (k.index[i] == dev) {
            k.index[i] = nullptr;
            return i;
        }
    }
    return -1;
}

void* zalloc(size_t size)
{
    void* p = kmalloc(size, GFP_KERNEL);
    if (p)
        memset(p, 0, size);
    return p;
}

constexpr size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

// Steps shared by the three init helpers: adopt a placeholder or make a
// new record, then name it. `is_new` tells whether the caller registers.
netdevice* adopt_or_alloc(const unit_kind& k, netdevice* dev, int sizeof_priv, bool always_name,
                          bool* is_new)
{
    *is_new = false;
    size_t priv = round4(size_t(sizeof_priv));
    if (!dev) {
        for (int i = 0; i < k.units && !dev; i++) {
            if (k.index[i])
                continue;
            char name[IFNAMSIZ];
            sprintf(name, "%s%d", k.prefix, i);
            for (netdevice* d = dev_base; d; d = d->next) {
                if (strcmp(d->name, name) == 0) {
                    dev = d;
                    break;
                }
            }
        }
        if (dev) {
            dev->init = nullptr;
            if (priv) {
                dev->priv = zalloc(priv);
                if (!dev->priv)
                    return nullptr;
            }
        } else {
            size_t total = round4(sizeof(netdevice) + priv + size_t(k.name_bytes));
            auto* mem = static_cast<char*>(zalloc(total));
            if (!mem)
                return nullptr;
            dev = reinterpret_cast<netdevice*>(mem);
            if (priv)
                dev->priv = mem + sizeof(netdevice);
            dev->name = mem + sizeof(netdevice) + priv;
            *is_new = true;
        }
    }
    if (always_name || unnamed(dev))
        assign_unit(k, dev);
    return dev;
}

void media_defaults(netdevice* dev, u16 type, u16 hlen, u32 mtu, u16 flags)
{
    dev->hw_type = type;
    dev->header_len = hlen;
    dev->mtu = mtu;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 100;
    memset(dev->broadcast, 0xff, ETH_ALEN);
    dev->flags = flags;
}

int ltalk_refuse_mtu(netdevice*, int) { return -EINVAL; }
int ltalk_refuse_addr(netdevice*, void*) { return -EINVAL; }

unsigned long random_seed = 152;

// Log rate limiter state.
int rate_tokens = 5000;
unsigned long rate_last;
int rate_missed;

unsigned long autoirq_mask;
}  // namespace

int net_msg_cost = 5 * HZ;
int net_msg_burst = 10 * 5 * HZ;

// ---------------------------------------------------------------------------
// Media defaults.

void ether_setup(netdevice* dev)
{
    record_unit(eth_units, dev, "ether_setup");
    dev->change_mtu = eth_change_mtu;
    dev->build_header = eth_header;
    dev->rebuild_header = eth_rebuild_header;
    dev->set_mac_address = eth_mac_addr;
    dev->header_cache = eth_header_cache;
    dev->header_cache_update = eth_header_cache_update;
    dev->header_parse = eth_header_parse;
    media_defaults(dev, ARPHRD_ETHER, ETH_HLEN, ETH_DATA_LEN, IFF_BROADCAST | IFF_MULTICAST);
}

void fddi_setup(netdevice* dev)
{
    dev->change_mtu = fddi_change_mtu;
    dev->build_header = fddi_header;
    dev->rebuild_header = fddi_rebuild_header;
    media_defaults(dev, ARPHRD_FDDI, 24, 4470, IFF_BROADCAST | IFF_MULTICAST);
}

void ltalk_setup(netdevice* dev)
{
    dev->change_mtu = ltalk_refuse_mtu;
    dev->build_header = nullptr;
    dev->rebuild_header = nullptr;
    dev->set_mac_address = ltalk_refuse_addr;
    dev->header_cache = nullptr;
    dev->header_cache_update = nullptr;
    dev->hw_type = ARPHRD_LOCALTLK;
    dev->header_len = 1;
    dev->mtu = 600;
    dev->addr_len = 1;
    dev->tx_queue_len = 10;
    dev->broadcast[0] = 0xff;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST | IFF_NOARP;
}

void tr_setup(netdevice* dev) { record_unit(tr_units, dev, "tr_setup"); }

void fc_setup(netdevice* dev)
{
    record_unit(fc_units, dev, "fc_setup");
    dev->build_header = fc_header;
    dev->rebuild_header = fc_rebuild_header;
    media_defaults(dev, ARPHRD_IEEE802, 20, 2024, IFF_BROADCAST);
}

int eth_mac_addr(netdevice* dev, void* p)
{
    if (dev->start)
        return -EBUSY;
    memcpy(dev->hw_addr, static_cast<hw_sockaddr*>(p)->sa_data, dev->addr_len);
    return 0;
}

int eth_change_mtu(netdevice* dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = u32(new_mtu);
    return 0;
}

int fddi_change_mtu(netdevice* dev, int new_mtu)
{
    if (new_mtu < 21 || new_mtu > 4470)
        return -EINVAL;
    dev->mtu = u32(new_mtu);
    return 0;
}

int ether_config(netdevice* dev, ifmap* map)
{
    if (map->mem_start != 0xffffffffu)
        dev->mem_start = map->mem_start;
    if (map->mem_end != 0xffffffffu)
        dev->mem_end = map->mem_end;
    if (map->base_addr != 0xffff)
        dev->io_base = map->base_addr;
    if (map->irq != 0xff)
        dev->irq = map->irq;
    if (map->dma != 0xff)
        dev->dma = map->dma;
    if (map->port != 0xff)
        dev->media_port = map->port;
    return 0;
}

// ---------------------------------------------------------------------------
// Records for drivers.

netdevice* init_etherdev(netdevice* dev, int sizeof_priv)
{
    bool is_new;
    dev = adopt_or_alloc(eth_units, dev, sizeof_priv, false, &is_new);
    if (!dev)
        return nullptr;
    ether_setup(dev);
    if (is_new)
        register_netdevice(dev);
    return dev;
}

netdevice* init_trdev(netdevice* dev, int sizeof_priv)
{
    bool is_new;
    dev = adopt_or_alloc(tr_units, dev, sizeof_priv, true, &is_new);
    if (!dev)
        return nullptr;
    dev->build_header = tr_header;
    dev->rebuild_header = tr_rebuild_header;
    media_defaults(dev, ARPHRD_IEEE802, 40, 2000, IFF_BROADCAST | IFF_MULTICAST);
    if (is_new)
        register_netdevice(dev);
    return dev;
}

netdevice* init_fcdev(netdevice* dev, int sizeof_priv)
{
    bool is_new;
    dev = adopt_or_alloc(fc_units, dev, sizeof_priv, true, &is_new);
    if (!dev)
        return nullptr;
    fc_setup(dev);
    if (is_new)
        register_netdevice(dev);
    return dev;
}

int register_netdev(netdevice* dev)
{
    rtnl_lock();
    if (unnamed(dev))
        assign_unit(eth_units, dev);
    int err = register_netdevice(dev);
    if (err < 0)
        release_unit(eth_units, dev);
    rtnl_unlock();
    // The registration's own error, so that a driver's load can say why.
    return err < 0 ? err : 0;
}

void unregister_netdev(netdevice* dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    release_unit(eth_units, dev);
    rtnl_unlock();
}

namespace {
int init_only(netdevice* dev)
{
    if (dev->init && dev->init(dev) != 0) {
        unregister_netdevice(dev);
        return -EIO;
    }
    return 0;
}

void unregister_unit(const unit_kind& k, netdevice* dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
    release_unit(k, dev);
}
}  // namespace

int register_trdev(netdevice* dev) { return init_only(dev); }
int register_fcdev(netdevice* dev) { return init_only(dev); }
void unregister_trdev(netdevice* dev) { unregister_unit(tr_units, dev); }
void unregister_fcdev(netdevice* dev) { unregister_unit(fc_units, dev); }
int tr_freedev(netdevice* dev) { return release_unit(tr_units, dev); }
int fc_freedev(netdevice* dev) { return release_unit(fc_units, dev); }

// ---------------------------------------------------------------------------
// Interrupt auto-detection.

void autoirq_setup(int) { autoirq_mask = probe_irq_on(); }

int autoirq_report(int waittime)
{
    unsigned long until = jiffies + unsigned(waittime);
    while (long(jiffies - until) < 0)
        asm volatile("" : : : "memory");  // re-read the tick counter
    return probe_irq_off(autoirq_mask);
}

// ---------------------------------------------------------------------------
// Random numbers and rate limiting.

unsigned long net_random()
{
    random_seed = random_seed * 69069 + 1;
    return random_seed ^ jiffies;
}

void net_srandom(unsigned long entropy)
{
    random_seed ^= entropy;
    net_random();
}

int net_ratelimit()
{
    unsigned long now = jiffies;
    rate_tokens += int(now - rate_last);
    rate_last = now;
    if (rate_tokens > net_msg_burst)
        rate_tokens = net_msg_burst;
    if (rate_tokens >= net_msg_cost) {
        int missed = rate_missed;
        rate_missed = 0;
        rate_tokens -= net_msg_cost;
        if (missed)
            printk(KERN_WARNING "NET: %d messages suppressed.\n", missed);
        return 1;
    }
    rate_missed++;
    return 0;
}

// ---------------------------------------------------------------------------
// "ether=irq,io,mem_start,mem_end,name": resources of a built-in device,
// set before it is probed.

void eth_setup(char* str, int* ints)
{
    if (!str || !*str)
        return;
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        if (strcmp(str, dev->name) != 0)
            continue;
        if (ints[0] > 0)
            dev->irq = u32(ints[1]);
        if (ints[0] > 1)
            dev->io_base = u32(ints[2]);
        if (ints[0] > 2)
            dev->mem_start = u32(ints[3]);
        if (ints[0] > 3)
            dev->mem_end = u32(ints[4]);
        return;
    }
}
