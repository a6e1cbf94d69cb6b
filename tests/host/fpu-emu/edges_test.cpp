// The cases the x87 documents one by one, for the memory formats, the
// environment images and the exact instructions of the D9 F0-FF group:
// each runs through the emulator's entry on a fake task, the operand at
// EAX. (The random comparison with the host's coprocessor is vectors_test.)
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "fpu_seam.h"

namespace {

constexpr uint32_t CODE = 0x08048000, MEM = 0x30000;

struct edges : ::testing::Test {
    emu_frame f {};
    std::vector<uint8_t>* mem = nullptr;
    void SetUp() override
    {
        seam::fresh_state();
        // Both regions exist from here on: mapping again reuses them, so
        // mem stays valid.
        seam::map(CODE, 16);
        mem = &seam::map(MEM, 128);
    }
    // Runs the instructions at CODE (a non-coprocessor byte ends them);
    // returns the signal sent, or 0.
    int run(std::initializer_list<uint8_t> bytes, uint32_t eflags = 0x202)
    {
        auto& c = seam::map(CODE, 16);
        std::copy(bytes.begin(), bytes.end(), c.begin());
        c[bytes.size()] = 0x90;
        f = seam::user_frame(CODE, eflags);
        f.regs.eax = MEM;
        seam::signals.clear();
        FPU_emulate(&f);
        return seam::signals.empty() ? 0 : seam::signals.back();
    }
    template <typename T>
    void put(T v, int at = 0)
    {
        memcpy(mem->data() + at, &v, sizeof v);
    }
    template <typename T>
    T get(int at = 0)
    {
        T v;
        memcpy(&v, mem->data() + at, sizeof v);
        return v;
    }
    void control(uint16_t cw)
    {
        put(cw);
        run({0xD9, 0x28});  // fldcw [eax]
    }
    // Pushes a value given as a long double through an 80-bit load.
    void push(long double v)
    {
        uint8_t b[10];
        memcpy(b, &v, 10);
        memcpy(mem->data() + 64, b, 10);
        run({0xDB, 0x68, 0x40});  // fld tbyte [eax + 64]
    }
    long double st0()
    {
        long double v = 0;
        memcpy(&v, st(0), 10);
        return v;
    }
    uint32_t sw() { return seam::state().status_word; }
};

TEST_F(edges, IntegerLoadsAndStores)
{
    put<int16_t>(-32768);
    run({0xDF, 0x00});  // fild word [eax]
    EXPECT_EQ(st0(), -32768.0L);
    run({0xDF, 0x18});  // fistp word [eax]
    EXPECT_EQ(get<uint16_t>(), 0x8000);
    EXPECT_EQ(sw() & 0x3F, 0u);
    push(32768.0L);
    run({0xDF, 0x18});
    EXPECT_EQ(get<uint16_t>(), 0x8000);
    EXPECT_EQ(sw() & 0x01, 0x01u);

    struct row {
        uint16_t cw;
        int32_t want;
        bool c1;
    };
    const row rows[] = {{0x037F, 2, false}, {0x0B7F, 3, true}, {0x077F, 2, false}, {0x0F7F, 2, false}};
    for (const auto& r : rows) {
        SetUp();
        control(r.cw);
        push(2.5L);
        run({0xDB, 0x18});  // fistp dword [eax]
        EXPECT_EQ(get<int32_t>(), r.want) << std::hex << r.cw;
        EXPECT_EQ(sw() & 0x20, 0x20u);
        EXPECT_EQ((sw() & 0x200) != 0, r.c1);
    }
}

TEST_F(edges, RealStoresRound)
{
    push(1.0L + 0x1p-24L);
    run({0xD9, 0x18});  // fstp dword [eax]
    EXPECT_EQ(get<float>(), 1.0f);
    push(1.0L + 3 * 0x1p-24L);
    run({0xD9, 0x18});
    EXPECT_EQ(get<float>(), 1.0f + 0x1p-22f);
    // Just below the smallest normal, rounding up to it.
    push(0x1p-126L - 0x1p-152L);
    run({0xD9, 0x18});
    EXPECT_EQ(get<uint32_t>(), 0x00800000u);

    // The largest extended value overflows a 64-bit real: infinity when
    // rounding to nearest, the largest finite value toward zero.
    const long double big = 0x1.fffffffffffffffep16383L;
    push(big);
    run({0xDD, 0x18});  // fstp qword [eax]
    EXPECT_EQ(get<uint64_t>(), 0x7FF0000000000000ull);
    EXPECT_EQ(sw() & 0x08, 0x08u);
    control(0x0F7F);
    push(big);
    run({0xDD, 0x18});
    EXPECT_EQ(get<uint64_t>(), 0x7FEFFFFFFFFFFFFFull);
}

TEST_F(edges, PackedDecimal)
{
    push(1e18L);
    run({0xDF, 0x30});  // fbstp [eax]
    const uint8_t indefinite[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(mem->data(), indefinite, 10), 0);
    EXPECT_EQ(sw() & 0x01, 0x01u);
    push(-0.0L);
    run({0xDF, 0x30});
    const uint8_t minus_zero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(memcmp(mem->data(), minus_zero, 10), 0);
    memset(mem->data(), 0x99, 9);
    (*mem)[9] = 0x80;
    run({0xDF, 0x20});  // fbld [eax]
    EXPECT_EQ(st0(), -999999999999999999.0L);
}

TEST_F(edges, SignallingNanLoadsQuiet)
{
    put<uint64_t>(0x7FF0000000000001ull);
    run({0xDD, 0x00});  // fld qword [eax]
    EXPECT_EQ(st(0)->sig_hi, 0xC0000000u);
    EXPECT_EQ(st(0)->sig_lo, 0x800u);
    EXPECT_EQ(sw() & 0x01, 0x01u);
    // Unmasked, the stack stays as it was.
    SetUp();
    control(0x037E);
    put<uint64_t>(0x7FF0000000000001ull);
    run({0xDD, 0x00});
    EXPECT_EQ(FPU_gettag0(), TAG_Empty);
}

TEST_F(edges, ControlWords)
{
    seam::state().status_word = 0x0001;  // invalid flagged
    control(0x037E);
    EXPECT_EQ(sw() & 0x8080, 0x8080u);
    run({0xD9, 0x38});  // fnstcw [eax]
    EXPECT_EQ(get<uint16_t>(), 0x037E | 0x40);
}

TEST_F(edges, EnvironmentLayouts)
{
    // 0x66 in 32-bit code: the 14-byte image; without it, 28 bytes.
    memset(mem->data(), 0xEE, 128);
    run({0x66, 0xD9, 0x30});  // fnstenv [eax]
    EXPECT_EQ(get<uint16_t>(0), 0x037F);
    EXPECT_EQ((*mem)[14], 0xEE);
    memset(mem->data(), 0xEE, 128);
    run({0xD9, 0x30});
    EXPECT_EQ(get<uint32_t>(0), 0xFFFF037Fu);
    EXPECT_EQ((*mem)[28], 0xEE);

    // A tag word marking a zero register in use gives it tag zero; one
    // already valid stays valid.
    SetUp();
    push(1.0L);  // physical 7, valid
    i387_soft_state& s = seam::state();
    memset(&s.registers[6], 0, 10);
    run({0xD9, 0x30});
    uint32_t tags = 0x0FFF;  // physical 6 and 7 in use, marked valid
    put(tags, 8);
    put<uint32_t>(0x037F, 0);
    put<uint32_t>(0x3800, 4);
    run({0xD9, 0x20});  // fldenv [eax]
    EXPECT_EQ(FPU_gettag(6), TAG_Zero);
    EXPECT_EQ(FPU_gettag(7), TAG_Valid);

    // fstenv masks every exception afterwards; fsave initialises.
    control(0x0360);
    run({0xD9, 0x30});
    EXPECT_EQ(s.control_word & 0x3F, 0x3Fu);
    push(2.0L);
    run({0xDD, 0x30});  // fnsave [eax]
    EXPECT_EQ(s.control_word & 0xFFFF, 0x037Fu);
    EXPECT_EQ(s.tag_word & 0xFFFF, 0xFFFFu);
    // frstor of that image and fsave again reproduce the 108 bytes.
    uint8_t first[108];
    memcpy(first, mem->data(), 108);
    run({0xDD, 0x20, 0xDD, 0x30});
    EXPECT_EQ(memcmp(first, mem->data(), 108), 0);
}

TEST_F(edges, SixteenBitCodeChecksTheImageItWrites)
{
    // 16-bit code with 0x66 writes the 28-byte image: 20 bytes of room in
    // the data segment are not enough.
    seam::ldt = {0, seam::descriptor(0, 0xFFFF, false, 0x00000A00), seam::descriptor(0, 0x1013, false, 0x200)};
    auto& m = seam::map(0x1000, 0x20);
    (void)m;
    auto& c = seam::map(CODE & 0xFFFF, 8);
    const uint8_t bytes[] = {0x66, 0xD9, 0x37, 0x90};  // fnstenv [bx]
    std::copy(bytes, bytes + 4, c.begin());
    f = {};
    f.regs.eip = CODE & 0xFFFF;
    f.regs.cs = 0x0F;
    f.regs.ds = f.regs.es = f.regs.oldss = 0x17;
    f.regs.ebx = 0x1000;
    f.regs.eflags = 0x202;
    FPU_emulate(&f);
    ASSERT_FALSE(seam::signals.empty());
    EXPECT_EQ(seam::signals.back(), 11);
}

TEST_F(edges, Remainders)
{
    struct row {
        uint8_t op;  // F8 fprem, F5 fprem1
        long double x, y, r;
        uint32_t cc;  // C0, C3, C1 from the quotient
    };
    const row rows[] = {
        {0xF8, 10, 3, 1, 0x4200},   // quotient 3
        {0xF5, 10, 3, 1, 0x4200},
        {0xF5, 11, 3, -1, 0x0100},  // quotient 4
        {0xF8, -7, 2, -1, 0x4200},  // quotient 3
    };
    for (const auto& r : rows) {
        SetUp();
        push(r.y);
        push(r.x);
        run({0xD9, r.op});
        EXPECT_EQ(st0(), r.r) << int(r.op);
        EXPECT_EQ(sw() & 0x4700, r.cc) << int(r.op);
    }
    // An exponent difference of 100: a partial remainder, C2 set.
    push(3.0L);
    push(0x1p100L);
    run({0xD9, 0xF8});
    EXPECT_EQ(sw() & 0x0400, 0x0400u);
    EXPECT_TRUE(st0() < 0x1p100L);
}

TEST_F(edges, ScaleExtractSqrtRound)
{
    push(2.9L);
    push(1.0L);
    run({0xD9, 0xFD});  // fscale
    EXPECT_EQ(st0(), 4.0L);
    SetUp();
    push(-__builtin_infl());
    push(1.0L);
    run({0xD9, 0xFD});
    EXPECT_EQ(st0(), 0.0L);
    EXPECT_EQ(FPU_gettag0(), TAG_Zero);
    SetUp();
    push(0x1p31L);
    push(1.0L);
    run({0xD9, 0xFD});
    EXPECT_EQ(st0(), __builtin_infl());
    EXPECT_EQ(sw() & 0x08, 0x08u);

    SetUp();
    push(-12.0L);
    run({0xD9, 0xF4});  // fxtract
    EXPECT_EQ(st0(), -1.5L);
    long double e;
    memcpy(&e, st(1), 10);
    EXPECT_EQ(e, 3.0L);

    SetUp();
    push(-0.0L);
    run({0xD9, 0xFA});  // fsqrt
    EXPECT_EQ(st(0)->exponent, 0x8000);
    push(-1.0L);
    run({0xD9, 0xFA});
    EXPECT_EQ(st(0)->sig_hi, 0xC0000000u);
    EXPECT_EQ(st(0)->exponent, 0xFFFF);
    push(2.0L);
    run({0xD9, 0xFA});
    EXPECT_EQ(st0(), 1.41421356237309504880L);

    SetUp();
    control(0x0B7F);  // round up
    push(-2.5L);
    run({0xD9, 0xFC});  // frndint
    EXPECT_EQ(st0(), -2.0L);
    EXPECT_EQ(sw() & 0x20, 0x20u);
}

TEST_F(edges, TranscendentalEdges)
{
    const long double inf = __builtin_infl(), pi = 3.14159265358979323851L;
    struct row {
        const char* what;
        uint8_t op;           // the second byte of D9 xx
        long double y, x;     // st(1), st(0) before (y NaN: not pushed)
        long double want;     // st(0) after
        uint32_t sw_mask, sw;  // status bits that must hold
    };
    const long double none = __builtin_nanl("");
    const row rows[] = {
        {"fsin of 2^-41 is the argument", 0xFE, none, 0x1p-41L, 0x1p-41L, 0x0620, 0x0220},
        {"fsin of 2^63 is left to be reduced", 0xFE, none, 0x1p63L, 0x1p63L, 0x0400, 0x0400},
        {"fcos of 0 is 1, exactly", 0xFF, none, 0.0L, 1.0L, 0x0620, 0},
        {"fcos of 2^-41 is 1, inexact", 0xFF, none, 0x1p-41L, 1.0L, 0x0620, 0x0020},
        {"fptan of 0 pushes 1", 0xF2, none, 0.0L, 1.0L, 0x0021, 0},
        {"fpatan of +0 over -2 is pi", 0xF3, 0.0L, -2.0L, pi, 0x0221, 0x0220},
        {"fpatan of 1 over 1 is pi/4", 0xF3, 1.0L, 1.0L, pi / 4, 0x0021, 0x0020},
        {"fpatan of 1 over -1 is 3pi/4", 0xF3, 1.0L, -1.0L, 2.35619449019234492885L, 0x0021, 0x0020},
        {"f2xm1 of 0.5 is sqrt(2) - 1", 0xF0, none, 0.5L, 0.41421356237309504880L, 0x0021, 0x0020},
        {"f2xm1 of -infinity is -1", 0xF0, none, -inf, -1.0L, 0x0021, 0},
        {"f2xm1 of 2 is left", 0xF0, none, 2.0L, 2.0L, 0x0021, 0x0020},
        {"fyl2x of 8 and 3 is 9, exactly", 0xF1, 3.0L, 8.0L, 9.0L, 0x0021, 0},
        {"fyl2xp1 of -0.5 and 3 is -3, exactly", 0xF9, 3.0L, -0.5L, -3.0L, 0x0021, 0},
        {"fsqrt of 4 is 2, exactly", 0xFA, none, 4.0L, 2.0L, 0x0021, 0},
    };
    for (const auto& r : rows) {
        SetUp();
        if (r.y == r.y)
            push(r.y);
        push(r.x);
        run({0xD9, r.op});
        EXPECT_EQ(st0(), r.want) << r.what;
        EXPECT_EQ(sw() & r.sw_mask, r.sw) << r.what;
    }

    // fptan of +infinity, masked: the indefinite in st(1) and st(0).
    SetUp();
    push(inf);
    run({0xD9, 0xF2});
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(st(i)->exponent, 0xFFFF);
        EXPECT_EQ(st(i)->sig_hi, 0xC0000000u);
    }
    EXPECT_EQ(sw() & 0x01, 0x01u);

    // fyl2x of 1 and +infinity is invalid.
    SetUp();
    push(inf);
    push(1.0L);
    run({0xD9, 0xF1});
    EXPECT_EQ(sw() & 0x01, 0x01u);
    EXPECT_EQ(st(0)->exponent, 0xFFFF);

    // The sine of the 64-bit pi/2 (just above pi/2) is exactly 1; the
    // tangent of the value just below it is 1 / (pi/2 - x), about 1.2e19.
    SetUp();
    fpu_register half_pi = CONST_PI2;
    long double x;
    memcpy(&x, &half_pi, 10);
    push(x);
    run({0xD9, 0xFE});
    EXPECT_EQ(st0(), 1.0L);
    SetUp();
    half_pi.sig_lo--;
    memcpy(&x, &half_pi, 10);
    push(x);
    run({0xD9, 0xF2});
    long double t;
    memcpy(&t, st(1), 10);
    EXPECT_EQ(t, 11999410226317442932.763L);
}

}  // namespace
