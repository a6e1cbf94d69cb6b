#include "crc32.h"

namespace {
unsigned table[256];
}

unsigned crc32(unsigned crc, const void* p, unsigned long n)
{
    if (!table[1]) {
        for (unsigned k = 0; k < 256; k++) {
            unsigned c = k;
            for (int b = 0; b < 8; b++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[k] = c;
        }
    }
    const unsigned char* s = static_cast<const unsigned char*>(p);
    crc = ~crc;
    while (n--)
        crc = table[(crc ^ *s++) & 0xff] ^ (crc >> 8);
    return ~crc;
}
