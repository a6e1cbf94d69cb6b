// Power management through the firmware's protected-mode interface.
#include <vemox/init_entries.h>

void apm_setup(char*, int*) {}
