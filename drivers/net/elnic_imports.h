// What the module takes from the kernel, bound to the versioned names of
// the image it is built for (the module build only).
#pragma once
#include <vemox/etherdevice.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/timer.h>
#include <asm/delay.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(__const_udelay);
VERSIONED(jiffies);
VERSIONED(request_irq);
VERSIONED(free_irq);
VERSIONED(check_region);
VERSIONED(request_region);
VERSIONED(release_region);
VERSIONED(__get_free_pages);
VERSIONED(free_pages);
VERSIONED(register_netdev);
VERSIONED(unregister_netdev);
VERSIONED(ether_setup);
VERSIONED(alloc_skb);
VERSIONED(__kfree_skb);
VERSIONED(skb_over_panic);
VERSIONED(eth_type_trans);
VERSIONED(netif_rx);
