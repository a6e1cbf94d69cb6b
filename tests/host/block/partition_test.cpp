// Partition tables read from disk images: tables written by sfdisk and
// parted (their own listing is the expected result) and hand-made images of
// the formats no tool here writes (make_partition_images.py).
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_log.h"
#include <vemox/genhd.h>
#include <vemox/init_entries.h>

namespace {

// The disk under test: drives are image files; reads go through the
// partition minor's start, as the block layer maps them.
struct FakeDisk {
    std::vector<std::string> images;  // one per drive; "mem": the bytes below
    std::vector<u8> mem;
    int blksize = 1024;               // blksize_size entry
    int hardsect = 0;                 // hardsect_size entry
    int xlate_result = 0;
    bool start_minus_one = false;
    long whole_disk_sectors = -1;     // -1: the image's size
    long ddo_shift = 0;               // sectors, once the DDO translation is on
    std::vector<std::tuple<int, int, std::string>> xlates;
    std::vector<std::pair<int, bool>> published;  // (major, table or null)
    int live_buffers = 0;
    int forgotten = 0;
    int reads = 0;
    int round_stats = 0;
};
FakeDisk fd;

hd_struct parts[2 * 64];
int sizes[2 * 64];

long image_size(const std::string& name)
{
    if (name == "mem")
        return long(fd.mem.size());
    std::ifstream f(std::string(PARTITION_IMAGES) + "/" + name + ".img", std::ios::binary | std::ios::ate);
    return f.good() ? long(f.tellg()) : 0;
}

void fake_init(gendisk* g)
{
    for (int d = 0; d < g->nr_drives; d++) {
        long n = fd.whole_disk_sectors >= 0 ? fd.whole_disk_sectors : image_size(fd.images[d]) / 512;
        g->part[d << g->minor_shift].nr_sects = n;
        if (fd.start_minus_one)
            g->part[d << g->minor_shift].start_sect = -1;
    }
}

gendisk disk;

}  // namespace

extern int current_minor;

