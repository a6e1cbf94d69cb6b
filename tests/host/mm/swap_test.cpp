// Swap areas on the host: reading headers (made by the host's mkswap and by
// hand), the slot allocator over hand-built areas, use counts, entries, and
// the reclaim figures that depend only on counts.
#include <gtest/gtest.h>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include <vemox/swap.h>
#include <uapi/errno.h>
#include <uapi/resource.h>

namespace {

swap_header read_fixture(const char* name)
{
    swap_header h{};
    std::string path = std::string(SWAP_FIXTURE_DIR) + "/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        EXPECT_EQ(fread(&h, 1, sizeof h, f), sizeof h);
        fclose(f);
    }
    return h;
}

swap_header v2(u32 limit, std::vector<s32> bad = {}, u32 version = 1)
{
    swap_header h{};
    h.info.version = version;
    h.info.page_limit = limit;
    h.info.nr_badpages = u32(bad.size());
    for (size_t k = 0; k < bad.size() && k < 637; k++)
        h.info.badpages[k] = u32(bad[k]);
    memcpy(h.magic_page + SWAP_SIGNATURE_OFFSET, "SWAPSPACE2", 10);
    return h;
}

swap_header v1(std::vector<unsigned> good)
{
    swap_header h{};
    for (unsigned i : good)
        h.magic_page[i / 8] |= char(1 << (i % 8));
    memcpy(h.magic_page + SWAP_SIGNATURE_OFFSET, "SWAP-SPACE", 10);
    return h;
}

// Parses and fills a map: the parse result, then the fill result; good
// counts the free slots of the map.
struct parsed {
    int parse, fill;
    swap_header_info info;
    std::vector<unsigned short> map;
    int good;
};

parsed parse(swap_header h, unsigned long area_pages)
{
    parsed r{};
    r.parse = parse_swap_header(&h, area_pages, &r.info);
    if (r.parse)
        return r;
    r.map.assign(r.info.slots, 0xABCD);
    r.fill = fill_swap_map(&h, &r.info, r.map.data());
    for (unsigned i = 1; i < r.info.slots; i++)
        r.good += r.map[i] == 0;
    return r;
}

// The host's mkswap writes the last usable page, one less than the page
// count, where the slot count belongs: an N-page area offers N - 2 slots.
TEST(SwapHeader, HeadersMadeByMkswap)
{
    parsed whole = parse(read_fixture("mkswap-256k.img"), 64);
    ASSERT_EQ(whole.parse, 0);
    EXPECT_EQ(whole.info.version, 2);
    EXPECT_EQ(whole.info.slots, 63u);
    EXPECT_EQ(whole.info.lowest, 1u);
    EXPECT_EQ(whole.info.highest, 62u);
    EXPECT_EQ(whole.fill, 0);
    EXPECT_EQ(whole.good, 62);
    EXPECT_EQ(whole.map[0], SWAP_MAP_BAD);

    parsed big = parse(read_fixture("mkswap-1m.img"), 256);
    ASSERT_EQ(big.parse, 0);
    EXPECT_EQ(big.good * 4, 1016);

    // An area made smaller than its file by a size argument.
    parsed part = parse(read_fixture("mkswap-128k-of-256k.img"), 64);
    ASSERT_EQ(part.parse, 0);
    EXPECT_EQ(part.info.slots, 31u);
    EXPECT_EQ(part.good, 30);
}

TEST(SwapHeader, Version2Limits)
{
    parsed r = parse(v2(16, {3, 7}), 16);
    ASSERT_EQ(r.parse, 0);
    EXPECT_EQ(r.fill, 0);
    EXPECT_EQ(r.good, 13);
    EXPECT_EQ(r.map[3], SWAP_MAP_BAD);
    EXPECT_EQ(r.map[7], SWAP_MAP_BAD);
    EXPECT_EQ(r.map[4], 0);

    struct {
        const char* what;
        swap_header h;
        unsigned long area_pages;
    } refused[] = {
        {"version word 2", v2(16, {}, 2), 16},
        {"638 bad pages", v2(16, std::vector<s32>(638, 3)), 16},
        {"limit 0xFFFFFF", v2(0xFFFFFF), ~0ul},
        {"limit 0 (no slot, -1 good)", v2(0), 16},
        {"limit 1", v2(1), 16},
        {"limit past the area", v2(17), 16},
    };
    for (auto& c : refused)
        EXPECT_EQ(parse(c.h, c.area_pages).parse, -EINVAL) << c.what;

    // Bad entries outside the area refuse it, after every valid entry was
    // applied.
    for (s32 bad : {0, -1, 16, 1 << 30}) {
        parsed b = parse(v2(16, {bad, 5}), 16);
        ASSERT_EQ(b.parse, 0);
        EXPECT_EQ(b.fill, -EINVAL) << bad;
        EXPECT_EQ(b.map[5], SWAP_MAP_BAD) << bad;
    }
    // A limit that fills the area exactly is fine.
    EXPECT_EQ(parse(v2(16), 16).good, 15);
}

