// Assembling an array from its members' superblocks, on members made in
// memory: the freshest copy wins, stale, failed and vanished members are
// dropped, moved members are renamed, and copies of other arrays or of an
// unknown version are refused.
#include "fake_log.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vemox/genhd.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <asm/hardirq.h>
#include <vemox/timer.h>

namespace {
int bugs = 0;
int released = 0;
int opened = 0;
int open_result = 0;
bool mountable = true;
std::map<kdev_t, mdp_super_t> disk_sbs;  // the superblock each disk holds
std::set<void*> live;  // member records and pages handed out and not yet freed
}  // namespace

// What the array code calls outside itself.
timeval xtime;
int* blk_size[MAX_BLKDEV];
gendisk* gendisk_head;
gendisk* major_gendisk[MAX_BLKDEV];
extern "C" {
void* kmalloc(size_t size, int)
{
    // Member names are kept for good; member records must come back.
    void* p = std::calloc(1, size);
    if (size == sizeof(mdk_rdev_t))
        live.insert(p);
    return p;
}
void kfree(const void* p)
{
    ASSERT_EQ(live.erase(const_cast<void*>(p)), 1u);
    std::free(const_cast<void*>(p));
}
int blkdev_release(inode*) { return released++, 0; }
int fs_may_mount(kdev_t) { return mountable; }
const char* kdevname(kdev_t dev)
{
    static char buf[16];
    std::snprintf(buf, sizeof buf, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buf;
}
char* disk_name(gendisk* g, int minor, char* buf)
{
    std::snprintf(buf, 32, "%s%c%d", g->major_name, 'a' + (minor >> g->minor_shift),
                  minor & ((1 << g->minor_shift) - 1));
    return buf;
}
void md_print_devices() { bugs++; }
// Starting an array: no personality is registered and nothing can load one.
md_personality* pers[MAX_PERSONALITY];
int md_size[MAX_MD_DEVS];
int md_maxreadahead[MAX_MD_DEVS];
hd_struct md_hd_struct[MAX_MD_DEVS];
int read_ahead[MAX_BLKDEV];
md_thread_info* md_recovery_thread;
void md_recover_arrays() {}
void md_interrupt_thread(md_thread_info*) {}
void set_device_ro(kdev_t, int) {}
super_block* get_super(kdev_t) { return nullptr; }
dev_mapping_t mddev_map[MAX_MD_DEVS];
void __invalidate_buffers(kdev_t, int) {}
void __down(semaphore*) {}
void __up(semaphore*) {}
// Superblock writes are not reached here.
int fsync_dev(kdev_t) { return 0; }
void set_blocksize(kdev_t, int) {}
buffer_head* bread(kdev_t dev, int, int size)
{
    auto it = disk_sbs.find(dev);
    if (it == disk_sbs.end())
        return nullptr;
    auto* bh = new buffer_head{};
    bh->b_size = size;
    bh->b_data = reinterpret_cast<char*>(&it->second);
    return bh;
}
int blkdev_open(inode*, file* f)
{
    EXPECT_EQ(f->f_mode, FMODE_READ | FMODE_WRITE);
    if (!open_result)
        opened++;
    return open_result;
}
buffer_head* getblk(kdev_t, int, int) { return nullptr; }
void __brelse(buffer_head* bh) { delete bh; }
void mark_buffer_uptodate(buffer_head*, int) {}
void set_writetime(buffer_head*, int) {}
void refile_buffer(buffer_head*) {}
void __wait_on_buffer(buffer_head*) {}
void ll_rw_block(int, int, buffer_head**) {}
}
inode* get_empty_inode() { return new inode{}; }
void iput(inode* i) { delete i; }
void __global_cli() {}
void schedule() {}
unsigned long __global_save_flags() { return 0; }
void __global_restore_flags(unsigned long) {}
unsigned long __get_free_pages(unsigned, unsigned long)
{
    void* p = std::aligned_alloc(4096, 4096);
    live.insert(p);
    return reinterpret_cast<unsigned long>(p);
}
void free_pages(unsigned long addr, unsigned long)
{
    void* p = reinterpret_cast<void*>(addr);
    ASSERT_EQ(live.erase(p), 1u);
    std::free(p);
}

namespace {

gendisk ide0{3, "hd", 6, 64, 2, nullptr, nullptr, nullptr, 0, nullptr, nullptr};

kdev_t hd(char drive, int part) { return MKDEV(3, (drive - 'a') * 64 + part); }

// An array of n members, raid1, all in sync, last updated at event 10.
struct Set {
    mdp_super_t sb{};
    mddev_t mddev{};

    explicit Set(int n)
    {
        INIT_LIST_HEAD(&mddev.disks);
        mddev.__minor = 0;
        sb.md_magic = MD_SB_MAGIC;
        sb.minor_version = 90;
        sb.set_uuid0 = 0xabcdef01;
        sb.level = 1;
        sb.raid_disks = sb.nr_disks = sb.active_disks = sb.working_disks = n;
        sb.state = 1 << MD_SB_CLEAN;
        md_set_event(&sb, 10);
        for (int i = 0; i < n; i++) {
            mdp_disk_t& d = sb.disks[i];
            d.number = d.raid_disk = i;
            d.major = 3;
            d.minor = i * 64 + 1;
            d.state = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
        }
    }
    // A member holding descriptor nr, found at dev, with its own copy at
    // the given events count.
    mdk_rdev_t* add(int nr, kdev_t dev, u64 events, void (*edit)(mdp_super_t&) = nullptr)
    {
        auto* r = static_cast<mdk_rdev_t*>(kmalloc(sizeof(mdk_rdev_t), 0));
        r->sb = reinterpret_cast<mdp_super_t*>(__get_free_pages(0, 0));
        std::memcpy(r->sb, &sb, sizeof sb);
        r->sb->this_disk = sb.disks[nr];
        md_set_event(r->sb, events);
        if (edit)
            edit(*r->sb);
        r->sb->sb_csum = calc_sb_csum(r->sb);
        r->dev = dev;
        r->old_dev = MKDEV(r->sb->this_disk.major, r->sb->this_disk.minor);
        r->desc_nr = int(r->sb->this_disk.number);
        INIT_LIST_HEAD(&r->all);
        INIT_LIST_HEAD(&r->pending);
        bind_rdev_to_array(r, &mddev);
        return r;
    }
    std::set<kdev_t> members()
    {
        std::set<kdev_t> out;
        mdk_rdev_t* r;
        ITERATE_RDEV(&mddev, r, tmp) {
            out.insert(r->dev);
        }
        return out;
    }
    ~Set()
    {
        mdk_rdev_t* r;
        ITERATE_RDEV(&mddev, r, tmp) {
            kick_rdev_from_array(r);
        }
        if (mddev.sb)
            free_pages(reinterpret_cast<unsigned long>(mddev.sb), 0);
    }
};

class MdArray : public ::testing::Test {
protected:
    void SetUp() override
    {
        major_gendisk[3] = &ide0;
        bugs = 0;
        fake::klog.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(opened, released);
        disk_sbs.clear();
        open_result = 0;
        mountable = true;
        opened = released = 0;
        while (!list_empty(&all_raid_disks)) {
            mdk_rdev_t* r = list_entry(all_raid_disks.next, mdk_rdev_t, all);
            export_rdev(r);
        } EXPECT_TRUE(live.empty()) << live.size() << " blocks not freed"; }
    bool logged(const std::string& s) { return fake::klog.find(s) != std::string::npos; }
};

TEST_F(MdArray, FreshestCopyWinsAndStaleMembersAreKicked)
{
    Set s(3);
    s.add(0, hd('a', 1), 10);
    s.add(1, hd('b', 1), 9);
    s.add(2, hd('c', 1), 8);
    ASSERT_EQ(analyze_sbs(&s.mddev), 0) << fake::klog;
    EXPECT_EQ(md_event(s.mddev.sb), 10u);
    EXPECT_EQ(s.members(), (std::set<kdev_t>{hd('a', 1), hd('b', 1)}));
    EXPECT_TRUE(logged("md: kicking non-fresh hdc1 from array!\n")) << fake::klog;
    EXPECT_TRUE(logged("<3>md: superblock update time inconsistency -- using the most recent one\n"
                       "freshest: hda1\n"));
    // The kicked member's descriptor is removed as unavailable.
    EXPECT_TRUE(logged("md0: former device hdc1 is unavailable, removing from array!\n"));
    EXPECT_EQ(s.mddev.sb->disks[2].state, 9u);
    EXPECT_EQ(s.mddev.sb->nr_disks, 2u);
    EXPECT_EQ(s.mddev.sb->working_disks, 2u);
    EXPECT_EQ(bugs, 0);
}

TEST_F(MdArray, ABadChecksumCountsOneOlder)
{
    Set s(2);
    s.add(0, hd('a', 1), 10);
    mdk_rdev_t* b = s.add(1, hd('b', 1), 10);
    b->sb->sb_csum ^= 1;  // now 9: it stays, one update behind
    ASSERT_EQ(analyze_sbs(&s.mddev), 0);
    EXPECT_EQ(md_event(b->sb), 9u);
    EXPECT_EQ(s.members().size(), 2u);
    EXPECT_TRUE(logged("<4>md: invalid superblock checksum on hdb1\n"));

    Set t(2);
    t.add(0, hd('a', 1), 10);
    mdk_rdev_t* c = t.add(1, hd('b', 1), 9);
    c->sb->sb_csum ^= 1;  // 8 against 10: kicked
    ASSERT_EQ(analyze_sbs(&t.mddev), 0);
    EXPECT_EQ(t.members(), (std::set<kdev_t>{hd('a', 1)}));
}

TEST_F(MdArray, EventsCompareInSixtyFourBits)
{
    Set s(2);
    s.add(0, hd('a', 1), 0xffffffffull);
    s.add(1, hd('b', 1), 0x100000000ull);
    ASSERT_EQ(analyze_sbs(&s.mddev), 0);
    EXPECT_EQ(md_event(s.mddev.sb), 0x100000000ull);
    EXPECT_EQ(s.members().size(), 2u);
    EXPECT_TRUE(logged("freshest: hdb1\n"));
}

TEST_F(MdArray, AMovedMemberIsRenamed)
{
    Set s(2);
    s.add(0, hd('a', 1), 10);
    mdk_rdev_t* moved = s.add(1, hd('c', 1), 10);  // was hdb1
    ASSERT_EQ(analyze_sbs(&s.mddev), 0) << fake::klog;
    EXPECT_TRUE(logged("md: device name has changed from hdb1 to hdc1 since last import!\n"));
    EXPECT_EQ(s.mddev.sb->disks[1].minor, 129u);
    EXPECT_EQ(moved->sb->this_disk.minor, 129u);
    EXPECT_EQ(s.members().size(), 2u);
    EXPECT_FALSE(logged("unavailable"));
    EXPECT_EQ(bugs, 0);
}

TEST_F(MdArray, DescriptorNumbersOutsideTheTableAreRefused)
{
    for (u32 number : {u32(-1), 12u, 26u}) {
        SCOPED_TRACE(number);
        Set s(2);
        s.add(0, hd('a', 1), 10);
        mdk_rdev_t* moved = s.add(1, hd('c', 1), 10);
        moved->desc_nr = int(number);
        EXPECT_EQ(analyze_sbs(&s.mddev), -22);
        EXPECT_GE(bugs, 1);
        bugs = 0;
    }
}

TEST_F(MdArray, FaultyDescriptorsAreRemoved)
{
    Set s(3);
    s.sb.disks[1].state = 1 << MD_DISK_FAULTY;  // hdb1 failed, still present
    s.sb.disks[2].state = 1 << MD_DISK_FAULTY;  // hdc1 failed and gone
    s.sb.failed_disks = 2;
    s.sb.working_disks = 1;
    s.sb.disks[3].state = 0;  // an empty spare slot: left alone
    s.add(0, hd('a', 1), 10);
    s.add(1, hd('b', 1), 10);
    ASSERT_EQ(analyze_sbs(&s.mddev), 0) << fake::klog;
    EXPECT_TRUE(logged("md0: kicking faulty hdb1!\n"));
    EXPECT_TRUE(logged("md0: removing former faulty hdc1!\n"));
    EXPECT_EQ(s.members(), (std::set<kdev_t>{hd('a', 1)}));
    EXPECT_EQ(s.mddev.sb->failed_disks, 0u);
    EXPECT_EQ(s.mddev.sb->nr_disks, 1u);
    EXPECT_EQ(s.mddev.sb->disks[3].state, 0u);
    EXPECT_EQ(bugs, 0);
}

TEST_F(MdArray, ForeignAndUnknownSuperblocksAreRefused)
{
    {
        Set s(2);
        s.add(0, hd('a', 1), 10);
        s.add(1, hd('b', 1), 10, [](mdp_super_t& sb) { sb.set_uuid0 ^= 1; });
        ASSERT_EQ(analyze_sbs(&s.mddev), 0);
        EXPECT_EQ(s.members().size(), 1u);
        EXPECT_TRUE(logged("<3>md: fatal superblock inconsistency in hd"));
    }
    fake::klog.clear();
    Set s(2);
    s.add(0, hd('a', 1), 10, [](mdp_super_t& sb) { sb.minor_version = 91; });
    s.add(1, hd('b', 1), 10, [](mdp_super_t& sb) { sb.minor_version = 91; });
    EXPECT_EQ(analyze_sbs(&s.mddev), -22);
    EXPECT_TRUE(logged("<1>md: md0: unsupported raid array version 0.91.0\n")) << fake::klog;
}

// Copies whose member table contradicts the member are outside input: the
// member is left out with its name and the field, not reported as a fault
// of the driver.
TEST_F(MdArray, MembersTheTableContradictsAreLeftOut)
{
    struct Case {
        const char* what;
        void (*table)(mdp_super_t&);      // applied to every copy
        void (*own)(mdp_super_t&);        // applied to hdb1's copy only
        kdev_t dev;                       // where that copy is found
        const char* message;
    } cases[] = {
        {"moved, but the table names another device where it was", nullptr,
         [](mdp_super_t& sb) { sb.this_disk.minor = 3 * 64 + 1; }, hd('c', 1),
         "md: md0: refusing hdc1: disks[1] names hdb1, this_disk names hdd1\n"},
        {"its own number leads to another device's descriptor", nullptr,
         [](mdp_super_t& sb) { sb.this_disk.number = 2; }, hd('b', 1),
         "md: md0: refusing hdb1: disks[2] names hdc1, not this member\n"},
        {"listed twice", [](mdp_super_t& sb) { sb.disks[2].minor = 65; }, nullptr, hd('b', 1),
         "md: md0: refusing hdb1: disks[2] names it too, this_disk.number is 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::klog.clear();
        Set s(3);
        if (c.table)
            c.table(s.sb);
        s.add(0, hd('a', 1), 10);
        s.add(1, c.dev, 10, c.own);
        ASSERT_EQ(analyze_sbs(&s.mddev), 0) << fake::klog;
        EXPECT_TRUE(logged(c.message)) << fake::klog;
        EXPECT_EQ(s.members(), (std::set<kdev_t>{hd('a', 1)}));
        EXPECT_EQ(bugs, 0);
        bugs = 0;
    }

    // A descriptor whose number is not its place refuses the whole copy:
    // one naming a device, or an empty failed one, whose number would
    // kick the member holding that number while the member's own
    // descriptor, already passed over, still names it.
    struct Refused {
        const char* what;
        int index;
        void (*edit)(mdp_disk_t&);
        const char* message;
    } refused[] = {
        {"naming a device", 1, [](mdp_disk_t& d) { d.number = 7; },
         "md: md0: refusing hda1: disks[1].number is 7\n"},
        {"empty and failed", 3,
         [](mdp_disk_t& d) {
             d = mdp_disk_t{};
             d.number = 0;
             d.state = 1 << MD_DISK_FAULTY | 1 << MD_DISK_REMOVED;
         },
         "md: md0: refusing hda1: disks[3].number is 0\n"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        fake::klog.clear();
        Set s(2);
        c.edit(s.sb.disks[c.index]);
        s.add(0, hd('a', 1), 10);
        EXPECT_EQ(analyze_sbs(&s.mddev), -22);
        EXPECT_TRUE(logged(c.message)) << fake::klog;
        EXPECT_FALSE(logged("md: bug in file")) << fake::klog;
        EXPECT_EQ(bugs, 0);
        bugs = 0;
    }
}

// Starting refuses bad chunk sizes and versions by naming the member, and
// a level whose personality is not there (nothing loads it here) with -22.
TEST_F(MdArray, StartingRefusesBadCopiesAndMissingPersonalities)
{
    static int sizes[256];
    blk_size[3] = sizes;
    sizes[1] = sizes[65] = 8192;
    struct Case {
        const char* what;
        void (*edit)(mdp_super_t&);
        const char* message;
    } cases[] = {
        {"chunk size", [](mdp_super_t& sb) { sb.chunk_size = 6144; },
         "md: md0: refusing hd?1: chunk_size 6144 is not a power of two\n"},
        {"minor version", [](mdp_super_t& sb) { sb.minor_version = 91; },
         "md: md0: refusing hd?1: minor_version 91 is above 90\n"},
        {"major version", [](mdp_super_t& sb) { sb.major_version = 1; },
         "md: md0: refusing hd?1: major_version 1 is not 0\n"},
        {"no personality", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::klog.clear();
        Set s(2);
        s.add(0, hd('a', 1), 10, c.edit);
        s.add(1, hd('b', 1), 10, c.edit);
        EXPECT_EQ(do_md_run(&s.mddev), -22) << fake::klog;
        EXPECT_EQ(s.mddev.pers, nullptr);
        if (c.message) {
            // Either member's copy may be the one the array took.
            std::string a = c.message, b = c.message;
            a[a.find('?')] = 'a';
            b[b.find('?')] = 'b';
            EXPECT_TRUE(logged(a) || logged(b)) << fake::klog;
        }
        EXPECT_EQ(bugs, 0) << fake::klog;
        bugs = 0;
    }
    blk_size[3] = nullptr;
}

TEST_F(MdArray, UncleanMirrorAsksForReconstruction)
{
    Set s(2);
    s.sb.state = 0;
    s.add(0, hd('a', 1), 10);
    s.add(1, hd('b', 1), 10);
    ASSERT_EQ(analyze_sbs(&s.mddev), 0);
    EXPECT_TRUE(logged("<3>md: md0: raid array is not clean -- starting background reconstruction\n"));
}

TEST_F(MdArray, OrderingChecks)
{
    Set s(3);
    s.add(0, hd('a', 1), 10);
    mdk_rdev_t* b = s.add(1, hd('b', 1), 10);
    s.mddev.sb = &s.sb;
    EXPECT_EQ(md_check_ordering(&s.mddev), 1);
    EXPECT_TRUE(logged("md: md0, array needs 3 disks, has 2, aborting.\n"));
    s.sb.raid_disks = 2;
    EXPECT_EQ(md_check_ordering(&s.mddev), 0);
    b->desc_nr = 0;
    EXPECT_EQ(md_check_ordering(&s.mddev), 1);
    EXPECT_TRUE(logged("md: md0, too many disks #0, aborting.\n"));
    s.mddev.sb = nullptr;
}

TEST_F(MdArray, MembersOnOneDiskAreWarnedAbout)
{
    Set s(2);
    s.add(0, hd('a', 1), 10);
    s.add(1, hd('a', 2), 10);
    EXPECT_TRUE(logged("<4>md0: WARNING: hda2 appears to be on the same physical disk as hda1. True\n"
                       "     protection against single-disk failure might be compromised.\n"))
        << fake::klog;
    EXPECT_TRUE(logged("bind<hda2,2>\n"));
}

TEST_F(MdArray, ImportReadsTheMembersSuperblock)
{
    static int sizes[256];
    blk_size[3] = sizes;
    sizes[1] = sizes[65] = sizes[66] = sizes[67] = sizes[68] = sizes[69] = 1024;
    Set s(2);
    auto copy = [&](int nr, void (*edit)(mdp_super_t&) = nullptr) {
        mdp_super_t sb = s.sb;
        sb.this_disk = sb.disks[nr];
        if (edit)
            edit(sb);
        sb.sb_csum = calc_sb_csum(&sb);
        return sb;
    };
    // hdb1 moved to hdb2; hdb3 holds a descriptor number outside the table;
    // hdb4 a foreign magic; hdb5 has no superblock to read.
    disk_sbs[hd('a', 1)] = copy(0);
    disk_sbs[hd('b', 2)] = copy(1);
    disk_sbs[hd('b', 3)] = copy(1, [](mdp_super_t& sb) { sb.this_disk.number = u32(-3); });
    disk_sbs[hd('b', 4)] = copy(1, [](mdp_super_t& sb) { sb.md_magic = 0; });

    ASSERT_EQ(md_import_device(hd('a', 1), 1), 0);
    ASSERT_EQ(md_import_device(hd('b', 2), 1), 0);
    EXPECT_EQ(md_import_device(hd('a', 1), 1), -17);
    EXPECT_EQ(md_import_device(hd('b', 3), 1), -22);
    EXPECT_TRUE(logged("md: hdb3 has invalid sb, not importing!\n"));
    EXPECT_EQ(md_import_device(hd('b', 4), 1), -22);
    EXPECT_EQ(md_import_device(hd('b', 5), 1), -22);
    EXPECT_TRUE(logged("md: could not read hdb5's sb, not importing!\n"));
    EXPECT_EQ(md_import_device(hd('c', 1), 1), -22);  // no size
    EXPECT_TRUE(logged("md: hdc1 has zero size, marking faulty!\n"));
    mountable = false;
    EXPECT_EQ(md_import_device(hd('b', 3), 0), -16);
    mountable = true;
    open_result = -6;
    EXPECT_EQ(md_import_device(hd('b', 3), 0), -22);
    EXPECT_TRUE(logged("blkdev_open() failed: -6\n"));
    open_result = 0;

    // The two imported: one holding descriptor 1 under its old name.
    mdk_rdev_t* moved = list_entry(all_raid_disks.next, mdk_rdev_t, all);
    EXPECT_EQ(moved->dev, hd('b', 2));
    EXPECT_EQ(moved->old_dev, hd('b', 1));
    EXPECT_EQ(moved->desc_nr, 1);
    EXPECT_EQ(moved->sb_offset, 960);
    EXPECT_EQ(opened - released, 2);  // the refused ones were closed again

    // Assembled, the moved member is renamed.
    mddev_t m{};
    INIT_LIST_HEAD(&m.disks);
    for (list_head* l = all_raid_disks.next; l != &all_raid_disks; l = l->next)
        bind_rdev_to_array(list_entry(l, mdk_rdev_t, all), &m);
    ASSERT_EQ(analyze_sbs(&m), 0) << fake::klog;
    EXPECT_TRUE(logged("md: device name has changed from hdb1 to hdb2 since last import!\n"));
    mdk_rdev_t* r;
    ITERATE_RDEV(&m, r, tmp) {
        kick_rdev_from_array(r);
    }
    free_pages(reinterpret_cast<unsigned long>(m.sb), 0);
    blk_size[3] = nullptr;
    EXPECT_EQ(bugs, 0);
}

}  // namespace
