// Stand-ins for the transcendental instructions of the D9 F0-FF group:
// until they exist, those instructions are illegal.
#include "fpu_emu.h"

void f2xm1(fpu_register*, int) { FPU_illegal(); }
void fyl2x(fpu_register*, int) { FPU_illegal(); }
void fyl2xp1(fpu_register*, int) { FPU_illegal(); }
void fptan(fpu_register*, int) { FPU_illegal(); }
void fpatan(fpu_register*, int) { FPU_illegal(); }
void fsin(fpu_register*, int) { FPU_illegal(); }
void fcos(fpu_register*, int) { FPU_illegal(); }
void fsincos(fpu_register*, int) { FPU_illegal(); }
