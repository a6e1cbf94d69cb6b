// The host harness's side of the emulator's seam: one fake task whose
// state, flags, user memory (plain byte ranges at chosen addresses), local
// descriptor table and live FS/GS the tests set, and a recorder of the
// signals and messages the emulator produced.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "../../../fpu-emu/fpu_emu.h"

namespace seam {

struct region {
    uint32_t base;
    std::vector<uint8_t> bytes;
};

alignas(8) extern uint8_t state_area[124];
extern bool used_math, traced, need_resched;
extern uint32_t addr_limit;
extern std::vector<region> memory;
extern std::vector<uint64_t> ldt;  // descriptors, low word first
extern uint32_t fs, gs;
extern std::vector<int> signals;
extern int trap_no, error_code;
extern std::string log;
extern int bad_reads;  // reads outside every region

void reset();
i387_soft_state& state();
// reset(), then the coprocessor as finit leaves it (control word 0x037F,
// every register empty), in use by the task.
i387_soft_state& fresh_state();
// A user-mode frame (flat code and data selectors) about to run at eip.
emu_frame user_frame(uint32_t eip, uint32_t eflags = 0x202);
// Adds a region (replacing one at the same base) and returns its bytes.
std::vector<uint8_t>& map(uint32_t base, size_t size);
uint64_t descriptor(uint32_t base, uint32_t limit, bool granular, uint32_t type_bits);

}  // namespace seam
