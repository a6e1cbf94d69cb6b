// String routines and the character-class table.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

// The host's own routines, named before the kernel headers rename theirs.
namespace {
void* host_memcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
void* host_memset(void* d, int c, size_t n) { return std::memset(d, c, n); }
void* host_memmove(void* d, const void* s, size_t n) { return std::memmove(d, s, n); }
int host_memcmp(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }
}  // namespace

#include <vemox/ctype.h>
#include <vemox/string.h>

namespace {

TEST(Ctype, ClassesByRange)
{
    struct Range {
        unsigned first, last;
        unsigned char bits;
    };
    const Range ranges[] = {
        {0x00, 0x08, _C}, {0x09, 0x0d, _C | _S}, {0x0e, 0x1f, _C}, {0x20, 0x20, _S | _SP},
        {0x21, 0x2f, _P}, {0x30, 0x39, _D}, {0x3a, 0x40, _P}, {0x41, 0x46, _U | _X},
        {0x47, 0x5a, _U}, {0x5b, 0x60, _P}, {0x61, 0x66, _L | _X}, {0x67, 0x7a, _L},
        {0x7b, 0x7e, _P}, {0x7f, 0x7f, _C}, {0x80, 0x9f, 0}, {0xa0, 0xa0, _S | _SP},
        {0xa1, 0xbf, _P}, {0xc0, 0xd6, _U}, {0xd7, 0xd7, _P}, {0xd8, 0xde, _U},
        {0xdf, 0xf6, _L}, {0xf7, 0xf7, _P}, {0xf8, 0xff, _L},
    };
    unsigned next = 0;
    for (const Range& r : ranges) {
        ASSERT_EQ(r.first, next);
        for (unsigned c = r.first; c <= r.last; c++)
            EXPECT_EQ(_ctype[c], r.bits) << std::hex << c;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256u);
}

TEST(Ctype, FoldingCoversLatin1)
{
    EXPECT_EQ(tolower('A'), 'a');
    EXPECT_EQ(toupper('z'), 'Z');
    EXPECT_EQ(tolower('1'), '1');
    EXPECT_EQ(tolower(0xc0), 0xe0);
    EXPECT_EQ(toupper(0xe9), 0xc9);
    EXPECT_EQ(tolower(0xd7), 0xd7);  // the multiplication sign is no letter
    EXPECT_TRUE(isxdigit('f'));
    EXPECT_FALSE(isxdigit('g'));
    EXPECT_TRUE(isspace(0xa0));
    EXPECT_TRUE(isprint(' '));
    EXPECT_FALSE(isgraph(' '));
}

TEST(Strnicmp, FoldsOnlyWhereBytesDiffer)
{
    EXPECT_EQ(strnicmp("ABC", "abd", 2), 0);
    EXPECT_EQ(strnicmp("ABC", "abd", 3), -1);
    EXPECT_EQ(strnicmp("abc", "ab", 5), 99);
    EXPECT_EQ(strnicmp("ab", "abc", 5), -99);
    EXPECT_EQ(strnicmp("x", "y", 0), 0);
    EXPECT_EQ(strnicmp("Hello", "hELLO", 10), 0);
}

TEST(Strtok, SkipsDelimitersAndStaysAtNull)
{
    char text[] = "  a,b";
    EXPECT_STREQ(strtok(text, " ,"), "a");
    EXPECT_STREQ(strtok(nullptr, " ,"), "b");
    EXPECT_EQ(strtok(nullptr, " ,"), nullptr);
    EXPECT_EQ(strtok(nullptr, " ,"), nullptr);

    char only[] = " ,, ";
    EXPECT_EQ(strtok(only, " ,"), nullptr);
    EXPECT_EQ(___strtok, nullptr);

    char trailing[] = "x,,";
    EXPECT_STREQ(strtok(trailing, ","), "x");
    EXPECT_EQ(strtok(nullptr, ","), nullptr);
}

TEST(Strstr, EmptyAndLongNeedles)
{
    const char* hay = "abcabd";
    EXPECT_EQ(strstr(hay, ""), hay);
    EXPECT_EQ(strstr(hay, "abd"), hay + 3);
    EXPECT_EQ(strstr(hay, "abcabdx"), nullptr);
    EXPECT_EQ(strstr(hay, "d"), hay + 5);
    EXPECT_EQ(strstr("", "a"), nullptr);
}

TEST(StringSearch, SpanAndBreak)
{
    EXPECT_EQ(strspn("aabbc", "ab"), 4u);
    EXPECT_EQ(strspn("xyz", "ab"), 0u);
    EXPECT_EQ(strspn("abc", ""), 0u);
    const char* s = "hello, world";
    EXPECT_EQ(strpbrk(s, " ,"), s + 5);
    EXPECT_EQ(strpbrk(s, "!"), nullptr);
}

TEST(Memory, CompareAndBytewiseCopy)
{
    EXPECT_EQ(memcmp("abc", "abc", 3), 0);
    EXPECT_LT(memcmp("abc", "abd", 3), 0);
    EXPECT_GT(memcmp("\xff", "\x01", 1), 0);  // bytes compare unsigned

    // bcopy copies upwards one byte at a time: an overlapping copy to a
    // higher address repeats the first bytes.
    char b[] = "abcdef";
    bcopy(b, b + 1, 4);
    EXPECT_STREQ(b, "aaaaaf");
}

TEST(Memory, CompareAgreesWithTheHostAtEveryPlace)
{
    // A single differing byte at each place of each length and alignment:
    // the sign and the byte difference the host gives.
    unsigned char a[48], b[48];
    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n <= 40; n++) {
            for (size_t at = 0; at <= n; at++) {
                for (int i = 0; i < 48; i++)
                    a[i] = b[i] = (unsigned char)(i * 5 + 3);
                if (at < n)
                    b[off + at] = (unsigned char)(a[off + at] + 0x81);
                int got = memcmp(a + off, b + off, n);
                int want = host_memcmp(a + off, b + off, n);
                ASSERT_EQ(got == 0, want == 0) << off << " " << n << " " << at;
                ASSERT_EQ(got < 0, want < 0) << off << " " << n << " " << at;
                if (at < n) {
                    ASSERT_EQ(got, int(a[off + at]) - int(b[off + at]));
                }
            }
        }
    }
}

