// The /proc/mdstat text: personalities, read-ahead, one line per array with
// its members, size and progress, and the members no array holds.
#include "fake_log.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vemox/blkdev.h>
#include <vemox/md.h>
#include <vemox/proc_fs.h>
#include <vemox/sysctl.h>
#include <vemox/timer.h>

namespace {
int bugs = 0;
char names[8][16];
}  // namespace

volatile unsigned long jiffies;
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];
extern "C" {
list_head all_mddevs = LIST_HEAD_INIT(all_mddevs);
list_head all_raid_disks = LIST_HEAD_INIT(all_raid_disks);
md_personality* pers[MAX_PERSONALITY];
int md_size[MAX_MD_DEVS];
int sysctl_speed_limit = 100;
const char* partition_name(kdev_t dev)
{
    static int next;
    char* n = names[next++ & 7];
    const char first = MAJOR(dev) == 22 ? 'c' : 'a';
    std::snprintf(n, 16, "hd%c%d", first + (MINOR(dev) >> 6), MINOR(dev) & 63);
    return n;
}
void md_bug(const char*, int) { bugs++; }
}
ctl_table_header* register_sysctl_table(ctl_table*, int) { return nullptr; }
void unregister_sysctl_table(ctl_table_header*) {}
int proc_dointvec(ctl_table*, int, file*, void*, size_t*) { return 0; }

namespace {

int mirror_status(char* page, mddev_t*) { return std::sprintf(page, " [2/2] [UU]"); }
md_personality mirror = {"mirror", nullptr, nullptr, nullptr, nullptr, nullptr, mirror_status,
                         nullptr, 0, nullptr, nullptr, nullptr, nullptr};

class MdStatus : public ::testing::Test {
protected:
    int sizes[MAX_MD_DEVS] = {};
    mddev_t md{};
    mdk_rdev_t r0{}, r1{}, spare{};
    char page[4096];

    void SetUp() override
    {
        bugs = 0;
        INIT_LIST_HEAD(&all_mddevs);
        INIT_LIST_HEAD(&all_raid_disks);
        std::memset(pers, 0, sizeof(pers));
        read_ahead[MD_MAJOR] = 0x7fffffff;
        blk_size[MD_MAJOR] = sizes;
        blksize_size[MD_MAJOR] = nullptr;
        jiffies = 100000;
    }
    void TearDown() override { EXPECT_EQ(bugs, 0); }

    // md0: a running mirror of hda1 (descriptor 0) and hdb1 (descriptor 1).
    void mirror_array(unsigned long size_kb)
    {
        pers[RAID1] = &mirror;
        INIT_LIST_HEAD(&md.disks);
        sema_init(&md.resync_sem, 1);
        md.pers = &mirror;
        for (auto [r, dev, nr] : {std::tuple{&r0, 0x301, 0}, {&r1, 0x341, 1}}) {
            r->dev = kdev_t(dev);
            r->desc_nr = nr;
            r->size = int(size_kb);
            list_add(&r->all, &all_raid_disks);
            list_add(&r->same_set, &md.disks);
            md.nb_dev++;
        }
        md_size[0] = int(size_kb);
        sizes[0] = int(size_kb);
        list_add(&md.all_mddevs, &all_mddevs);
    }
    std::string status()
    {
        int n = get_md_status(page);
        EXPECT_EQ(size_t(n), std::strlen(page));
        return page;
    }
};

TEST_F(MdStatus, WithoutArraysHoldsThreeLines)
{
    EXPECT_EQ(status(), "Personalities : \nread_ahead not set\nunused devices: <none>\n");
}

TEST_F(MdStatus, RunningArrayShowsItsMembersAndProgress)
{
    mirror_array(1000);
    read_ahead[MD_MAJOR] = 1024;
    const std::string head = "Personalities : [mirror] \nread_ahead 1024 sectors\n";
    const std::string members = "md0 : active mirror hdb1[1] hda1[0] 1000 blocks [2/2] [UU]";
    EXPECT_EQ(status(), head + members + "\nunused devices: <none>\n");

    // Block 250 of 1000 after ten seconds.
    md.curr_resync = 250;
    md.resync_mark = jiffies - 10 * HZ;
    EXPECT_EQ(status(), head + members + " resync=25% finish=0.3min\nunused devices: <none>\n");
    md.recovery_running = 1;
    EXPECT_NE(status().find(" recovery=25% finish=0.3min\n"), std::string::npos);

    // Waiting for another array's resynchronisation.
    md.recovery_running = 0;
    md.curr_resync = 0;
    md.resync_sem.count = 0;
    EXPECT_NE(status().find("[UU] resync=DELAYED\n"), std::string::npos);
}

TEST_F(MdStatus, ProgressIsInThirtyTwoBitArithmetic)
{
    // 2 KB blocks: 500 of them; at block 499 after 3000 s.
    mirror_array(1000);
    int bs[MAX_MD_DEVS] = {2048};
    blksize_size[MD_MAJOR] = bs;
    md.curr_resync = 499;
    md.resync_mark = jiffies - 3000 * HZ;
    // t = 3000 * (500 / 5) / 100 = 3000, so nothing is left.
    EXPECT_NE(status().find(" resync=99% finish=0.0min\n"), std::string::npos);
}

TEST_F(MdStatus, StoppedArraysAndUnusedMembers)
{
    mirror_array(1000);
    md.pers = nullptr;
    r1.faulty = 1;
    r0.size = 700;
    spare.dev = 0x1601;
    list_add(&spare.all, &all_raid_disks);
    EXPECT_EQ(status(),
              "Personalities : [mirror] \nread_ahead not set\n"
              "md0 : inactive hdb1[1](F) hda1[0] 700 blocks\nunused devices: hdc1 \n");
    md.pers = &mirror;
    md.ro = 1;
    EXPECT_NE(status().find("md0 : active (read-only) mirror "), std::string::npos);
}

}  // namespace
