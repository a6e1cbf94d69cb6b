// Where the stand-in loader puts the kernel image and the RAM disk, for the
// layouts QEMU produces (modules right after the loader at 1 MB) and for the
// ones it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "placement.h"

namespace {

using boot::Layout;
using boot::Plan;
using boot::PlanError;

constexpr uint32_t MB = 0x100000;
constexpr uint32_t KB = 1024;
constexpr uint32_t LOADER_END = 0x105000;

// As QEMU lays it out: loader at 1 MB, one page of module list and strings,
// then each module page-aligned after the previous one.
Layout qemu_layout(uint32_t mem_mb, uint32_t kernel_size, uint32_t initrd_size)
{
    Layout l{};
    l.mem_top = uint64_t(mem_mb) * MB - 128 * KB;  // the firmware keeps 128 KB
    l.loader = {MB, LOADER_END};
    uint32_t at = LOADER_END + 0x1000;
    l.kernel = {at, at + kernel_size};
    if (initrd_size) {
        at = (l.kernel.end + 0xFFF) & ~0xFFFu;
        l.has_initrd = true;
        l.initrd = {at, at + initrd_size};
    }
    return l;
}

struct Case {
    const char* name;
    uint32_t mem_mb, kernel_size, initrd_size;
    uint32_t initrd_dest;  // expected, when it fits
};

TEST(BootPlacement, RamDiskGoesPageAlignedToTheTopOfMemory)
{
    const Case cases[] = {
        {"-m 4", 4, 400 * KB, 300 * KB + 123, 0x394000},  // the partial page rounds down
        {"-m 64", 64, 900 * KB, 4 * MB, 0x3FE0000 - 4 * MB},
        {"-m 256", 256, 1200 * KB, 16 * MB + 1, 0xFFE0000 - 16 * MB - 0x1000},
        // Above 896 MB the kernel maps nothing directly.
        {"-m 1024", 1024, 1200 * KB, 8 * MB, 0x38000000 - 8 * MB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p = boot::plan_placement(qemu_layout(c.mem_mb, c.kernel_size, c.initrd_size));
        ASSERT_EQ(p.error, PlanError::none) << boot::plan_error_text(p.error);
        EXPECT_EQ(p.kernel_src, LOADER_END + 0x1000);
        EXPECT_EQ(p.kernel_size, c.kernel_size);
        EXPECT_EQ(p.initrd_dest, c.initrd_dest);
        EXPECT_EQ(p.initrd_size, c.initrd_size);
        EXPECT_EQ(p.initrd_dest % boot::PAGE_SIZE, 0u);
    }
}

TEST(BootPlacement, WithoutRamDiskOnlyTheKernelMoves)
{
    for (uint32_t mem : {4u, 64u, 256u, 1024u}) {
        SCOPED_TRACE(mem);
        Plan p = boot::plan_placement(qemu_layout(mem, 700 * KB, 0));
        ASSERT_EQ(p.error, PlanError::none);
        EXPECT_EQ(p.kernel_size, 700 * KB);
        EXPECT_EQ(p.initrd_src, 0u);
        EXPECT_EQ(p.initrd_dest, 0u);
        EXPECT_EQ(p.initrd_size, 0u);
    }
}

TEST(BootPlacement, RamDiskMayOverlapItsOwnOldPlace)
{
    // -m 4 nearly full: the RAM disk moves up by less than its size.
    Layout l = qemu_layout(4, 400 * KB, 2 * MB);
    Plan p = boot::plan_placement(l);
    ASSERT_EQ(p.error, PlanError::none);
    EXPECT_GT(p.initrd_dest, l.initrd.start);
    EXPECT_LT(p.initrd_dest, l.initrd.end);
    EXPECT_GE(p.initrd_dest, uint32_t(BOOT_KERNEL_DEST) + p.kernel_size);
}

TEST(BootPlacement, RefusesWhatDoesNotFit)
{
    struct Bad {
        const char* name;
        Layout layout;
        PlanError error;
    };
    Layout too_big_initrd = qemu_layout(4, 600 * KB, 2560 * KB);
    Layout kernel_beyond_memory = qemu_layout(4, 600 * KB, 0);
    kernel_beyond_memory.mem_top = MB + 500 * KB;
    Layout empty_kernel = qemu_layout(64, 0, 0);
    Layout empty_initrd = qemu_layout(64, 600 * KB, 0);
    empty_initrd.has_initrd = true;
    empty_initrd.initrd = {0x200000, 0x200000};
    // A RAM disk lying above 896 MB must come down over the kernel module.
    Layout high = qemu_layout(1024, 600 * KB, 0);
    high.kernel = {0x37F00000, 0x37F00000 + 600 * KB};
    high.has_initrd = true;
    high.initrd = {0x38000000, 0x38000000 + 1 * MB};
    Layout in_boot_area = qemu_layout(64, 600 * KB, 0);
    in_boot_area.kernel = {0x80000, 0x80000 + 600 * KB};
    Layout over_loader = qemu_layout(64, 600 * KB, 0);
    over_loader.kernel = {0x104000, 0x104000 + 600 * KB};
    Layout over_low_page = qemu_layout(64, 600 * KB, 0);
    over_low_page.kernel = {0x6000, 0x9000};

    const Bad cases[] = {
        {"RAM disk too big for -m 4", too_big_initrd, PlanError::initrd_too_big},
        {"kernel beyond the end of memory", kernel_beyond_memory, PlanError::kernel_too_big},
        {"empty kernel", empty_kernel, PlanError::kernel_empty},
        {"empty RAM disk", empty_initrd, PlanError::initrd_empty},
        {"RAM disk would cover the kernel module", high, PlanError::initrd_no_room},
        {"module in the boot area", in_boot_area, PlanError::module_misplaced},
        {"module over the loader", over_loader, PlanError::module_misplaced},
        {"module over the low page", over_low_page, PlanError::module_misplaced},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p = boot::plan_placement(c.layout);
        EXPECT_EQ(p.error, c.error) << boot::plan_error_text(p.error);
        EXPECT_STRNE(boot::plan_error_text(p.error), "unknown error");
    }
}

TEST(BootPlacement, LargestRamDiskQemuLoadsStaysWhereItIs)
{
    // The RAM disk already ends at the top: it keeps its place.
    Layout l = qemu_layout(4, 400 * KB, 0);
    uint32_t start = (l.kernel.end + 0xFFF) & ~0xFFFu;
    l.has_initrd = true;
    l.initrd = {start, uint32_t(l.mem_top)};
    Plan p = boot::plan_placement(l);
    ASSERT_EQ(p.error, PlanError::none);
    EXPECT_EQ(p.initrd_dest, start);
    // Any lower top would bring it down over the kernel module.
    l.mem_top -= boot::PAGE_SIZE;
    EXPECT_EQ(boot::plan_placement(l).error, PlanError::initrd_no_room);
}

// The "initrd=" option puts the RAM disk where it names: right after the
// kernel, over its own old place if need be, but never below the kernel's
// end, unaligned or past the top.
TEST(BootPlacement, RamDiskAtTheAskedPlace)
{
    Layout l = qemu_layout(4096, 2 * MB, 1500 * KB);
    l.mem_top = 0xBFFE0000;  // what QEMU gives below 4 GB
    const struct {
        uint32_t at;
        PlanError error;
    } cases[] = {
        {0x394000, PlanError::none},  // overlaps the module's own place
        {0x10000000, PlanError::none},
        {0x394800, PlanError::initrd_bad_address},
        {MB + 2 * MB - 0x1000, PlanError::initrd_bad_address},  // inside the kernel's copy
        {0x38000000 - 1000 * KB, PlanError::initrd_bad_address},  // beyond direct mapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        l.initrd_at = c.at;
        Plan p = boot::plan_placement(l);
        EXPECT_EQ(p.error, c.error) << boot::plan_error_text(p.error);
        if (c.error == PlanError::none) {
            EXPECT_EQ(p.initrd_dest, c.at);
            EXPECT_EQ(p.initrd_src, l.initrd.start);
        }
    }
    // Not over the kernel module still waiting to be copied.
    l.kernel.end += 8 * MB;
    l.initrd = {l.kernel.end, l.kernel.end + 1500 * KB};
    l.initrd_at = (MB + 10 * MB + 0xFFF) & ~0xFFFu;  // after the kernel's end, over the module
    EXPECT_EQ(boot::plan_placement(l).error, PlanError::initrd_no_room);
}

TEST(BootPlacement, InitrdOptionOfTheKernelModuleString)
{
    const struct {
        const char* s;
        bool found, malformed;
        uint32_t at;
    } cases[] = {
        {"/b/kernel-enterprise initrd=0x394000", true, false, 0x394000},
        {"/b/kernel video=800x600x16 initrd=4096", true, false, 4096},
        {"/b/kernel video=800x600x16", false, false, 0},
        {"/b/initrd=0x1000", false, false, 0},  // the file name is no option
        {"/b/kernel initrd=0x", false, true, 0},
        {"/b/kernel initrd=12ab", false, true, 0},
        {"/b/kernel initrd=0x100000000", false, true, 0},
        {nullptr, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s ? c.s : "(null)");
        uint32_t at = 0;
        bool malformed = true;
        EXPECT_EQ(boot::find_initrd_option(c.s, &at, &malformed), c.found);
        EXPECT_EQ(malformed, c.malformed);
        if (c.found) {
            EXPECT_EQ(at, c.at);
        }
    }
}

// move_bytes must behave as memmove for every overlap, alignment and tail.
TEST(BootMoveBytes, OverlappingMovesInBothDirections)
{
    for (int src_off : {0, 1, 4, 7}) {
        for (int shift : {-9, -4, -3, -1, 1, 2, 4, 13, 600}) {
            for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 64u, 255u}) {
                std::vector<uint8_t> buf(2048), want;
                for (size_t i = 0; i < buf.size(); i++)
                    buf[i] = uint8_t(i * 7 + 3);
                want = buf;
                int dst_off = 700 + src_off + shift;
                std::memmove(&want[dst_off], &want[700 + src_off], n);
                boot::move_bytes(&buf[dst_off], &buf[700 + src_off], n);
                ASSERT_EQ(buf, want) << "src " << src_off << " shift " << shift << " n " << n;
            }
        }
    }
}

}  // namespace
