// RAID member superblocks: placement and sizing, the checksum, checking,
// and updates written through a fake buffer cache onto in-memory member
// images. The images are also written out for the host's superblock
// examiner, and superblocks written by an independent script
// (make_md_fixtures.py) are read back.
#include "fake_log.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <vemox/md.h>
#include <vemox/timer.h>

// --- Fake members and buffer cache -----------------------------------------

namespace {

struct Member {
    std::vector<u8> image;
    std::string name;
    int fail_writes = 0;      // writes to refuse; -1: all of them
    bool fail_reads = false;
    int writes = 0;
    int blocksize = 0;
};
std::map<kdev_t, Member> members;
int sizes[2][256];            // blk_size tables of majors 3 and 22
int getblk_failures = 0;
int bugs = 0;

int* table_of(kdev_t dev) { return MAJOR(dev) == 3 ? sizes[0] : sizes[1]; }

void add_member(kdev_t dev, const std::string& name, int kb)
{
    members[dev] = Member{std::vector<u8>(size_t(kb) * 1024), name};
    table_of(dev)[MINOR(dev)] = kb;
}

buffer_head* new_buffer(kdev_t dev, int block, int size)
{
    auto* bh = new buffer_head{};
    bh->b_dev = dev;
    bh->b_blocknr = block;
    bh->b_size = size;
    bh->b_data = new char[size];
    return bh;
}

}  // namespace

timeval xtime = {0x12345678, 0};
int* blk_size[MAX_BLKDEV];

extern "C" {
int fsync_dev(kdev_t) { return 0; }
void set_blocksize(kdev_t dev, int size) { members.at(dev).blocksize = size; }
buffer_head* bread(kdev_t dev, int block, int size)
{
    Member& m = members.at(dev);
    if (m.fail_reads || (size_t(block) + 1) * size > m.image.size())
        return nullptr;
    buffer_head* bh = new_buffer(dev, block, size);
    std::memcpy(bh->b_data, &m.image[size_t(block) * size], size);
    bh->b_state = 1 << BH_Uptodate;
    return bh;
}
buffer_head* getblk(kdev_t dev, int block, int size)
{
    if (getblk_failures) {
        getblk_failures--;
        return nullptr;
    }
    buffer_head* bh = new_buffer(dev, block, size);
    std::memset(bh->b_data, 0x5a, size);  // stale contents, to be cleared
    return bh;
}
void __brelse(buffer_head* bh)
{
    delete[] bh->b_data;
    delete bh;
}
void mark_buffer_uptodate(buffer_head* bh, int on)
{
    if (on)
        bh->b_state |= 1 << BH_Uptodate;
    else
        bh->b_state &= ~(1ul << BH_Uptodate);
}
void set_writetime(buffer_head*, int) {}
void refile_buffer(buffer_head* bh) { bh->b_list = BUF_DIRTY; }
void __wait_on_buffer(buffer_head*) {}
void ll_rw_block(int rw, int nr, buffer_head* bhs[])
{
    ASSERT_EQ(rw, WRITE);
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        Member& m = members.at(bh->b_dev);
        ASSERT_FALSE(bh->b_state & (1 << BH_LowPrio));
        ASSERT_TRUE(bh->b_state & (1 << BH_Dirty));
        if (m.fail_writes) {
            if (m.fail_writes > 0)
                m.fail_writes--;
            bh->b_state &= ~(1ul << BH_Uptodate);  // what a failed write leaves
            continue;
        }
        std::memcpy(&m.image[bh->b_blocknr * bh->b_size], bh->b_data, bh->b_size);
        bh->b_state &= ~(1ul << BH_Dirty);
        m.writes++;
    }
}
void md_print_devices() { bugs++; }
const char* partition_name(kdev_t dev)
{
    auto it = members.find(dev);
    return it == members.end() ? "[dev ?]" : it->second.name.c_str();
}
}

