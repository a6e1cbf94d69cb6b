// The network device layer's part of the kernel's export table: what
// network driver modules link against.
#include <vemox/etherdevice.h>
#include <vemox/export.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>

namespace {
// Socket buffers.
EXPORT_SYMBOL(alloc_skb);
EXPORT_SYMBOL(__kfree_skb);
EXPORT_SYMBOL(kfree_skb);
EXPORT_SYMBOL(skb_clone);
EXPORT_SYMBOL(skb_copy);
EXPORT_SYMBOL(skb_over_panic);
EXPORT_SYMBOL(skb_under_panic);

// Devices and frames.
EXPORT_SYMBOL(dev_base);
EXPORT_SYMBOL(dev_get);
EXPORT_SYMBOL(dev_alloc);
EXPORT_SYMBOL(dev_alloc_name);
EXPORT_SYMBOL(dev_add_pack);
EXPORT_SYMBOL(dev_remove_pack);
EXPORT_SYMBOL(dev_queue_xmit);
EXPORT_SYMBOL(dev_mc_add);
EXPORT_SYMBOL(dev_mc_delete);
EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(unregister_netdevice);
EXPORT_SYMBOL(register_netdevice_notifier);
EXPORT_SYMBOL(unregister_netdevice_notifier);
EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(net_ratelimit);

// Set-up helpers and link layers for drivers.
EXPORT_SYMBOL(init_etherdev);
EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(ether_config);
EXPORT_SYMBOL(register_netdev);
EXPORT_SYMBOL(unregister_netdev);
EXPORT_SYMBOL(init_trdev);
EXPORT_SYMBOL(tr_setup);
EXPORT_SYMBOL(register_trdev);
EXPORT_SYMBOL(unregister_trdev);
EXPORT_SYMBOL(tr_freedev);
EXPORT_SYMBOL(init_fcdev);
EXPORT_SYMBOL(fc_setup);
EXPORT_SYMBOL(register_fcdev);
EXPORT_SYMBOL(unregister_fcdev);
EXPORT_SYMBOL(fc_freedev);
EXPORT_SYMBOL(fddi_setup);
EXPORT_SYMBOL(eth_type_trans);
EXPORT_SYMBOL(eth_copy_and_sum);
EXPORT_SYMBOL(tr_type_trans);
EXPORT_SYMBOL(fddi_type_trans);
EXPORT_SYMBOL(autoirq_setup);
EXPORT_SYMBOL(autoirq_report);
}  // namespace
