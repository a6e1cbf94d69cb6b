// The lines the two dumps of the x87 functions read and print, the same for
// the emulator's and the coprocessor's, which the check compares: a case
// "OPCODE CW ST0 ST1" in, "ST0 ST1 SW TW" out.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The next case on standard input (lines that are not one are passed
// over); false at its end.
static inline bool x87_read_case(unsigned* op, unsigned* cw, char r0[32], char r1[32])
{
    char line[256];
    while (fgets(line, sizeof line, stdin))
        if (sscanf(line, "%x %x %31s %31s", op, cw, r0, r1) == 4)
            return true;
    return false;
}

// A case's result from the 108-byte state saved after it: ST(0) and ST(1)
// (exponent word, then significand, in hexadecimal), the status word and
// the tag word.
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
