// The Internet checksum routines against a plain RFC 1071 reference, over
// random lengths, start alignments and partial sums.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <asm/checksum.h>
#include <vemox/ip.h>

namespace {

// RFC 1071: the ones'-complement sum of the data as 16-bit words from the
// start (an odd last byte padded with zero), folded; little-endian words,
// as the processor reads them.
uint16_t rfc1071_sum(const unsigned char* p, size_t len, uint32_t initial)
{
    uint64_t sum = initial;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += p[i] | (p[i + 1] << 8);
    if (len & 1)
        sum += p[len - 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

uint16_t folded(uint32_t partial)
{
    return (uint16_t)~csum_fold(partial);
}

}  // namespace

TEST(Checksum, MatchesReferenceOverLengthsAlignmentsAndPartialSums)
{
    std::mt19937 rng(1071);
    std::vector<unsigned char> storage(2048 + 8);
    for (auto& b : storage)
        b = (unsigned char)rng();
    // Runs of 0xFF make the end-around carries matter.
    std::memset(storage.data() + 600, 0xFF, 300);

    for (int round = 0; round < 4000; round++) {
        size_t offset = rng() % 8;
        size_t len = rng() % 2048;
        uint32_t partial = round % 3 == 0 ? 0 : round % 3 == 1 ? 0xFFFFFFFF : (uint32_t)rng();
        const unsigned char* p = storage.data() + offset;
        ASSERT_EQ(folded(csum_partial(p, (int)len, partial)),
                  rfc1071_sum(p, len, (partial & 0xFFFF) + (partial >> 16)))
            << "offset " << offset << " length " << len << " partial " << partial;
    }
}

// Segment-sized and larger buffers, where the bulk of the sum runs as one
// carry chain over many blocks: all ones makes every add carry. A sum
// carried on from a first piece that ends on a word boundary, as a send
// extends a segment's sum, gives the same result as one pass.
TEST(Checksum, LongBuffersAndSumsCarriedAcrossPieces)
{
    std::mt19937 rng(3884);
    std::vector<unsigned char> ones(70000, 0xFF), mixed(70000);
    for (auto& b : mixed)
        b = (unsigned char)rng();
    for (const auto* data : {&ones, &mixed}) {
        for (size_t len : {64u, 128u, 192u, 256u, 320u, 384u, 448u, 1460u, 1472u, 1535u, 3872u, 4096u, 65536u, 70000u - 3}) {
            const unsigned char* p = data->data();
            uint32_t whole = csum_partial(p, (int)len, 0);
            ASSERT_EQ(folded(whole), rfc1071_sum(p, len, 0)) << "length " << len;
            size_t cut = (rng() % len) & ~size_t(3);
            uint32_t carried = csum_partial(p + cut, (int)(len - cut), csum_partial(p, (int)cut, 0));
            ASSERT_EQ(folded(carried), folded(whole)) << "length " << len << " cut at " << cut;
        }
    }
}

TEST(Checksum, EmptyAndSingleByteBuffers)
{
    unsigned char b[8] = {0xAB};
    EXPECT_EQ(csum_partial(b, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(csum_partial(b, 1, 0x10u), 0x10u + 0xAB);
    // The carry out of the top is added back in.
    EXPECT_EQ(csum_partial(b, 1, 0xFFFFFFF0u), 0x9Cu);
}

TEST(Checksum, TailOfThreeBytesCountsAsShiftedWordPlusByte)
{
    alignas(4) unsigned char b[4] = {0x01, 0x02, 0x03, 0x00};
    EXPECT_EQ(csum_partial(b, 3, 0), (0x0201u << 16) + 0x03u);
    EXPECT_EQ(csum_partial(b, 2, 0), 0x0201u);
}

TEST(Checksum, CopyingSumCopiesAndAgreesWithThePlainSum)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> src(1100), dst(1100 + 8);
    for (auto& b : src)
        b = (unsigned char)rng();
    for (int round = 0; round < 500; round++) {
        size_t soff = rng() % 4, doff = rng() % 4;
        size_t len = rng() % 1024;
        uint32_t partial = (uint32_t)rng();
        std::fill(dst.begin(), dst.end(), 0xEE);
        int src_err = 0, dst_err = 0;
        uint32_t s = csum_partial_copy_generic(src.data() + soff, dst.data() + doff, (int)len,
                                               partial, &src_err, &dst_err);
        ASSERT_EQ(src_err, 0);
        ASSERT_EQ(dst_err, 0);
        ASSERT_EQ(std::memcmp(src.data() + soff, dst.data() + doff, len), 0);
        ASSERT_EQ(dst[doff + len], 0xEE);  // nothing written past the end
        ASSERT_EQ(folded(s), folded(csum_partial(src.data() + soff, (int)len, partial)));
        ASSERT_EQ(folded(csum_partial_copy(src.data() + soff, dst.data() + doff, (int)len, partial)),
                  folded(s));
    }
}

// The header sum adds 32-bit words and carries them back in; it must equal
// the 16-bit reference for every header length, for headers whose every
// addition carries, and for a header that starts at an odd half-word.
TEST(Checksum, HeaderSumMatchesReferenceForEveryLength)
{
    std::mt19937 rng(7);
    unsigned char buf[64 + 2];
    for (int fill = 0; fill < 40; fill++)  // from 2 on, random headers
        for (unsigned ihl = 0; ihl <= 15; ihl++)
            for (unsigned at = 0; at <= 2; at += 2) {
                for (auto& b : buf)
                    b = fill == 0 ? 0xFF : fill == 1 ? 0x00 : (unsigned char)rng();
                uint16_t want = (uint16_t)~rfc1071_sum(buf + at, ihl * 4, 0);
                EXPECT_EQ(ip_fast_csum(buf + at, ihl), want) << "fill " << fill << " ihl " << ihl << " at " << at;
            }
}
