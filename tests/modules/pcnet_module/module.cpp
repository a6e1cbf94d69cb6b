// The glue for the emulator's PCI LANCE card as a loadable test module,
// with its own copy of the LANCE core: it claims the first such card as an
// Ethernet device, stays while the device is up, and gives the card's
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

char device_name[IFNAMSIZ];  // empty: registration names it
constexpr u32 PCNET_IO_EXTENT = 0x20;
constexpr unsigned long AREA_ORDER = 2;

constexpr netdevice make_dev()
{
    netdevice d{};
    d.name = device_name;
    d.init = pcnet_probe;
    return d;
}
constinit netdevice dev_pcnet = make_dev();

}  // namespace

extern "C" int vemox_module_init() { return register_netdev(&dev_pcnet) ? -ENODEV : 0; }

extern "C" int vemox_module_can_unload() { return (dev_pcnet.flags & IFF_UP) != 0; }

extern "C" void vemox_module_cleanup()
{
    unregister_netdev(&dev_pcnet);
    if (lance_card* card = lance_of(&dev_pcnet)) {
        free_pages(reinterpret_cast<unsigned long>(card->p.ram), AREA_ORDER);
        kfree(card);
        dev_pcnet.priv = nullptr;
    }
    release_region(dev_pcnet.io_base, PCNET_IO_EXTENT);
}
