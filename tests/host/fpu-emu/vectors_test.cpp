// The emulator against the host's own x87: every vector's state enters
// through restore_i387_soft, the instruction runs through the emulator's
// entry, and the state leaves through save_i387_soft; the 108 bytes, AX,
// the signal and EIP must equal what the coprocessor did.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fpu_seam.h"
#include "x87_compare.h"
#include <asm/math_emu.h>

namespace {

constexpr uint32_t CODE = 0x08048000, AREA = 0x20000000, OUT_AREA = 0x20001000, MEM = 0x20002000;

std::vector<x87_vector> load_vectors()
{
    std::vector<x87_vector> v;
    const char* path = getenv("X87_VECTORS");
    if (!path)
        return v;
    FILE* f = fopen(path, "rb");
    if (!f)
        return v;
    uint32_t magic = 0;
    if (fread(&magic, 4, 1, f) == 1 && magic == X87_VECTOR_MAGIC) {
        x87_vector x;
        while (fread(&x, sizeof x, 1, f) == 1)
            v.push_back(x);
    }
    fclose(f);
    return v;
}

std::string hex(const uint8_t* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        if (i % 4 == 3)
            s += ' ';
    }
    return s;
}

struct outcome {
    uint8_t state[108];
    uint8_t mem[112];
    uint32_t eax, eip;
    int signal;
};

outcome run(const x87_vector& v)
{
    seam::reset();
    seam::used_math = true;
    auto& code = seam::map(CODE, 16);
    memcpy(code.data(), v.code, v.length);
    code[v.length] = 0x90;  // not a coprocessor instruction: the look-ahead stops
    auto& in = seam::map(AREA, 108);
    memcpy(in.data(), v.in, 108);
    seam::map(OUT_AREA, 108);
    auto& mem = seam::map(MEM, 112);
    memcpy(mem.data(), v.mem_in, 112);
    EXPECT_EQ(restore_i387_soft(seam::state_area, reinterpret_cast<void*>(AREA)), 0);
    emu_frame f = seam::user_frame(CODE);
    f.regs.eax = long(v.eax_in);
    f.regs.ecx = long(MEM);
    FPU_emulate(&f);
    outcome o {};
    EXPECT_EQ(save_i387_soft(seam::state_area, reinterpret_cast<void*>(OUT_AREA)), 1);
    for (auto& r : seam::memory)
        if (r.base == OUT_AREA)
            memcpy(o.state, r.bytes.data(), 108);
        else if (r.base == MEM)
            memcpy(o.mem, r.bytes.data(), 112);
    o.eax = uint32_t(f.regs.eax);
    o.eip = uint32_t(f.regs.eip);
    o.signal = seam::signals.empty() ? 0 : seam::signals.back();
    return o;
}

TEST(X87Vectors, EmulatorMatchesTheHostCoprocessor)
{
    auto vectors = load_vectors();
    if (vectors.empty())
        GTEST_SKIP() << "skipped: no vectors from the host coprocessor (X87_VECTORS)";
    int failures = 0, shown = getenv("X87_SHOW") ? atoi(getenv("X87_SHOW")) : 20;
    size_t index = 0;
    for (const auto& v : vectors) {
        outcome o = run(v);
        int diff = x87_first_difference(&v, o.state, CODE);
        int mem_diff = x87_memory_difference(&v, o.mem);
        uint32_t want_eip = v.signal ? CODE : CODE + v.length;
        bool ok = diff < 0 && mem_diff < 0 && o.eax == v.eax_out && o.signal == v.signal && o.eip == want_eip;
        if (!ok && ++failures <= shown) {
            ADD_FAILURE() << "case " << index << ": " << hex(v.code, v.length) << " byte " << diff
                          << " memory byte " << mem_diff
                          << " signal " << o.signal << "/" << int(v.signal) << " eax " << std::hex
                          << o.eax << "/" << v.eax_out << " eip " << o.eip << "/" << want_eip
                          << "\n in   " << hex(v.in, 108) << "\n host " << hex(v.out, 108)
                          << "\n emu  " << hex(o.state, 108) << "\n mem  " << hex(v.mem_in, 16)
                          << "\n host " << hex(v.mem_out, 16) << "\n emu  " << hex(o.mem, 16);
        }
        index++;
    }
    EXPECT_EQ(failures, 0) << "of " << vectors.size() << " vectors";
}

}  // namespace