TEST(SwapHeader, Version1Bitmap)
{
    parsed r = parse(v1({1, 2, 3, 9}), 16);
    ASSERT_EQ(r.parse, 0);
    EXPECT_EQ(r.info.version, 1);
    EXPECT_EQ(r.info.lowest, 1u);
    EXPECT_EQ(r.info.highest, 9u);
    EXPECT_EQ(r.info.slots, 10u);
    EXPECT_EQ(r.good, 4);
    EXPECT_EQ(r.map[4], SWAP_MAP_BAD);
    EXPECT_EQ(r.map[9], 0);

    // Only bit 0: no good slot (swapon then says "Empty swap-file").
    parsed empty = parse(v1({0}), 16);
    ASSERT_EQ(empty.parse, 0);
    EXPECT_EQ(empty.good, 0);

    // The signature's bytes are cleared before the scan: the highest slot
    // is 32687 however the signature's bits read.
    std::vector<unsigned> all;
    for (unsigned i = 1; i < 8 * 4096; i++)
        all.push_back(i);
    swap_header h = v1(all);
    memcpy(h.magic_page + SWAP_SIGNATURE_OFFSET, "SWAP-SPACE", 10);
    parsed full = parse(h, 1ul << 20);
    ASSERT_EQ(full.parse, 0);
    EXPECT_EQ(full.info.highest, 32687u);

    // A bitmap reaching past the end of the area.
    EXPECT_EQ(parse(v1({1, 20}), 16).parse, -EINVAL);

    swap_header none{};
    memcpy(none.magic_page + SWAP_SIGNATURE_OFFSET, "SWAP_SPACE", 10);
    EXPECT_EQ(parse(none, 16).parse, -EINVAL);
}

// ---- Slots -------------------------------------------------------------

struct area_store {
    std::vector<unsigned short> map;
    std::vector<unsigned char> locks;
};

class Slots : public ::testing::Test {
protected:
    area_store store[MAX_SWAPFILES];

    void SetUp() override
    {
        fake::reset();
        memset(swap_info, 0, sizeof swap_info);
        nr_swapfiles = 0;
        swap_list = {-1, -1};
        nr_swap_pages = 0;
    }

    // Enables area type of the given slots (slot 0 is the header) and
    // priority, linked in priority order as swapon links it.
    void enable(int type, unsigned slots, int priority)
    {
        swap_area* p = &swap_info[type];
        store[type].map.assign(slots, 0);
        store[type].map[0] = SWAP_MAP_BAD;
        store[type].locks.assign((slots + 7) / 8 + 4, 0);
        p->flags = SWP_WRITEOK;
        p->use_map = store[type].map.data();
        p->lock_map = store[type].locks.data();
        p->lowest_free = 1;
        p->highest_free = slots - 1;
        p->slots = slots;
        p->priority = priority;
        p->pages = int(slots - 1);
        nr_swap_pages += slots - 1;
        if (type >= nr_swapfiles)
            nr_swapfiles = type + 1;
        int prev = -1, i = swap_list.head;
        for (; i >= 0; i = swap_info[i].next) {
            if (priority >= swap_info[i].priority)
                break;
            prev = i;
        }
        p->next = i;
        if (prev < 0)
            swap_list.head = swap_list.next = type;
        else
            swap_info[prev].next = type;
    }
};

TEST_F(Slots, EntryEncoding)
{
    unsigned long e = SWP_ENTRY(5, 0x123456);
    EXPECT_EQ(e, 0x1234560Aul);
    EXPECT_EQ(SWP_TYPE(e), 5ul);
    EXPECT_EQ(SWP_OFFSET(e), 0x123456ul);
    EXPECT_EQ(e & 0x81, 0ul);
    EXPECT_TRUE(swap_entry_is_shm(SWP_ENTRY(0x20, 1)));
    EXPECT_FALSE(swap_entry_is_shm(SWP_ENTRY(7, 1)));
}

