// The emulator's internal interfaces: decode, exceptions and masked
// responses, significand arithmetic, the instruction handlers.
#pragma once
#include "fpu_state.h"
#include "fpu_system.h"

// State of the current task and the register stack.
inline i387_soft_state& fpu() { return *fpu_current_state(); }
inline u32& control_word() { return fpu().control_word; }
inline u32& status_word() { return fpu().status_word; }
inline int top() { return fpu().top & 7; }
inline fpu_register* fpu_register_phys(int n) { return &fpu().registers[n & 7]; }
inline fpu_register* st(int i) { return fpu_register_phys(top() + i); }
inline void clear_C1() { status_word() &= ~SW_C1; }
inline void setcc(u32 cc)
{
    status_word() &= ~(SW_C0 | SW_C1 | SW_C2 | SW_C3);
    status_word() |= cc & (SW_C0 | SW_C1 | SW_C2 | SW_C3);
}
inline bool is_masked(u32 cw_bit) { return control_word() & cw_bit; }

// Tags and the stack: inline, every instruction uses them.
inline int FPU_gettag(int n) { return (fpu().tag_word >> ((n & 7) * 2)) & 3; }
inline int FPU_gettag0() { return FPU_gettag(top()); }
inline int FPU_gettagi(int i) { return FPU_gettag(top() + i); }
inline void FPU_settag(int n, int tag)
{
    int shift = (n & 7) * 2;
    fpu().tag_word = (fpu().tag_word & ~(3u << shift)) | (u32(tag & 3) << shift);
}
inline void FPU_settag0(int tag) { FPU_settag(top(), tag); }
inline void FPU_settagi(int i, int tag) { FPU_settag(top() + i, tag); }
inline int FPU_empty_i(int i) { return FPU_gettagi(i) == TAG_Empty; }
// Sets reg to the register a push would make st(0); 1 when it is in use.
inline int FPU_stackoverflow(fpu_register** reg)
{
    *reg = fpu_register_phys(top() - 1);
    return FPU_gettag(top() - 1) != TAG_Empty;
}
inline void FPU_pop()
{
    FPU_settag0(TAG_Empty);
    fpu().top++;
}
inline void FPU_push() { fpu().top--; }
void FPU_copy_to_reg0(const fpu_register* r, int tag);
void FPU_copy_to_reg1(const fpu_register* r, int tag);
void FPU_copy_to_regi(const fpu_register* r, int tag, int i);
int FPU_tagof(const fpu_register* r);
int FPU_Special(const fpu_register* r);
int isNaN(const fpu_register* r);
int isTrueNaN(const fpu_register* r);
int isSignalling(const fpu_register* r);
u8 FPU_to_exp16(const fpu_register* r, fpu_register* out);
int normalize_no_excep(fpu_register* r, int exp, int sign);

// Exceptions and masked responses.
void FPU_exception(int code);
[[noreturn]] void FPU_illegal();
int real_1op_NaN(fpu_register* a);
int real_2op_NaN(const fpu_register* b, int tagb, int deststnr, const fpu_register* defaultNaN);
int arith_invalid(int deststnr);
int FPU_divide_by_zero(int deststnr, u8 sign);
int set_precision_flag(int flags);
void set_precision_flag_up();
void set_precision_flag_down();
int denormal_operand();
int arith_overflow(fpu_register* dest);
int arith_underflow(fpu_register* dest);
void FPU_stack_overflow();
void FPU_stack_underflow();
void FPU_stack_underflow_i(int i);
void FPU_stack_underflow_pop(int i);
void FPU_stack_underflow_two();
void FPU_printall();

// Significand arithmetic and rounding (operands in the internal form).
int FPU_u_add(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expa, int expb);
int FPU_u_sub(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expa, int expb);
int FPU_u_mul(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expon);
int FPU_u_div(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign);
int FPU_round(fpu_register* dest, u32 extent, int dummy, u32 control, u8 sign);
int FPU_round_to(fpu_register* dest, u64 sig, u32 ext, int exp, u32 control, u8 sign);
int FPU_normalize(fpu_register* r);
int FPU_normalize_nuo(fpu_register* r);
u32 FPU_shrx(u64* x, u32 n);
u32 FPU_shrxs(u64* x, u32 n);
u32 FPU_div_small(u64* x, u32 d);

// Register arithmetic.
int FPU_add(const fpu_register* b, int tagb, int deststnr, u32 control);
int FPU_sub(int flags, long rm, u32 control);
int FPU_mul(const fpu_register* b, int tagb, int deststnr, u32 control);
int FPU_div(int flags, long rm, u32 control);
constexpr int REV = 0x10;
constexpr int DEST_RM = 0x20;
constexpr int LOADED = 0x40;

// Compares.
int FPU_compare_st_data(const fpu_register* loaded, int loaded_tag);

