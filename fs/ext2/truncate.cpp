// ext2 truncation (first stage: nothing freed).
#include <vemox/ext2_fs.h>

void ext2_truncate(inode*) {}
