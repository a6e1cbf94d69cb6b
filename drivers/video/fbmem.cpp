// The frame buffer device layer.
#include <vemox/init_entries.h>

void video_setup(char*, int*) {}
