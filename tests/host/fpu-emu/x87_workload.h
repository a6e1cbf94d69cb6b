// A fixed x87 workload for comparing the emulator with a coprocessor:
// every step goes through memory in one asm block, so the compiler's own
// code between them never matters. Built for the guest (32-bit) and for
// the build machine (64-bit), which prints the expected bytes.
#pragma once
#include <stdint.h>

struct [[gnu::packed]] x87_workload_out {
    uint8_t acc[10];      // sum of 1/k^2, k = 1..300, in extended precision
    double sum53;         // the same sum under 53-bit precision control
    double roots[3];      // sqrt 2, 3, 1e10
    float third;          // pi / 3 to single
    int32_t rounded[4];   // 2.5 under each rounding control
    int64_t big;          // 1e15 / 7 to a 64-bit integer
    uint8_t bcd[10];      // -123456789012345678 in packed decimal
    double rem[2];        // fprem of 10 by 3, fprem1 of 11 by 3
    uint16_t rem_sw[2];   // their status words
    double xtract[2];     // fxtract of -12: exponent, significand
    float scaled;         // fscale of 1.5 by 10
    float inf;            // 1 / 0, masked
    uint16_t inf_sw;
    int16_t small;        // fist of -32768.4
    double funcs[9];      // sin, cos, tan of 0.5; atan(1/3); 2^0.3 - 1; 3 log2 10;
                          // 2 log2 1.1; sin and cos of 100 (fsincos)
    uint8_t env[28];      // fnstenv after all of it (pointers cleared)
};

static inline void x87_workload(x87_workload_out* o)
{
    static const int32_t three = 3, eleven = 11, ten = 10;
    static const double two = 2.0, threed = 3.0, e10 = 1e10, half5 = 2.5, e15 = 1e15, sevend = 7.0,
                        twelve = -12.0, onehalf = 1.5, tenpow = 10.0;
    static const int64_t bcd_value = -123456789012345678ll;
    static const int16_t cw_ext = 0x037F, cw_53 = 0x027F;
    asm volatile("fninit; fldz; fstpt %0" : "=m"(o->acc));
    for (int32_t k = 1; k <= 300; k++)
        asm volatile("fildl %1; fmul %%st(0), %%st; fld1; fdivp; fldt %0; faddp; fstpt %0"
                     : "+m"(o->acc) : "m"(k));
    asm volatile("fldcw %1; fldz; fstpl %0" : "=m"(o->sum53) : "m"(cw_53));
    for (int32_t k = 1; k <= 300; k++)
        asm volatile("fildl %1; fmul %%st(0), %%st; fld1; fdivp; faddl %0; fstpl %0"
                     : "+m"(o->sum53) : "m"(k));
    asm volatile("fldcw %0" : : "m"(cw_ext));
    asm volatile("fldl %1; fsqrt; fstpl %0" : "=m"(o->roots[0]) : "m"(two));
    asm volatile("fldl %1; fsqrt; fstpl %0" : "=m"(o->roots[1]) : "m"(threed));
    asm volatile("fldl %1; fsqrt; fstpl %0" : "=m"(o->roots[2]) : "m"(e10));
    asm volatile("fldpi; fidivl %1; fstps %0" : "=m"(o->third) : "m"(three));
    for (int rc = 0; rc < 4; rc++) {
        int16_t cw = int16_t(0x037F | (rc << 10));
        asm volatile("fldcw %2; fldl %1; fistpl %0; fldcw %3"
                     : "=m"(o->rounded[rc]) : "m"(half5), "m"(cw), "m"(cw_ext));
    }
    asm volatile("fldl %1; fdivl %2; fistpll %0" : "=m"(o->big) : "m"(e15), "m"(sevend));
    asm volatile("fildll %1; fbstp %0" : "=m"(o->bcd) : "m"(bcd_value));
    asm volatile("fildl %2; fildl %3; fprem; fstsw %1; fstpl %0; fstp %%st(0)"
                 : "=m"(o->rem[0]), "=m"(o->rem_sw[0]) : "m"(three), "m"(ten));
    asm volatile("fildl %2; fildl %3; fprem1; fstsw %1; fstpl %0; fstp %%st(0)"
                 : "=m"(o->rem[1]), "=m"(o->rem_sw[1]) : "m"(three), "m"(eleven));
    asm volatile("fldl %2; fxtract; fstpl %1; fstpl %0"
                 : "=m"(o->xtract[0]), "=m"(o->xtract[1]) : "m"(twelve));
    asm volatile("fldl %2; fldl %1; fscale; fstp %%st(1); fstps %0"
                 : "=m"(o->scaled) : "m"(onehalf), "m"(tenpow));
    asm volatile("fld1; fldz; fdivrp; fstps %0; fstsw %1" : "=m"(o->inf), "=m"(o->inf_sw));
    static const double neg = -32768.4;
    asm volatile("fldl %1; fistps %0" : "=m"(o->small) : "m"(neg));
    static const double half = 0.5, point3 = 0.3, tenth = 0.1, hundred = 100.0;
    asm volatile("fldl %1; fsin; fstpl %0" : "=m"(o->funcs[0]) : "m"(half));
    asm volatile("fldl %1; fcos; fstpl %0" : "=m"(o->funcs[1]) : "m"(half));
    asm volatile("fldl %1; fptan; fstp %%st(0); fstpl %0" : "=m"(o->funcs[2]) : "m"(half));
    asm volatile("fld1; fldl %1; fpatan; fstpl %0" : "=m"(o->funcs[3]) : "m"(threed));
    asm volatile("fldl %1; f2xm1; fstpl %0" : "=m"(o->funcs[4]) : "m"(point3));
    asm volatile("fldl %1; fldl %2; fyl2x; fstpl %0" : "=m"(o->funcs[5]) : "m"(threed), "m"(tenpow));
    asm volatile("fldl %1; fldl %2; fyl2xp1; fstpl %0" : "=m"(o->funcs[6]) : "m"(two), "m"(tenth));
    asm volatile("fldl %2; fsincos; fstpl %1; fstpl %0"
                 : "=m"(o->funcs[7]), "=m"(o->funcs[8]) : "m"(hundred));
    asm volatile("fldl %1; fistps %0" : "=m"(o->small) : "m"(neg));
    asm volatile("fnstenv %0; fldcw %1" : "=m"(o->env) : "m"(cw_ext));
    for (int i = 12; i < 28; i++)
        o->env[i] = 0;
}
