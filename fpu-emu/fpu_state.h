// The emulated coprocessor of a task: its record, the 10-byte register
// format, tags and the stack helpers every instruction uses.
//
// A register holds either the extended-real format (biased exponent with
// the sign in bit 15) or, inside the arithmetic routines, the internal form:
// a significand with bit 63 set and a signed, unbiased exponent, the sign
// kept apart.
#pragma once
#include <vemox/types.h>
#include "emu_frame.h"

struct [[gnu::packed]] fpu_register {
    u32 sig_lo;
    u32 sig_hi;    // bit 31 is the explicit integer bit
    u16 exponent;  // bit 15 sign, bits 0-14 biased by 0x3FFF
};
static_assert(sizeof(fpu_register) == 10);

struct i387_soft_state {
    u32 control_word;
    u32 status_word;  // bits 11-13 unused: top holds the stack top
    u32 tag_word;
    u32 instr_offset;
    u32 instr_selector;  // selector, opcode in bits 16-26
    u32 operand_offset;
    u32 operand_selector;
    fpu_register registers[8];  // physical order
    u8 top;                     // masked with 7 on every use
    u8 run_on;
    u8 keep_pointers;
    u8 rm_field;
    u8 operand_room;
    emu_frame* frame;  // valid during one entry
    void* abort_env;   // where math_abort returns to, during one entry
};
static_assert(__builtin_offsetof(i387_soft_state, registers) == 28);
static_assert(__builtin_offsetof(i387_soft_state, top) == 108);
static_assert(__builtin_offsetof(i387_soft_state, operand_room) == 112);
static_assert(__builtin_offsetof(i387_soft_state, frame) == 116 || sizeof(void*) != 4);
// The state lives in the task's 124-byte coprocessor save area.
static_assert(sizeof(i387_soft_state) <= 124 || sizeof(void*) != 4);

// Tags and the classes of special operands.
constexpr int TAG_Valid = 0;
constexpr int TAG_Zero = 1;
constexpr int TAG_Special = 2;
constexpr int TAG_Empty = 3;
constexpr int TW_Denormal = 4;
constexpr int TW_Infinity = 5;
constexpr int TW_NaN = 6;  // NaN or an unsupported encoding

// Control word.
constexpr u32 CW_Invalid = 0x0001;
constexpr u32 CW_Denormal = 0x0002;
constexpr u32 CW_ZeroDiv = 0x0004;
constexpr u32 CW_Overflow = 0x0008;
constexpr u32 CW_Underflow = 0x0010;
constexpr u32 CW_Precision = 0x0020;
constexpr u32 CW_PC = 0x0300;
constexpr u32 CW_RC = 0x0C00;
constexpr u32 RC_RND = 0x0000;
constexpr u32 RC_DOWN = 0x0400;
constexpr u32 RC_UP = 0x0800;
constexpr u32 RC_CHOP = 0x0C00;

// Status word.
constexpr u32 SW_Invalid = 0x0001;
constexpr u32 SW_Denorm_Op = 0x0002;
constexpr u32 SW_Zero_Div = 0x0004;
constexpr u32 SW_Overflow = 0x0008;
constexpr u32 SW_Underflow = 0x0010;
constexpr u32 SW_Precision = 0x0020;
constexpr u32 SW_Stack_Fault = 0x0040;
constexpr u32 SW_Summary = 0x0080;
constexpr u32 SW_C0 = 0x0100;
constexpr u32 SW_C1 = 0x0200;
constexpr u32 SW_C2 = 0x0400;
constexpr u32 SW_C3 = 0x4000;
constexpr u32 SW_Backward = 0x8000;
constexpr u32 SW_Exc_Mask = 0x27F;

// Exception codes of FPU_exception.
constexpr int EX_Invalid = 0x0001;
constexpr int EX_Denormal = 0x0002;
constexpr int EX_ZeroDiv = 0x0004;
constexpr int EX_Overflow = 0x0008;
constexpr int EX_Underflow = 0x0010;
constexpr int EX_Precision = 0x0020;
constexpr int EX_StackUnder = 0x0041;
constexpr int EX_StackOver = 0x0241;
constexpr int EX_INTERNAL = 0x8000;

constexpr int EXP_BIAS = 0x3FFF;
constexpr int EXP_OVER = 0x4000;    // internal exponents from here overflow
constexpr int EXP_UNDER = -0x3FFF;  // and from here down are tiny
constexpr u8 SIGN_POS = 0;
constexpr u8 SIGN_NEG = 0x80;

inline u64 sig64(const fpu_register* r) { return (u64(r->sig_hi) << 32) | r->sig_lo; }
inline void set_sig64(fpu_register* r, u64 s)
{
    r->sig_lo = u32(s);
    r->sig_hi = u32(s >> 32);
}
inline u8 getsign(const fpu_register* r) { return (r->exponent >> 8) & 0x80; }
inline void setsign(fpu_register* r, u8 s) { r->exponent = u16((r->exponent & 0x7FFF) | (s ? 0x8000 : 0)); }
inline void setpositive(fpu_register* r) { r->exponent &= 0x7FFF; }
inline void setnegative(fpu_register* r) { r->exponent |= 0x8000; }
inline void changesign(fpu_register* r) { r->exponent ^= 0x8000; }
inline int exponent_biased(const fpu_register* r) { return r->exponent & 0x7FFF; }
// Internal form: the exponent field is a signed, unbiased number.
inline int exponent16(const fpu_register* r) { return s16(r->exponent); }
inline void setexponent16(fpu_register* r, int e) { r->exponent = u16(e); }
inline void reg_copy(const fpu_register* from, fpu_register* to) { *to = *from; }

extern const fpu_register CONST_1, CONST_2, CONST_HALF, CONST_L2T, CONST_L2E, CONST_PI, CONST_PI2,
    CONST_PI4, CONST_LG2, CONST_LN2, CONST_PI2extra, CONST_Z, CONST_QNaN, CONST_INF;
