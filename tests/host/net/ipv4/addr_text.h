// Dotted IPv4 text to and from the stored (network-order) word, for the
// IPv4 tests.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vemox/types.h>

inline u32 ip(const char* text)
{
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
    u8 bytes[4] = {u8(a), u8(b), u8(c), u8(d)};
    u32 v;
    memcpy(&v, bytes, 4);
    return v;
}

inline std::string dotted(u32 stored)
{
    const u8* b = reinterpret_cast<const u8*>(&stored);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}
