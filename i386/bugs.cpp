// Processor identification and defect checks, and their boot options.
#include <vemox/init_entries.h>

void check_bugs() {}
void no_halt(char*, int*) {}
void no_387(char*, int*) {}
