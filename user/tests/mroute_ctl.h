// The records a multicast routing daemon hands the routing socket: an
// interface (vif) and a forwarding cache entry.
#pragma once
#include "test.h"

struct vifctl {
    u16 vifi;
    u8 flags;
    u8 threshold;
    u32 rate_limit;
    u32 local;
    u32 remote;
};
static_assert(sizeof(vifctl) == 16);

struct mfcctl {
    u32 origin;
    u32 group;
    u16 parent;
    u8 ttls[32];
    u32 counts[4];
};
static_assert(sizeof(mfcctl) == 60);
