// Conversions between registers and the memory formats: reals of 32, 64
// and 80 bits, integers of 16, 32 and 64 bits and 18-digit packed decimal,
// with the rounding, range checks and masked responses of the stores.
#include "fpu_emu.h"

namespace {

// The two binary real formats a store rounds to.
struct real_format {
    int frac_bits;  // fraction bits (the integer bit is implicit)
    int bias;
    u32 bytes;
    u64 indefinite;
};
constexpr real_format single_format = {23, 127, 4, 0xFFC00000ull};
constexpr real_format double_format = {52, 1023, 8, 0xFFF8000000000000ull};

u64 read_bytes(u32 address, u32 n)
{
    u64 v = 0;
    FPU_read_user(&v, address, n);
    return v;
}

void write_bytes(u32 address, u64 v, u32 n) { FPU_write_user(address, &v, n); }

// A binary real in memory to a register: frac holds the fraction bits.
int load_real(const real_format& f, u64 m, fpu_register* out)
{
    u8 sign = (m >> (f.bytes * 8 - 1)) & 1 ? SIGN_NEG : SIGN_POS;
    int exp_bits = int(f.bytes * 8) - 1 - f.frac_bits;
    int exp = int(m >> f.frac_bits) & ((1 << exp_bits) - 1);
    u64 frac = m & ((u64(1) << f.frac_bits) - 1);
    u64 sig = frac << (63 - f.frac_bits);
    if (exp == 0) {
        if (frac == 0) {
            set_sig64(out, 0);
            out->exponent = sign ? 0x8000 : 0;
            return TAG_Zero;
        }
        set_sig64(out, sig);
        normalize_no_excep(out, 1 - f.bias, sign);
        return TAG_Valid | (denormal_operand() & int(0x80000000));
    }
    set_sig64(out, sig | 0x8000000000000000ull);
    if (exp == (1 << exp_bits) - 1) {
        out->exponent = u16(0x7FFF | (sign ? 0x8000 : 0));
        return TAG_Special;
    }
    out->exponent = u16((exp - f.bias + EXP_BIAS) | (sign ? 0x8000 : 0));
    return TAG_Valid;
}

// A magnitude of an integer format to a register, normalised from the
// exponent of its top bit.
int load_magnitude(u64 magnitude, int exp, bool negative, fpu_register* out)
{
    if (magnitude == 0) {
        set_sig64(out, 0);
        out->exponent = 0;
        return TAG_Zero;
    }
    set_sig64(out, magnitude << (63 - exp));
    normalize_no_excep(out, exp, negative ? SIGN_NEG : SIGN_POS);
    return TAG_Valid;
}

// A register to a binary real: false when nothing may be written.
bool store_real(const real_format& f, const fpu_register* st0, int tag, u64* m)
{
    u8 sign = getsign(st0);
    u64 frac_mask = (u64(1) << f.frac_bits) - 1;
    u64 exp_all = (u64(1) << (f.bytes * 8 - 1 - f.frac_bits)) - 1;
    if (tag == TAG_Empty) {
        FPU_exception(EX_StackUnder);
        *m = f.indefinite;
        return is_masked(CW_Invalid);
    }
    u64 v = 0;
    if (tag == TAG_Special) {
        int cls = FPU_Special(st0);
        if (cls == TW_Infinity) {
            v = exp_all << f.frac_bits;
        } else if (cls == TW_NaN) {
            if (!isTrueNaN(st0)) {
                FPU_exception(EX_Invalid);
                *m = f.indefinite;
                return is_masked(CW_Invalid);
            }
            v = (exp_all << f.frac_bits) | ((sig64(st0) >> (63 - f.frac_bits)) & frac_mask);
            if (isSignalling(st0)) {
                FPU_exception(EX_Invalid);
                if (!is_masked(CW_Invalid))
                    return false;
                v |= u64(1) << (f.frac_bits - 1);
            }
        } else {
            tag = TW_Denormal;
        }
    }
    int exp = exponent_biased(st0) - EXP_BIAS;
    if (tag == TAG_Valid && exp >= 1 - f.bias) {
        int drop = 63 - f.frac_bits;
        u64 sig = sig64(st0);
        u64 dropped = sig & ((u64(1) << drop) - 1), half = u64(1) << (drop - 1);
        u64 kept = sig >> drop;
        bool up = false;
        switch (control_word() & CW_RC) {
        case RC_RND: up = dropped > half || (dropped == half && (kept & 1)); break;
        case RC_DOWN: up = dropped && sign; break;
        case RC_UP: up = dropped && !sign; break;
        default: break;
        }
        if (up && ++kept == (u64(2) << f.frac_bits)) {
            kept >>= 1;
            exp++;
        }
        if (exp > f.bias) {
            FPU_exception(EX_Overflow);
            if (!is_masked(CW_Overflow))
                return false;
            // Masked: infinity, or the largest finite value when the
            // rounding goes toward zero, as the coprocessor does.
            u32 rc = control_word() & CW_RC;
            if (rc == RC_CHOP || (rc == RC_UP && sign) || (rc == RC_DOWN && !sign)) {
                set_precision_flag_down();
                v = ((exp_all - 1) << f.frac_bits) | frac_mask;
            } else {
                set_precision_flag_up();
                v = exp_all << f.frac_bits;
            }
        } else {
            if (up)
                set_precision_flag_up();
            else if (dropped)
                set_precision_flag_down();
            v = (u64(exp + f.bias) << f.frac_bits) | (kept & frac_mask);
        }
    } else if (tag == TAG_Valid || tag == TW_Denormal) {
        // Tiny: scaled so that the denormal's fraction is the integer part.
        fpu_register t = *st0;
        int scaled = exponent_biased(st0) + f.bias + f.frac_bits - 1;
        t.exponent = u16((scaled > 0x7FFF ? 0x7FFF : scaled) | (sign ? 0x8000 : 0));
        int lost = FPU_round_to_int(&t, TAG_Valid);
        v = sig64(&t);
        // Tiny: unmasked, underflow is raised even for an exact result
        // and nothing is written; masked, only when bits were lost.
        bool smallest = v == (u64(1) << f.frac_bits);
        u64 below = sig64(st0) & ((u64(1) << (63 - f.frac_bits)) - 1);
        if (!(smallest && below && lost) && (lost || !is_masked(CW_Underflow))) {
            FPU_exception(EX_Underflow);
            if (!is_masked(CW_Underflow))
                return false;
        }
        if (lost)
            set_precision_flag(lost);
    }
    *m = v | (sign ? u64(1) << (f.bytes * 8 - 1) : 0);
    return true;
}

// st(0) rounded to an integer for an integer or decimal store, its
// magnitude in *v. False, after the exception, for an empty register, a
// NaN or an infinity, or a magnitude above max; true after the precision
// flag the rounding set.
bool integer_for_store(const fpu_register* st0, int tag, u64 max, u64* v)
{
    if (tag == TAG_Empty) {
        FPU_exception(EX_StackUnder);
        return false;
    }
    if (tag == TAG_Special && FPU_Special(st0) != TW_Denormal) {
        FPU_exception(EX_Invalid);
        return false;
    }
    fpu_register t = *st0;
    int lost = FPU_round_to_int(&t, tag);
    *v = sig64(&t);
    if (*v > max) {
        FPU_exception(EX_Invalid);
        return false;
    }
    if (lost)
        set_precision_flag(lost);
    return true;
}

// Stores st(0) as a signed integer of bits bits.
int store_int(const fpu_register* st0, int tag, u32 address, int bits)
{
    u32 bytes = u32(bits / 8);
    FPU_check_write(address, bytes);
    u64 limit = u64(1) << (bits - 1);
    u64 v;
    // The negative range reaches one further.
    if (!integer_for_store(st0, tag, getsign(st0) ? limit : limit - 1, &v)) {
        if (!is_masked(CW_Invalid))
            return 0;
        write_bytes(address, limit, bytes);
        return 1;
    }
    if (getsign(st0))
        v = 0 - v;
    write_bytes(address, v, bytes);
    return 1;
}

// Stores st(0) as a binary real of the format.
int store_real_to(const real_format& f, fpu_register* st0, int tag, u32 address)
{
    FPU_check_write(address, f.bytes);
    u64 m;
    if (!store_real(f, st0, tag, &m))
        return 0;
    write_bytes(address, m, f.bytes);
    return 1;
}

}  // namespace

