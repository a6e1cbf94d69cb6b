// The kernel's messages in a host test that links klog.cpp's printk (one
// with no printk of its own): every message, appended as printed.
#pragma once
#include <string>

namespace fake {
extern std::string messages;
}
