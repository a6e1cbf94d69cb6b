// The network device layer's part of the kernel's export table: what
// network driver modules link against.
#include <vemox/etherdevice.h>
#include <vemox/export.h>
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include <vemox/rtnetlink.h>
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

// Queueing-discipline and classifier kinds.
EXPORT_SYMBOL(register_qdisc);
EXPORT_SYMBOL(unregister_qdisc);
EXPORT_SYMBOL(register_tcf_proto_ops);
EXPORT_SYMBOL(unregister_tcf_proto_ops);
EXPORT_SYMBOL(qdisc_create_dflt);
EXPORT_SYMBOL(qdisc_destroy);
EXPORT_SYMBOL(qdisc_reset);
EXPORT_SYMBOL(qdisc_get_rtab);
EXPORT_SYMBOL(qdisc_put_rtab);
EXPORT_SYMBOL(noop_qdisc);
EXPORT_SYMBOL(pfifo_qdisc_ops);
EXPORT_SYMBOL(bfifo_qdisc_ops);
EXPORT_SYMBOL(qdisc_new_estimator);
EXPORT_SYMBOL(qdisc_kill_estimator);
EXPORT_SYMBOL(tcf_police);
EXPORT_SYMBOL(tcf_police_locate);
EXPORT_SYMBOL(tcf_police_release);
EXPORT_SYMBOL(tcf_police_dump);
EXPORT_SYMBOL(psched_get_time);

// Netlink and routing netlink.
EXPORT_SYMBOL(netlink_kernel_create);
EXPORT_SYMBOL(netlink_unicast);
EXPORT_SYMBOL(netlink_broadcast);
EXPORT_SYMBOL(netlink_set_err);
EXPORT_SYMBOL(netlink_dump_start);
EXPORT_SYMBOL(netlink_ack);
EXPORT_SYMBOL(netlink_attach);
EXPORT_SYMBOL(netlink_detach);
EXPORT_SYMBOL(netlink_post);
EXPORT_SYMBOL(rtattr_parse);
EXPORT_SYMBOL(__rta_fill);
EXPORT_SYMBOL(rta_put);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(rtnetlink_links);
}  // namespace