int FPU_load_single(u32 address, fpu_register* out)
{
    return load_real(single_format, read_bytes(address, 4), out);
}

int FPU_load_double(u32 address, fpu_register* out)
{
    return load_real(double_format, read_bytes(address, 8), out);
}

int FPU_load_int16(u32 address, fpu_register* out)
{
    s16 v = s16(read_bytes(address, 2));
    return load_magnitude(v < 0 ? u64(-s32(v)) : u64(v), 15, v < 0, out);
}

int FPU_load_int32(u32 address, fpu_register* out)
{
    s32 v = s32(read_bytes(address, 4));
    return load_magnitude(v < 0 ? 0 - u64(s64(v)) : u64(v), 31, v < 0, out);
}

int FPU_load_int64(u32 address, fpu_register* out)
{
    s64 v = s64(read_bytes(address, 8));
    return load_magnitude(v < 0 ? 0 - u64(v) : u64(v), 63, v < 0, out);
}

int FPU_load_bcd(u32 address, fpu_register* out)
{
    u8 b[10];
    FPU_read_user(b, address, 10);
    u64 v = 0;
    for (int i = 8; i >= 0; i--) {
        v = v * 10 + (b[i] >> 4);
        v = v * 10 + (b[i] & 0x0F);
    }
    bool negative = b[9] & 0x80;
    if (v == 0) {
        set_sig64(out, 0);
        out->exponent = negative ? 0x8000 : 0;
        return TAG_Zero;
    }
    return load_magnitude(v, 63, negative, out);
}