namespace {

const kdev_t HDA1 = MKDEV(3, 1), HDB1 = MKDEV(3, 65), HDC1 = MKDEV(22, 1);

// An array of the given members (descriptor i for member i), raid1 with a
// 32 KB chunk, every member bound, imported and sized as assembling leaves
// them.
struct Array {
    mddev_t mddev{};
    std::vector<std::unique_ptr<mdk_rdev_t>> rdevs;
    std::vector<std::unique_ptr<mdp_super_t>> pages;
    mdp_super_t sb{};

    explicit Array(std::vector<kdev_t> devs, int level = 1)
    {
        INIT_LIST_HEAD(&mddev.disks);
        mddev.sb = &sb;
        mddev.__minor = 2;
        sb.md_magic = MD_SB_MAGIC;
        sb.minor_version = 90;
        sb.set_uuid0 = 0x11223344;
        sb.set_uuid1 = 0x55667788;
        sb.set_uuid2 = 0x99aabbcc;
        sb.set_uuid3 = 0xddeeff00;
        sb.ctime = 0x12340000;
        sb.level = level;
        sb.chunk_size = 32 * 1024;
        sb.md_minor = 2;
        sb.nr_disks = sb.raid_disks = sb.active_disks = sb.working_disks = devs.size();
        sb.state = 1 << MD_SB_CLEAN;
        md_set_event(&sb, 9);
        int size = 0;
        for (size_t i = 0; i < devs.size(); i++) {
            mdp_disk_t& d = sb.disks[i];
            d.number = d.raid_disk = i;
            d.major = MAJOR(devs[i]);
            d.minor = MINOR(devs[i]);
            d.state = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
            auto r = std::make_unique<mdk_rdev_t>();
            pages.push_back(std::make_unique<mdp_super_t>());
            r->dev = devs[i];
            r->sb = pages.back().get();
            r->mddev = &mddev;
            r->desc_nr = -1;
            r->sb_offset = calc_dev_sboffset(r->dev, &mddev, 1);
            r->size = calc_dev_size(r->dev, &mddev, 1);
            size = i ? std::min(size, r->size) : r->size;
            list_add(&r->same_set, &mddev.disks);
            mddev.nb_dev++;
            rdevs.push_back(std::move(r));
        }
        sb.size = size;
    }
};

const mdp_super_t& on_disk(kdev_t dev)
{
    Member& m = members.at(dev);
    int kb = int(m.image.size() / 1024);
    return *reinterpret_cast<const mdp_super_t*>(&m.image[size_t(MD_NEW_SIZE_BLOCKS(kb)) * 1024]);
}

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

bool have_examiner() { return run("command -v mdadm").size() > 0; }

// The 32-bit ones'-complement sum of the words, end-around carry.
u32 reference_csum(const mdp_super_t& sb)
{
    mdp_super_t copy = sb;
    copy.sb_csum = 0;
    const u32* w = reinterpret_cast<const u32*>(&copy);
    u32 sum = 0;
    for (int i = 0; i < MD_SB_WORDS; i++) {
        u32 old = sum;
        sum += w[i];
        if (sum < old)
            sum++;
    }
    return sum;
}

class MdSb : public ::testing::Test {
protected:
    void SetUp() override
    {
        members.clear();
        std::memset(sizes, 0, sizeof sizes);
        std::memset(blk_size, 0, sizeof blk_size);
        blk_size[3] = sizes[0];
        blk_size[22] = sizes[1];
        getblk_failures = 0;
        bugs = 0;
        fake::klog.clear();
    }
};

TEST_F(MdSb, PlacementAndUsableSize)
{
    struct Case {
        int kb, chunk_kb, persistent, offset, size;
    } cases[] = {
        {100000, 0, 1, 99904, 99904},
        {100000, 32, 1, 99904, 99904},
        {100000, 128, 1, 99904, 99840},  // 99904 is not a multiple of 128
        {100000, 64, 0, 100000, 99968},
        {100000, 0, 0, 100000, 100000},
        {128, 0, 1, 64, 64},
        {127, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kb << " KB, chunk " << c.chunk_kb);
        add_member(HDA1, "hda1", c.kb);
        mdp_super_t sb{};
        sb.chunk_size = c.chunk_kb * 1024;
        mddev_t mddev{};
        mddev.sb = &sb;
        EXPECT_EQ(calc_dev_sboffset(HDA1, &mddev, c.persistent), c.offset);
        EXPECT_EQ(calc_dev_size(HDA1, &mddev, c.persistent), c.size);
    }
    // A major without a size table has size 0.
    EXPECT_EQ(calc_dev_size(MKDEV(8, 0), nullptr, 0), 0);
}

TEST_F(MdSb, ChecksumIsTheOnesComplementSumWithItsOwnWordZero)
{
    Array a({});
    mdp_super_t& sb = a.sb;
    // Words chosen so that the sum carries out of 32 bits several times.
    for (int i = 0; i < 12; i++)
        sb.disks[i].reserved[3] = 0xfffffff0u - i;
    sb.sb_csum = 0xdeadbeef;
    u32 sum = calc_sb_csum(&sb);
    EXPECT_EQ(sum, reference_csum(sb));
    EXPECT_EQ(sb.sb_csum, 0xdeadbeefu);  // left as it was
    sb.sb_csum = sum;
    EXPECT_EQ(calc_sb_csum(&sb), sum);
}

TEST_F(MdSb, UpdateWritesEveryMemberItsOwnCopy)
{
    add_member(HDA1, "hda1", 100000);
    add_member(HDB1, "hdb1", 100000);
    add_member(HDC1, "hdc1", 100000);
    Array a({HDA1, HDB1, HDC1});
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(md_event(&a.sb), 10u);
    EXPECT_EQ(a.sb.utime, 0x12345678u);
    EXPECT_EQ(bugs, 0);
    for (size_t i = 0; i < 3; i++) {
        auto& r = a.rdevs[i];
        const mdp_super_t& sb = on_disk(r->dev);
        SCOPED_TRACE(members[r->dev].name);
        EXPECT_EQ(members[r->dev].blocksize, 4096);
        EXPECT_EQ(sb.md_magic, MD_SB_MAGIC);
        EXPECT_EQ(md_event(&sb), 10u);
        EXPECT_EQ(sb.this_disk.number, i);
        EXPECT_EQ(sb.this_disk.major, MAJOR(r->dev));
        EXPECT_EQ(sb.this_disk.minor, MINOR(r->dev));
        EXPECT_EQ(r->desc_nr, int(i));
        EXPECT_EQ(sb.sb_csum, reference_csum(sb));
        // Reading it back gives the same copy, and it passes the check.
        mdp_super_t page;
        mdk_rdev_t reader{};
        reader.dev = r->dev;
        reader.sb = &page;
        ASSERT_EQ(read_disk_sb(&reader), 0);
        EXPECT_EQ(reader.sb_offset, 99904);
        EXPECT_EQ(std::memcmp(&page, &sb, sizeof page), 0);
        EXPECT_EQ(check_disk_sb(&reader), 0);
    }
    EXPECT_NE(fake::klog.find("md: updating md2 RAID superblock on device\n"
                              "hdc1 [events: 0000000a](write) hdc1's sb offset: 99904\n"),
              std::string::npos)
        << fake::klog;
    EXPECT_EQ(fake::klog.find("invalid"), std::string::npos) << fake::klog;
}

TEST_F(MdSb, ExaminerAcceptsWrittenMembers)
{
    if (!have_examiner())
        GTEST_SKIP() << "skipped: no superblock examiner on this machine";
    add_member(HDA1, "hda1", 2048);
    add_member(HDB1, "hdb1", 2048);
    Array a({HDA1, HDB1});
    md_set_event(&a.sb, 0x1ffffffffull);  // the next update carries into the high word
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    for (kdev_t dev : {HDA1, HDB1}) {
        std::string path = testing::TempDir() + "md-member-" + members[dev].name + ".img";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(members[dev].image.data()), members[dev].image.size());
        std::string out = run("mdadm --examine " + path + " 2>&1");
        SCOPED_TRACE(out);
        EXPECT_NE(out.find("Magic : a92b4efc"), std::string::npos);
        EXPECT_NE(out.find("Version : 0.90.00"), std::string::npos);
        EXPECT_NE(out.find("UUID : 11223344:55667788:99aabbcc:ddeeff00"), std::string::npos);
        EXPECT_NE(out.find("Raid Level : raid1"), std::string::npos);
        EXPECT_NE(out.find("Raid Devices : 2"), std::string::npos);
        EXPECT_NE(out.find("Preferred Minor : 2"), std::string::npos);
        EXPECT_NE(out.find("State : clean"), std::string::npos);
        EXPECT_NE(out.find("Events : 8589934592\n"), std::string::npos);  // high word 2, low 0
        EXPECT_NE(out.find("- correct"), std::string::npos);
        EXPECT_NE(out.find("Used Dev Size : 1984"), std::string::npos);
        const char* this_row = dev == HDA1 ? "this     0       3        1        0      active sync"
                                           : "this     1       3       65        1      active sync";
        EXPECT_NE(out.find(this_row), std::string::npos);
        EXPECT_NE(out.find("   0     0       3        1        0      active sync"), std::string::npos);
        EXPECT_NE(out.find("   1     1       3       65        1      active sync"), std::string::npos);
        std::remove(path.c_str());
    }
}

