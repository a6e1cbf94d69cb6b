// The glue for the emulator's PCI LANCE card as a loadable test module,
// with its own copy of the LANCE core: it claims the first two such cards as
// Ethernet devices, stays while the device is up, and gives the card's
// ports, area and driver data back when it is removed. Never part of a
// delivered image.
#include "../../../drivers/net/lance.h"
#include "../../../drivers/net/net_probes.h"
#include <vemox/ioport.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>

namespace {

// Up to two cards: the second device exists only when a second card does.
constexpr int CARDS = 2;
char device_name[CARDS][IFNAMSIZ];  // empty: registration names them
constexpr u32 PCNET_IO_EXTENT = 0x20;
constexpr unsigned long AREA_ORDER = 2;

constexpr netdevice make_dev(int n)
{
    netdevice d{};
    d.name = device_name[n];
    d.init = pcnet_probe;
    return d;
}
constinit netdevice dev_pcnet[CARDS] = {make_dev(0), make_dev(1)};
bool registered[CARDS];

void release(netdevice* dev)
{
    unregister_netdev(dev);
    if (lance_card* card = lance_of(dev)) {
        free_pages(reinterpret_cast<unsigned long>(card->p.ram), AREA_ORDER);
        kfree(card);
        dev->priv = nullptr;
    }
    release_region(dev->io_base, PCNET_IO_EXTENT);
}

}  // namespace

extern "C" int vemox_module_init()
{
    if (register_netdev(&dev_pcnet[0]))
        return -ENODEV;
    registered[0] = true;
    for (int i = 1; i < CARDS; i++)
        registered[i] = register_netdev(&dev_pcnet[i]) == 0;
    return 0;
}

extern "C" int vemox_module_can_unload()
{
    for (int i = 0; i < CARDS; i++)
        if (registered[i] && (dev_pcnet[i].flags & IFF_UP))
            return 1;
    return 0;
}

extern "C" void vemox_module_cleanup()
{
    for (int i = CARDS - 1; i >= 0; i--)
        if (registered[i]) {
            release(&dev_pcnet[i]);
            registered[i] = false;
        }
}
