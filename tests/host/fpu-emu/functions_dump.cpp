// Runs D9 F0-FF instructions through the emulator for functions_check.py.
// Each input line: "OPCODE CW ST0 ST1" (hexadecimal; registers as 20
// digits, the exponent word first); each output line: "ST0 ST1 SW TW"
// after the instruction, from the saved 108-byte image. With --tables it
// prints the approximation tables instead.
#include <cstdio>
#include <cstring>
#include <cstdint>
#include "fpu_seam.h"
#include "x87_function_lines.h"
#include "../../../fpu-emu/poly.h"
#include <asm/math_emu.h>

namespace {

constexpr uint32_t CODE = 0x08048000, AREA = 0x20000000, OUT_AREA = 0x20001000;

void print_u64s(const char* name, const u64* v, int n)
{
    printf("%s", name);
    for (int i = 0; i < n; i++)
        printf(" %016llx", (unsigned long long)v[i]);
    printf("\n");
}

void print_xsig(const char* name, const Xsig& x)
{
    printf("%s %08x%08x%08x\n", name, x.high, x.mid, x.low);
}

void print_reg(const char* name, const fpu_register& r)
{
    printf("%s %04x%08x%08x\n", name, r.exponent, r.sig_hi, r.sig_lo);
}

void tables()
{
    print_u64s("oddplterms", oddplterms, 6);
    print_u64s("oddnegterms", oddnegterms, 6);
    print_u64s("denomterm", &denomterm, 1);
    print_u64s("logterms", logterms, 10);
    print_u64s("lterms", lterms, 11);
    print_u64s("pos_terms_l", pos_terms_l, 4);
    print_u64s("neg_terms_l", neg_terms_l, 4);
    print_u64s("pos_terms_h", pos_terms_h, 4);
    print_u64s("neg_terms_h", neg_terms_h, 4);
    print_u64s("oddplterm", oddplterm, 3);
    print_u64s("oddnegterm", oddnegterm, 2);
    print_u64s("evenplterm", evenplterm, 2);
    print_u64s("evennegterm", evennegterm, 2);
    print_u64s("twothirds", &twothirds, 1);
    print_u64s("pi_half_192", pi_half_192, 3);
    printf("leadterm %08x\n", leadterm);
    printf("two_over_pi");
    for (u32 w : two_over_pi)
        printf(" %08x", w);
    printf("\n");
    print_xsig("fixedpterm", fixedpterm);
    print_xsig("pi_signif", pi_signif);
    print_xsig("hiterm", hiterm);
    for (int k = 1; k < 4; k++) {
        char name[16];
        snprintf(name, sizeof name, "shiftterm%d", k);
        print_xsig(name, shiftterm[k]);
    }
    print_reg("CONST_L2T", CONST_L2T);
    print_reg("CONST_L2E", CONST_L2E);
    print_reg("CONST_PI", CONST_PI);
    print_reg("CONST_PI2", CONST_PI2);
    print_reg("CONST_PI4", CONST_PI4);
    print_reg("CONST_LG2", CONST_LG2);
    print_reg("CONST_LN2", CONST_LN2);
    print_reg("CONST_PI2extra", CONST_PI2extra);
}

void parse_reg(const char* s, uint8_t* out)
{
    unsigned e;
    unsigned long long sig;
    sscanf(s, "%4x%16llx", &e, &sig);
    memcpy(out, &sig, 8);
    uint16_t e16 = uint16_t(e);
    memcpy(out + 8, &e16, 2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--tables") == 0) {
        tables();
        return 0;
    }
    unsigned op, cw;
    char r0[32], r1[32];
    while (x87_read_case(&op, &cw, r0, r1)) {
        seam::reset();
        seam::used_math = true;
        auto& code = seam::map(CODE, 16);
        code[0] = 0xD9;
        code[1] = uint8_t(op);
        code[2] = 0x90;
        auto& in = seam::map(AREA, 108);
        uint32_t sw = 6u << 11, tw = 0x0FFF;  // st(0), st(1) are physical 6, 7
        memcpy(&in[0], &cw, 4);
        memcpy(&in[4], &sw, 4);
        memcpy(&in[8], &tw, 4);
        parse_reg(r0, &in[28]);
        parse_reg(r1, &in[38]);
        seam::map(OUT_AREA, 108);
        restore_i387_soft(seam::state_area, reinterpret_cast<void*>(AREA));
        emu_frame f = seam::user_frame(CODE);
        FPU_emulate(&f);
        save_i387_soft(seam::state_area, reinterpret_cast<void*>(OUT_AREA));
        uint8_t out[108] = {};
        for (auto& r : seam::memory)
            if (r.base == OUT_AREA)
                memcpy(out, r.bytes.data(), 108);
        x87_print_result_line(out);
    }
    return 0;
}
