// The IDE services an ATAPI subdriver calls, over the register file of a
// scripted packet device, shared by the host tests of the ATAPI drivers.
// Each test supplies its own ide_do_drive_cmd (how its special requests
// reach the drive).
#pragma once
#include <functional>
#include <vector>
#include <vemox/ide.h>

namespace dev {
// Register file the driver reads.
extern u8 status, ireason, error;
extern int byte_count;
// Bytes the drive sends, consumed by atapi_input_bytes.
extern std::vector<u8> data_out;
// Without a hook: the last bytes written with atapi_output_bytes.
extern std::vector<u8> last_packet;
// The handler the next interrupt runs.
extern ide_handler_t handler;
// Hooks: register writes, bytes the driver writes to the data port, and
// drive resets. Unset hooks leave the default behaviour.
extern std::function<void(u16 port, u8 value)> on_register_write;
extern std::function<void(const u8* data, unsigned n)> on_output;
extern int resets;
// The drives ide_scan_devices offers (those without a subdriver).
extern std::vector<ide_drive*> drives;
// Back to power-on: registers, queues, hooks.
void reset();
}  // namespace dev