TEST_F(MdSb, SuperblocksOfAnotherWriterAreRead)
{
    // make_md_fixtures.py lays the words out by itself; the examiner, when
    // installed, confirms that its copies are sound before ours are judged.
    const kdev_t devs[3] = {HDA1, HDB1, HDC1};
    const char* names[3] = {"hda1", "hdb1", "hdc1"};
    const u32 events[3] = {10, 9, 8};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        std::string path = std::string(MD_FIXTURES) + "/member" + std::to_string(i) + ".img";
        if (i < 2 && have_examiner()) {
            std::string out = run("mdadm --examine " + path + " 2>&1");
            EXPECT_NE(out.find("- correct"), std::string::npos) << out;
        }
        std::ifstream f(path, std::ios::binary);
        std::vector<u8> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(image.size(), 1024u * 1024);
        add_member(devs[i], names[i], 1024);
        members[devs[i]].image = image;
        fake::klog.clear();
        mdp_super_t page;
        mdk_rdev_t r{};
        r.dev = devs[i];
        r.sb = &page;
        ASSERT_EQ(read_disk_sb(&r), 0);
        EXPECT_EQ(r.sb_offset, 960);
        EXPECT_EQ(check_disk_sb(&r), 0);
        EXPECT_EQ(page.level, 5);
        EXPECT_EQ(page.size, 960u);
        EXPECT_EQ(page.raid_disks, 3u);
        EXPECT_EQ(page.md_minor, 1u);
        EXPECT_EQ(page.set_uuid0, 0x0badcafeu);
        EXPECT_EQ(page.set_uuid3, 0x33333333u);
        EXPECT_EQ(page.layout, 2u);
        EXPECT_EQ(page.chunk_size, 65536u);
        EXPECT_EQ(md_event(&page), events[i]);
        EXPECT_EQ(page.disks[2].major, 22u);
        EXPECT_EQ(page.this_disk.number, u32(i));
        EXPECT_EQ(page.this_disk.state, 6u);
        char line[64];
        std::snprintf(line, sizeof line, "(read) %s's sb offset: 960 [events: %08x]\n", names[i],
                      events[i]);
        EXPECT_EQ(fake::klog.rfind(line, 0), 0u) << fake::klog;
        // The third copy's checksum was spoiled by the script: a warning only.
        EXPECT_EQ(fake::klog.find("invalid superblock checksum") != std::string::npos, i == 2);
    }
}

