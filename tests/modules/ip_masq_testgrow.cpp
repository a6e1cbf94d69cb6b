// A test of masquerading's extension points, "testgrow": an application
// helper for UDP port 7777 whose outbound payloads grow by the text
// "+grown", and a masquerading module of that name whose control answer
// fills the whole 296-byte record with 0x5A past the caller's name.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/skbuff.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(register_ip_masq_app);
VERSIONED(unregister_ip_masq_app);
VERSIONED(ip_masq_skb_replace);
VERSIONED(register_ip_masq_mod);
VERSIONED(unregister_ip_masq_mod);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr char GROWTH[] = "+grown";
constexpr int GROWTH_LEN = sizeof(GROWTH) - 1;

// Appends the growth at the end of the payload.
int grow_out(ip_masq_app*, ip_masq*, sk_buff** skb_p, u32)
{
    sk_buff* skb = *skb_p;
    char* end = reinterpret_cast<char*>(skb->data) + skb->len;
    sk_buff* n = ip_masq_skb_replace(skb, GFP_ATOMIC, end, 0, GROWTH, GROWTH_LEN);
    if (n == skb)
        return 0;
    *skb_p = n;
    // The UDP length covers the new bytes too.
    iphdr* iph = reinterpret_cast<iphdr*>(n->network_hdr);
    u8* uh = n->network_hdr + iph->ihl * 4;
    u16 ulen = u16((uh[4] << 8 | uh[5]) + GROWTH_LEN);
    uh[4] = u8(ulen >> 8);
    uh[5] = u8(ulen);
    return GROWTH_LEN;
}

ip_masq_app grow_app = {nullptr, "testgrow", 0, 0, nullptr, nullptr, grow_out, nullptr};

int testgrow_ctl(int, ip_masq_ctl* ctl, int)
{
    memset(ctl->m_tdata, 0x5A, sizeof(ctl->m_tdata));
    return sizeof(ip_masq_ctl);
}

char mod_name[] = "testgrow";
ip_masq_mod grow_mod = {};

}  // namespace

int vemox_module_init()
{
    grow_mod.mmod_name = mod_name;
    grow_mod.mmod_ctl = testgrow_ctl;
    if (register_ip_masq_app(&grow_app, IPPROTO_UDP, 7777))
        return -1;
    if (register_ip_masq_mod(&grow_mod)) {
        unregister_ip_masq_app(&grow_app);
        return -1;
    }
    printk(KERN_INFO "ip_masq_testgrow: loaded\n");
    return 0;
}

void vemox_module_cleanup()
{
    unregister_ip_masq_mod(&grow_mod);
    unregister_ip_masq_app(&grow_app);
}
