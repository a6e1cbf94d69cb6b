// The loader's power-management stand-in: with the fw_cfg file
// "opt/vemox/apm-script" present, a scripted firmware interface is placed
// below 640 KB (hidden from the kernel by lowering the BIOS's base-memory
// word) and described in the boot page's APM record; without it the record
// stays empty.
#pragma once
#include <stdint.h>

namespace platform_apm {

// Fills the APM record of the boot page at page_phys; returns true when the
// stand-in was installed.
bool install(uint32_t page_phys);

// The script's text form, one command a line ("status AC BATTERY FLAG
// PERCENT TIME", "event CODE [INFO]", "wait POLLS"; numbers decimal or
// 0x-hexadecimal; '#' starts a comment), parsed into six-word records.
// Returns the number of records, or -1 at the first bad line.
int parse_script(const char* text, uint32_t len, uint16_t (*records)[6], int max_records);

}  // namespace platform_apm
