// Capabilities: privilege tests by bit in the current task's effective set.
#pragma once

constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_TIME = 25;

// Non-zero when the current task holds the capability; a test that grants
// also marks the task as having used super-user privileges.
int capable(int cap);
