// Self-tests of the partition scan on a disk whose tables name partitions
// past its end, made by the guest test on the host (ide_disk.py
// --past-the-end): a pattern disk of 16384 sectors (sector s holds the word
// s) with
//   hda1 at 100, 2000 sectors;
//   hda2 extended at 2100: hda5 at 2116, 1000 sectors; a second link whose
//     partition starts at 23200 (not registered) and whose next link is at
//     32100 (not read);
//   hda3 a BSD partition at 6000 of 20000 sectors (cut to 10384) whose label
//     gives hda7 at 6000, 2000 sectors; hda8 at 10000, 9000 sectors (cut to
//     6384); slices at 16384 and 30000 (not registered);
//   hda4 at 40000 (not registered);
//   the old disk manager's entries: hda11 at 4096 of 0xffffffff sectors (cut
//     to 12288), hda12 at 8000 of 0x80000000 (cut to 8384), hda13 at
//     0xffffff00 (not registered).
// "selftest_part_bad=N" names the first of ten blocks of hda the host made
// unreadable. Without that disk the tests pass without checking anything.
#include "selftest.h"
#include "ide_pattern_disk.h"
#include <vemox/genhd.h>
#include <vemox/ide.h>
#include <vemox/slab.h>

namespace {

using namespace ide_pattern;

constexpr long DISK_SECTORS = 16384;

bool have_disk()
{
    ide_drive* drive = get_info_ptr(HDA);
    if (!drive || !drive->part || drive->part[0].nr_sects != DISK_SECTORS || drive->part[1].start_sect != 100) {
        printk("partscan selftest: no past-the-end disk on hda, nothing checked\n");
        return false;
    }
    return true;
}

// The /proc/partitions line of a name: its size in KB, or -1 without one.
long listed_size(const char* text, const char* name)
{
    size_t len = strlen(name);
    for (const char* line = text; const char* end = strchr(line, '\n'); line = end + 1) {
        // "%4d  %4d %10d %-8s ...": the size in columns 11-20, the name from 22.
        if (end - line <= 22 + long(len) || strncmp(line + 22, name, len) || line[22 + len] != ' ')
            continue;
        const char* size = line + 11;
        while (*size == ' ')
            size++;
        return simple_strtol(size, nullptr, 10);
    }
    return -1;
}

SELFTEST(partscan_only_what_lies_on_the_disk_is_listed)
{
    if (!have_disk())
        return 0;
    int failures = 0;
    char* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!page)
        return CHECK(page != nullptr);
    page[get_partition_list(page)] = 0;
    static const struct {
        const char* name;
        long kb;
    } want[] = {
        {"hda", 8192}, {"hda1", 1000}, {"hda2", 1}, {"hda3", 5192}, {"hda5", 500},
        {"hda7", 1000}, {"hda8", 3192}, {"hda11", 6144}, {"hda12", 4192},
        {"hda4", -1}, {"hda6", -1}, {"hda9", -1}, {"hda10", -1}, {"hda13", -1},
    };
    for (const auto& w : want) {
        long got = listed_size(page, w.name);
        if (got != w.kb)
            printk("partscan: %s listed with %ld KB, not %ld\n", w.name, got, w.kb);
        failures += CHECK(got == w.kb);
    }
    kfree(page);
    return failures;
}

SELFTEST(partscan_cut_partition_reads_to_the_disk_end)
{
    if (!have_disk())
        return 0;
    int failures = 0;
    kdev_t hda8 = MKDEV(3, 8);
    invalidate_buffers(hda8);
    // Its last block holds the disk's last two sectors.
    buffer_head* bh = bread(hda8, 3191, 1024);
    failures += CHECK(bh != nullptr);
    if (bh) {
        failures += CHECK(sector_holds(bh->b_data, DISK_SECTORS - 2));
        failures += CHECK(sector_holds(bh->b_data + 512, DISK_SECTORS - 1));
    }
    brelse(bh);
    // The next one is refused before it reaches the drive.
    bh = bread(hda8, 3192, 1024);
    failures += CHECK(bh == nullptr);
    brelse(bh);
    return failures;
}

// Reads that the drive fails, one after another: each climbs the retry
// ladder with its resets; the console gets a bounded number of lines (the
// guest test counts them).
SELFTEST(partscan_repeated_drive_errors)
{
    int first = command_line_number("selftest_part_bad=");
    if (first < 0 || !have_disk())
        return 0;
    int failures = 0;
    invalidate_buffers(HDA);
    for (int i = 0; i < 10; i++) {
        buffer_head* bh = bread(HDA, first + i, 1024);
        failures += CHECK(bh == nullptr);
        brelse(bh);
    }
    // The drive serves again afterwards.
    buffer_head* bh = bread(HDA, first + 10, 1024);
    failures += CHECK(bh != nullptr && sector_holds(bh->b_data, 2 * unsigned(first + 10)));
    brelse(bh);
    return failures;
}

}  // namespace
