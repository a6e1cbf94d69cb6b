// Host fakes for the CD-ROM file-system units (see isofs_fakes.cpp).
#pragma once
#include <string>
#include "../fakes/klog.h"
#include <vector>

namespace fake {

// The volume bread reads from, and the number of blocks read so far.
extern std::vector<unsigned char> disk;
extern int reads;
// Drops the inode cache between tests.
void forget_inodes();

}  // namespace fake
