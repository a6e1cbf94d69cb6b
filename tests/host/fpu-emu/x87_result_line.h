// The line the two dumps of the x87 functions print for each case, from
// the 108-byte state saved after it: ST(0) and ST(1) (exponent word, then
// significand, in hexadecimal), the status word and the tag word. The
// check compares the emulator's lines with the coprocessor's.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static inline void x87_print_result_line(const uint8_t* out)
{
    for (int i = 0; i < 2; i++) {
        uint16_t e;
        unsigned long long sig;
        memcpy(&sig, out + 28 + 10 * i, 8);
        memcpy(&e, out + 36 + 10 * i, 2);
        printf("%04x%016llx ", e, sig);
    }
    uint32_t osw, otw;
    memcpy(&osw, out + 4, 4);
    memcpy(&otw, out + 8, 4);
    printf("%04x %04x\n", osw & 0xFFFF, otw & 0xFFFF);
}
