// Restart, halt and power-off of the machine, the idle loop's halt switch,
// and the chains told before the machine goes down.
#pragma once
#include <vemox/notifier.h>

// Restarts the machine; cmd is the restart command text or null. Does not
// return: the keyboard-controller path retries until the machine resets.
void machine_restart(char* cmd);
// Switches to real mode and runs code (length bytes) there; never returns.
[[noreturn]] void machine_real_restart(const unsigned char* code, int length);
// Returns at once: there is nothing to stop a PC with.
void machine_halt();
// Calls the power-off hook when power management set one, else returns.
void machine_power_off();
// The hook; it starts as chipset_power_off.
extern void (*acpi_power_off)();
// Switches the board off through its chipset's power management (the
// PIIX4's soft-off); returns when it finds none it knows.
void chipset_power_off();
// Tells the machine that the kernel panicked, where it has a port for that
// (an emulator's panic device); returns when it has none.
void machine_panic_report();

// Value written to the BIOS warm-boot flag word before a restart
// (0x1234 warm, 0 cold), and whether to restart through the BIOS.
extern int reboot_mode;
extern int reboot_thru_bios;

// Holders that forbid the halt instruction in the idle loop.
extern int hlt_counter;
void disable_hlt();
void enable_hlt();

// Reboot notifier chain: events 1 restart, 2 halt, 3 power off.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;
extern notifier_block* reboot_notifier_list;
int register_reboot_notifier(notifier_block* nb);
// 0, or -ENOENT when the entry is not on the chain.
int unregister_reboot_notifier(notifier_block* nb);
// Inserts nb before the first entry of lower priority (equal priorities
// keep registration order).
int notifier_chain_register(notifier_block** list, notifier_block* nb);
int notifier_chain_unregister(notifier_block** list, notifier_block* nb);

// Non-zero: Ctrl-Alt-Del restarts at once; zero: it signals process 1.
extern int C_A_D;
// Called by the keyboard driver on Ctrl-Alt-Del.
void ctrl_alt_del();

struct register_frame;
void show_regs(register_frame* regs);

extern "C" {
long sys_reboot(int magic1, int magic2, int cmd, void* arg);
long sys_idle();
}
