// Kernel fakes the frame-buffer tests share: the current task, the boot
// processor's data and printk into a log the tests read.
#pragma once
#include <string>

namespace fbfake {
extern std::string log;
}
