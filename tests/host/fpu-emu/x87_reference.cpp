// The reference for the emulator: runs register and memory forms on the
// host's own x87 (a 64-bit program; in long mode fnsave writes the same
// 108 bytes as in 32-bit code, the pointers aside) and writes the vectors.
//
// usage: x87_reference OUT-FILE [COUNT [SEED]]
//        x87_reference --eval   (D9 F0-FF cases on standard input, as
//                                functions_dump reads and prints them)
#include "x87_vector.h"
#include "x87_function_lines.h"
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <vector>

namespace {

// xorshift64*: the same cases on every run.
uint64_t rng_state;
uint64_t rnd()
{
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 2685821657736338717ull;
}
uint32_t rnd_below(uint32_t n) { return uint32_t(rnd() % n); }

// The register forms this half of the emulator covers (first byte, ModR/M
// base; the low three bits of the ModR/M byte are the register).
struct form {
    uint8_t op, modrm;
    bool fixed;  // the ModR/M byte is the whole instruction (no st(i))
};
const form forms[] = {
    {0xD8, 0xC0, false}, {0xD8, 0xC8, false}, {0xD8, 0xD0, false}, {0xD8, 0xD8, false},
    {0xD8, 0xE0, false}, {0xD8, 0xE8, false}, {0xD8, 0xF0, false}, {0xD8, 0xF8, false},
    {0xD9, 0xC0, false}, {0xD9, 0xC8, false}, {0xD9, 0xD0, true},  {0xD9, 0xD8, false},
    {0xD9, 0xE0, true},  {0xD9, 0xE1, true},  {0xD9, 0xE4, true},  {0xD9, 0xE5, true},
    {0xD9, 0xE8, true},  {0xD9, 0xE9, true},  {0xD9, 0xEA, true},  {0xD9, 0xEB, true},
    {0xD9, 0xEC, true},  {0xD9, 0xED, true},  {0xD9, 0xEE, true},  {0xDA, 0xE9, true},
    {0xDB, 0xE2, true},  {0xDB, 0xE3, true},  {0xDC, 0xC0, false}, {0xDC, 0xC8, false},
    {0xDC, 0xD0, false}, {0xDC, 0xD8, false}, {0xDC, 0xE0, false}, {0xDC, 0xE8, false},
    {0xDC, 0xF0, false}, {0xDC, 0xF8, false}, {0xDD, 0xC0, false}, {0xDD, 0xC8, false},
    {0xDD, 0xD0, false}, {0xDD, 0xD8, false}, {0xDD, 0xE0, false}, {0xDD, 0xE8, false},
    {0xDE, 0xC0, false}, {0xDE, 0xC8, false}, {0xDE, 0xD0, false}, {0xDE, 0xD9, true},
    {0xDE, 0xE0, false}, {0xDE, 0xE8, false}, {0xDE, 0xF0, false}, {0xDE, 0xF8, false},
    {0xDF, 0xC0, false}, {0xDF, 0xC8, false}, {0xDF, 0xD0, false}, {0xDF, 0xD8, false},
    {0xDF, 0xE0, true},  {0xD9, 0xF4, true},  {0xD9, 0xF5, true},  {0xD9, 0xF6, true},
    {0xD9, 0xF7, true},  {0xD9, 0xF8, true},  {0xD9, 0xFA, true},  {0xD9, 0xFC, true},
    {0xD9, 0xFD, true},
};

// The memory forms (ModR/M reg field; the operand is at ECX), without the
// ones this coprocessor lacks or a newer one gives another meaning.
struct memory_form {
    uint8_t op, reg;
    uint8_t kind;  // what the operand holds
};
enum : uint8_t { M32R, M64R, M80R, M16I, M32I, M64I, BCD, CW, ENV, STATE, OUT };
const memory_form memory_forms[] = {
    {0xD8, 0, M32R}, {0xD8, 1, M32R}, {0xD8, 2, M32R}, {0xD8, 3, M32R}, {0xD8, 4, M32R},
    {0xD8, 5, M32R}, {0xD8, 6, M32R}, {0xD8, 7, M32R}, {0xDC, 0, M64R}, {0xDC, 1, M64R},
    {0xDC, 2, M64R}, {0xDC, 3, M64R}, {0xDC, 4, M64R}, {0xDC, 5, M64R}, {0xDC, 6, M64R},
    {0xDC, 7, M64R}, {0xDA, 0, M32I}, {0xDA, 1, M32I}, {0xDA, 2, M32I}, {0xDA, 3, M32I},
    {0xDA, 4, M32I}, {0xDA, 5, M32I}, {0xDA, 6, M32I}, {0xDA, 7, M32I}, {0xDE, 0, M16I},
    {0xDE, 1, M16I}, {0xDE, 2, M16I}, {0xDE, 3, M16I}, {0xDE, 4, M16I}, {0xDE, 5, M16I},
    {0xDE, 6, M16I}, {0xDE, 7, M16I},
    {0xD9, 0, M32R}, {0xDB, 0, M32I}, {0xDD, 0, M64R}, {0xDF, 0, M16I},
    {0xD9, 2, OUT}, {0xDB, 2, OUT}, {0xDD, 2, OUT}, {0xDF, 2, OUT},
    {0xD9, 3, OUT}, {0xDB, 3, OUT}, {0xDD, 3, OUT}, {0xDF, 3, OUT},
    {0xD9, 4, ENV}, {0xDD, 4, STATE}, {0xDF, 4, BCD}, {0xD9, 5, CW}, {0xDB, 5, M80R},
    {0xDF, 5, M64I}, {0xD9, 6, OUT}, {0xDD, 6, OUT}, {0xDF, 6, OUT}, {0xD9, 7, OUT},
    {0xDB, 7, OUT}, {0xDD, 7, OUT}, {0xDF, 7, OUT},
};

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// A register value of a random class; the significand of "near" values
// is close to base so that sums, differences and quotients round in
// interesting ways.
void make_register(uint8_t* r, uint64_t base_sig, int base_exp)
{
    uint64_t sig;
    int exp;
    switch (rnd_below(20)) {
    case 0: sig = 0, exp = 0; break;                                  // zero
    case 1: sig = rnd() >> (1 + rnd_below(63)), exp = 0; break;       // denormal
    case 2: sig = rnd() | (1ull << 63), exp = 0; break;               // pseudo-denormal
    case 3: sig = rnd() & ~(1ull << 63), exp = 1 + rnd_below(0x7FFE); break;  // unnormal
    case 4: sig = 1ull << 63, exp = 0x7FFF; break;                    // infinity
    case 5: sig = (3ull << 62) | (rnd() >> (2 + rnd_below(62))), exp = 0x7FFF; break;  // quiet
    case 6: sig = (1ull << 63) | ((rnd() | 1) >> 2), exp = 0x7FFF; break;  // signalling
    case 7: sig = rnd() & ~(1ull << 63), exp = 0x7FFF; break;         // pseudo-NaN/infinity
    case 8: sig = (rnd() | (1ull << 63)), exp = 1 + rnd_below(64); break;       // tiny
    case 9: sig = (rnd() | (1ull << 63)), exp = 0x7FFE - rnd_below(64); break;  // huge
    case 10: sig = ~0ull << rnd_below(64), exp = 0x3FFF + int(rnd_below(5)) - 2; break;
    case 11: sig = (1ull << 63) | (rnd() & 0xFFFFFFull), exp = 0x3FFF + int(rnd_below(3)) - 1; break;
    case 12: sig = (1ull << 63) | (1ull << rnd_below(64)), exp = 0x3FFF - int(rnd_below(70)); break;
    default:
        sig = base_sig ^ (rnd() >> (rnd_below(64)));
        sig |= 1ull << 63;
        exp = base_exp + int(rnd_below(9)) - 4 - (rnd_below(4) == 0 ? int(rnd_below(80)) : 0);
        if (exp < 1)
            exp = 1;
        if (exp > 0x7FFE)
            exp = 0x7FFE;
        break;
    }
    put64(r, sig);
    put16(r + 8, uint16_t(exp | (rnd_below(2) ? 0x8000 : 0)));
}

void make_state(uint8_t* s)
{
    memset(s, 0, 108);
    uint32_t cw = 0x40;
    uint32_t masks = rnd_below(3) ? 0x3F : uint32_t(rnd() & 0x3F);
    cw |= masks;
    cw |= uint32_t(rnd_below(4)) << 8;
    cw |= uint32_t(rnd_below(4)) << 10;
    if (rnd_below(4) == 0)
        cw |= 0x1000;
    put32(s, cw);
    uint32_t sw = uint32_t(rnd() & 0x4700);  // condition codes
    sw |= rnd_below(8) << 11;               // top
    if (rnd_below(4) == 0)
        sw |= uint32_t(rnd() & 0x7F);  // flags and stack fault
    if (sw & ~cw & 0x3F)
        sw |= 0x8080;
    put32(s + 4, sw);
    uint32_t tw = 0;
    int depth = int(rnd_below(9));
    for (int i = 0; i < 8; i++) {
        // Stack slots: st(0) .. st(depth-1) are in use, plus random holes.
        bool used = i < depth ? rnd_below(10) != 0 : rnd_below(6) == 0;
        int phys = (int((sw >> 11) & 7) + i) & 7;
        if (!used)
            tw |= 3u << (2 * phys);
    }
    put32(s + 8, tw);
    put32(s + 12, uint32_t(rnd()));
    put32(s + 16, uint32_t(rnd() & 0x07FF0000));
    put32(s + 20, uint32_t(rnd()));
    put32(s + 24, 0);
    uint64_t base_sig = rnd() | (1ull << 63);
    int base_exp = rnd_below(5) == 0 ? int(1 + rnd_below(0x7FFE)) : 0x3FFF + int(rnd_below(40)) - 20;
    for (int i = 0; i < 8; i++)
        make_register(s + 28 + 10 * i, base_sig, base_exp);
}


// A binary real of the memory format (fraction bits, exponent bits) of a
// random class, near the interesting exponents.
uint64_t make_real(int frac_bits, int exp_bits)
{
    uint64_t all = (1ull << exp_bits) - 1, bias = all >> 1;
    uint64_t frac = rnd() & ((1ull << frac_bits) - 1), exp;
    switch (rnd_below(10)) {
    case 0: frac = 0, exp = 0; break;
    case 1: exp = 0; break;
    case 2: frac = 0, exp = all; break;
    case 3: exp = all, frac |= 1; break;
    case 4: exp = 1 + rnd_below(3); break;
    case 5: exp = all - 1 - rnd_below(3); break;
    case 6: frac &= ~0ull << rnd_below(uint32_t(frac_bits)); exp = bias + rnd_below(8) - 4; break;
    default: exp = bias + rnd_below(40) - 20; break;
    }
    uint64_t sign = rnd_below(2);
    return (sign << (frac_bits + exp_bits)) | (exp << frac_bits) | frac;
}

int64_t make_int(int bits)
{
    int64_t lim = int64_t(1ull << (bits - 1));
    switch (rnd_below(6)) {
    case 0: return 0;
    case 1: return -lim;
    case 2: return lim - 1 - int64_t(rnd_below(3));
    case 3: return int64_t(rnd_below(200)) - 100;
    default: return int64_t(rnd() >> (64 - bits + rnd_below(uint32_t(bits))));
    }
}

// st(0) for a store: near the edges of the destination's range and its
// rounding points, or any class.
void make_store_operand(uint8_t* r, int kind, int dest_reg)
{
    if (rnd_below(4) == 0)
        return;  // as make_register made it
    uint64_t sig = rnd() | (1ull << 63);
    int exp;
    static const int real_edges[] = {126, 127, 128, 149, 150, 151, 1022, 1023, 1024, 1074, 1075};
    static const int int_edges[] = {-2, -1, 0, 1, 14, 15, 16, 30, 31, 32, 58, 59, 60, 62, 63, 64};
    switch (kind) {
    case 0:  // a real
        exp = real_edges[rnd_below(11)] + int(rnd_below(3)) - 1;
        exp = rnd_below(2) ? 0x3FFF + exp : 0x3FFF - exp;
        break;
    default:  // an integer or decimal
        exp = 0x3FFF + int_edges[rnd_below(16)];
        break;
    }
    switch (rnd_below(4)) {
    case 0: sig &= ~0ull << rnd_below(64); break;  // exact or a tie
    case 1: sig |= (1ull << rnd_below(64)) - 1; break;
    default: break;
    }
    if (dest_reg == 6 && kind != 0 && rnd_below(3) == 0) {
        // fbstp near 10^18
        sig = 999999999999999999ull + rnd_below(3) - 1;
        int shift = __builtin_clzll(sig);
        sig <<= shift;
        exp = 0x3FFF + 63 - shift;
    }
    put64(r, sig);
    put16(r + 8, uint16_t(exp | (rnd_below(2) ? 0x8000 : 0)));
}

void make_memory(uint8_t* m, const memory_form& f, bool small_env)
{
    for (int i = 0; i < 112; i++)
        m[i] = uint8_t(rnd());
    switch (f.kind) {
    case M32R: put32(m, uint32_t(make_real(23, 8))); break;
    case M64R: put64(m, make_real(52, 11)); break;
    case M80R: make_register(m, rnd() | (1ull << 63), 0x3FFF); break;
    case M16I: put16(m, uint16_t(make_int(16))); break;
    case M32I: put32(m, uint32_t(make_int(32))); break;
    case M64I: put64(m, uint64_t(make_int(64))); break;
    case BCD:
        // Digits above 9 are undefined on the coprocessor: valid ones only.
        for (int i = 0; i < 9; i++)
            m[i] = uint8_t(rnd_below(10) | (rnd_below(10) << 4));
        if (rnd_below(4) == 0)
            memset(m, rnd_below(2) ? 0 : 0x99, 9);
        m[9] &= 0x80;
        break;
    case CW: put16(m, uint16_t(rnd() & 0x1F7F)); break;
    case ENV:
    case STATE: {
        uint8_t st[108];
        make_state(st);
        uint32_t tw = uint32_t(rnd() & 0xFFFF);
        if (rnd_below(2))
            memcpy(&tw, st + 8, 4);
        put32(st + 8, tw);
        if (small_env) {
            for (int i = 0; i < 7; i++)
                memcpy(m + 2 * i, st + 4 * i, 2);
            memcpy(m + 14, st + 28, 80);
        } else {
            memcpy(m, st, 108);
        }
        break;
    }
    default: break;
    }
}

sigjmp_buf fault_jmp;
volatile int fault_signal;
volatile uint64_t fault_rip;

void on_fault(int sig, siginfo_t*, void* ctx)
{
    fault_signal = sig;
    fault_rip = uint64_t(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
    siglongjmp(fault_jmp, 1);
}

using runner = uint32_t (*)(const void* in, void* out, uint32_t eax, void* mem);

// mov %edx,%eax; frstor (%rdi); <instruction>; fnsave (%rsi); ret
// (the memory operand's address is in RCX)
runner build(uint8_t* page, const uint8_t* code, int len)
{
    int n = 0;
    page[n++] = 0x89, page[n++] = 0xD0;
    page[n++] = 0xDD, page[n++] = 0x27;
    memcpy(page + n, code, size_t(len));
    n += len;
    page[n++] = 0xDD, page[n++] = 0x36;
    page[n++] = 0xC3;
    return reinterpret_cast<runner>(page);
}

// One D9 F0-FF instruction per input line: "OPCODE CW ST0 ST1"; prints
// "ST0 ST1 SW TW" after it.
int eval_lines(uint8_t* page)
{
    unsigned op, cw;
    char r0[32], r1[32];
    while (x87_read_case(&op, &cw, r0, r1)) {
        uint8_t in[108] = {}, out[108] = {}, mem[112] = {};
        uint32_t sw = 6u << 11, tw = 0xFFFF0FFFu;
        cw |= 0xFFFF0000u;
        memcpy(in, &cw, 4);
        memcpy(in + 4, &sw, 4);
        memcpy(in + 8, &tw, 4);
        for (int i = 0; i < 2; i++) {
            unsigned e;
            unsigned long long sig;
            sscanf(i ? r1 : r0, "%4x%16llx", &e, &sig);
            uint16_t e16 = uint16_t(e);
            memcpy(in + 28 + 10 * i, &sig, 8);
            memcpy(in + 36 + 10 * i, &e16, 2);
        }
        uint8_t code[2] = {0xD9, uint8_t(op)};
        runner run = build(page, code, 2);
        run(in, out, 0, mem);
        x87_print_result_line(out);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT [COUNT [SEED]]\n", argv[0]);
        return 2;
    }
    long count = argc > 2 ? atol(argv[2]) : 40000;
    rng_state = argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull;

    auto* page = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (page == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    if (strcmp(argv[1], "--eval") == 0)
        return eval_lines(page);
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);

    FILE* out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    uint32_t magic = X87_VECTOR_MAGIC;
    fwrite(&magic, 4, 1, out);
    uint8_t plain[108];
    for (long k = 0; k < count; k++) {
        x87_vector v {};
        make_state(v.in);
        v.eax_in = uint32_t(rnd());
        if (rnd_below(2)) {
            const form& f = forms[rnd_below(sizeof forms / sizeof forms[0])];
            v.code[0] = f.op;
            v.code[1] = uint8_t(f.fixed ? f.modrm : f.modrm + rnd_below(8));
            v.length = 2;
            make_memory(v.mem_in, memory_forms[0], false);
            if (f.op == 0xD9 && f.modrm == 0xFD && rnd_below(2)) {
                // fscale by a scale of useful size
                uint64_t sig = rnd() | (1ull << 63);
                int exp = 0x3FFF + int(rnd_below(18)) - 2;
                if (rnd_below(8) == 0)
                    exp = 0x3FFF + 30 + int(rnd_below(3));
                put64(v.in + 38, sig);
                put16(v.in + 38 + 8, uint16_t(exp | (rnd_below(2) ? 0x8000 : 0)));
            }
        } else {
            const memory_form& f = memory_forms[rnd_below(sizeof memory_forms / sizeof memory_forms[0])];
            // The environment forms also in their 16-bit layout.
            bool small = (f.op == 0xD9 || f.op == 0xDD) && (f.reg == 4 || f.reg == 6) && rnd_below(3) == 0;
            int n = 0;
            if (small)
                v.code[n++] = 0x66;
            v.code[n++] = f.op;
            v.code[n++] = uint8_t((f.reg << 3) | 1);  // (%ecx)
            v.length = uint8_t(n);
            make_memory(v.mem_in, f, small);
            if (f.kind == OUT) {
                // A store: st(0) near the edges of its destination.
                int dest = f.op == 0xDF && f.reg == 6 ? 6 : f.reg;
                int real = f.op == 0xD9 || (f.op == 0xDD && f.reg != 6 && f.reg != 7);
                int top = (v.in[5] >> 3) & 7;
                make_store_operand(v.in + 28, real ? 0 : 1, dest);
                if (rnd_below(8))
                    v.in[8 + top / 4] &= uint8_t(~(3 << (2 * (top % 4))));
            }
        }
        // The state as the coprocessor normalises it, for the instruction
        // that never ran.
        runner plain_run = build(page, nullptr, 0);
        uint8_t mem[112];
        memcpy(mem, v.mem_in, 112);
        plain_run(v.in, plain, 0, mem);

        runner run = build(page, v.code, v.length);
        fault_signal = 0;
        if (sigsetjmp(fault_jmp, 1) == 0) {
            // A task switch between the instruction and fnsave can lose the
            // pointers the host keeps only lazily: run until two runs agree.
            uint8_t again[108], mem_again[112];
            memcpy(v.mem_out, v.mem_in, 112);
            v.eax_out = run(v.in, v.out, v.eax_in, v.mem_out);
            for (int tries = 0; tries < 4; tries++) {
                memcpy(mem_again, v.mem_in, 112);
                run(v.in, again, v.eax_in, mem_again);
                if (memcmp(again, v.out, 108) == 0 && memcmp(mem_again, v.mem_out, 112) == 0)
                    break;
                memcpy(v.out, again, 108);
                memcpy(v.mem_out, mem_again, 112);
            }
        } else {
            if (fault_rip != uint64_t(page + 4)) {
                fprintf(stderr, "case %ld: fault at %llx\n", k, (unsigned long long)fault_rip);
                return 1;
            }
            v.signal = uint8_t(fault_signal);
            v.eax_out = v.eax_in;
            memcpy(v.out, plain, 108);
            memcpy(v.mem_out, v.mem_in, 112);
        }
        uint32_t fip, fop;
        memcpy(&fip, v.out + 12, 4);
        memcpy(&fop, v.out + 16, 4);
        v.fip_updated = !v.signal && fip == uint32_t(uintptr_t(page + 4));
        v.fop_stored = (fop >> 16) != 0;
        fwrite(&v, sizeof v, 1, out);
    }
    fclose(out);
    return 0;
}
