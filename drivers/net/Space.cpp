// The built-in device list probed at start-up: loopback, then the Fibre
// Channel, FDDI, Token Ring and Ethernet placeholders, each with a probe
// that searches the compiled-in drivers; placeholders no driver claims are
// removed by the start-up.
#include "net_probes.h"
#include <vemox/netdevice.h>
#include <uapi/errno.h>

namespace {
// I/O base of a placeholder that is not probed again.
constexpr u32 NO_PROBE_BASE = 0xffe0;

net_probe pci_probes[] = {
#if CONFIG_SELFTEST
    {pcnet_probe, 0},  // the emulator's PCI card, for wire tests
#endif
    {nullptr, 0}};
net_probe eisa_probes[] = {{nullptr, 0}};
net_probe mca_probes[] = {{nullptr, 0}};
net_probe isa_probes[] = {{SK_init, 0}, {nullptr, 0}};
net_probe parport_probes[] = {{atp_init, 0}, {nullptr, 0}};
}  // namespace

int probe_list(netdevice* dev, net_probe* p)
{
    for (; p->probe; p++) {
        if (dev->io_base && p->probe(dev) == 0)
            return 0;
        if (p->status == 0) {
            p->status = p->probe(dev);
            if (p->status == 0)
                return 0;
        }
    }
    return -ENODEV;
}

// 0xffe0 marks the placeholders behind eth0: they are probed through no
// list at all, since a driver that tries a fixed base directly would touch
// ports 0xffe0 and up.
int ethif_probe(netdevice* dev)
{
    if (dev->io_base == 1 || dev->io_base == NO_PROBE_BASE)
        return dev->io_base == 1 ? 1 : -ENODEV;
    if (probe_list(dev, pci_probes) == 0 || probe_list(dev, eisa_probes) == 0 ||
        probe_list(dev, mca_probes) == 0 || probe_list(dev, isa_probes) == 0 ||
        probe_list(dev, parport_probes) == 0)
        return 0;
    return -ENODEV;
}

int fcif_probe(netdevice*) { return 1; }
int trif_probe(netdevice*) { return 1; }
int fddiif_probe(netdevice*) { return 1; }

namespace {
constexpr netdevice placeholder(char* name, u32 io_base, netdevice* next, int (*init)(netdevice*))
{
    netdevice dev{};
    dev.name = name;
    dev.io_base = io_base;
    dev.next = next;
    dev.init = init;
    return dev;
}

#define PLACEHOLDER(var, text, base, nextdev, probe) \
    char var##_name[IFNAMSIZ] = text;                 \
    netdevice var = placeholder(var##_name, base, nextdev, probe)

PLACEHOLDER(eth7, "eth7", NO_PROBE_BASE, nullptr, ethif_probe);
PLACEHOLDER(eth6, "eth6", NO_PROBE_BASE, &eth7, ethif_probe);
PLACEHOLDER(eth5, "eth5", NO_PROBE_BASE, &eth6, ethif_probe);
PLACEHOLDER(eth4, "eth4", NO_PROBE_BASE, &eth5, ethif_probe);
PLACEHOLDER(eth3, "eth3", NO_PROBE_BASE, &eth4, ethif_probe);
PLACEHOLDER(eth2, "eth2", NO_PROBE_BASE, &eth3, ethif_probe);
PLACEHOLDER(eth1, "eth1", NO_PROBE_BASE, &eth2, ethif_probe);
PLACEHOLDER(eth0, "eth0", 0, &eth1, ethif_probe);
PLACEHOLDER(tr7, "tr7", 0, &eth0, trif_probe);
PLACEHOLDER(tr6, "tr6", 0, &tr7, trif_probe);
PLACEHOLDER(tr5, "tr5", 0, &tr6, trif_probe);
PLACEHOLDER(tr4, "tr4", 0, &tr5, trif_probe);
PLACEHOLDER(tr3, "tr3", 0, &tr4, trif_probe);
PLACEHOLDER(tr2, "tr2", 0, &tr3, trif_probe);
PLACEHOLDER(tr1, "tr1", 0, &tr2, trif_probe);
PLACEHOLDER(tr0, "tr0", 0, &tr1, trif_probe);
PLACEHOLDER(fddi7, "fddi7", 0, &tr0, fddiif_probe);
PLACEHOLDER(fddi6, "fddi6", 0, &fddi7, fddiif_probe);
PLACEHOLDER(fddi5, "fddi5", 0, &fddi6, fddiif_probe);
PLACEHOLDER(fddi4, "fddi4", 0, &fddi5, fddiif_probe);
PLACEHOLDER(fddi3, "fddi3", 0, &fddi4, fddiif_probe);
PLACEHOLDER(fddi2, "fddi2", 0, &fddi3, fddiif_probe);
PLACEHOLDER(fddi1, "fddi1", 0, &fddi2, fddiif_probe);
PLACEHOLDER(fddi0, "fddi0", 0, &fddi1, fddiif_probe);
PLACEHOLDER(fc1, "fc1", 0, &fddi0, fcif_probe);
PLACEHOLDER(fc0, "fc0", 0, &fc1, fcif_probe);
#undef PLACEHOLDER
char loopback_name[IFNAMSIZ] = "lo";
}  // namespace

netdevice loopback_dev = placeholder(loopback_name, 0, &fc0, loopback_init);

netdevice* dev_base = &loopback_dev;
