// Slave names ("0", "255", but not "00", "+1" or "256"), the mount option
// parser (good and bogus texts, the record untouched on failure) and the
// listing positions, including a listing that stops part-way and resumes.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../../../../fs/devpts/internal.h"

namespace {

int index_of(const char* name, unsigned limit = 256)
{
    return devpts_name_index(reinterpret_cast<const unsigned char*>(name), unsigned(strlen(name)),
                             limit);
}

TEST(DevptsNames, NumbersWithoutLeadingZeroBelowTheLimit)
{
    struct {
        const char* name;
        int index;
    } cases[] = {
        {"0", 0},   {"1", 1},     {"9", 9},    {"10", 10},   {"255", 255},
        {"00", -1}, {"007", -1},  {"01", -1},  {"256", -1},  {"1000", -1},
        {"+1", -1}, {"-1", -1},   {"", -1},    {"1a", -1},   {" 1", -1},
        {"4294967296", -1},       {"4294967551", -1},        {"99999999999999999999", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index_of(c.name), c.index) << '"' << c.name << '"';
    // Only the given number of characters counts.
    EXPECT_EQ(devpts_name_index(reinterpret_cast<const unsigned char*>("12x"), 2, 256), 12);
    EXPECT_EQ(index_of("9", 9), -1);
}

struct parsed {
    int result;
    devpts_sb_part sbi;
};

parsed parse(const char* text)
{
    parsed p{};
    p.sbi.uid = 77;
    p.sbi.gid = 88;
    p.sbi.mode = 0123;
    p.sbi.setuid = p.sbi.setgid = 9;
    if (!text) {
        p.result = devpts_parse_options(nullptr, &p.sbi);
        return p;
    }
    std::string copy(text);
    p.result = devpts_parse_options(copy.data(), &p.sbi);
    return p;
}

TEST(DevptsOptions, GoodTexts)
{
    parsed p = parse("mode=620,gid=5");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.sbi.mode, 0620);
    EXPECT_EQ(p.sbi.setgid, 1u);
    EXPECT_EQ(p.sbi.gid, 5);
    EXPECT_EQ(p.sbi.setuid, 0u);

    p = parse("uid=0x1f4");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.sbi.setuid, 1u);
    EXPECT_EQ(p.sbi.uid, 500);
    EXPECT_EQ(p.sbi.mode, 0600);  // the default
    EXPECT_EQ(p.sbi.setgid, 0u);

    p = parse("mode=17777");  // masked to the permission bits
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.sbi.mode, 07777);

    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        p = parse(none);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.sbi.mode, 0600);
        EXPECT_EQ(p.sbi.setuid | p.sbi.setgid, 0u);
    }
}

TEST(DevptsOptions, BogusTextsLeaveTheRecordAlone)
{
    for (const char* text : {"mode=62x", "mode=abc", "mode=8", "mode=", "mode", "uid=", "gid",
                             "uid=5z", "gid=5,", "gid=5,size=3", "mode=620,bogus", "UID=1",
                             "gid=5 ", "uid=-"}) {
        parsed p = parse(text);
        if (!strcmp(text, "gid=5,")) {
            // An empty item after the last comma is no option at all.
            EXPECT_EQ(p.result, 0) << text;
            continue;
        }
        EXPECT_EQ(p.result, 1) << text;
        EXPECT_EQ(p.sbi.uid, 77) << text;
        EXPECT_EQ(p.sbi.gid, 88) << text;
        EXPECT_EQ(p.sbi.mode, 0123) << text;
        EXPECT_EQ(p.sbi.setuid, 9u) << text;
    }
}

struct entry {
    std::string name;
    long offset;
    unsigned long ino;
};

struct listing {
    std::vector<entry> seen;
    size_t stop_after = ~size_t(0);  // refuse the entry after this many
};

int collect(void* cookie, const char* name, int len, off_t offset, unsigned long ino)
{
    listing* l = static_cast<listing*>(cookie);
    if (l->seen.size() >= l->stop_after)
        return -22;
    l->seen.push_back({std::string(name, size_t(len)), long(offset), ino});
    return 0;
}

struct table {
    inode* slots[DEVPTS_NR_PTYS] = {};
    inode dummy{};
    devpts_sb_part sbi{};
    table(std::initializer_list<int> filled)
    {
        sbi.max_ptys = DEVPTS_NR_PTYS;
        sbi.inodes = slots;
        for (int i : filled)
            slots[i] = &dummy;
    }
};

TEST(DevptsListing, EveryFilledSlotAtItsPosition)
{
    table t({0, 3, 254, 255});
    listing l;
    s64 pos = 0;
    EXPECT_EQ(devpts_fill_dir(&t.sbi, 1, &pos, &l, collect), 0);
    std::vector<entry> want = {{".", 0, 1},   {"..", 1, 1},     {"0", 2, 2},
                               {"3", 5, 5},   {"254", 256, 256}, {"255", 257, 257}};
    ASSERT_EQ(l.seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(l.seen[i].name, want[i].name);
        EXPECT_EQ(l.seen[i].offset, want[i].offset);
        EXPECT_EQ(l.seen[i].ino, want[i].ino);
    }
    EXPECT_EQ(pos, 258);
    // At the end nothing more comes.
    listing again;
    EXPECT_EQ(devpts_fill_dir(&t.sbi, 1, &pos, &again, collect), 0);
    EXPECT_TRUE(again.seen.empty());
    EXPECT_EQ(pos, 258);
}

TEST(DevptsListing, RefusedEntryIsGivenAgainNextTime)
{
    table t({1, 7});
    // Stop at "..": the position stays on it.
    listing l;
    l.stop_after = 1;
    s64 pos = 0;
    devpts_fill_dir(&t.sbi, 1, &pos, &l, collect);
    EXPECT_EQ(pos, 1);
    // Stop at "7": empty and passed slots moved the position to it.
    listing m;
    m.stop_after = 2;
    devpts_fill_dir(&t.sbi, 1, &pos, &m, collect);
    ASSERT_EQ(m.seen.size(), 2u);
    EXPECT_EQ(m.seen[1].name, "1");
    EXPECT_EQ(pos, 9);
    listing n;
    devpts_fill_dir(&t.sbi, 1, &pos, &n, collect);
    ASSERT_EQ(n.seen.size(), 1u);
    EXPECT_EQ(n.seen[0].name, "7");
    EXPECT_EQ(n.seen[0].offset, 9);
    EXPECT_EQ(pos, 258);
}

}  // namespace
