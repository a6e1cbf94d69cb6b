// Signal handlers that see their frame: the stub hands the handler the
// stack pointer it was entered with, where the frame starts.
#pragma once

#define FRAME_STUB(stub, handler)                  \
    extern "C" void stub(int);                     \
    asm(".text\n" #stub ":\n\t"                    \
        "movl %esp, %eax\n\t"                      \
        "pushl %eax\n\t"                            \
        "call " #handler "\n\t"                     \
        "addl $4, %esp\n\t"                         \
        "ret\n");
