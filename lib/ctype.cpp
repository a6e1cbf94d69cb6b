// The character-class table of ISO 8859-1.
#include <vemox/ctype.h>
#include <vemox/export.h>

namespace {
constexpr unsigned char class_of(unsigned c)
{
    if (c <= 0x08 || (c >= 0x0e && c <= 0x1f) || c == 0x7f)
        return _C;
    if (c >= 0x09 && c <= 0x0d)
        return _C | _S;
    if (c == 0x20 || c == 0xa0)
        return _S | _SP;
    if (c >= 0x30 && c <= 0x39)
        return _D;
    if (c >= 0x41 && c <= 0x46)
        return _U | _X;
    if ((c >= 0x47 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
        return _U;
    if (c >= 0x61 && c <= 0x66)
        return _L | _X;
    if ((c >= 0x67 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || c >= 0xf8)
        return _L;
    if (c >= 0x80 && c <= 0x9f)
        return 0;
    return _P;  // 21-2f, 3a-40, 5b-60, 7b-7e, a1-bf, d7, f7
}

struct table {
    unsigned char v[256];
};

constexpr table make_table()
{
    table t{};
    for (unsigned c = 0; c < 256; c++)
        t.v[c] = class_of(c);
    return t;
}

constexpr table ctype_table = make_table();
static_assert(ctype_table.v[0xd7] == _P && ctype_table.v[0xf7] == _P);
static_assert(ctype_table.v[0xff] == _L && ctype_table.v[0xa1] == _P);
}  // namespace

// Built at compile time from the ranges above; constant data, no start-up work.
extern "C" const unsigned char _ctype[256] = {
#define R(i) ctype_table.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(_ctype);
}  // namespace
