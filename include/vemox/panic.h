// What panic needs of other subsystems, and its own chain.
#pragma once
#include <vemox/notifier.h>

// Called by panic with event 0 and a null pointer.
extern notifier_block* panic_notifier_list;

// Writes all dirty buffers back.
extern "C" int sys_sync();
// Stops every other processor.
void smp_send_stop();
// The system-request key's emergency sync: requested by setting the flag,
// carried out by do_emergency_sync from a safe context (also the panic loop).
extern int emergency_sync_scheduled;
void do_emergency_sync();
