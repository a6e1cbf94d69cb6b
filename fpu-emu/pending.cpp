// Stand-ins for what the memory-operand and transcendental instructions
// will provide: until they exist, those instructions are illegal.
#include "fpu_emu.h"

int FPU_load_store(u8, fpu_addr_modes, u32) { FPU_illegal(); }
int FPU_load_single(u32, fpu_register*) { FPU_illegal(); }
int FPU_load_double(u32, fpu_register*) { FPU_illegal(); }
int FPU_load_int16(u32, fpu_register*) { FPU_illegal(); }
int FPU_load_int32(u32, fpu_register*) { FPU_illegal(); }
void FPU_triga() { FPU_illegal(); }
void FPU_trigb() { FPU_illegal(); }
