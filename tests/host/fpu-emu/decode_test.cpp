// Decoding on fake frames: prefixes, ModR/M, SIB and displacements in
// 32-bit and 16-bit addressing, segments of flat, virtual-8086 and
// segmented code, the room an operand has, the pending-error rule, the
// look-ahead and the aborts.
#include <gtest/gtest.h>
#include <cstring>
#include <stdexcept>
#include "fpu_seam.h"
#include <asm/math_emu.h>

namespace {

constexpr uint32_t CODE = 0x08048000;

struct decode : ::testing::Test {
    emu_frame f {};
    void SetUp() override
    {
        seam::fresh_state().frame = &f;
        f = seam::user_frame(CODE);
    }
    void code(std::initializer_list<uint8_t> bytes, uint32_t at = CODE)
    {
        auto& m = seam::map(at, bytes.size() + 1);
        std::copy(bytes.begin(), bytes.end(), m.begin());
        m[bytes.size()] = 0x90;
    }
    // Runs fn with math_abort's exit in place: the signal it sent, or 0.
    template <typename F>
    int guarded(F fn)
    {
        uint32_t env[FPU_JMPBUF_WORDS];
        seam::state().abort_env = env;
        if (fpu_setjmp(env))
            return seam::signals.back();
        fn();
        return 0;
    }
    int emulate()
    {
        FPU_emulate(&f);
        return seam::signals.empty() ? 0 : seam::signals.back();
    }
    void push_one()
    {
        // st(0) = 1.0
        i387_soft_state& s = seam::state();
        s.top = 7;
        s.registers[7] = CONST_1;
        s.tag_word = 0x3FFF;
    }
};

TEST_F(decode, PrefixesLastOverrideWinsRepeatsIgnored)
{
    code({0x66, 0x67, 0x2E, 0x3E, 0xF2, 0x26, 0xF3, 0x64, 0xD8, 0xC1});
    u8 byte;
    u32 eip = CODE;
    fpu_addr_modes m {};
    ASSERT_EQ(guarded([&] { EXPECT_EQ(valid_prefix(&byte, &eip, &m), 1); }), 0);
    EXPECT_EQ(byte, 0xD8);
    EXPECT_EQ(eip, CODE + 8);
    EXPECT_EQ(m.op_size, 0x66);
    EXPECT_EQ(m.addr_size, 0x67);
    EXPECT_EQ(m.segment, PREFIX_FS);

    code({0x3E, 0x90});
    eip = CODE;
    EXPECT_EQ(valid_prefix(&byte, &eip, &m), 0);
    EXPECT_EQ(byte, 0x90);
    EXPECT_EQ(eip, CODE);
    code({0x9B});
    EXPECT_EQ(valid_prefix(&byte, &eip, &m), 1);
    EXPECT_EQ(eip, CODE);
}

TEST_F(decode, ThirtyTwoBitForms)
{
    f.regs.eax = 0x100, f.regs.ecx = 0x10, f.regs.ebp = 0x5000, f.regs.esi = 0x7;
    struct row {
        std::initializer_list<uint8_t> tail;  // after the ModR/M byte
        uint8_t modrm;
        uint32_t address, length;
    };
    const row rows[] = {
        {{}, 0x00, 0x100, 0},                                      // [eax]
        {{0x78, 0x56, 0x34, 0x12}, 0x05, 0x12345678, 4},           // [disp32]
        {{0xFF}, 0x40, 0xFF, 1},                                   // [eax - 1]
        {{0x00, 0x10, 0x00, 0x00}, 0x86, 0x1007, 4},               // [esi + disp32]
        {{0x25, 0x00, 0x20, 0x00, 0x00}, 0x04, 0x2000, 5},         // SIB base 5, mod 0: disp32 only
        {{0x25, 0x08}, 0x44, 0x5008, 2},                           // SIB base 5, mod 1: ebp + disp8
        {{0x8D, 0x00, 0x01, 0x00, 0x00}, 0x04, 0x100 + 0x40, 5},   // disp32 + ecx * 4
        {{0x06}, 0x04, 0x7 + 0x100, 1},                            // [esi + eax * 1]
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> bytes = {0xD9, r.modrm};
        bytes.insert(bytes.end(), r.tail.begin(), r.tail.end());
        auto& m = seam::map(CODE, bytes.size());
        std::copy(bytes.begin(), bytes.end(), m.begin());
        u32 eip = CODE + 2;
        fpu_pointer p {};
        fpu_addr_modes modes {0, 0, PREFIX_DEFAULT, MODE_FLAT};
        u32 a = 0;
        ASSERT_EQ(guarded([&] { a = FPU_get_address(r.modrm, &eip, &p, modes); }), 0);
        EXPECT_EQ(a, r.address) << std::hex << int(r.modrm);
        EXPECT_EQ(p.offset, r.address);
        EXPECT_EQ(p.selector, 0x2Bu);
        EXPECT_EQ(eip, CODE + 2 + r.length);
    }
}

TEST_F(decode, SixteenBitBpFormsUseSsUnlessOverridden)
{
    seam::ldt = {0, seam::descriptor(0x10000, 0xFFFF, false, 0x200),
                 seam::descriptor(0x20000, 0xFFFF, false, 0x200)};
    f.regs.oldss = 0x0F, f.regs.ds = 0x17;
    f.regs.ebp = 0x100;
    code({0xD8, 0x46, 0x04});
    u32 eip = CODE + 2;
    fpu_pointer p {};
    u32 a = 0;
    ASSERT_EQ(guarded([&] { a = FPU_get_address_16(0x46, &eip, &p, {0, 0, PREFIX_DEFAULT, MODE_PM16}); }), 0);
    EXPECT_EQ(a, 0x10104u);
    EXPECT_EQ(p.selector, 0x0Fu);
    EXPECT_EQ(p.offset, 0x104u);
    eip = CODE + 2;
    ASSERT_EQ(guarded([&] { a = FPU_get_address_16(0x46, &eip, &p, {0, 0, PREFIX_DS, MODE_PM16}); }), 0);
    EXPECT_EQ(a, 0x20104u);
    EXPECT_EQ(p.selector, 0x17u);
}

TEST_F(decode, Vm86OffsetWrapsBeforeTheSegmentBase)
{
    f.regs.eflags |= 0x20000;
    f.vm86_ds = 0x1000;
    f.regs.ebx = 0xFFFF, f.regs.esi = 0x0002;
    code({0xD8, 0x00});
    u32 eip = CODE + 2;
    fpu_pointer p {};
    u32 a = 0;
    ASSERT_EQ(guarded([&] { a = FPU_get_address_16(0x00, &eip, &p, {0, 0, PREFIX_DEFAULT, MODE_VM86}); }), 0);
    EXPECT_EQ(p.offset, 0x0001u);
    EXPECT_EQ(a, 0x10001u);
    EXPECT_EQ(p.selector, 0x1000u);
}

TEST_F(decode, OperandRoomFromLimitsGranularityAndDirection)
{
    struct row {
        uint64_t desc;
        uint32_t offset;
        uint8_t opcode, modrm;  // a load (D9 /0), a store (D9 /2) or a compare (D8 /2)
        int room;
    };
    const row rows[] = {
        {seam::descriptor(0, 0xFFFFF, true, 0x200), 0xFFFFFF00, 0xD9, 0x00, 255},  // 4 GB
        {seam::descriptor(0x1000, 0x1003, false, 0x200), 0x1002, 0xD9, 0x00, 2},
        {seam::descriptor(0x1000, 0x1003, false, 0x200), 0x1004, 0xD9, 0x00, 0},
        {seam::descriptor(0, 0x0FFF, false, 0x600), 0x0FFF, 0xD9, 0x00, 0},     // expand-down
        {seam::descriptor(0, 0x0FFF, false, 0x600), 0xFFFFE, 0xD9, 0x00, 2},
        {seam::descriptor(0, 0x0FFF, false, 0x600), 0x2000, 0xD9, 0x00, 255},
        {seam::descriptor(0, 0xFFFF, false, 0x000), 0x10, 0xD9, 0x10, 0},       // store, read-only
        {seam::descriptor(0, 0xFFFF, false, 0x000), 0x10, 0xD8, 0x10, 255},     // compare reads
        {seam::descriptor(0, 0xFFFF, false, 0x800), 0x10, 0xD9, 0x00, 0},       // execute-only code
        {seam::descriptor(0, 0xFFFF, false, 0xA00), 0x10, 0xD9, 0x00, 255},     // readable code
    };
    for (const auto& r : rows) {
        seam::ldt = {0, r.desc};
        f.regs.ds = 0x0F;
        f.regs.eax = long(r.offset);
        code({r.opcode, r.modrm});
        u32 eip = CODE + 2;
        fpu_pointer p {};
        ASSERT_EQ(guarded([&] { FPU_get_address(r.modrm, &eip, &p, {0, 0, PREFIX_DEFAULT, MODE_PM32}); }), 0);
        EXPECT_EQ(seam::state().operand_room, r.room) << std::hex << r.offset;
    }
}

TEST_F(decode, TwoBytesOfRoomRefuseAFourByteOperand)
{
    // A 32-bit code segment and a data segment ending two bytes after eax.
    seam::ldt = {0, seam::descriptor(0, 0xFFFFF, true, 0x00400A00), seam::descriptor(0, 0x1003, false, 0x200)};
    f.regs.cs = 0x0F, f.regs.ds = 0x17;
    f.regs.eax = 0x1002;
    push_one();
    code({0xD8, 0x00});  // fadd dword [eax]
    EXPECT_EQ(emulate(), 11);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE);
    EXPECT_EQ(seam::trap_no, 16);
    seam::signals.clear();
    f.regs.eax = 0x1000;  // four bytes: st(0) = 1 + 2
    auto& m = seam::map(0x1000, 4);
    const float two = 2.0f;
    memcpy(m.data(), &two, 4);
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(seam::state().registers[7].exponent, 0x4000);
    EXPECT_EQ(seam::state().registers[7].sig_hi, 0xC0000000u);
}