TEST_F(Slots, RunsInIncreasingOrder)
{
    enable(0, 600, 0);
    std::vector<unsigned long> got;
    for (int i = 0; i < 300; i++)
        got.push_back(SWP_OFFSET(get_swap_page()));
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(got[i], unsigned(i + 1));
    EXPECT_EQ(nr_swap_pages, 599 - 300);
    // A freed slot below the run is taken again only by the first-free
    // search that starts each new run of 257.
    swap_free(SWP_ENTRY(0, 10));
    std::vector<unsigned long> next;
    for (int i = 0; i < 260; i++)
        next.push_back(SWP_OFFSET(get_swap_page()));
    EXPECT_NE(std::find(next.begin(), next.end(), 10ul), next.end());
    EXPECT_EQ(std::count(next.begin(), next.end(), 10ul), 1);
}

TEST_F(Slots, LockedAndBadSlotsAreSkipped)
{
    enable(0, 8, 0);
    store[0].map[2] = SWAP_MAP_BAD;
    nr_swap_pages--;
    store[0].locks[0] |= 1 << 1;  // slot 1 is being written
    std::vector<unsigned long> got;
    unsigned long e;
    while ((e = get_swap_page()))
        got.push_back(SWP_OFFSET(e));
    EXPECT_EQ(got, (std::vector<unsigned long>{3, 4, 5, 6, 7}));
}

TEST_F(Slots, EqualPrioritiesAlternateLowerWaits)
{
    enable(0, 4, 5);
    enable(1, 4, 5);
    enable(2, 4, 1);
    std::vector<unsigned long> types;
    for (int i = 0; i < 6; i++)
        types.push_back(SWP_TYPE(get_swap_page()));
    // The later of two equals stands first in the chain.
    EXPECT_EQ(types, (std::vector<unsigned long>{1, 0, 1, 0, 1, 0}));
    // Both better areas full: the lower one serves.
    EXPECT_EQ(SWP_TYPE(get_swap_page()), 2ul);
    // A slot freed in a better area is used next.
    swap_free(SWP_ENTRY(0, 2));
    EXPECT_EQ(get_swap_page(), SWP_ENTRY(0, 2));
    EXPECT_EQ(SWP_TYPE(get_swap_page()), 2ul);
    EXPECT_EQ(SWP_TYPE(get_swap_page()), 2ul);
    EXPECT_EQ(get_swap_page(), 0ul);
    EXPECT_EQ(nr_swap_pages, 0);
}

TEST_F(Slots, CountsPinAndRelease)
{
    enable(0, 8, 0);
    unsigned long e = get_swap_page();
    EXPECT_EQ(swap_count(e), 1);
    EXPECT_EQ(swap_duplicate(e), 1);
    EXPECT_EQ(swap_count(e), 2);
    store[0].map[SWP_OFFSET(e)] = 0x7FFE;
    EXPECT_EQ(swap_duplicate(e), 1);
    EXPECT_EQ(swap_count(e), 0x7FFF);
    EXPECT_EQ(swap_duplicate(e), 1);
    EXPECT_EQ(swap_count(e), 0x7FFF);
    swap_free(e);
    EXPECT_EQ(swap_count(e), 0x7FFF);

    unsigned long f = get_swap_page();
    long free_before = nr_swap_pages;
    swap_free(f);
    EXPECT_EQ(swap_count(f), 0);
    EXPECT_EQ(nr_swap_pages, free_before + 1);
    // Unusable entries change nothing.
    EXPECT_EQ(swap_duplicate(0), 0);
    EXPECT_EQ(swap_duplicate(SWP_ENTRY(0x20, 3)), 0);
    EXPECT_EQ(swap_duplicate(SWP_ENTRY(6, 1)), 0);
    EXPECT_EQ(swap_duplicate(SWP_ENTRY(0, 100)), 0);
    EXPECT_EQ(swap_duplicate(f), 0);
    swap_free(f);
    EXPECT_EQ(nr_swap_pages, free_before + 1);
    EXPECT_EQ(swap_count(SWP_ENTRY(0x20, 3)), 0);
}

TEST_F(Slots, SwapInfoTotals)
{
    enable(0, 10, 0);
    store[0].map[4] = SWAP_MAP_BAD;
    get_swap_page();
    get_swap_page();
    sysinfo si{};
    si_swapinfo(&si);
    EXPECT_EQ(si.totalswap, 8ul * 4096);
    EXPECT_EQ(si.freeswap, 6ul * 4096);
}

TEST(Reclaim, SwapOutAttemptsAndCluster)
{
    EXPECT_EQ(swap_out_attempts(10, 6), 2);
    EXPECT_EQ(swap_out_attempts(10, 0), 11);
    EXPECT_EQ(swap_out_attempts(3, 6), 2);
    EXPECT_EQ(page_cluster_for(24 * 256), 3);
    EXPECT_EQ(page_cluster_for(4095), 2);
    EXPECT_EQ(page_cluster_for(8192), 4);
}

}  // namespace
