// Host fake of the capability test.
#include "kernel_fakes.h"
#include <vemox/capability.h>

namespace fake {
int has_capability = 1;
int capability_checks;
}  // namespace fake

int capable(int)
{
    fake::capability_checks++;
    return fake::has_capability;
}
