// Reading and loading the FS and GS segment registers, which hold values a
// user program chose.
#pragma once

// A load that a bad user value cannot turn into a kernel fault: the fix-up
// loads the null selector instead.
#define loadsegment(seg, value)                      \
    asm volatile("1:\tmovl %k0,%%" #seg "\n"         \
                 "2:\n"                              \
                 ".section .fixup,\"ax\"\n"          \
                 "3:\tpushl $0\n\t"                  \
                 "popl %%" #seg "\n\t"               \
                 "jmp 2b\n"                          \
                 ".previous\n"                       \
                 ".section __ex_table,\"a\"\n\t"     \
                 ".align 4\n\t"                      \
                 ".long 1b,3b\n"                     \
                 ".previous"                         \
                 : : "r"(value))

static inline unsigned short read_fs()
{
    unsigned short v;
    asm volatile("movw %%fs,%0" : "=r"(v));
    return v;
}

static inline unsigned short read_gs()
{
    unsigned short v;
    asm volatile("movw %%gs,%0" : "=r"(v));
    return v;
}
