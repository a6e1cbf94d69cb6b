// The glue for the emulator's PCI LANCE card as a loadable test module,
// with its own copy of the LANCE core: it claims each such card (up to two)
// as an Ethernet device, stays while the device is up, and gives the card's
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

constexpr int CARDS = 2;  // a second card is claimed when the machine has one
char device_names[CARDS][IFNAMSIZ];  // empty: registration names them
constexpr u32 PCNET_IO_EXTENT = 0x20;
constexpr unsigned long AREA_ORDER = 2;

netdevice devs[CARDS];
bool registered[CARDS];

}  // namespace

extern "C" int vemox_module_init()
{
    for (int i = 0; i < CARDS; i++) {
        devs[i] = netdevice{};
        devs[i].name = device_names[i];
        devs[i].init = pcnet_probe;
        registered[i] = register_netdev(&devs[i]) == 0;
        if (!registered[i])
            break;
    }
    return registered[0] ? 0 : -ENODEV;
}

extern "C" int vemox_module_can_unload()
{
    for (int i = 0; i < CARDS; i++)
        if (registered[i] && (devs[i].flags & IFF_UP))
            return 1;
    return 0;
}

extern "C" void vemox_module_cleanup()
{
    for (int i = 0; i < CARDS; i++) {
        if (!registered[i])
            continue;
        unregister_netdev(&devs[i]);
        if (lance_card* card = lance_of(&devs[i])) {
            free_pages(reinterpret_cast<unsigned long>(card->p.ram), AREA_ORDER);
            kfree(card);
            devs[i].priv = nullptr;
        }
        release_region(devs[i].io_base, PCNET_IO_EXTENT);
        registered[i] = false;
    }
}
