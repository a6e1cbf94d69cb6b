// The ordinary read path of /proc files against fake producers of each of
// the three start conventions, producers that misbehave, errors, and user
// buffers that fault.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "../../fakes/kernel_fakes.h"
#include <vemox/proc_fs.h>
#include <vemox/mm.h>
#include <uapi/errno.h>

namespace {

// The page handed to producers is followed by a page of "kernel" bytes
// that must never reach the reader.
char* page_pair;
int pages_out;

}  // namespace

extern "C" {
unsigned long __get_free_pages(unsigned, unsigned long)
{
    if (!page_pair) {
        page_pair = static_cast<char*>(std::aligned_alloc(4096, 8192));
        std::memset(page_pair + 4096, 'K', 4096);
    }
    pages_out++;
    return reinterpret_cast<unsigned long>(page_pair);
}
void free_pages(unsigned long, unsigned long) { pages_out--; }
}

namespace {

// A text of n bytes: "0123456789012...".
std::string text_of(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += char('0' + i % 10);
    return s;
}

std::string whole_text;  // what the producers serve
int calls;

// (a): the whole text from the page's start, start left null.
int whole_page(char* page, char**, off_t, int, int)
{
    calls++;
    std::memcpy(page, whole_text.data(), whole_text.size());
    return int(whole_text.size());
}

// (b): the window at offset, start pointing at it inside the page.
int windowed(char* page, char** start, off_t offset, int count, int)
{
    calls++;
    int len = int(whole_text.size());
    if (offset >= len)
        return 0;
    int n = std::min(count, len - int(offset));
    std::memcpy(page + 100, whole_text.data() + offset, size_t(n));
    *start = page + 100;
    return n;
}

// (c): one record per call at the page's start; the position counts
// records, not bytes.
int records(char* page, char** start, off_t offset, int count, int)
{
    calls++;
    if (offset >= 3)
        return 0;
    int n = std::snprintf(page, size_t(count), "record %ld\n", long(offset));
    *start = reinterpret_cast<char*>(1);
    return n;
}

// read_proc form of (b) with its end-of-file flag.
int read_proc_windowed(char* page, char** start, off_t offset, int count, int* eof, void* data)
{
    int n = windowed(page, start, offset, count, 0);
    if (offset + n >= off_t(static_cast<std::string*>(data)->size()))
        *eof = 1;
    return n;
}

// Producers that claim more than they may.
int claims_too_much(char* page, char**, off_t, int, int)
{
    std::memset(page, 'p', 4096);
    return 8000;
}
int window_claims_too_much(char* page, char** start, off_t, int, int)
{
    std::memset(page, 'p', 4096);
    *start = page + 4000;
    return 3000;
}
int failing(char*, char**, off_t, int, int) { return -EIO; }

struct ProcRead : ::testing::Test {
    proc_entry e{};
    s64 pos = 0;
    char user[10000];

    void SetUp() override
    {
        calls = 0;
        pages_out = 0;
        std::memset(user, 0, sizeof(user));
        fake::fault_begin = fake::fault_end = nullptr;
    }
    void TearDown() override { EXPECT_EQ(pages_out, 0); }

    std::string read(size_t n)
    {
        ssize_t got = proc_read_entry(&e, 0, user, n, &pos);
        EXPECT_GE(got, 0);
        return got > 0 ? std::string(user, size_t(got)) : std::string();
    }
};

TEST_F(ProcRead, WholePageTextReadInPieces)
{
    whole_text = text_of(100);
    e.get_info = whole_page;
    EXPECT_EQ(read(30), whole_text.substr(0, 30));
    EXPECT_EQ(read(30), whole_text.substr(30, 30));
    EXPECT_EQ(read(1000), whole_text.substr(60));
    EXPECT_EQ(pos, 100);
    EXPECT_EQ(read(10), "");  // past the end: nothing
}

TEST_F(ProcRead, WindowedTextLongerThanOneRequest)
{
    whole_text = text_of(5000);
    e.get_info = windowed;
    EXPECT_EQ(read(6000), whole_text);
    EXPECT_EQ(calls, 2);  // 3072, then the rest (short: the end)
}

TEST_F(ProcRead, ReadProcFormWithItsEndFlag)
{
    whole_text = text_of(4000);
    e.read_proc = read_proc_windowed;
    e.data = &whole_text;
    EXPECT_EQ(read(5000), whole_text);
}

TEST_F(ProcRead, SmallStartAdvancesThePositionByItsValue)
{
    e.get_info = records;
    EXPECT_EQ(read(1000), "record 0\n");  // fewer than asked: the end for get_info
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(read(1000), "record 1\n");
    EXPECT_EQ(read(1000), "record 2\n");
    EXPECT_EQ(read(1000), "");
}

TEST_F(ProcRead, NoProducerReadsNothing) { EXPECT_EQ(read(10), ""); }

TEST_F(ProcRead, ProducerErrorsComeBackWhenNothingWasDelivered)
{
    e.get_info = failing;
    EXPECT_EQ(proc_read_entry(&e, 0, user, 10, &pos), -EIO);
}

// Whatever a producer claims, no copy goes past the count asked for or
// past the page: the reader never sees the bytes behind the page.
TEST_F(ProcRead, CopiesStayWithinTheCountAndThePage)
{
    struct {
        get_info_t* producer;
        size_t count;
        ssize_t most;
    } cases[] = {
        {claims_too_much, 100, 100},
        {claims_too_much, 9000, 4096},
        {window_claims_too_much, 50, 50},
        {window_claims_too_much, 9000, 96},
    };
    for (auto& c : cases) {
        e.get_info = c.producer;
        pos = 0;
        std::memset(user, 0, sizeof(user));
        ssize_t got = proc_read_entry(&e, 0, user, c.count, &pos);
        EXPECT_GT(got, 0);
        EXPECT_LE(got, c.most);
        EXPECT_EQ(std::memchr(user, 'K', sizeof(user)), nullptr);
        for (size_t i = size_t(std::max<ssize_t>(got, 0)); i < sizeof(user); i++)
            ASSERT_EQ(user[i], 0) << "written past what was delivered at " << i;
    }
}

TEST_F(ProcRead, FaultingUserBuffer)
{
    whole_text = text_of(100);
    e.get_info = whole_page;
    fake::fault_begin = user;
    fake::fault_end = user + sizeof(user);
    EXPECT_EQ(proc_read_entry(&e, 0, user, 10, &pos), -EFAULT);
    EXPECT_EQ(pos, 0);

    // A fault after some bytes: what was copied is delivered.
    fake::fault_begin = user + 5;
    EXPECT_EQ(proc_read_entry(&e, 0, user, 10, &pos), 5);
    EXPECT_EQ(pos, 5);
}

}  // namespace
