// Multicast group memberships as the IPv4 socket family sees them.
#pragma once

struct sock;
struct ip_mreqn;

// Joins or leaves a group for the socket (the found interface's index is
// written back into the request): 0 or a negative error.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
// The most groups one socket may join.
extern "C" int sysctl_igmp_max_memberships;

// Leaves every group the socket joined; run when it is released.
void ip_mc_drop_socket(sock* sk);
