// The range-register encodings of the four families, the alignment test,
// the /proc/mtrr line and the command parser.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "../../../i386/mtrr.h"

using namespace mtrr;

namespace {

TEST(MtrrEncodings, IntelVariableRanges)
{
    // A 4 MiB write-combining range at 0xd8000000.
    u32 mask = intel_mask(0x400000);
    EXPECT_EQ(mask, 0xffc00800u);
    range r = intel_decode(0xd8000000 | 1, mask);
    EXPECT_EQ(r.base, 0xd8000000ul);
    EXPECT_EQ(r.size, 0x400000ul);
    EXPECT_EQ(r.type, 1u);
    // Without the valid bit the register is free, whatever the base says.
    r = intel_decode(0xd8000006, mask & ~0x800u);
    EXPECT_EQ(r.size, 0ul);
    EXPECT_EQ(r.base, 0ul);
    EXPECT_EQ(intel_mask(0), 0u);
}

TEST(MtrrEncodings, AmdK6Halves)
{
    struct {
        unsigned long base, size;
        unsigned type;
    } cases[] = {{0x00000000, 0x20000, 0}, {0xe0000000, 0x400000, 1}, {0x08000000, 0x8000000, 0}};
    for (auto& c : cases) {
        u32 half = amd_encode(c.base, c.size, c.type);
        range r = amd_decode(half);
        EXPECT_EQ(r.base, c.base);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.type, c.type);
    }
    EXPECT_EQ(amd_encode(0xe0000000, 0x400000, 1), 0xe0000000u | 0x1ff80u | 2u);
    EXPECT_EQ(amd_encode(0x1000000, 0, 1), 0u);
    EXPECT_EQ(amd_decode(0xe0000000).size, 0ul);  // neither type bit: free
}

TEST(MtrrEncodings, CyrixArrs)
{
    // ARR0-ARR6 count 4 KiB units, ARR7 256 KiB units; the size code is the
    // number of significant bits.
    cyrix_arr a = cyrix_encode(0, 0x000a0000, 0x20000, 1);
    EXPECT_EQ(a.b0, 0x00);
    EXPECT_EQ(a.b1, 0x0a);
    EXPECT_EQ(a.b2, 0x06);  // 0x20000 >> 12 = 32: 6 bits
    EXPECT_EQ(a.rcr, 9);
    range r = cyrix_decode(0, a.b0, a.b1, a.b2, a.rcr);
    EXPECT_EQ(r.base, 0xa0000ul);
    EXPECT_EQ(r.size, 0x20000ul);
    EXPECT_EQ(r.type, 1u);
    a = cyrix_encode(7, 0x10000000, 0x4000000, 6);
    EXPECT_EQ(a.rcr, 9);
    r = cyrix_decode(7, a.b0, a.b1, a.b2, a.rcr);
    EXPECT_EQ(r.base, 0x10000000ul);
    EXPECT_EQ(r.size, 0x4000000ul);
    EXPECT_EQ(r.type, 6u);
    // The control values of each type, both register groups.
    unsigned low[] = {1, 9, 8, 8, 24, 8, 8}, high[] = {0, 8, 9, 9, 25, 9, 9};
    for (unsigned t = 0; t < 7; t++) {
        EXPECT_EQ(cyrix_encode(3, 0x100000, 0x1000, t).rcr, low[t]) << t;
        EXPECT_EQ(cyrix_encode(7, 0x100000, 0x40000, t).rcr, high[t]) << t;
    }
    EXPECT_EQ(cyrix_decode(2, 0, 0, 0, 1).size, 0ul);
    EXPECT_EQ(cyrix_decode(2, 0, 0x10, 0x01, 24).type, 4u);
}

TEST(MtrrEncodings, CentaurMcrs)
{
    u32 attrs[7] = {2, 0x13, 0, 0, 0x11, 0, 0x19};
    range r = centaur_decode(u32(-0x800000) | 0x13, 0xe0000000, attrs);
    EXPECT_EQ(r.base, 0xe0000000ul);
    EXPECT_EQ(r.size, 0x800000ul);
    EXPECT_EQ(r.type, 1u);
    // An attribute code no type has: the register reads as free.
    EXPECT_EQ(centaur_decode(u32(-0x800000) | 0x55, 0xe0000000, attrs).size, 0ul);
    EXPECT_EQ(centaur_decode(0, 0, attrs).size, 0ul);
}

TEST(MtrrChecks, AlignedOnSize)
{
    struct {
        unsigned long base, size;
        bool ok;
    } cases[] = {
        {0xa0000, 0x20000, true},    // 128 KiB at a 128 KiB boundary
        {0xa0000, 0x60000, false},   // ends at 1 MiB but 384 KiB is no power of two
        {0x100000, 0x18000, false},  // 96 KiB at 1 MiB
        {0x100000, 0x100000, true},
        {0x180000, 0x100000, false}, // 1 MiB at a 512 KiB boundary
        {0xd8000000, 0x400000, true},
        {0, 0x80000000, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(aligned_on_size(c.base, c.size), c.ok) << std::hex << c.base << " " << c.size;
}

TEST(MtrrText, LinesShowSizeUnits)
{
    char buf[128];
    int n = format_line(buf, 2, 0xd8000000, 0x80000, 1, 1);
    EXPECT_EQ(std::string(buf, size_t(n)), "reg02: base=0xd8000000 (3456MB), size= 512kB: write-combining, count=1\n");
    n = format_line(buf, 0, 0x0, 0x400000, 6, 3);
    EXPECT_EQ(std::string(buf, size_t(n)), "reg00: base=0x00000000 (   0MB), size=   4MB: write-back, count=3\n");
    n = format_line(buf, 7, 0x80000000, 0x80000000, 0, 1);
    EXPECT_EQ(std::string(buf, size_t(n)), "reg07: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n");
    EXPECT_STREQ(attrib_to_str(7), "?");
    EXPECT_STREQ(attrib_to_str(2), "?");
    EXPECT_STREQ(attrib_to_str(5), "write-protect");
}

TEST(MtrrText, CommandParsing)
{
    struct {
        const char* line;
        int result;
        unsigned long base, size;
        unsigned type;
        const char* msg;
    } cases[] = {
        {"base=0xd8000000 size=0x400000 type=write-combining", 0, 0xd8000000, 0x400000, 1, ""},
        {"base=0x100000   size=1048576  type=  write-back", 0, 0x100000, 0x100000, 6, ""},
        // The last character lost to a write without its newline.
        {"base=0xd8000000 size=0x400000 type=write-combinin", -22, 0, 0, 0,
         "mtrr: illegal type: \"write-combinin\"\n"},
        {"bas=1", -22, 0, 0, 0, "mtrr: no \"base=\" in line: \"bas=1\"\n"},
        {"base=1 sz=2", -22, 0, 0, 0, "mtrr: no \"size=\" in line: \"base=1 sz=2\"\n"},
        {"base=1 size=2 write-back", -22, 0, 0, 0, "mtrr: no \"type=\" in line: \"base=1 size=2 write-back\"\n"},
        {"base=1 size=2 type=?", 0, 1, 2, 2, ""},
    };
    for (auto& c : cases) {
        char line[80];
        strcpy(line, c.line);
        range r{};
        char msg[128] = "";
        EXPECT_EQ(parse_command(line, &r, msg), c.result) << c.line;
        EXPECT_STREQ(msg, c.msg) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(r.base, c.base);
            EXPECT_EQ(r.size, c.size);
            EXPECT_EQ(r.type, c.type);
        }
    }
}

}  // namespace