TEST_F(decode, StoresThroughCsAreRefusedInFlatCode)
{
    code({0x2E, 0xD9, 0x10});  // fst dword cs:[eax]
    EXPECT_EQ(emulate(), 11);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE);
    seam::signals.clear();
    push_one();
    code({0x2E, 0xD8, 0x10});  // fcom dword cs:[eax] only reads
    auto& m = seam::map(0, 4);
    const float one = 1.0f;
    memcpy(m.data(), &one, 4);
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(seam::state().status_word & 0x4500, 0x4000u);  // equal
}

TEST_F(decode, PendingErrorExemptions)
{
    struct row {
        std::initializer_list<uint8_t> bytes;
        int signal;
    };
    const row rows[] = {
        {{0xDB, 0xE2}, 0},        // fnclex
        {{0xDB, 0xE3}, 0},        // fninit
        {{0xDF, 0xE0}, 0},        // fnstsw ax
        {{0xDB, 0xE0}, 0},        // the other no-wait controls
        {{0xD9, 0x38}, 0},        // fnstcw [eax]
        {{0xDD, 0x30}, 0},        // fnsave [eax]
        {{0xD8, 0xC1}, 8},        // fadd: the error is delivered
        {{0x9B}, 8},              // fwait
        {{0x66, 0xD9, 0xE8}, 8},  // fld1, eip left on the prefix
        {{0xD9, 0xF8}, 8},
    };
    for (const auto& r : rows) {
        SetUp();
        i387_soft_state& s = seam::state();
        s.control_word = 0x037E;  // invalid operation unmasked
        s.status_word = 0x8081;
        code(r.bytes);
        seam::map(0, 108);
        f.regs.eax = 0;  // fnstsw ax of an earlier row changed it
        EXPECT_EQ(emulate(), r.signal) << std::hex << int(*r.bytes.begin());
        if (r.signal == 8) {
            EXPECT_EQ(uint32_t(f.regs.eip), CODE);
            EXPECT_EQ(s.status_word, 0x8081u);
        } else if (r.signal == 0) {
            EXPECT_EQ(uint32_t(f.regs.eip), CODE + r.bytes.size());
        }
    }
}

