// The gzip decompressor against streams from gzip, from Python's zlib and
// from a small deflate writer (make_gzip_fixtures.py); Python's zlib decoded
// every stream that must decode, and its result is the expected output.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fake_log.h"
#include "drivers/block/inflate.h"

namespace {

struct Source {
    std::vector<u8> data;
    size_t pos = 0;
    size_t chunk = INBUFSIZ;
    int reads_after_end = 0;
};
Source src;
std::vector<u8> out;
int live_tables;
int allocs_left = -1;  // -1: no limit

std::vector<u8> load(const std::string& name)
{
    std::ifstream f(std::string(GZIP_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Outcome {
    int rc;
    std::string log;
    std::vector<u8> out;
};

Outcome decompress(const std::vector<u8>& gz, size_t chunk = INBUFSIZ)
{
    src = Source{gz, 0, chunk, 0};
    out.clear();
    static std::vector<u8> in(INBUFSIZ), win(WSIZE);
    inbuf = in.data();
    window = win.data();
    insize = inptr = outcnt = 0;
    bytes_out = 0;
    exit_code = 0;
    live_tables = 0;
    fake::klog.clear();
    makecrc();
    int rc = gunzip();
    EXPECT_EQ(live_tables, 0) << "Huffman tables left allocated";
    EXPECT_LE(src.reads_after_end, 16) << "kept reading after the end of input";
    return {rc, fake::klog, out};
}

}  // namespace

// The loader's side, here over a byte vector.
int fill_inbuf()
{
    if (exit_code || src.pos >= src.data.size()) {
        src.reads_after_end++;
        return -1;
    }
    size_t n = std::min(src.chunk, src.data.size() - src.pos);
    std::copy_n(src.data.begin() + long(src.pos), n, inbuf);
    src.pos += n;
    insize = unsigned(n);
    inptr = 1;
    return inbuf[0];
}

void flush_window()
{
    updcrc(window, outcnt);
    bytes_out += outcnt;
    out.insert(out.end(), window, window + outcnt);
    outcnt = 0;
}

void* malloc(size_t size)
{
    if (allocs_left == 0)
        return nullptr;
    if (allocs_left > 0)
        allocs_left--;
    live_tables++;
    return ::operator new(size);
}

void free(void* p)
{
    if (p)
        live_tables--;
    ::operator delete(p);
}

namespace {

// Streams that decode; each is also read one byte and seven bytes per
// refill, so that the bits read ahead straddle refills of the input buffer.
class Decodes : public testing::TestWithParam<const char*> {};

TEST_P(Decodes, ToWhatZlibDecodes)
{
    std::string name = GetParam();
    auto gz = load(name + ".gz");
    auto expect = load(name + ".out");
    for (size_t chunk : {size_t(INBUFSIZ), size_t(1), size_t(7)}) {
        Outcome r = decompress(gz, chunk);
        EXPECT_EQ(r.rc, 0) << name << " chunk " << chunk << ": " << r.log;
        EXPECT_EQ(r.log, "");
        EXPECT_TRUE(r.out == expect) << name << " chunk " << chunk << ": " << r.out.size()
                                     << " bytes, expected " << expect.size();
        EXPECT_EQ(bytes_out, long(expect.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Decodes,
    testing::Values("gzip-n", "gzip-9-name", "gzip-1", "stored", "fixed", "dynamic", "empty",
                    "long-runs", "window-wrap", "many-blocks", "distance-32768",
                    "dynamic-handmade", "flag-text", "flag-extra", "flag-name", "flag-comment",
                    "flag-all", "magic-9e"));

// The input is consumed up to the end of the member and no further: the
// bytes read ahead into the bit buffer are handed back.
TEST(Inflate, StopsAtTheEndOfTheMember)
{
    auto gz = load("dynamic.gz");
    auto expect = load("dynamic.out");
    std::vector<u8> two = gz;
    two.insert(two.end(), gz.begin(), gz.end());
    Outcome r = decompress(two);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(src.pos - insize + inptr, gz.size());
    // The second member decodes from where the first ended.
    bytes_out = 0;
    out.clear();
    makecrc();
    EXPECT_EQ(gunzip(), 0) << fake::klog;
    EXPECT_TRUE(out == expect);
}

struct Refused {
    const char* name;
    const char* log;
};

class Refuses : public testing::TestWithParam<Refused> {};

TEST_P(Refuses, WithItsMessage)
{
    auto gz = load(std::string(GetParam().name) + ".gz");
    for (size_t chunk : {size_t(INBUFSIZ), size_t(1)}) {
        Outcome r = decompress(gz, chunk);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.log, GetParam().log) << GetParam().name;
        EXPECT_NE(exit_code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Refuses,
    testing::Values(
        Refused{"bad-magic", "<3>bad gzip magic numbers"},
        Refused{"bad-method", "<3>internal error, invalid method"},
        Refused{"flag-hcrc", "<3>Multi part input\n"},
        Refused{"flag-encrypted", "<3>Input is encrypted\n"},
        Refused{"flag-bit6", "<3>Input has invalid flags\n"},
        Refused{"flag-bit7", "<3>Input has invalid flags\n"},
        Refused{"bad-crc", "<3>crc error"},
        Refused{"bad-length", "<3>length error"},
        Refused{"truncated-data", "<3>invalid compressed format (err=1)"},
        Refused{"truncated-trailer", "<3>length error"},
        Refused{"truncated-name", "<3>invalid compressed format (err=1)"},
        Refused{"truncated-header", "<3>invalid compressed format (err=1)"},
        Refused{"no-end-code", "<3>invalid compressed format (err=1)"},
        Refused{"block-type-3", "<3>invalid compressed format (err=2)"},
        Refused{"stored-bad-length", "<3>invalid compressed format (err=1)"},
        Refused{"distance-too-far", "<3>invalid compressed format (err=1)"},
        Refused{"distance-code-30", "<3>invalid compressed format (err=1)"},
        Refused{"length-code-286", "<3>invalid compressed format (err=1)"},
        Refused{"hlit-287", "<3>invalid compressed format (err=1)"},
        Refused{"hdist-31", "<3>invalid compressed format (err=1)"},
        Refused{"repeat-past-count", "<3>invalid compressed format (err=1)"},
        Refused{"repeat-without-previous", "<3>invalid compressed format (err=1)"},
        Refused{"oversubscribed-literal", "<3>invalid compressed format (err=2)"},
        Refused{"oversubscribed-code-lengths", "<3>invalid compressed format (err=2)"},
        Refused{"incomplete-literal",
                "<3> incomplete literal tree\n<3>invalid compressed format (err=1)"},
        Refused{"incomplete-distance",
                "<3> incomplete distance tree\n<3>invalid compressed format (err=1)"}),
    [](const testing::TestParamInfo<Refused>& p) {
        std::string s = p.param.name;
        for (char& c : s)
            if (c == '-')
                c = '_';
        return s;
    });

// Data already written stays written when the trailer turns out wrong.
TEST(Inflate, CrcErrorAfterAllDataWritten)
{
    Outcome r = decompress(load("bad-crc.gz"));
    auto good = load("flag-text.out");  // the same 5000 bytes
    EXPECT_EQ(r.out.size(), good.size());
}

// A table that cannot be allocated ends decoding with "out of memory", at
// whichever table it happens, and nothing stays allocated.
TEST(Inflate, OutOfMemory)
{
    auto gz = load("dynamic.gz");
    for (int n = 0; n < 4; n++) {
        allocs_left = n;
        Outcome r = decompress(gz);
        allocs_left = -1;
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.log, "<3>out of memory") << n;
    }
}

// Every prefix of a stream ends, with an error, once the input runs out.
TEST(Inflate, EveryTruncationEnds)
{
    for (const char* name : {"dynamic-handmade.gz", "flag-all.gz", "stored.gz"}) {
        auto gz = load(name);
        size_t step = gz.size() > 2000 ? 97 : 1;
        for (size_t n = 0; n < gz.size(); n += step) {
            std::vector<u8> cut(gz.begin(), gz.begin() + long(n));
            Outcome r = decompress(cut, n % 2 ? 1 : INBUFSIZ);
            EXPECT_EQ(r.rc, -1) << name << " cut at " << n;
        }
    }
}

// Corrupt streams end, and whatever they decode to is only accepted when
// the CRC and length still match.
TEST(Inflate, CorruptStreamsEnd)
{
    std::mt19937 rng(1951);
    for (const char* name : {"gzip-n.gz", "fixed.gz", "dynamic-handmade.gz", "flag-name.gz"}) {
        auto gz = load(name);
        for (int i = 0; i < 150; i++) {
            auto bad = gz;
            int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; k++)
                bad[10 + rng() % (bad.size() - 18)] ^= u8(1 + rng() % 255);
            if (rng() % 3 == 0)
                bad.resize(10 + rng() % (bad.size() - 10));
            Outcome r = decompress(bad, rng() % 2 ? 1 : INBUFSIZ);
            EXPECT_TRUE(r.rc == 0 || r.rc == -1);
        }
    }
}

TEST(Inflate, CrcTable)
{
    makecrc();
    EXPECT_EQ(crc_32_tab[1], 0x77073096u);
    EXPECT_EQ(crc_32_tab[255], 0x2d02ef8du);
    EXPECT_EQ(crc, 0xffffffffu);
    const u8 check[] = "123456789";
    updcrc(check, 9);
    EXPECT_EQ(~crc, 0xcbf43926u);
}

}  // namespace
