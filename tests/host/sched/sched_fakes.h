// Fakes for the scheduler and timer tests: the current task, the printed
// messages, and a task switch that only changes who is current.
#pragma once
#include "../fakes/klog.h"

namespace schedtest {
// Switches done by the fake switch_to.
extern int switches;
}  // namespace schedtest
