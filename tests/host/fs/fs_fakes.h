// Controls of the file-system host fakes.
#pragma once

namespace fake {
extern int dirtied;
extern int super_lookups;
extern int invalidated_buffers;
// A current task with these file-system ids and supplementary groups.
void set_task(unsigned short fsuid, unsigned short fsgid, int ngroups = 0, const unsigned short* groups = nullptr);
}  // namespace fake
