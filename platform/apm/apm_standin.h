// The loader's power-management stand-in: with the fw_cfg file
// "opt/vemox/apm-script" present, a scripted firmware interface is placed
// below 640 KB (hidden from the kernel by lowering the BIOS's base-memory
// word) and described in the boot page's APM record; with the file
// "opt/vemox/apm-firmware" instead, the record describes the firmware's own
// interface, connected in real mode; with neither the record stays empty.
#pragma once
#include <stdint.h>

struct apm_bios_info;

namespace platform_apm {

// Fills the APM record of the boot page at page_phys; returns true when the
// record describes an interface.
bool install(uint32_t page_phys);

// The firmware's own interface: installation check and 32-bit connect
// through real-mode calls, when "opt/vemox/apm-firmware" is present and the
// firmware answers; returns true when the record was filled.
bool install_firmware_interface(uint32_t page_phys);

// Copies the record into the boot page at page_phys.
void write_record(uint32_t page_phys, const struct apm_bios_info& info);

// The selector and size of the fw_cfg file named wanted, or false.
bool find_fw_cfg_file(const char* wanted, uint16_t* select, uint32_t* size);

// The script's text form, one command a line ("status AC BATTERY FLAG
// PERCENT TIME", "event CODE [INFO]", "wait POLLS"; numbers decimal or
// 0x-hexadecimal; '#' starts a comment), parsed into six-word records.
// Returns the number of records, or -1 at the first bad line.
int parse_script(const char* text, uint32_t len, uint16_t (*records)[6], int max_records);

}  // namespace platform_apm
