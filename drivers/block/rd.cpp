// The RAM disk and the initial RAM disk.
#include <vemox/init_entries.h>

extern "C" {
int rd_size = 4096;          // KB
int rd_doload = 0;
int rd_prompt = 1;
int rd_image_start = 0;
int mount_initrd = 1;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok = 0;
}
