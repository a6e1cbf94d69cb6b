// The kernel's message and panic calls in the block tests: messages are
// collected in fake::klog, and panic throws fake::panicked with its text.
#pragma once
#include <stdexcept>
#include <string>

namespace fake {
extern std::string klog;
struct panicked : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace fake
