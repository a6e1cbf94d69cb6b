// Forced into the test module's sources: what they take from the kernel,
// bound to the versioned names of the image the module is built for. The
// bottom-half mark is the kernel's exported word, set in place.
#pragma once
#include <vemox/etherdevice.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/pci.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/timer.h>
#include <asm/bitops.h>
#include <asm/softirq.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(jiffies);
VERSIONED(kmalloc);
VERSIONED(kfree);
VERSIONED(__get_free_pages);
VERSIONED(free_pages);
VERSIONED(request_irq);
VERSIONED(free_irq);
VERSIONED(check_region);
VERSIONED(request_region);
VERSIONED(release_region);
VERSIONED(register_netdev);
VERSIONED(unregister_netdev);
VERSIONED(ether_setup);
VERSIONED(eth_type_trans);
VERSIONED(netif_rx);
VERSIONED(alloc_skb);
VERSIONED(kfree_skb);
VERSIONED(skb_over_panic);
VERSIONED(pci_find_device);
VERSIONED(pci_read_config_word);
VERSIONED(pci_write_config_word);
VERSIONED(pci_set_master);
VERSIONED(bh_active);

#define mark_bh(nr) set_bit((nr), &bh_active)
