// IPv4 output.
#include <vemox/ip.h>

// Recomputes the header checksum after a change of the header.
void ip_send_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}
