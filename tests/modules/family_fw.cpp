// A firewall: on the IPv4 input chain, turns away UDP datagrams for port
// 7999 and lets everything else through. Registered while loaded.
#include <vemox/module.h>
#include <vemox/firewall.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(register_firewall);
VERSIONED(unregister_firewall);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr int PF_INET_FAMILY = 2;
constexpr u8 PROTO_UDP = 17;
constexpr u16 BLOCKED_PORT = 7999;

int input(firewall_ops*, int, netdevice*, void* phdr, void*, sk_buff**)
{
    const u8* ip = static_cast<const u8*>(phdr);
    if (ip[9] != PROTO_UDP)
        return FW_SKIP;
    const u8* udp = ip + (ip[0] & 15) * 4;
    return (udp[2] << 8 | udp[3]) == BLOCKED_PORT ? FW_BLOCK : FW_SKIP;
}

int pass(firewall_ops*, int, netdevice*, void*, void*, sk_buff**) { return FW_SKIP; }

// Ahead of the firewall chains, whose policy answers every packet.
firewall_ops ops = {nullptr, pass, input, pass, PF_INET_FAMILY, 1000};

}  // namespace

int vemox_module_init() { return register_firewall(PF_INET_FAMILY, &ops); }

void vemox_module_cleanup() { unregister_firewall(PF_INET_FAMILY, &ops); }
