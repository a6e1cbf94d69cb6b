// The PC keyboard controller.
#include <vemox/init_entries.h>

void kbd_reset_setup(char*, int*) {}