int FPU_load_extended(u32 address, fpu_register* out)
{
    FPU_read_user(out, address, 10);
    return FPU_tagof(out);
}

int FPU_round_to_int(fpu_register* r, int tag)
{
    if (tag == TAG_Zero) {
        set_sig64(r, 0);
        return 0;
    }
    int exp = exponent_biased(r);
    if (exp > 0x403E) {
        set_sig64(r, ~0ull);
        return 1;
    }
    u64 v = sig64(r);
    u32 eax = FPU_shrxs(&v, u32(0x403E - exp));
    bool up = false;
    switch (control_word() & CW_RC) {
    case RC_RND: up = (eax & 0x80000000) && ((eax & 0x7FFFFFFF) || (v & 1)); break;
    case RC_DOWN: up = eax && getsign(r); break;
    case RC_UP: up = eax && !getsign(r); break;
    default: break;
    }
    if (up) {
        if (v == ~0ull) {
            set_sig64(r, v);
            return 1;
        }
        set_sig64(r, v + 1);
        return EX_Precision | SW_C1;
    }
    set_sig64(r, v);
    return eax ? EX_Precision : 0;
}

int FPU_store_single(fpu_register* st0, int tag, u32 address)
{
    return store_real_to(single_format, st0, tag, address);
}

int FPU_store_double(fpu_register* st0, int tag, u32 address)
{
    return store_real_to(double_format, st0, tag, address);
}

int FPU_store_extended(fpu_register* st0, int tag, u32 address)
{
    FPU_check_write(address, 10);
    if (tag == TAG_Empty) {
        FPU_exception(EX_StackUnder);
        if (!is_masked(CW_Invalid))
            return 0;
        st0 = const_cast<fpu_register*>(&CONST_QNaN);
    }
    FPU_write_user(address, st0, 10);
    return 1;
}

int FPU_store_int16(fpu_register* st0, int tag, u32 address) { return store_int(st0, tag, address, 16); }
int FPU_store_int32(fpu_register* st0, int tag, u32 address) { return store_int(st0, tag, address, 32); }
int FPU_store_int64(fpu_register* st0, int tag, u32 address) { return store_int(st0, tag, address, 64); }

int FPU_store_bcd(fpu_register* st0, int tag, u32 address)
{
    FPU_check_write(address, 10);
    u8 b[10] = {};
    u64 v;
    if (!integer_for_store(st0, tag, 999999999999999999ull, &v)) {
        if (!is_masked(CW_Invalid))
            return 0;
        b[7] = 0xC0;
        b[8] = b[9] = 0xFF;
        FPU_write_user(address, b, 10);
        return 1;
    }
    for (int i = 0; i < 9; i++) {
        u8 lo = u8(FPU_div_small(&v, 10));
        u8 hi = u8(FPU_div_small(&v, 10));
        b[i] = u8((hi << 4) | lo);
    }
    b[9] = getsign(st0) ? 0x80 : 0;
    FPU_write_user(address, b, 10);
    return 1;
}
