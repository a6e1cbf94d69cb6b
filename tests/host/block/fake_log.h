// The kernel's message and panic calls in the block tests: messages are
// collected in fake::klog (the shared printk fake's record), and panic
// throws fake::panicked with its text.
#pragma once
#include "../fakes/klog.h"
#include <stdexcept>
#include <string>

namespace fake {
inline std::string& klog = messages;
struct panicked : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace fake
