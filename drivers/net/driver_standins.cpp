// The two card drivers are not built yet: their probes find no card.
#include "net_probes.h"
#include <uapi/errno.h>

[[gnu::weak]] int SK_init(netdevice*) { return -ENODEV; }
[[gnu::weak]] int atp_init(netdevice*) { return -ENODEV; }