TEST(Memory, InPlaceFormsAgreeWithTheHost)
{
    // Every length and alignment up to 40 against the host's routines.
    char src[64], a[64], b[64];
    for (int i = 0; i < 64; i++)
        src[i] = char(i * 7 + 1);
    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n <= 40; n++) {
            host_memset(a, 0, sizeof(a));
            host_memset(b, 0, sizeof(b));
            memcpy(a + off, src, n);
            host_memcpy(b + off, src, n);
            ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << off << " " << n;
            memset(a + off, 0x5a, n);
            host_memset(b + off, 0x5a, n);
            ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << off << " " << n;
            for (int shift = -3; shift <= 3; shift++) {
                host_memcpy(a, src, sizeof(a));
                host_memcpy(b, src, sizeof(b));
                memmove(a + 8 + shift, a + 8, n);
                host_memmove(b + 8 + shift, b + 8, n);
                ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << shift << " " << n;
            }
        }
    }
}

// Sizes known when compiling: the word count and the byte count are then
// constants, equal for 5, 10 and 15 bytes, and must still be kept apart.
template <size_t N>
void constant_size_case()
{
    char src[24], a[24], b[24];
    for (int i = 0; i < 24; i++)
        src[i] = char(i + 1);
    host_memset(a, 0, sizeof(a));
    host_memset(b, 0, sizeof(b));
    memcpy(a + 1, src, N);
    host_memcpy(b + 1, src, N);
    ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << N;
    memset(a + 2, 0x77, N);
    host_memset(b + 2, 0x77, N);
    ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << N;
    memmove(a + 3, a + 1, N);
    host_memmove(b + 3, b + 1, N);
    ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << N;
}

TEST(Memory, InPlaceFormsWithConstantSizes)
{
    constant_size_case<1>();
    constant_size_case<3>();
    constant_size_case<4>();
    constant_size_case<5>();
    constant_size_case<10>();
    constant_size_case<15>();
    constant_size_case<16>();
}

TEST(Memory, OutOfLineFormsAgreeWithTheHost)
{
    // The copies the compiler calls: through pointers, so the in-place
    // forms cannot stand in. Fill values with the top bit set included.
    void* (*volatile copy)(void*, const void*, size_t) = memcpy;
    void* (*volatile fill)(void*, int, size_t) = memset;
    void* (*volatile move)(void*, const void*, size_t) = memmove;
    char src[96], a[96], b[96];
    for (int i = 0; i < 96; i++)
        src[i] = char(i * 13 + 5);
    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n <= 64; n++) {
            host_memset(a, 0, sizeof(a));
            host_memset(b, 0, sizeof(b));
            EXPECT_EQ(copy(a + off, src, n), a + off);
            host_memcpy(b + off, src, n);
            ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << off << " " << n;
            for (int c : {0, 0x5a, 0xa5, -1}) {
                EXPECT_EQ(fill(a + off, c, n), a + off);
                host_memset(b + off, c, n);
                ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << off << " " << n << " " << c;
            }
            for (int shift = -5; shift <= 5; shift++) {
                host_memcpy(a, src, sizeof(a));
                host_memcpy(b, src, sizeof(b));
                EXPECT_EQ(move(a + 8 + off + shift, a + 8, n), a + 8 + off + shift);
                host_memmove(b + 8 + off + shift, b + 8, n);
                ASSERT_EQ(host_memcmp(a, b, sizeof(a)), 0) << off << " " << shift << " " << n;
            }
        }
    }
}

TEST(Strings, InPlaceForms)
{
    char buf[16];
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abcdef", 4), 4u);
    strcpy(buf, "ab");
    strcat(buf, "cd");
    EXPECT_STREQ(buf, "abcd");
    strncat(buf, "efgh", 2);
    EXPECT_STREQ(buf, "abcdef");
    host_memset(buf, 'X', sizeof(buf));
    strncpy(buf, "ab", 5);
    EXPECT_EQ(host_memcmp(buf, "ab\0\0\0X", 6), 0);
    strncpy(buf, "abcdef", 3);
    EXPECT_EQ(host_memcmp(buf, "abc\0", 4), 0);
    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_LT(strcmp("ab", "abc"), 0);
    EXPECT_GT(strcmp("\xe9", "e"), 0);
    EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    const char* s = "a,b,c";
    EXPECT_EQ(strchr(s, ','), s + 1);
    EXPECT_EQ(strrchr(s, ','), s + 3);
    EXPECT_EQ(strchr(s, 0), s + 5);
    EXPECT_EQ(strchr(s, 'x'), nullptr);
    EXPECT_EQ(memchr(s, 'c', 5), s + 4);
    EXPECT_EQ(memchr(s, 'c', 4), nullptr);
}

}  // namespace
