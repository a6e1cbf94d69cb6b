// Fakes for the scheduler and timer tests: the current task, the printed
// messages, and a task switch that only changes who is current.
#pragma once
#include <string>

namespace schedtest {
// Everything printk printed since the last clear.
extern std::string log;
// Switches done by the fake switch_to.
extern int switches;
}  // namespace schedtest
