// Privilege tests. Until tasks with identities exist only the kernel itself
// runs, and it holds every capability.
#include <vemox/capability.h>

int capable(int) { return 1; }
