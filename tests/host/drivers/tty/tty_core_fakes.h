// What the terminal tests' stand-ins for the kernel around the tty core
// (tty_core_fakes.cpp) let them read.
#pragma once
#include <string>

namespace ttyfake {
// Everything printk printed, formatted by the kernel's own vsprintf.
extern std::string log;
}