TEST_F(decode, LookAheadRunsUntilANonCoprocessorByte)
{
    code({0xD9, 0xE8, 0x9B, 0xD9, 0xEE, 0xDE, 0xC1, 0x90});  // fld1; fwait; fldz; faddp
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE + 7);
    EXPECT_EQ(seam::state().instr_offset, CODE + 5);
    EXPECT_EQ(seam::state().instr_selector, 0x23u | (0x6C1u << 16));
    EXPECT_EQ(FPU_gettag0(), TAG_Valid);

    SetUp();
    seam::traced = true;
    code({0xD9, 0xE8, 0xD9, 0xE8});
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE + 2);

    // With the trap flag set, each emulated instruction ends in the
    // single-step trap the coprocessor would give.
    SetUp();
    f.regs.eflags = 0x302;
    code({0xD9, 0xE8, 0xD9, 0xE8});
    EXPECT_EQ(emulate(), 5);
    EXPECT_EQ(seam::trap_no, 1);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE + 2);
    seam::signals.clear();
    f.regs.eip = CODE;
    code({0xD8, 0xC1});  // fadd of an empty register: still one step
    EXPECT_EQ(emulate(), 5);
}

TEST_F(decode, FirstInstructionFindsTheInitialState)
{
    seam::used_math = false;
    memset(seam::state_area, 0xAA, 108);
    f.regs.eax = 0x12345678;
    code({0xDF, 0xE0});
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(uint32_t(f.regs.eax), 0x12340000u);
    EXPECT_EQ(seam::state().control_word, 0x037Fu);
    EXPECT_TRUE(seam::used_math);
}

