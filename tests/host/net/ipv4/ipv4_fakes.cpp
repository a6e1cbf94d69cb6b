// What the IPv4 tests need of the device layer, which they do not link.
#include <vemox/netdevice.h>
#include <uapi/errno.h>

int net_ratelimit() { return 1; }
void dev_add_pack(packet_type*) {}
int dev_ioctl(unsigned int, void*) { return -EINVAL; }
