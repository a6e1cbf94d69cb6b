// The quota rules that stand alone: the hash of entries, the block estimate
// of a size, and the limit checks with their warnings, as one table.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vemox/quota.h>
#include <vemox/timer.h>

timeval xtime;

namespace {
std::vector<std::string> messages;
}
void tty_write_message(tty_struct*, const char* msg) { messages.push_back(msg); }

namespace {

TEST(QuotaHash, UserEntriesTakeTwiceTheXor)
{
    EXPECT_EQ(dquot_hashfn(0x341, 500, USRQUOTA), ((0x341u ^ 500u) * 2) % 43);
    EXPECT_EQ(dquot_hashfn(0x341, 500, GRPQUOTA), (0x341u ^ 500u) % 43);
    EXPECT_EQ(dquot_hashfn(0, 0, USRQUOTA), 0u);
    // The product is taken in 32 bits.
    EXPECT_EQ(dquot_hashfn(0xFFFF, 0xFFFFFFFF, USRQUOTA), ((0xFFFFu ^ 0xFFFFFFFFu) * 2u) % 43);
}

TEST(QuotaBlocks, SizeCountsDataAndIndirectBlocks)
{
    struct {
        long size;
        unsigned long blksize, blocks;
    } cases[] = {
        {0, 1024, 0},
        {1, 0, 1},                          // block size 0 counts as 1024
        {10 * 1024, 1024, 10},
        {11 * 1024, 1024, 12},              // the first indirect block
        {266 * 1024, 1024, 267},
        {267 * 1024, 1024, 267 + 2 + 1},    // a second single indirect and a double one
        {65802L * 1024, 1024, 65802 + 1 + 256 + 1},
        {65803L * 1024, 1024, 65803 + 258 + 2 + 1},      // and the triple indirect block
        {4096 * 3, 4096, 3},
    };
    for (auto& c : cases)
        EXPECT_EQ(isize_to_blocks(c.size, c.blksize), c.blocks) << c.size << " bytes";
}

struct check_case {
    const char* what;
    bool inodes;               // check_idq, else check_bdq
    unsigned cur, soft, hard, time;
    unsigned long number;
    uid_t initiator;
    unsigned char rsquash;
    char warn;
    unsigned short flags;      // before
    int result;
    unsigned time_after;       // 0 = unchanged or still 0
    unsigned short flags_after;
    const char* message;       // null: none
};

constexpr long NOW = 1000000;
constexpr long GRACE = 60;

TEST(QuotaLimits, ChecksAsOneTable)
{
    const check_case cases[] = {
        {"nothing asked", false, 100, 10, 20, 0, 0, 500, 0, 1, 0, 0, 0, 0, nullptr},
        {"fake entry", false, 100, 10, 20, 0, 5, 500, 0, 1, DQ_FAKE, 0, 0, DQ_FAKE, nullptr},
        {"under both", false, 5, 10, 20, 0, 5, 500, 0, 1, 0, 0, 0, 0, nullptr},
        {"hard limit", false, 18, 10, 20, NOW + 5, 3, 500, 0, 1, 0, 1, NOW + 5, DQ_BLKS,
         "/mnt: write failed, user disk limit reached.\n"},
        {"hard limit warned once", false, 18, 10, 20, NOW + 5, 3, 500, 0, 1, DQ_BLKS, 1, NOW + 5, DQ_BLKS, nullptr},
        {"hard limit, no warn asked", false, 18, 10, 20, NOW + 5, 3, 500, 0, 0, 0, 1, NOW + 5, 0, nullptr},
        {"hard limit, other initiator", false, 18, 10, 20, NOW + 5, 3, 501, 0, 1, 0, 1, NOW + 5, 0, nullptr},
        {"root exempt from hard", false, 18, 10, 20, NOW + 5, 3, 0, 0, 1, 0, 0, NOW + 5, 0, nullptr},
        {"root squashed", false, 18, 10, 20, NOW + 5, 3, 0, 1, 1, 0, 1, NOW + 5, 0, nullptr},
        {"soft limit starts grace", false, 9, 10, 20, 0, 2, 500, 0, 1, 0, 0, NOW + GRACE, 0,
         "/mnt: warning, user disk quota exceeded\n"},
        {"soft limit silent without warn", false, 9, 10, 20, 0, 2, 500, 0, 0, 0, 0, NOW + GRACE, 0, nullptr},
        {"grace running", false, 12, 10, 20, NOW + 5, 2, 500, 0, 1, 0, 0, NOW + 5, 0, nullptr},
        {"grace expired", false, 12, 10, 20, NOW, 2, 500, 0, 1, 0, 1, NOW, 0,
         "/mnt: write failed, user disk quota exceeded too long.\n"},
        {"grace expired, root exempt", false, 12, 10, 20, NOW - 5, 2, 0, 0, 1, 0, 0, NOW - 5, 0, nullptr},
        {"no soft limit", false, 12, 0, 20, 0, 2, 500, 0, 1, 0, 0, 0, 0, nullptr},
        {"inode hard limit", true, 6, 4, 6, NOW + 5, 1, 500, 0, 0, 0, 1, NOW + 5, DQ_INODES,
         "/mnt: write failed, user file limit reached\n"},
        {"inode soft limit", true, 4, 4, 6, 0, 1, 500, 0, 0, 0, 0, NOW + GRACE, 0,
         "/mnt: warning, user file quota exceeded\n"},
        {"inode grace expired", true, 5, 4, 6, NOW - 1, 1, 500, 0, 0, 0, 1, NOW - 1, 0,
         "/mnt: warning, user file quota exceeded too long.\n"},
    };
    char dir[] = "/mnt";
    vfsmnt mnt = {};
    mnt.mnt_dirname = dir;
    xtime.tv_sec = NOW;
    for (const check_case& c : cases) {
        dquot dq = {};
        dq.dq_mnt = &mnt;
        dq.dq_id = 500;
        dq.dq_type = USRQUOTA;
        dq.dq_flags = c.flags;
        mnt.mnt_dquot.rsquash[USRQUOTA] = c.rsquash;
        mnt.mnt_dquot.block_expire[USRQUOTA] = GRACE;
        mnt.mnt_dquot.inode_expire[USRQUOTA] = GRACE;
        unsigned* time;
        int r;
        messages.clear();
        if (c.inodes) {
            dq.dq_dqb = {0, 0, 0, c.hard, c.soft, c.cur, 0, c.time};
            time = &dq.dq_dqb.dqb_itime;
            r = check_idq(&dq, USRQUOTA, c.number, c.initiator, nullptr);
        } else {
            dq.dq_dqb = {c.hard, c.soft, c.cur, 0, 0, 0, c.time, 0};
            time = &dq.dq_dqb.dqb_btime;
            r = check_bdq(&dq, USRQUOTA, c.number, c.initiator, nullptr, c.warn);
        }
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(*time, c.time_after ? c.time_after : c.time) << c.what;
        EXPECT_EQ(dq.dq_flags, c.flags_after) << c.what;
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u) << c.what;
            EXPECT_EQ(messages[0], c.message) << c.what;
        } else {
            EXPECT_TRUE(messages.empty()) << c.what;
        }
    }
}

TEST(QuotaLimits, GroupWarningsOnlyForTheirOwnId)
{
    char dir[] = "/home";
    vfsmnt mnt = {};
    mnt.mnt_dirname = dir;
    dquot dq = {};
    dq.dq_mnt = &mnt;
    dq.dq_id = 600;
    dq.dq_type = GRPQUOTA;
    dq.dq_dqb = {20, 10, 18, 0, 0, 0, 0, 0};
    messages.clear();
    EXPECT_EQ(check_bdq(&dq, GRPQUOTA, 3, 500, nullptr, 1), 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(check_bdq(&dq, GRPQUOTA, 3, 600, nullptr, 1), 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "/home: write failed, group disk limit reached.\n");
}

}  // namespace
