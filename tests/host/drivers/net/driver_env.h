// The driver tests' view of what the drivers handed to the network core.
#pragma once
#include <vector>
#include <vemox/types.h>

extern std::vector<std::vector<u8>> received;  // frames given to netif_rx, header included
extern int bh_marks;
