// The general strategy routines: whole-value reads into a buffer the caller
// sizes, the writable flag, exact lengths, and a fault part-way through a
// string write leaving the string terminated.
#include <gtest/gtest.h>
#include <cstring>
#include <vemox/sysctl.h>
#include "../fakes/kernel_fakes.h"

namespace {

struct Faults {
    ~Faults() { fake::fault_begin = fake::fault_end = nullptr; }
    void at(const void* p, size_t n)
    {
        fake::fault_begin = p;
        fake::fault_end = static_cast<const char*>(p) + n;
    }
};

TEST(SysctlGeneral, StringReadNeedsRoomForTheTerminator)
{
    char data[16] = "vemox";
    char out[8];
    size_t len = 5;  // string length without the NUL: too small
    EXPECT_EQ(do_string(out, &len, nullptr, 0, 1, data, sizeof(data)), -12);
    EXPECT_EQ(len, 5u);
    len = sizeof(out);
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(do_string(out, &len, nullptr, 0, 0, data, sizeof(data)), 0);
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(out, "vemox");
    EXPECT_EQ(out[6], 'x');
}

TEST(SysctlGeneral, StringWrite)
{
    char data[8] = "old";
    char text[] = "abcdefgh";
    EXPECT_EQ(do_string(nullptr, nullptr, text, 3, 0, data, sizeof(data)), -1);
    EXPECT_STREQ(data, "old");
    EXPECT_EQ(do_string(nullptr, nullptr, text, 8, 1, data, sizeof(data)), -22);  // no room for the NUL
    EXPECT_STREQ(data, "old");
    EXPECT_EQ(do_string(nullptr, nullptr, text, 7, 1, data, sizeof(data)), 0);
    EXPECT_STREQ(data, "abcdefg");
    EXPECT_EQ(do_string(nullptr, nullptr, text, 2, 1, data, sizeof(data)), 0);
    EXPECT_STREQ(data, "ab");
    // A fault after two bytes: an error, and the string ends where the copy did.
    Faults f;
    f.at(text + 2, 1);
    EXPECT_EQ(do_string(nullptr, nullptr, text, 5, 1, data, sizeof(data)), -14);
    EXPECT_STREQ(data, "ab");
}

TEST(SysctlGeneral, IntAndStruct)
{
    int value = 42, out = 0, in = -7;
    size_t len = 3;
    EXPECT_EQ(do_int(&out, &len, nullptr, 0, 1, &value), -12);
    len = 64;
    EXPECT_EQ(do_int(&out, &len, nullptr, 0, 1, &value), 0);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(do_int(nullptr, nullptr, &in, 4, 0, &value), -1);
    EXPECT_EQ(do_int(nullptr, nullptr, &in, 2, 1, &value), -22);
    EXPECT_EQ(do_int(nullptr, nullptr, &in, 8, 1, &value), -22);
    EXPECT_EQ(value, 42);
    // Read and write in one call: the old value goes out first.
    len = 4;
    EXPECT_EQ(do_int(&out, &len, &in, 4, 1, &value), 0);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(value, -7);

    struct { int a; short b; } rec = {1, 2}, rec_out = {}, rec_in = {9, 8};
    len = sizeof(rec) - 1;
    EXPECT_EQ(do_struct(&rec_out, &len, nullptr, 0, 1, &rec, sizeof(rec)), -12);
    len = sizeof(rec);
    EXPECT_EQ(do_struct(&rec_out, &len, &rec_in, sizeof(rec), 1, &rec, sizeof(rec)), 0);
    EXPECT_EQ(rec_out.a, 1);
    EXPECT_EQ(rec.b, 8);
    EXPECT_EQ(do_struct(nullptr, nullptr, &rec_in, sizeof(rec) + 1, 1, &rec, sizeof(rec)), -22);
    // An unreadable length pointer.
    Faults f;
    f.at(&len, sizeof(len));
    EXPECT_EQ(do_struct(&rec_out, &len, nullptr, 0, 1, &rec, sizeof(rec)), -14);
}

}  // namespace
