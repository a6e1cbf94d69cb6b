// ext2 ioctls (first stage: none).
#include <vemox/ext2_fs.h>
#include <uapi/errno.h>

int ext2_ioctl(inode*, file*, unsigned int, unsigned long) { return -ENOTTY; }