namespace {

const u8* fake_bread(kdev_t dev, int block, int size, void** buf)
{
    fd.reads++;
    int minor = MINOR(dev);
    int drive = minor >> disk.minor_shift;
    if (MAJOR(dev) != unsigned(disk.major) || drive >= int(fd.images.size()))
        return nullptr;
    long long pos = (parts[minor].start_sect + fd.ddo_shift) * 512LL + (long long)block * size;
    if (fd.images[drive] == "mem") {
        if (pos < 0 || pos + size > (long long)fd.mem.size())
            return nullptr;
        // Exactly the block's bytes, so that a read past it is caught.
        auto* data = new std::vector<u8>(fd.mem.begin() + pos, fd.mem.begin() + pos + size);
        fd.live_buffers++;
        *buf = data;
        return data->data();
    }
    std::ifstream f(std::string(PARTITION_IMAGES) + "/" + fd.images[drive] + ".img", std::ios::binary);
    f.seekg(0, std::ios::end);
    if (!f.good() || pos < 0 || pos + size > (long long)f.tellg())
        return nullptr;
    auto* data = new std::vector<u8>(size_t(size));
    f.seekg(pos);
    f.read(reinterpret_cast<char*>(data->data()), size);
    fd.live_buffers++;
    *buf = data;
    return data->data();
}

void fake_brelse(void* buf, int forget)
{
    fd.live_buffers--;
    fd.forgotten += forget != 0;
    delete static_cast<std::vector<u8>*>(buf);
}

const disk_scan_ops fake_ops = {
    fake_bread,
    fake_brelse,
    [](kdev_t) { return fd.blksize; },
    [](kdev_t) { return fd.hardsect; },
    [](int major, int* table) { fd.published.emplace_back(major, table != nullptr); },
    [](kdev_t dev, int xparm, const char* msg) {
        fd.xlates.emplace_back(MINOR(dev), xparm, msg);
        if (fd.xlate_result && xparm == 1)
            fd.ddo_shift = 63;
        return fd.xlate_result;
    },
    [](hd_struct*) { fd.round_stats++; },
};

// Scans the drives as start-up does and returns what was printed, without
// the one-time header line.
std::string scan(std::vector<std::string> images, FakeDisk settings = {})
{
    fd = settings;
    fd.images = std::move(images);
    disk = gendisk{3, "hd", 6, 64, 2, fake_init, parts, sizes, int(fd.images.size()), nullptr, nullptr};
    for (auto& p : parts)
        p = hd_struct{};
    gendisk_head = &disk;
    disk_scan = &fake_ops;
    fake::klog.clear();
    device_setup();
    EXPECT_EQ(fd.live_buffers, 0) << "blocks not given back";
    std::string log = fake::klog;
    const std::string head = "Partition check:\n";
    if (log.compare(0, head.size(), head) == 0)
        log.erase(0, head.size());
    return log;
}

struct Part {
    int minor;
    long start, size;
    int type;
    bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Part& p)
{
    return o << "{" << p.minor << ", " << p.start << ", " << p.size << ", " << p.type << "}";
}

// The partitions found (minors 1..63 of drive 0 with a size).
std::vector<Part> found(int drive = 0)
{
    std::vector<Part> v;
    for (int m = 1; m < 64; m++) {
        const hd_struct& h = parts[drive * 64 + m];
        if (h.nr_sects)
            v.push_back({m, h.start_sect, h.nr_sects, h.part_type});
    }
    return v;
}

// The tool's own listing, as this reader keeps it: extended partitions cut
// to 2 sectors, only the RAID types kept.
std::vector<Part> expected(const std::string& name)
{
    std::ifstream f(std::string(PARTITION_IMAGES) + "/" + name + ".expect");
    std::vector<Part> v;
    int n;
    long start, size;
    std::string type;
    while (f >> n >> start >> size >> type) {
        int t = std::stoi(type, nullptr, 16);
        bool ext = t == 0x5 || t == 0xf || t == 0x85;
        v.push_back({n, start, ext ? std::min(size, 2L) : size, (t == 0x86 || t == 0xfd) ? t : 0});
    }
    return v;
}

TEST(MsdosTable, SfdiskImages)
{
    for (const char* name : {"dos-basic", "dos-two-primaries", "dos-many-logicals", "dos-empty"}) {
        scan({name});
        EXPECT_EQ(found(), expected(name)) << name;
    }
}

TEST(MsdosTable, NamesPrinted)
{
    EXPECT_EQ(scan({"dos-basic"}), " hda: hda1 hda2 hda3 hda4 < hda5 hda6 hda7 >\n");
    EXPECT_EQ(scan({"dos-two-primaries"}), " hda: hda1 hda2 hda3 < hda5 >\n");
    EXPECT_EQ(scan({"dos-empty"}), " hda:\n");
    EXPECT_EQ(scan({"dos-basic", "dos-two-primaries"}),
              " hda: hda1 hda2 hda3 hda4 < hda5 hda6 hda7 >\n hdb: hdb1 hdb2 hdb3 < hdb5 >\n");
    EXPECT_EQ(found(1), expected("dos-two-primaries"));
}

// The blocks the MS-DOS reader read are not served again as valid data.
TEST(MsdosTable, BlocksForgotten)
{
    scan({"dos-basic"});
    EXPECT_EQ(fd.forgotten, fd.reads);
}

TEST(MsdosTable, SizesPublished)
{
    scan({"dos-basic"});
    ASSERT_EQ(fd.published.size(), 2u);
    EXPECT_FALSE(fd.published[0].second);  // withdrawn during the scan
    EXPECT_TRUE(fd.published[1].second);
    EXPECT_EQ(sizes[0], 16 * 1024);
    EXPECT_EQ(sizes[1], 2048);
    EXPECT_EQ(sizes[4], 1);  // the extended partition: 2 sectors
}

// A re-read after a media change: the driver cleared the drive's entries
// and gave the whole disk its new size.
TEST(MsdosTable, ResetupOneDrive)
{
    scan({"dos-basic", "dos-two-primaries"});
    fd.images[1] = "dos-basic";
    fd.published.clear();
    for (int m = 64; m < 128; m++)
        parts[m] = hd_struct{};
    parts[64].nr_sects = image_size("dos-basic") / 512;
    fake::klog.clear();
    resetup_one_dev(&disk, 1);
    EXPECT_EQ(fake::klog, " hdb: hdb1 hdb2 hdb3 hdb4 < hdb5 hdb6 hdb7 >\n");
    EXPECT_EQ(found(1), expected("dos-basic"));
    EXPECT_EQ(found(0), expected("dos-basic"));
    ASSERT_EQ(fd.published.size(), 2u);
    EXPECT_FALSE(fd.published[0].second);
    EXPECT_TRUE(fd.published[1].second);
    EXPECT_EQ(sizes[64 + 6], 2048);
    EXPECT_EQ(fd.live_buffers, 0);
}

TEST(MsdosTable, LargerTableBlocks)
{
    for (int bs : {2048, 4096, 8192}) {
        FakeDisk s;
        s.blksize = bs;
        scan({"dos-basic"}, s);
        EXPECT_EQ(found(), expected("dos-basic")) << bs;
    }
    FakeDisk s;
    s.blksize = 512;
    scan({"dos-basic"}, s);
    EXPECT_EQ(found(), expected("dos-basic"));
    s.blksize = 3000;
    EXPECT_THROW(scan({"dos-basic"}, s), fake::panicked);
    EXPECT_EQ(fake::klog.find("Strange blocksize"), std::string::npos);  // the panic's text
}

TEST(MsdosTable, NoScanWhenStartIsMinusOne)
{
    FakeDisk s;
    s.start_minus_one = true;
    EXPECT_EQ(scan({"dos-basic"}, s), "");
    EXPECT_EQ(parts[0].start_sect, 0);
    EXPECT_TRUE(found().empty());
    EXPECT_EQ(fd.reads, 0);
}

TEST(MsdosTable, Unreadable)
{
    FakeDisk s;
    EXPECT_EQ(scan({"no-such-image"}, s), " hda: unable to read partition table\n");
    EXPECT_EQ(fd.reads, 1);  // no other format is tried
}

TEST(MsdosTable, ExtendedChain)
{
    EXPECT_EQ(scan({"extended"}), " hda: hda1 < hda5 hda6 hda7 >\n");
    std::vector<Part> want = {{1, 1000, 2, 0}, {5, 1010, 100, 0}, {6, 1520, 30, 0}, {7, 10500, 2000, 0}};
    EXPECT_EQ(found(), want);
}

// A chain that links back to itself ends: with a data partition once the
// drive's minors are used up, without one after 100 links.
TEST(MsdosTable, ExtendedLoopsEnd)
{
    scan({"extended-loop-data"});
    auto v = found();
    ASSERT_EQ(v.size(), 1u + 59u);
    EXPECT_EQ(v.back(), (Part{63, 1010, 10, 0}));
    EXPECT_EQ(current_minor, 64);

    EXPECT_EQ(scan({"extended-loop-empty"}), " hda: hda1 < >\n");
    EXPECT_EQ(fd.reads, 1 + 100);
}

TEST(MsdosTable, PartitionTypeKeptOnlyForRaid)
{
    scan({"dos-basic"});
    EXPECT_EQ(parts[1].part_type, 0);     // 0x83
    EXPECT_EQ(parts[2].part_type, 0xfd);
    EXPECT_EQ(parts[3].part_type, 0x86);
    EXPECT_EQ(parts[7].part_type, 0);     // 0x82
}

TEST(NestedTables, BsdSlices)
{
    EXPECT_EQ(scan({"bsd"}), " hda: hda1! hda2 < hda5??? hda6 >\n");
    std::vector<Part> want = {{1, 2048, 16384, 0}, {2, 18432, 4096, 0}, {5, 2048, 4096, 0}, {6, 6144, 2048, 0}};
    EXPECT_EQ(found(), want);
    EXPECT_EQ(fd.forgotten, fd.reads);
}

// BSD and NetBSD labels (0xa5, 0xa9) are read up to 8 slices, OpenBSD ones (0xa6) up to 16.
TEST(NestedTables, BsdSliceLimit)
{
    scan({"bsd-a5-twelve"});
    EXPECT_EQ(found().size(), 1u + 8u);
    scan({"bsd-a6-twelve"});
    EXPECT_EQ(found().size(), 1u + 12u);
    EXPECT_EQ(found().back(), (Part{16, 3000 + 200 * 11, 100, 0}));
}

TEST(NestedTables, UnixwareSlices)
{
    EXPECT_EQ(scan({"unixware"}), " hda: hda1 <unixware: hda5 hda6 >\n");
    std::vector<Part> want = {{1, 2048, 16384, 0}, {5, 2100, 100, 0}, {6, 3000, 500, 0}};
    EXPECT_EQ(found(), want);
}

TEST(NestedTables, SolarisSlices)
{
    EXPECT_EQ(scan({"solaris"}), " hda: hda1 <solaris: [s0] hda5 [s2] hda6 >\n");
    std::vector<Part> want = {{1, 2048, 16384, 0}, {5, 2048, 1000, 0}, {6, 3048, 2000, 0}};
    EXPECT_EQ(found(), want);
    EXPECT_EQ(scan({"solaris-v2"}), " hda: hda1 <solaris:  cannot handle version 2 vtoc>\n");
    EXPECT_EQ(found().size(), 1u);
}

struct Xlate {
    const char* image;
    int result;
    int xparm;
    const char* tag;
    std::vector<Part> parts;
};

class DiskManager : public testing::TestWithParam<Xlate> {};

TEST_P(DiskManager, Translation)
{
    const Xlate& x = GetParam();
    FakeDisk s;
    s.xlate_result = x.result;
    scan({x.image}, s);
    ASSERT_EQ(fd.xlates.size(), 1u);
    EXPECT_EQ(std::get<1>(fd.xlates[0]), x.xparm);
    EXPECT_EQ(std::get<2>(fd.xlates[0]), x.tag);
    EXPECT_EQ(found(), x.parts);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DiskManager,
    testing::Values(
        // EZ-Drive: the table in the second sector once translated.
        Xlate{"ezdrive", 1, -1, " [EZD]", {{1, 63, 1000, 0}}},
        Xlate{"ezdrive", 0, -1, " [EZD]", {{1, 1, 30000, 0}}},
        // DM6 DDO: the disk read again, shifted by 63 sectors.
        Xlate{"dm6-ddo", 1, 1, " [DM6:DDO]", {{1, 63, 1000, 0}, {2, 2000, 500, 0}}},
        Xlate{"dm6-ddo", 0, 1, " [DM6:DDO]", {{1, 1, 30000, 0}}},
        Xlate{"dm6-mbr", 1, 0, " [DM6:MBR]", {{1, 63, 1000, 0}}},
        Xlate{"dm6-aux", 1, 0, " [DM6:AUX]", {{1, 63, 1000, 0}}},
        Xlate{"ptbl-geometry", 0, 255, " [PTBL]", {{1, 63, 1000, 0}}}));

TEST(MsdosTable, OldDiskManagerEntries)
{
    EXPECT_EQ(scan({"old-dm"}), " hda: hda1 hda5 hda7\n");
    std::vector<Part> want = {{1, 63, 1000, 0}, {5, 2000, 100, 0}, {7, 3000, 300, 0}};
    EXPECT_EQ(found(), want);
}

TEST(MsdosTable, SectorScale)
{
    FakeDisk s;
    s.hardsect = 2048;
    EXPECT_EQ(scan({"scaled"}, s), " hda: hda1\n");
    EXPECT_EQ(found(), (std::vector<Part>{{1, 400, 800, 0}}));

    s.whole_disk_sectors = 10000;
    EXPECT_EQ(scan({"scaled-reset"}, s), " hda: hda: RESETTINGING SECTOR SCALE from 4 to 1 hda1\n");
    EXPECT_EQ(found(), (std::vector<Part>{{1, 2048, 4096, 0}}));
}

TEST(SunLabel, PartedImage)
{
    EXPECT_EQ(scan({"sun"}).substr(0, 15), " hda: hda1 hda2");
    auto v = found();
    for (const Part& p : expected("sun"))
        EXPECT_NE(std::find(v.begin(), v.end(), p), v.end()) << p;
}

// A label whose words do not exclusive-or to 0 is not taken; the
// Macintosh reader is tried next.
TEST(SunLabel, BadChecksum)
{
    EXPECT_EQ(scan({"sun-badsum"}), " hda: unknown partition table\n");
    EXPECT_TRUE(found().empty());
}

TEST(MacMap, PartedImage)
{
    scan({"mac"});
    auto v = found();
    for (const Part& p : expected("mac"))
        EXPECT_NE(std::find(v.begin(), v.end(), p), v.end()) << p;
}

// Map blocks larger than the table blocks, and entries that straddle the
// end of the block they start in: the map ends there.
TEST(MacMap, CraftedBlockSizes)
{
    EXPECT_EQ(scan({"mac-2048"}), " hda: hda1 hda2 hda3\n");
    std::vector<Part> want = {{1, 4, 12, 0}, {2, 40, 400, 0}, {3, 800, 200, 0}};
    EXPECT_EQ(found(), want);

    EXPECT_EQ(scan({"mac-straddle-first"}), " hda: unknown partition table\n");
    EXPECT_EQ(scan({"mac-straddle-third"}), " hda: hda1 hda2\n");
    // Entry 3 at byte 2040 straddles 2048-byte blocks too; 4096 holds it.
    FakeDisk s;
    s.blksize = 2048;
    scan({"mac-straddle-third"}, s);
    EXPECT_EQ(found().size(), 2u);
    s.blksize = 4096;
    scan({"mac-straddle-third"}, s);
    EXPECT_EQ(found().size(), 3u);
}

// A partition that starts at or past the end of the disk is not registered
// and one that runs past it is cut there, in every kind of table, each with
// one line after the scan's; nothing is read inside a partition or from an
// extended table that is not there. Starts and sizes are the sums of the
// tables' fields as they are, past 32 bits too: fields crafted to wrap back
// to the disk's first sectors (over the table itself) name sectors past the
// end, with the true sums in their lines.
TEST(PastTheEnd, DroppedOrCutInEveryKindOfTable)
{
    struct Case {
        const char* image;
        long disk;  // -1: the image's size
        std::string printed;
        std::vector<Part> parts;
        int reads;  // -1: not counted
        int hardsect = 0;
    } cases[] = {
        // Primary and logical partitions; the extended partition itself
        // (its first sectors stay) and a link of its chain.
        {"extended", 11000, " hda: hda1 < hda5 hda6 hda7 >\n"
                            "hda7: runs past the end of hda (11000 sectors): cut from 2000 to 500 sectors\n",
         {{1, 1000, 2, 0}, {5, 1010, 100, 0}, {6, 1520, 30, 0}, {7, 10500, 500, 0}}, 3},
        {"extended", 10500, " hda: hda1 < hda5 hda6 >\n"
                            "hda1: runs past the end of hda (10500 sectors): cut from 10000 to 9500 sectors\n"
                            "hda7: starts at sector 10500, past the end of hda (10500 sectors): not registered\n",
         {{1, 1000, 2, 0}, {5, 1010, 100, 0}, {6, 1520, 30, 0}}, 3},
        // The partition of a link's table is dropped: the link's area is
        // not left registered in its minor.
        {"extended", 1510, " hda: hda1 < hda5 >\n"
                           "hda1: runs past the end of hda (1510 sectors): cut from 10000 to 510 sectors\n"
                           "hda6: starts at sector 1520, past the end of hda (1510 sectors): not registered\n"
                           "hda7: starts at sector 10500, past the end of hda (1510 sectors): not registered\n",
         {{1, 1000, 2, 0}, {5, 1010, 100, 0}}, 3},
        {"extended", 1400, " hda: hda1 < hda5 >\n"
                           "hda1: runs past the end of hda (1400 sectors): cut from 10000 to 400 sectors\n"
                           "hda: extended table at sector 1500 is past the end of the disk (1400 sectors): not read\n",
         {{1, 1000, 2, 0}, {5, 1010, 100, 0}}, 2},
        {"extended", 1000, " hda:\n"
                           "hda1: starts at sector 1000, past the end of hda (1000 sectors): not registered\n",
         {}, 1},
        // BSD slices compared with the partitions as they are kept: the
        // slice equal to the cut hda2 is known already.
        {"bsd", 20000, " hda: hda1! hda2 < hda5??? hda6 >\n"
                       "hda2: runs past the end of hda (20000 sectors): cut from 4096 to 1568 sectors\n",
         {{1, 2048, 16384, 0}, {2, 18432, 1568, 0}, {5, 2048, 4096, 0}, {6, 6144, 2048, 0}}, 2},
        {"unixware", 3200, " hda: hda1 <unixware: hda5 hda6 >\n"
                           "hda1: runs past the end of hda (3200 sectors): cut from 16384 to 1152 sectors\n"
                           "hda6: runs past the end of hda (3200 sectors): cut from 500 to 200 sectors\n",
         {{1, 2048, 1152, 0}, {5, 2100, 100, 0}, {6, 3000, 200, 0}}, 2},
        {"solaris", 3048, " hda: hda1 <solaris: [s0] hda5 [s2] >\n"
                          "hda1: runs past the end of hda (3048 sectors): cut from 16384 to 1000 sectors\n"
                          "hda6: starts at sector 3048, past the end of hda (3048 sectors): not registered\n",
         {{1, 2048, 1000, 0}, {5, 2048, 1000, 0}}, 2},
        // A nested label is not read from a partition that is not there.
        {"solaris", 2048, " hda:\n"
                          "hda1: starts at sector 2048, past the end of hda (2048 sectors): not registered\n",
         {}, 1},
        {"mac-2048", 900, " hda: hda1 hda2 hda3\n"
                          "hda3: runs past the end of hda (900 sectors): cut from 200 to 100 sectors\n",
         {{1, 4, 12, 0}, {2, 40, 400, 0}, {3, 800, 100, 0}}, -1},
        {"old-dm", 2050, " hda: hda1 hda5\n"
                         "hda5: runs past the end of hda (2050 sectors): cut from 100 to 50 sectors\n"
                         "hda7: starts at sector 3000, past the end of hda (2050 sectors): not registered\n",
         {{1, 63, 1000, 0}, {5, 2000, 50, 0}}, -1},
        // The old disk manager's fields are unsigned: sizes of 2^31 and
        // more run past the end, and a start of 2^32 - 256 lies past it.
        {"old-dm-high", -1, " hda: hda1 hda5 hda6 hda7 hda8\n"
                            "hda6: runs past the end of hda (32768 sectors): cut from 4294967295 to 28672 sectors\n"
                            "hda7: runs past the end of hda (32768 sectors): cut from 4294963200 to 24576 sectors\n"
                            "hda8: runs past the end of hda (32768 sectors): cut from 2147483648 to 20480 sectors\n"
                            "hda9: starts at sector 4294967040, past the end of hda (32768 sectors): not registered\n",
         {{1, 63, 64, 0}, {5, 200, 64, 0}, {6, 4096, 28672, 0}, {7, 8192, 24576, 0}, {8, 12288, 20480, 0}}, -1},
        // Sums past 32 bits: start cylinder x sectors per cylinder.
        {"sun-wrap", -1, " hda: hda1\n"
                         "hda2: starts at sector 4294967296, past the end of hda (32768 sectors): not registered\n"
                         "hda3: starts at sector 4294970368, past the end of hda (32768 sectors): not registered\n",
         {{1, 2048, 1024, 0}}, -1},
        // A slice's start plus its partition's.
        {"solaris-wrap", -1, " hda: hda1 <solaris: [s0] hda5 [s1] [s2] >\n"
                             "hda6: starts at sector 4294967296, past the end of hda (32768 sectors): not registered\n"
                             "hda7: starts at sector 4294967344, past the end of hda (32768 sectors): not registered\n",
         {{1, 2048, 16384, 0}, {5, 2048, 1000, 0}}, -1},
        // A primary start and size scaled by 4.
        {"scaled-wrap", -1, " hda: hda2\n"
                            "hda1: starts at sector 4294967296, past the end of hda (32768 sectors): not registered\n"
                            "hda2: runs past the end of hda (32768 sectors): cut from 4294967296 to 32368 sectors\n",
         {{2, 400, 32368, 0}}, -1, 2048},
        // A link: its table is not read, so the main table's partition is
        // not taken again as a logical one, and no minor keeps the link.
        {"extended-wrap", -1, " hda: hda1 hda2 < hda5 >\n"
                              "hda: extended table at sector 4294967296 is past the end of the disk (32768 sectors): "
                              "not read\n",
         {{1, 100, 500, 0}, {2, 1000, 2, 0}, {5, 1010, 100, 0}}, 2},
        // A map entry's start in 2048-byte blocks.
        {"mac-wrap", -1, " hda: hda1\n"
                         "hda2: starts at sector 4294967296, past the end of hda (32768 sectors): not registered\n",
         {{1, 4, 12, 0}}, -1},
    };
    for (const Case& c : cases) {
        FakeDisk s;
        s.whole_disk_sectors = c.disk;
        s.hardsect = c.hardsect;
        EXPECT_EQ(scan({c.image}, s), c.printed) << c.image << " " << c.disk;
        EXPECT_EQ(found(), c.parts) << c.image << " " << c.disk;
        if (c.reads >= 0) {
            EXPECT_EQ(fd.reads, c.reads) << c.image << " " << c.disk;
        }
        // The sizes published for the block layer's end check.
        for (const Part& p : c.parts)
            EXPECT_EQ(sizes[p.minor], p.size / 2) << c.image << " " << c.disk << " " << p;
    }

    // The Sun label: the second partition and the whole-disk slice cut.
    FakeDisk s;
    s.whole_disk_sectors = 12000;
    std::string printed = scan({"sun"}, s);
    EXPECT_NE(printed.find("\nhda2: runs past the end of hda (12000 sectors): cut from 8192 to 3808 sectors\n"),
              std::string::npos)
        << printed;
    for (const Part& p : found())
        EXPECT_LE(p.start + p.size, 12000) << p;
}

// Tables of random content in every format end, give back every block and
// stay inside the drive's minors. (The sanitizer build of this test also
// catches any read outside a block.)
TEST(Fuzz, RandomTables)
{
    std::mt19937 rng(2002);
    auto put16 = [](std::vector<u8>& m, size_t at, unsigned v, bool be) {
        m[at + (be ? 1 : 0)] = u8(v);
        m[at + (be ? 0 : 1)] = u8(v >> 8);
    };
    auto put32 = [](std::vector<u8>& m, size_t at, u32 v) {
        for (int i = 0; i < 4; i++)
            m[at + i] = u8(v >> (8 * i));
    };
    const u8 types[] = {0x05, 0x0f, 0x85, 0xa5, 0xa6, 0xa9, 0x63, 0x82, 0x83, 0x55, 0x54, 0x51, 0xfd};
    for (int round = 0; round < 300; round++) {
        FakeDisk s;
        s.blksize = 1024 << (rng() % 3);
        s.hardsect = rng() % 4 ? 0 : 2048;
        s.xlate_result = int(rng() % 2);
        s.mem.resize(128 * 1024);
        for (auto& b : s.mem)
            b = u8(rng());
        size_t sectors = s.mem.size() / 512;
        for (size_t sec = 0; sec < sectors; sec++) {
            if (rng() % 2)
                put16(s.mem, sec * 512 + 510, 0xaa55, false);
            for (int e = 0; e < 4; e++) {
                size_t at = sec * 512 + 0x1be + 16 * e;
                s.mem[at + 4] = types[rng() % sizeof(types)];
                put32(s.mem, at + 8, rng() % (sectors + 16));
                put32(s.mem, at + 12, rng() % 2 ? rng() % 64 : rng());
            }
            switch (rng() % 6) {
            case 0: put32(s.mem, sec * 512, 0x82564557); put16(s.mem, sec * 512 + 138, rng() % 40, false); break;
            case 1: put32(s.mem, sec * 512 + 4, 0xca5e600d); put32(s.mem, sec * 512 + 156, 0x600ddeee); break;
            case 2: put32(s.mem, sec * 512 + 12, 0x600ddeee); put32(s.mem, sec * 512 + 16, rng() % 3); break;
            case 3: put16(s.mem, sec * 512, 0x504d, true); break;
            }
        }
        switch (rng() % 3) {
        case 0:  // Macintosh map with a block size from the disk
            s.mem[510] = s.mem[511] = 0;
            put16(s.mem, 0, 0x4552, true);
            put16(s.mem, 2, rng() % 3 ? 512 * (1 + rng() % 8) + (rng() % 4 ? 0 : rng() % 512) : rng() % 65536, true);
            break;
        case 1: {  // Sun label with a correct checksum
            s.mem[510] = s.mem[511] = 0;
            put16(s.mem, 508, 0xdabe, true);
            u16 x = 0;
            for (int i = 0; i < 510; i += 2)
                x ^= u16(s.mem[i] << 8 | s.mem[i + 1]);
            put16(s.mem, 510, x, true);
            break;
        }
        }
        scan({"mem", "mem"}, s);
        // A drive's partitions never take the other drive's whole-disk entry.
        EXPECT_EQ(parts[64].nr_sects, long(s.mem.size() / 512)) << round;
        // Nothing registered lies past the end of the disk.
        for (int m = 0; m < 128; m++) {
            u64 end = u64(u32(parts[m].start_sect)) + u32(parts[m].nr_sects);
            if (parts[m].nr_sects) {
                EXPECT_LE(end, s.mem.size() / 512) << round << " minor " << m;
            }
        }
    }
}

TEST(DiskName, Table)
{
    struct Case {
        int major;
        const char* major_name;
        int shift;
        int minor;
        const char* name;
    } cases[] = {
        {3, "hd", 6, 64 + 2, "hdb2"},   {22, "hd", 6, 0, "hdc"},     {57, "hd", 6, 64, "hdl"},
        {9, "md", 0, 1, "md1"},         {8, "sd", 4, 0, "sda"},      {8, "sd", 4, 16 + 3, "sdb3"},
        {65, "sd", 4, 0, "sdq"},        {65, "sd", 4, 160 + 1, "sdaa1"}, {66, "sd", 4, 160, "sdaq"},
        {71, "sd", 4, 15 * 16 + 7, "sddx7"}, {48, "rd", 3, 8 + 2, "rd/c0d1p2"},
        {73, "ida", 4, 32, "ida/c1d2"}, {104, "cciss", 4, 1, "cciss/c0d0p1"}, {2, "fd", 0, 1, "fdb"},
    };
    for (const Case& c : cases) {
        gendisk g{c.major, c.major_name, c.shift, 1 << c.shift, 16, nullptr, nullptr, nullptr, 0, nullptr, nullptr};
        char buf[32];
        EXPECT_STREQ(disk_name(&g, c.minor, buf), c.name) << c.major << ":" << c.minor;
    }
}

TEST(ProcPartitions, Lines)
{
    scan({"dos-two-primaries"});
    parts[1].rio = 5;
    parts[1].ruse = 3;
    parts[1].aveq = 2;
    char page[4096];
    int len = get_partition_list(page);
    std::string text(page, size_t(len));
    EXPECT_EQ(text.substr(0, text.find('\n', 100) + 1),
              "major minor  #blocks  name     rio rmerge rsect ruse wio wmerge wsect wuse running use aveq\n\n"
              "   3     0      16384 hda      0 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_NE(text.find("   3     1       1024 hda1     5 0 0 30 0 0 0 0 0 0 20\n"), std::string::npos);
    EXPECT_NE(text.find("   3     5       1024 hda5     "), std::string::npos);
    EXPECT_EQ(text.find("hda4"), std::string::npos);
    EXPECT_EQ(fd.round_stats, 5);
}

// Lines stop once more than 4015 bytes are written: the text stays in its page.
TEST(ProcPartitions, StopsBeforeThePageEnds)
{
    scan({"dos-basic", "dos-many-logicals"});
    for (int i = 0; i < 128; i++)
        if (!parts[i].nr_sects)
            parts[i].nr_sects = 2, sizes[i] = 1;
    char page[8192];
    int len = get_partition_list(page);
    EXPECT_GT(len, 4015);
    EXPECT_LT(len, 4096);
    // Counters this large would carry the last line past the page.
    for (auto& p : parts)
        p.rio = p.wio = p.rsect = p.wsect = 2000000000;
    len = get_partition_list(page);
    EXPECT_LT(len, 4096);
    EXPECT_GT(len, 3800);
    EXPECT_EQ(page[len], 0);
    std::string text(page, size_t(len));
    EXPECT_EQ(text.find("hdb63"), std::string::npos);
}

}  // namespace