TEST_F(MdSb, CheckRefusesBadMagicAndMinorAndWarnsOnChecksum)
{
    add_member(HDA1, "hda1", 1024);
    struct Case {
        const char* what;
        void (*spoil)(mdp_super_t&);
        int result;
        const char* message;
    } cases[] = {
        {"magic", [](mdp_super_t& s) { s.md_magic ^= 1; }, -22,
         "<3>md: invalid raid superblock magic on hda1\n"},
        {"minor", [](mdp_super_t& s) { s.md_minor = 256; s.sb_csum = calc_sb_csum(&s); }, -22,
         "<3>md: hda1: invalid raid minor (100)\n"},
        {"checksum", [](mdp_super_t& s) { s.sb_csum += 1; }, 0,
         "<4>md: invalid superblock checksum on hda1\n"},
        {"minor 255", [](mdp_super_t& s) { s.md_minor = 255; s.sb_csum = calc_sb_csum(&s); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::klog.clear();
        mdp_super_t page{};
        page.md_magic = MD_SB_MAGIC;
        page.sb_csum = calc_sb_csum(&page);
        c.spoil(page);
        mdk_rdev_t r{};
        r.dev = HDA1;
        r.sb = &page;
        EXPECT_EQ(check_disk_sb(&r), c.result);
        EXPECT_EQ(fake::klog, c.message);
    }
}

TEST_F(MdSb, ReadFailuresDisableTheMember)
{
    add_member(HDA1, "hda1", 1024);
    add_member(HDB1, "hdb1", 60);  // no complete 64 KB region
    members[HDA1].fail_reads = true;
    mdp_super_t page;
    for (kdev_t dev : {HDA1, HDB1}) {
        fake::klog.clear();
        mdk_rdev_t r{};
        r.dev = dev;
        r.sb = &page;
        EXPECT_EQ(read_disk_sb(&r), -22);
        EXPECT_NE(fake::klog.find("<3>md: disabled device " + members[dev].name +
                                  ", could not read superblock.\n"),
                  std::string::npos)
            << fake::klog;
    }
    mdk_rdev_t no_page{};
    no_page.dev = HDA1;
    EXPECT_EQ(read_disk_sb(&no_page), -22);
    EXPECT_EQ(bugs, 1);
}

TEST_F(MdSb, NotPersistentUpdatesOnlyTheCopiesInMemory)
{
    add_member(HDA1, "hda1", 1024);
    add_member(HDB1, "hdb1", 1024);
    Array a({HDA1, HDB1});
    a.sb.not_persistent = 1;
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(md_event(&a.sb), 10u);
    for (auto& r : a.rdevs) {
        EXPECT_EQ(members[r->dev].writes, 0);
        EXPECT_EQ(md_event(r->sb), 10u);
        EXPECT_EQ(r->sb->utime, 0x12345678u);
        EXPECT_EQ(r->sb->sb_csum, calc_sb_csum(r->sb));
    }
    EXPECT_EQ(fake::klog, "");
}

TEST_F(MdSb, FailedWritesAreRepeatedAndFinallyReported)
{
    add_member(HDA1, "hda1", 1024);
    add_member(HDB1, "hdb1", 1024);
    // One lost buffer and one refused write: two more rounds, then success.
    {
        Array a({HDA1, HDB1});
        getblk_failures = 1;
        members[HDB1].fail_writes = 1;
        EXPECT_EQ(md_update_sb(&a.mddev), 0);
        EXPECT_EQ(md_event(&a.sb), 12u);  // each round counts an update
        EXPECT_EQ(md_event(&on_disk(HDA1)), 12u);
        EXPECT_EQ(md_event(&on_disk(HDB1)), 12u);
        EXPECT_NE(fake::klog.find("<3>md: getblk failed for device hdb1\n"), std::string::npos);
        EXPECT_NE(fake::klog.find("errors occured during superblock update, repeating\n"),
                  std::string::npos);
    }
    // A member that never takes a write: the caller learns of it.
    fake::klog.clear();
    Array a({HDA1, HDB1});
    members[HDA1].fail_writes = -1;
    EXPECT_EQ(md_update_sb(&a.mddev), -5);
    EXPECT_EQ(md_event(&a.sb), 9u + 100);
    EXPECT_NE(fake::klog.find("excessive errors occured during superblock update, exiting\n"),
              std::string::npos);
}

TEST_F(MdSb, FaultyAndResizedMembersAreSkipped)
{
    add_member(HDA1, "hda1", 1024);
    add_member(HDB1, "hdb1", 1024);
    add_member(HDC1, "hdc1", 1024);
    Array a({HDA1, HDB1, HDC1});
    // hda1 failed (its page gone); hdb1 grew since it was imported.
    a.rdevs[0]->faulty = 1;
    a.rdevs[0]->sb = nullptr;
    sizes[0][65] = 2048;
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(members[HDA1].writes, 0);
    EXPECT_EQ(members[HDB1].writes, 0);
    EXPECT_EQ(members[HDC1].writes, 1);
    EXPECT_EQ(bugs, 0);
    EXPECT_NE(fake::klog.find("(skipping faulty hda1 )\n"), std::string::npos) << fake::klog;
    EXPECT_NE(fake::klog.find("hdb1's sb offset has changed from 960 to 1984, skipping\n"),
              std::string::npos)
        << fake::klog;
    // Same place, other size: a chunk change moves the usable size only.
    sizes[0][65] = 1024;
    a.rdevs[1]->size = 900;
    fake::klog.clear();
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(members[HDB1].writes, 0);
    EXPECT_NE(fake::klog.find("hdb1's size has changed from 900 to 960 since import, skipping\n"),
              std::string::npos)
        << fake::klog;
}

TEST_F(MdSb, EventsCountInSixtyFourBits)
{
    add_member(HDA1, "hda1", 1024);
    Array a({HDA1});
    md_set_event(&a.sb, 0xffffffffull);
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(a.sb.events_hi, 1u);
    EXPECT_EQ(a.sb.events_lo, 0u);
    EXPECT_EQ(on_disk(HDA1).events_hi, 1u);
    // The counter stops at its maximum instead of wrapping back to 0.
    md_set_event(&a.sb, ~0ull);
    ASSERT_EQ(md_update_sb(&a.mddev), 0);
    EXPECT_EQ(md_event(&a.sb), ~0ull);
    EXPECT_EQ(bugs, 1);
}

TEST_F(MdSb, EqualityIgnoresTheDiskCountAndTheState)
{
    mdp_super_t a{}, b{};
    a.set_uuid2 = b.set_uuid2 = 7;
    a.nr_disks = 2;
    b.nr_disks = 3;
    a.utime = 5;   // past the first 128 bytes
    md_set_event(&b, 4);
    EXPECT_EQ(sb_equal(&a, &b), 1);
    b.level = 5;
    EXPECT_EQ(sb_equal(&a, &b), 0);

    mdk_rdev_t r1{}, r2{};
    r1.sb = &a;
    r2.sb = &b;
    EXPECT_EQ(uuid_equal(&r1, &r2), 1);
    b.set_uuid3 = 1;
    EXPECT_EQ(uuid_equal(&r1, &r2), 0);
}

TEST_F(MdSb, DebugPrintOut)
{
    add_member(HDA1, "hda1", 1024);
    Array a({HDA1});
    a.sb.sb_csum = 0xabc;
    a.sb.this_disk = a.sb.disks[0];
    print_sb(&a.sb);
    const std::string head =
              "  SB: (V:0.90.0) ID:<11223344.55667788.99aabbcc.ddeeff00> CT:12340000\n"
              "     L1 S00000960 ND:1 RD:1 md2 LO:0 CS:32768\n"
              "     UT:00000000 ST:1 AD:1 WD:1 FD:0 SD:0 CSUM:00000abc E:00000009\n"
              "     D  0:  DISK<N:0,hda1(3,1),R:0,S:6>\n";
    EXPECT_EQ(fake::klog.substr(0, head.size()), head);
    EXPECT_NE(fake::klog.find("     THIS:  DISK<N:0,hda1(3,1),R:0,S:6>\n"), std::string::npos);
}

}  // namespace
