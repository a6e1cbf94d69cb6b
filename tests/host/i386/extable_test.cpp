// The exception-table search and the start-up sort that makes it valid.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

#include <asm/uaccess.h>

namespace {
unsigned long search(const std::vector<ex_table_entry>& t, unsigned long addr)
{
    if (t.empty())
        return 0;
    return search_one_table(t.data(), t.data() + t.size() - 1, addr);
}
}  // namespace

TEST(ExceptionTable, FindsEveryEntryAndNothingElse)
{
    for (size_t n : {1u, 2u, 3u, 8u, 1140u}) {
        std::vector<ex_table_entry> t;
        for (size_t i = 0; i < n; i++)
            t.push_back({0xC0100000 + 16 * i, 0xC0200000 + i});
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(search(t, t[i].insn), t[i].fixup);
            EXPECT_EQ(search(t, t[i].insn + 1), 0u);
            EXPECT_EQ(search(t, t[i].insn - 1), 0u);
        }
        EXPECT_EQ(search(t, 0), 0u);
        EXPECT_EQ(search(t, 0xFFFFFFFF), 0u);
    }
    EXPECT_EQ(search({}, 0xC0100000), 0u);
}

TEST(ExceptionTable, SortPutsGatheredEntriesInAddressOrder)
{
    // Object order: start-up-only code lies above the rest of the text,
    // and fix-ups of each object follow its own entries.
    std::mt19937 rng(14);
    std::vector<ex_table_entry> t;
    for (unsigned long i = 0; i < 300; i++)
        t.push_back({0xC0100000 + 4 * i, 0xC0300000 + i});
    std::shuffle(t.begin(), t.end(), rng);
    std::vector<ex_table_entry> unsorted = t;
    sort_exception_table(t.data(), t.data() + t.size());
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end(),
                               [](auto& a, auto& b) { return a.insn < b.insn; }));
    for (auto& e : unsorted)
        EXPECT_EQ(search(t, e.insn), e.fixup);
}
