// The SysRq key.
#pragma once

// Non-zero: SysRq with another key runs that key's action (sysctl
// kernel/sysrq).
extern int sysrq_enabled;