TEST_F(decode, CodeSegments)
{
    // A 16-bit code segment of the local table: eip is segment-relative.
    seam::ldt = {seam::descriptor(0x40000, 0xFFFF, false, 0xA00)};
    f.regs.cs = 0x07;
    f.regs.eip = 0x10;
    code({0xD9, 0xE8}, 0x40010);
    EXPECT_EQ(emulate(), 0);
    EXPECT_EQ(uint32_t(f.regs.eip), 0x12u);
    EXPECT_EQ(seam::state().instr_offset, 0x10u);

    // Past its limit.
    SetUp();
    seam::ldt = {seam::descriptor(0x40000, 0x10, false, 0xA00)};
    f.regs.cs = 0x07;
    f.regs.eip = 0x10;
    code({0xD9, 0xE8}, 0x40010);
    EXPECT_EQ(emulate(), 11);

    // A selector of the global table other than the user segments.
    SetUp();
    f.regs.cs = 0x1B;
    code({0xD9, 0xE8});
    EXPECT_EQ(emulate(), 4);
    EXPECT_NE(seam::log.find("Unsupported addressing mode"), std::string::npos);

    // No local table entry behind the selector.
    SetUp();
    f.regs.cs = 0x3F;
    EXPECT_EQ(emulate(), 11);

    SetUp();
    f.regs.cs = 0x10;
    EXPECT_THROW(emulate(), std::runtime_error);
    EXPECT_NE(seam::log.find("math_emulate: 0010:08048000"), std::string::npos);
}

TEST_F(decode, InstructionBytesOutsideTheUserRange)
{
    seam::addr_limit = CODE + 1;
    code({0xD9, 0xE8});
    EXPECT_EQ(emulate(), 11);
    EXPECT_EQ(uint32_t(f.regs.eip), CODE);
}

TEST_F(decode, IllegalForms)
{
    for (uint8_t b : {0xDA, 0xDB, 0xDD, 0xDF}) {
        SetUp();
        push_one();
        code({b, uint8_t(b == 0xDD ? 0xF0 : b == 0xDF ? 0xE8 : 0xC0)});
        EXPECT_EQ(emulate(), 4) << std::hex << int(b);
        EXPECT_EQ(uint32_t(f.regs.eip), CODE);
    }
    SetUp();
    code({0xD9, 0xD1});  // only D9 D0 is fnop
    EXPECT_EQ(emulate(), 4);
}

TEST_F(decode, SaveAndRestoreRotateByTop)
{
    i387_soft_state& s = seam::state();
    for (int n = 0; n < 8; n++) {
        s.registers[n] = CONST_1;
        s.registers[n].sig_lo = uint32_t(n);
    }
    s.top = 3;
    s.tag_word = 0x0000;
    auto& area = seam::map(0x30000000, 108);
    ASSERT_EQ(save_i387_soft(seam::state_area, reinterpret_cast<void*>(0x30000000)), 1);
    const int order[8] = {3, 4, 5, 6, 7, 0, 1, 2};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(area[28 + 10 * i], order[i]);
    uint32_t sw;
    memcpy(&sw, &area[4], 4);
    EXPECT_EQ(sw, 0xFFFF1800u);
    // Restoring recomputes the tags of the non-empty registers.
    area[28 + 9] = 0;  // st(0) = physical 3: exponent 0 with a significand: special
    area[28 + 8] = 0;
    memset(seam::state_area, 0, 108);
    ASSERT_EQ(restore_i387_soft(seam::state_area, reinterpret_cast<void*>(0x30000000)), 0);
    EXPECT_EQ(s.top, 3);
    EXPECT_EQ(FPU_gettag(3), TAG_Special);
    EXPECT_EQ(FPU_gettag(4), TAG_Valid);
    // An area that runs past the user range.
    seam::addr_limit = 0x30000000 + 100;
    EXPECT_EQ(save_i387_soft(seam::state_area, reinterpret_cast<void*>(0x30000000)), -1);
    EXPECT_EQ(seam::signals.back(), 11);
}

}  // namespace
