// The few C library routines the compiler may call on its own for copies
// and clears of records; everything else uses boot::move_bytes.
#include <stddef.h>
#include <stdint.h>
#include "placement.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
    boot::move_bytes(dest, src, n);
    return dest;
}

void* memmove(void* dest, const void* src, size_t n)
{
    boot::move_bytes(dest, src, n);
    return dest;
}

void* memset(void* dest, int c, size_t n)
{
    auto* d = static_cast<uint8_t*>(dest);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(c);
    return dest;
}

}
