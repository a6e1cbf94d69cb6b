// The SysRq key.
#pragma once

// Non-zero: SysRq with another key runs that key's action (sysctl
// kernel/sysrq).
extern int sysrq_enabled;
// Power-off action of SysRq (set by power management; null: none).
extern void (*sysrq_power_off)();