// Handlers of the register forms.
using FUNC = void (*)();
void fadd__(); void fmul__(); void fsub__(); void fsubr_(); void fdiv__(); void fdivr_();
void fadd_i(); void fmul_i(); void fsubri(); void fsub_i(); void fdivri(); void fdiv_i();
void faddp_(); void fmulp_(); void fsubrp(); void fsubp_(); void fdivrp(); void fdivp_();
void fcom_st(); void fcompst(); void fcompp(); void fucom_(); void fucomp(); void fucompp();
void fld_i_(); void fxch_i(); void fst_i_(); void fstp_i(); void fstp1(); void ffree_(); void ffreep();
void fp_nop(); void FPU_etc(); void fconst(); void finit_(); void fstsw_(); void finit();
void FPU_triga(); void FPU_trigb();

// The D9 F0-FF group: handlers of st(0) and its tag, and their error helpers.
void FPU_single_arg_error(fpu_register* st0, int tag);
// The class of a register for the special cases: its tag, or for the
// special tag its TW_ class.
inline int FPU_class(const fpu_register* r, int tag) { return tag == TAG_Special ? FPU_Special(r) : tag; }
// The start of the instructions on st(0) and st(1) that pop: C1 is
// cleared, then an empty register or a NaN finishes the instruction
// (true); otherwise the two classes.
bool FPU_two_operands(fpu_register* st0, int tag0, int* class0, int* class1);
void f2xm1(fpu_register* st0, int tag);
void fyl2x(fpu_register* st0, int tag);
void fyl2xp1(fpu_register* st0, int tag);
void fptan(fpu_register* st0, int tag);
void fpatan(fpu_register* st0, int tag);
void fsin(fpu_register* st0, int tag);
void fcos(fpu_register* st0, int tag);
void fsincos(fpu_register* st0, int tag);

// Memory operands (loads, stores and conversions).
struct fpu_addr_modes {
    u8 addr_size;
    u8 op_size;
    u8 segment;
    u8 mode;
};
int FPU_load_store(u8 type, fpu_addr_modes modes, u32 address);
int FPU_load_single(u32 address, fpu_register* out);
int FPU_load_double(u32 address, fpu_register* out);
int FPU_load_int16(u32 address, fpu_register* out);
int FPU_load_int32(u32 address, fpu_register* out);
int FPU_load_int64(u32 address, fpu_register* out);
int FPU_load_bcd(u32 address, fpu_register* out);
int FPU_load_extended(u32 address, fpu_register* out);
int FPU_store_single(fpu_register* st0, int tag, u32 address);
int FPU_store_double(fpu_register* st0, int tag, u32 address);
int FPU_store_extended(fpu_register* st0, int tag, u32 address);
int FPU_store_int16(fpu_register* st0, int tag, u32 address);
int FPU_store_int32(fpu_register* st0, int tag, u32 address);
int FPU_store_int64(fpu_register* st0, int tag, u32 address);
int FPU_store_bcd(fpu_register* st0, int tag, u32 address);
int FPU_round_to_int(fpu_register* r, int tag);
// Checked user accesses: a bad address aborts the instruction (SIGSEGV).
void FPU_read_user(void* to, u32 addr, u32 n);
void FPU_check_write(u32 addr, u32 n);
void FPU_write_user(u32 addr, const void* from, u32 n);

// Environment and state images.
bool FPU_env16(fpu_addr_modes modes);
u32 fldenv(fpu_addr_modes modes, u32 address);
u32 fstenv(fpu_addr_modes modes, u32 address);
void frstor(fpu_addr_modes modes, u32 address);
void fsave(fpu_addr_modes modes, u32 address);
void FPU_normalise_env(i387_soft_state& s);
void FPU_regs_to_stack_order(const i387_soft_state& s, u8* out);
void FPU_regs_from_stack_order(i387_soft_state& s, const u8* in);

// Decode and abort.
struct fpu_pointer {
    u32 offset;
    u32 selector;
};
constexpr u8 PREFIX_CS = 1, PREFIX_DS = 2, PREFIX_ES = 3, PREFIX_FS = 4, PREFIX_GS = 5, PREFIX_SS = 6,
             PREFIX_DEFAULT = 7;
constexpr u8 MODE_FLAT = 0, MODE_VM86 = 1, MODE_PM32 = 4, MODE_PM16 = 5;
[[noreturn]] void math_abort(emu_frame* frame, int signal);
// Reads size bytes of the instruction stream at addr after the range check.
u32 fpu_fetch(u32 addr, int size);
u32 FPU_get_address(u8 modrm, u32* eip, fpu_pointer* p, fpu_addr_modes modes);
u32 FPU_get_address_16(u8 modrm, u32* eip, fpu_pointer* p, fpu_addr_modes modes);
// The segment base and last byte of a descriptor (0xFFFFFFFF when it wraps).
u32 descriptor_base(u32 lo, u32 hi);
u32 descriptor_last(u32 lo, u32 hi);

// One entry: emulates from the frame's eip on (math_emulate's body).
void FPU_emulate(emu_frame* frame);
int valid_prefix(u8* byte, u32* eip, fpu_addr_modes* override);

// The non-local exit of math_abort.
extern "C" int fpu_setjmp(void* env);
extern "C" [[noreturn]] void fpu_longjmp(void* env, int value);
constexpr int FPU_JMPBUF_WORDS = 6;
