// The power-management firmware's record the boot loader leaves in the boot
// parameter page, and the driver's start-up.
#pragma once
#include <vemox/types.h>

struct apm_bios_info {
    u16 version;  // major in the high byte, minor in the low byte
    u16 cseg;     // real-mode paragraph of the 32-bit code
    u32 offset;   // entry point in it
    u16 cseg_16;
    u16 dseg;
    u16 flags;
    u16 cseg_len;
    u16 cseg_16_len;
    u16 dseg_len;
};
static_assert(sizeof(apm_bios_info) == 20);

constexpr u16 APM_16_BIT_SUPPORT = 0x01;
constexpr u16 APM_32_BIT_SUPPORT = 0x02;
constexpr u16 APM_BIOS_DISABLED = 0x08;
constexpr u16 APM_BIOS_DISENGAGED = 0x10;

extern "C" struct apm_bios_info apm_bios_info;

// Called by the miscellaneous devices' start-up; registers /dev/apm
// (minor 134) and /proc/apm when the firmware's interface is usable.
int apm_init();
// Kernel users' hooks for standby and suspend: a non-zero return vetoes.
int apm_register_callback(int (*callback)(unsigned int event));
void apm_unregister_callback(int (*callback)(unsigned int event));
