// The reboot call's guard values and commands, shared by the kernel and the
// programs that call it. The guards only catch accidental calls.
#pragma once

constexpr unsigned REBOOT_MAGIC1 = 0x56454d58;
constexpr unsigned REBOOT_MAGIC2 = 0x21544f42;
constexpr unsigned REBOOT_MAGIC2A = 0x21544f43;
constexpr unsigned REBOOT_MAGIC2B = 0x21544f44;

constexpr unsigned REBOOT_CMD_RESTART = 0x01234567;
constexpr unsigned REBOOT_CMD_HALT = 0xcdef0123;
constexpr unsigned REBOOT_CMD_POWER_OFF = 0x4321fedc;
constexpr unsigned REBOOT_CMD_RESTART2 = 0xa1b2c3d4;
constexpr unsigned REBOOT_CMD_CAD_ON = 0x89abcdef;
constexpr unsigned REBOOT_CMD_CAD_OFF = 0x00000000;
