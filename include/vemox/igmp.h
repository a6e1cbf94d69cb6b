// Multicast group memberships as the IPv4 socket family sees them.
#pragma once

struct sock;

// Leaves every group the socket joined; run when it is released.
void ip_mc_drop_socket(sock* sk);
