// Interrupt-line and bottom-half fakes of the keyboard test (apart from
// the test, whose host headers define names these headers use).
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <stdarg.h>

int printk(const char*, ...) { return 0; }
void show_regs(register_frame*) {}
void show_mem() {}
void show_state() {}
void ctrl_alt_del() {}
int kill_proc(pid_t, int, int) { return 0; }

int request_irq(unsigned int, irq_handler_t, unsigned long, const char*, void*) { return 0; }
void free_irq(unsigned int, void*) {}
void init_bh(int, void (*)()) {}
void mark_bh(int) {}

// The power-management start-up the miscellaneous devices call.
#include <asm/apm_bios.h>
int apm_init() { return 0; }
