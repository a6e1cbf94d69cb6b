// Weak stand-ins for what the entry, trap and interrupt code calls in
// subsystems not built yet (see asm/entry_deps.h). Each does the least that
// keeps the kernel consistent; the owning subsystem's definition replaces
// it at link time.
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <asm/entry_deps.h>

#define WEAK [[gnu::weak]]

extern "C" {

WEAK void syscall_trace() {}

WEAK register_frame* save_v86_state(register_frame* regs) { return regs; }
WEAK int handle_vm86_trap(register_frame*, long, int) { return 1; }
WEAK void handle_vm86_fault(register_frame*, long) { force_sig(11, current); }

}  // extern "C"
