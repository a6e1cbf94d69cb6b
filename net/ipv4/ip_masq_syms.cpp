// Masquerading's part of the kernel's export table: what helper,
// masquerading and protocol modules link against.
#include <vemox/export.h>
#include <vemox/ip_masq.h>

namespace {
// Entries and their lifetime.
EXPORT_SYMBOL(ip_masq_new);
EXPORT_SYMBOL(ip_masq_put);
EXPORT_SYMBOL(ip_masq_in_get);
EXPORT_SYMBOL(ip_masq_out_get);
EXPORT_SYMBOL(ip_masq_listen);
EXPORT_SYMBOL(ip_masq_control_add);
EXPORT_SYMBOL(ip_masq_control_del);
EXPORT_SYMBOL(ip_masq_control_get);
EXPORT_SYMBOL(ip_masq_get_debug_level);
EXPORT_SYMBOL(masq_proto_name);
// Helpers and payload rewriting.
EXPORT_SYMBOL(register_ip_masq_app);
EXPORT_SYMBOL(unregister_ip_masq_app);
EXPORT_SYMBOL(ip_masq_skb_replace);
// Masquerading and protocol modules, the user-control hook.
EXPORT_SYMBOL(register_ip_masq_mod);
EXPORT_SYMBOL(unregister_ip_masq_mod);
EXPORT_SYMBOL(ip_masq_mod_lkp_link);
EXPORT_SYMBOL(ip_masq_mod_lkp_unlink);
EXPORT_SYMBOL(ms_not_found);
EXPORT_SYMBOL(ms_discard_pkt);
EXPORT_SYMBOL(register_ip_masq_proto_mod);
EXPORT_SYMBOL(unregister_ip_masq_proto_mod);
EXPORT_SYMBOL(ip_masq_user_hook);
EXPORT_SYMBOL(ip_masq_proc_register);
EXPORT_SYMBOL(ip_masq_proc_unregister);
}  // namespace
