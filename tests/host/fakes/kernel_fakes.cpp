// Puts every fake of kernel_fakes.h back to its initial state.
#include "kernel_fakes.h"
#include <vemox/panic.h>

namespace fake {
void reset()
{
    on_sleep = nullptr;
    sleeps = wakeups = 0;
    signal_pending = current_is_idle = 0;
    memalloc = yields = killed = 0;
    has_capability = 1;
    capability_checks = 0;
    fault_begin = fault_end = nullptr;
    on_put_user = nullptr;
    on_copy_from_user = nullptr;
    on_copy_to_user = nullptr;
    interrupt_context = syncs = stops = global_sti_calls = 0;
    udelay_calls = udelay_last = 0;
    on_machine_restart = nullptr;
    on_emergency_sync = nullptr;
    emergency_sync_scheduled = 0;
    mmio_write = nullptr;
    mmio_read = nullptr;
    on_lock = nullptr;
    on_unlock = nullptr;
}
}  // namespace fake
